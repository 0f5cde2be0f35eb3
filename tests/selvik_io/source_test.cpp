// The list's source against a small HTTP server on 127.0.0.1, and against a path; the
// candidate it hands over, installed by the service's side; and the two as the programs
// they are: the fetcher as an unprivileged user, the service as root.
#include "selvik/source.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>
#include <functional>
#include <map>

#include "process.h"
#include "selvik/handover.h"

namespace {

constexpr std::string_view kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";

struct Request {
  QByteArray path;
  std::map<QByteArray, QByteArray> headers;  // names in lower case
};

// Answers each request with what the test's handler returns: a whole reply, or a head
// followed by `streamBytes` bytes of 'x' written as the client takes them.
class HttpServer : public QObject {
 public:
  struct Reply {
    Reply(QByteArray all) : whole(std::move(all)) {}
    Reply(QByteArray start, std::int64_t bytes) : head(std::move(start)), streamBytes(bytes) {}
    QByteArray whole;
    QByteArray head;
    std::int64_t streamBytes = 0;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString Url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  const std::vector<Request>& requests() const { return requests_; }
  std::int64_t streamed() const { return streamed_; }

 private:
  void OnRead(QTcpSocket* socket) {
    QByteArray& pending = pending_[socket];
    pending += socket->readAll();
    const qsizetype end = pending.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> lines = pending.left(end).split('\n');
    pending.clear();
    Request request;
    request.path = lines.value(0).split(' ').value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0) request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    requests_.push_back(request);
    const Reply reply = handler_(request);
    if (reply.streamBytes == 0) {
      socket->write(reply.whole);
      socket->disconnectFromHost();
      return;
    }
    socket->write(reply.head);
    auto left = std::make_shared<std::int64_t>(reply.streamBytes);
    auto more = [this, socket, left] {
      const QByteArray chunk(1 << 16, 'x');
      while (*left > 0 && socket->bytesToWrite() < 4 * chunk.size()) {
        const std::int64_t n = std::min<std::int64_t>(*left, chunk.size());
        socket->write(chunk.constData(), n);
        *left -= n;
        streamed_ += n;
      }
      if (*left == 0) socket->disconnectFromHost();
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, more);
    more();
  }

  QTcpServer server_;
  Handler handler_;
  std::map<QTcpSocket*, QByteArray> pending_;
  std::vector<Request> requests_;
  std::int64_t streamed_ = 0;
};

QByteArray Ok(const QByteArray& body, const QByteArray& extraHeaders = {}) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" +
         extraHeaders + "Connection: close\r\n\r\n" + body;
}

QByteArray List(const QByteArray& entries) {
  return QByteArray(kBanner.data(), static_cast<qsizetype>(kBanner.size())) + "\r\n" + entries;
}

struct Identity {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const Identity& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Identity IdentityOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SourceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    dataFile_ = dir_.filePath(QStringLiteral("Gdata.dat"));
    candidate_ = dir_.filePath(QLatin1String(selvik::kCandidateName));
    QFile file(dataFile_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(oldList_);
    file.close();
    handover_.Configure(true, dataFile_);
  }

  // Runs one fetch to its end; which of the three signals it gave.
  enum Outcome { kHandedOver, kUnchanged, kFailed, kNothing };
  Outcome Fetch(const QString& source, QString* reason = nullptr) {
    QSignalSpy handed(&updater_, &selvik::SourceUpdater::HandedOver);
    QSignalSpy unchanged(&updater_, &selvik::SourceUpdater::Unchanged);
    QSignalSpy failed(&updater_, &selvik::SourceUpdater::Failed);
    updater_.Configure(source, 3600, dataFile_, candidate_);
    updater_.FetchNow();
    for (int i = 0; i < 600 && handed.isEmpty() && unchanged.isEmpty() && failed.isEmpty(); ++i) handed.wait(100);
    if (!failed.isEmpty() && reason) *reason = failed.first().first().toString();
    if (!handed.isEmpty()) return kHandedOver;
    if (!unchanged.isEmpty()) return kUnchanged;
    return failed.isEmpty() ? kNothing : kFailed;
  }

  // The service's side looks at the candidate now; whether it installed it since the last
  // ask, and why not. Its own watch of the folder may have installed it already while a
  // fetch was awaited: that counts too.
  bool Install(QString* refusal = nullptr) {
    QSignalSpy refused(&handover_, &selvik::Handover::Refused);
    handover_.Look();
    if (!refused.isEmpty() && refusal) *refusal = refused.first().first().toString();
    const bool any = installs_.count() > installsTold_;
    installsTold_ = static_cast<int>(installs_.count());
    return any;
  }

  QTemporaryDir dir_;
  QString dataFile_;
  QString candidate_;
  const QByteArray oldList_ = List("Casino\tCasino - Mozilla Firefox\tfirefox\r\n");
  const QByteArray newList_ = List("Casino\tCasino - Mozilla Firefox\tfirefox\r\nPoker\tPoker\tpoker\r\n");
  selvik::SourceUpdater updater_;
  selvik::Handover handover_{dir_.path()};
  QSignalSpy installs_{&handover_, &selvik::Handover::Installed};
  int installsTold_ = 0;
};

TEST_F(SourceTest, AChangedListReplacesTheFileAndAnUnchangedOneLeavesIt) {
  HttpServer server([&](const Request& request) -> HttpServer::Reply {
    const auto match = request.headers.find("if-none-match");
    if (match != request.headers.end() && match->second == "\"v2\"")
      return {"HTTP/1.1 304 Not Modified\r\nETag: \"v2\"\r\nConnection: close\r\n\r\n"};
    return {Ok(newList_, "ETag: \"v2\"\r\nLast-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n")};
  });
  // Handed over, and the data file untouched until the service installs it.
  ASSERT_EQ(Fetch(server.Url(QStringLiteral("/list"))), kHandedOver);
  EXPECT_EQ(Read(candidate_), newList_);
  EXPECT_EQ(Read(dataFile_), oldList_);
  ASSERT_TRUE(Install());
  EXPECT_EQ(Read(dataFile_), newList_);

  // The next fetch asks conditionally, is told 304, and neither file is touched.
  const Identity before = IdentityOf(dataFile_);
  const Identity handed = IdentityOf(candidate_);
  ASSERT_EQ(Fetch(server.Url(QStringLiteral("/list"))), kUnchanged);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].headers.at("if-none-match"), "\"v2\"");
  EXPECT_EQ(server.requests()[1].headers.at("if-modified-since"), "Sat, 12 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(IdentityOf(dataFile_), before);
  EXPECT_EQ(IdentityOf(candidate_), handed);
  EXPECT_FALSE(Install());

  // Edited on this machine since: a 304 would keep the edit, so the source is asked again
  // without conditions and puts its list back.
  {
    QFile file(dataFile_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(oldList_);
  }
  ASSERT_EQ(Fetch(server.Url(QStringLiteral("/list"))), kHandedOver);
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].headers.count("if-none-match"), 0u);
  ASSERT_TRUE(Install());
  EXPECT_EQ(Read(dataFile_), newList_);
}

TEST_F(SourceTest, AnEqualListIsNotWrittenAgain) {
  // A server without validators answers 200 every time: the content decides.
  HttpServer server([&](const Request&) -> HttpServer::Reply { return {Ok(oldList_)}; });
  const Identity before = IdentityOf(dataFile_);
  ASSERT_EQ(Fetch(server.Url(QStringLiteral("/list"))), kUnchanged);
  EXPECT_EQ(IdentityOf(dataFile_), before);
  EXPECT_FALSE(QFile::exists(candidate_));
}

TEST_F(SourceTest, ABrokenListIsRefusedAndTheFileKept) {
  constexpr std::int64_t kOver = selvik::kMaxSourceBytes + 1;
  struct Case {
    const char* name;
    HttpServer::Reply reply;
    const char* reasonPart;
  };
  const std::vector<Case> cases = {
      {"NUL bytes", {Ok(List(QByteArray("Casino\0\tx\tfirefox\r\n", 20)))}, "NUL"},
      {"empty", {Ok(QByteArray())}, "empty"},
      {"not found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}, "404"},
      // Announced too large: refused on the head, before a byte of the body.
      {"announced over 64 MiB",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kOver) + "\r\n\r\n", kOver},
       "announces"},
      // Sent without a length: reading stops once past the limit.
      {"streamed over 64 MiB",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 2 * selvik::kMaxSourceBytes},
       "more than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const Request&) { return c.reply; });
    const Identity before = IdentityOf(dataFile_);
    QString reason;
    ASSERT_EQ(Fetch(server.Url(QStringLiteral("/list")), &reason), kFailed);
    EXPECT_TRUE(reason.contains(QLatin1String(c.reasonPart))) << reason.toStdString();
    EXPECT_LT(server.streamed(), 2 * selvik::kMaxSourceBytes);
    EXPECT_EQ(IdentityOf(dataFile_), before);
    EXPECT_EQ(Read(dataFile_), oldList_);
    EXPECT_FALSE(QFile::exists(candidate_));
  }
}

// A central list behind a password, as the Ansible role writes its address: fetched with
// it, and no failure names it (the journal is read by more than root).
TEST_F(SourceTest, AnAddressWithAPasswordIsFetchedAndThePasswordNeverSaid) {
  const QByteArray credentials = "Basic " + QByteArray("selvik:s3cret p@ss/w:rd").toBase64();
  bool there = true;
  HttpServer server([&](const Request& request) -> HttpServer::Reply {
    const auto given = request.headers.find("authorization");
    if (given == request.headers.end() || given->second != credentials)
      return {
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"lists\"\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n"};
    if (!there) return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    return {Ok(newList_)};
  });
  const QString url =
      server.Url(QStringLiteral("/list"))
          .replace(QStringLiteral("http://"), QStringLiteral("http://selvik:s3cret%20p%40ss%2Fw%3Ard@"));
  ASSERT_EQ(Fetch(url), kHandedOver);
  EXPECT_EQ(Read(candidate_), newList_);

  there = false;
  QString reason;
  ASSERT_EQ(Fetch(url, &reason), kFailed);
  EXPECT_TRUE(reason.contains(QLatin1String("404")) && reason.contains(QLatin1String("127.0.0.1")))
      << reason.toStdString();
  // A server that is not there: Qt's own words name the address too.
  QString refused;
  ASSERT_EQ(Fetch(QStringLiteral("http://selvik:s3cret%20p%40ss@127.0.0.1:1/list"), &refused), kFailed);
  for (const QString& said : {reason, refused}) {
    EXPECT_FALSE(said.contains(QLatin1String("s3cret"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QLatin1String("p%40ss"))) << said.toStdString();
  }
}

TEST_F(SourceTest, ARedirectIsFollowedOnlyWithinItsScheme) {
  HttpServer target([&](const Request&) -> HttpServer::Reply { return {Ok(newList_)}; });
  struct Case {
    const char* name;
    QString location;
    bool followed;
  };
  const QString sameScheme = target.Url(QStringLiteral("/moved"));
  QString otherScheme = sameScheme;
  otherScheme.replace(QStringLiteral("http://"), QStringLiteral("https://"));
  const std::vector<Case> cases = {
      {"to https", otherScheme, false},
      {"to ftp", QStringLiteral("ftp://127.0.0.1/list"), false},
      {"within http", sameScheme, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer redirecting([&](const Request&) -> HttpServer::Reply {
      return {"HTTP/1.1 302 Found\r\nLocation: " + c.location.toUtf8() +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    });
    QString reason;
    const auto outcome = Fetch(redirecting.Url(QStringLiteral("/list")), &reason);
    if (c.followed) {
      EXPECT_EQ(outcome, kHandedOver) << reason.toStdString();
      EXPECT_EQ(Read(candidate_), newList_);
    } else {
      EXPECT_EQ(outcome, kFailed);
      EXPECT_TRUE(reason.contains(QStringLiteral("another scheme"))) << reason.toStdString();
      EXPECT_FALSE(QFile::exists(candidate_));
    }
  }
  // Only the redirect within http reached the target.
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST_F(SourceTest, APathSourceIsReadLikeAFetchedOne) {
  const QString source = dir_.filePath(QStringLiteral("room.dat"));
  auto write = [&](const QByteArray& bytes) {
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  };
  write(newList_);
  ASSERT_EQ(Fetch(source), kHandedOver);
  ASSERT_TRUE(Install());
  EXPECT_EQ(Read(dataFile_), newList_);

  Identity before = IdentityOf(dataFile_);
  ASSERT_EQ(Fetch(source), kUnchanged);
  EXPECT_EQ(IdentityOf(dataFile_), before);

  write(QByteArray("\0\0\0", 3));
  EXPECT_EQ(Fetch(source), kFailed);
  // Too large is known from its size, without reading it (a sparse file costs nothing).
  ASSERT_EQ(::truncate(source.toLocal8Bit().constData(), selvik::kMaxSourceBytes + 1), 0);
  EXPECT_EQ(Fetch(source), kFailed);
  EXPECT_EQ(Fetch(dir_.filePath(QStringLiteral("missing.dat"))), kFailed);
  EXPECT_EQ(Fetch(QStringLiteral("relative/room.dat")), kFailed);
  EXPECT_EQ(IdentityOf(dataFile_), before);
}

}  // namespace

namespace {

// What the service's side makes of a candidate: installed only when it is a regular file
// written after the data file's last save and reads as a data file; refused, once, with
// the reason, otherwise; and never waited on or followed.
TEST_F(SourceTest, TheServiceInstallsOnlyANewerCandidateThatReadsAsAList) {
  const auto setTime = [](const QString& path, std::int64_t secondsAgo) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const auto hand = [&](const QByteArray& bytes) {
    QFile::remove(candidate_);
    QFile file(candidate_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    bool installed;
    const char* refusalPart;  // empty: nothing said
  };
  const QString elsewhere = dir_.filePath(QStringLiteral("elsewhere.dat"));
  const std::vector<Case> cases = {
      {"newer and a list", [&] { hand(newList_); }, true, ""},
      // Saved on this machine after the fetch: the next fetch decides, not this candidate.
      {"older than the data file",
       [&] {
         hand(newList_);
         setTime(candidate_, 60);
       },
       false, ""},
      {"holding NUL bytes", [&] { hand(List(QByteArray("Casino\0\tx\r\n", 11))); }, false, "NUL"},
      {"empty", [&] { hand(QByteArray()); }, false, "empty"},
      {"a link",
       [&] {
         QFile::remove(candidate_);
         QFile file(elsewhere);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         file.write(newList_);
         file.close();
         ASSERT_TRUE(QFile::link(elsewhere, candidate_));
       },
       false, "symbolic link"},
      // Opened without waiting for a writer that never comes.
      {"a FIFO",
       [&] {
         QFile::remove(candidate_);
         ASSERT_EQ(::mkfifo(candidate_.toLocal8Bit().constData(), 0644), 0);
       },
       false, "no regular file"},
      {"larger than a list may be",
       [&] {
         hand(newList_);
         ASSERT_EQ(::truncate(candidate_.toLocal8Bit().constData(), selvik::kMaxSourceBytes + 1), 0);
       },
       false, "larger than"},
      {"what the data file holds already", [&] { hand(oldList_); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      QFile file(dataFile_);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(oldList_);
    }
    setTime(dataFile_, 30);
    c.make();
    QString refusal;
    EXPECT_EQ(Install(&refusal), c.installed) << refusal.toStdString();
    EXPECT_EQ(Read(dataFile_), c.installed ? newList_ : oldList_);
    EXPECT_EQ(refusal.isEmpty(), std::string_view(c.refusalPart).empty()) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QLatin1String(c.refusalPart))) << refusal.toStdString();
    // Looked at once: the same candidate again says nothing more.
    QString again;
    EXPECT_FALSE(Install(&again));
    EXPECT_TRUE(again.isEmpty()) << again.toStdString();
  }

  // Without a source, a candidate left behind is not taken.
  handover_.Configure(false, dataFile_);
  setTime(dataFile_, 30);
  hand(newList_);
  EXPECT_FALSE(Install());
  EXPECT_EQ(Read(dataFile_), oldList_);
}

}  // namespace

namespace {

// Pumps the event loop (the server answers on it) until `done` or the time is up.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (done()) return true;
    QTest::qWait(50);
  }
  return done();
}

// The two programs as they run: the fetcher as an unprivileged user, who may read
// selvik.ini only through a group as the unit's dynamic user does, against the loopback
// server; the service as root, without a display, installing what it is handed and
// saying so. The whole loop shows in the requests: once the list is installed, the
// fetcher asks conditionally.
TEST(FetchAndService, TheFetcherAsAUserHandsOverWhatTheServiceInstalls) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root: the fetcher runs as another user";
  const char* selvik = std::getenv("SELVIK_BINARY");
  ASSERT_TRUE(selvik) << "SELVIK_BINARY is not set";
  const passwd* nobody = ::getpwnam("nobody");
  const group* users = ::getgrnam("users");
  ASSERT_TRUE(nobody && users) << "needs the user nobody and the group users";
  const uid_t fetcherUid = nobody->pw_uid;
  const gid_t fetcherGid = nobody->pw_gid;
  const gid_t readers = users->gr_gid;

  QByteArray served = List("Casino\tCasino - Mozilla Firefox\tfirefox\r\nPoker\tPoker\tpoker\r\n");
  HttpServer server([&](const Request& request) -> HttpServer::Reply {
    const QByteArray etag = '"' + QCryptographicHash::hash(served, QCryptographicHash::Sha256).toHex().left(16) + '"';
    const auto match = request.headers.find("if-none-match");
    if (match != request.headers.end() && match->second == etag)
      return {"HTTP/1.1 304 Not Modified\r\nETag: " + etag + "\r\nConnection: close\r\n\r\n"};
    return {Ok(served, "ETag: " + etag + "\r\n")};
  });

  QTemporaryDir system, data, handover, logs;
  for (const QTemporaryDir* dir : {&system, &data, &handover, &logs})
    ASSERT_EQ(::chmod(dir->path().toLocal8Bit().constData(), 0755), 0);
  ASSERT_EQ(::chown(handover.path().toLocal8Bit().constData(), fetcherUid, fetcherGid), 0);
  const QString dataFile = data.filePath(QStringLiteral("list.dat"));
  const QByteArray oldList = List("Casino\tCasino - Mozilla Firefox\tfirefox\r\n");
  const auto write = [](const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  };
  write(dataFile, oldList);
  write(system.filePath(QStringLiteral("Gdata.loc")), dataFile.toUtf8());
  const QString ini = data.filePath(QStringLiteral("selvik.ini"));
  write(ini, "[ACTIONS]\r\naction=-1\r\n[Update]\r\ndelayt=1\r\nsource=" +
                 server.Url(QStringLiteral("/list")).toUtf8() + "\r\n");
  // As the package leaves it: root's, read by the administrators' group alone.
  ASSERT_EQ(::chown(ini.toLocal8Bit().constData(), 0, readers), 0);
  ASSERT_EQ(::chmod(ini.toLocal8Bit().constData(), 0640), 0);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "NOTIFY_SOCKET", "XAUTHORITY"})
    env.remove(QLatin1String(name));
  env.insert(QStringLiteral("VEXLOR_SYSTEM_DIR"), system.path());
  env.insert(QStringLiteral("SELVIK_HANDOVER_DIR"), handover.path());
  env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
             QStringLiteral("unix:path=") + system.filePath(QStringLiteral("no-bus")));
  const auto start = [&](QProcess& process, const QString& program, const QStringList& arguments, const QString& log) {
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(log);
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForStarted()) << program.toStdString();
  };
  const auto stop = [](QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(5000)) process.kill();
    process.waitForFinished(5000);
  };

  // Refused as root: the part that talks to the network holds no privilege.
  QProcess asRoot;
  start(asRoot, QString::fromLocal8Bit(selvik), {QStringLiteral("fetch")}, logs.filePath(QStringLiteral("root.log")));
  ASSERT_TRUE(asRoot.waitForFinished(20000));
  EXPECT_EQ(asRoot.exitCode(), 2);
  EXPECT_TRUE(Read(logs.filePath(QStringLiteral("root.log"))).contains("refuses to run as root"));

  const QString serviceLog = logs.filePath(QStringLiteral("service.log"));
  const QString fetcherLog = logs.filePath(QStringLiteral("fetch.log"));
  QProcess service;
  start(service, QString::fromLocal8Bit(selvik), {QStringLiteral("run")}, serviceLog);
  // The program itself (a sandbox's wrapper runs it as it is, but for `run`), from where the
  // fetcher's user may reach it: the checkout may lie in a folder only root enters.
  const char* program = std::getenv("SELVIK_PROGRAM");
  const QString reachable = QString::fromStdString(testing_support::ReachableByAll(program ? program : selvik));
  QProcess fetcher;
  start(fetcher, QStringLiteral("setpriv"),
        {QStringLiteral("--reuid=%1").arg(fetcherUid), QStringLiteral("--regid=%1").arg(fetcherGid),
         QStringLiteral("--groups=%1").arg(readers), QStringLiteral("--inh-caps=-all"),
         QStringLiteral("--bounding-set=-all"), QStringLiteral("--"), reachable, QStringLiteral("fetch")},
        fetcherLog);
  const auto said = [&] {
    return "the service:\n" + Read(serviceLog).toStdString() + "the fetcher:\n" + Read(fetcherLog).toStdString();
  };

  EXPECT_TRUE(PumpUntil([&] { return Read(dataFile) == served; })) << said();
  EXPECT_TRUE(PumpUntil([&] { return Read(serviceLog).contains("the list was replaced from its source"); })) << said();
  EXPECT_TRUE(Read(fetcherLog).contains("handed over to the service")) << said();
  struct stat candidate {};
  ASSERT_EQ(::stat(handover.filePath(QLatin1String(selvik::kCandidateName)).toLocal8Bit().constData(), &candidate), 0);
  EXPECT_EQ(candidate.st_uid, fetcherUid);
  // The list installed is the fetcher's own again: it asks conditionally, and is told 304.
  EXPECT_TRUE(PumpUntil([&] {
    for (const Request& request : server.requests())
      if (request.headers.count("if-none-match")) return true;
    return false;
  })) << said();

  // A changed list follows; a broken one is refused by the fetcher, which says so, and the
  // data file keeps the list it had.
  served = List("Slots\tSlots\tslots\r\n");
  EXPECT_TRUE(PumpUntil([&] { return Read(dataFile) == served; })) << said();
  const QByteArray kept = served;
  served = List(QByteArray("Casino\0\tx\r\n", 11));
  EXPECT_TRUE(PumpUntil([&] { return Read(fetcherLog).contains("NUL"); })) << said();
  EXPECT_EQ(Read(dataFile), kept);
  EXPECT_TRUE(service.state() == QProcess::Running && fetcher.state() == QProcess::Running) << said();
  stop(fetcher);
  stop(service);
}

}  // namespace
