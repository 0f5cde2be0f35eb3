// The list's source against a small HTTP server on 127.0.0.1, and against a path.
#include "selvik/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <functional>
#include <map>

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
    QFile file(dataFile_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(oldList_);
  }

  // Runs one fetch to its end; which of the three signals it gave.
  enum Outcome { kUpdated, kUnchanged, kFailed, kNothing };
  Outcome Fetch(const QString& source, QString* reason = nullptr) {
    QSignalSpy updated(&updater_, &selvik::SourceUpdater::Updated);
    QSignalSpy unchanged(&updater_, &selvik::SourceUpdater::Unchanged);
    QSignalSpy failed(&updater_, &selvik::SourceUpdater::Failed);
    updater_.Configure(source, 3600, dataFile_);
    updater_.FetchNow();
    for (int i = 0; i < 600 && updated.isEmpty() && unchanged.isEmpty() && failed.isEmpty(); ++i) updated.wait(100);
    if (!failed.isEmpty() && reason) *reason = failed.first().first().toString();
    if (!updated.isEmpty()) return kUpdated;
    if (!unchanged.isEmpty()) return kUnchanged;
    return failed.isEmpty() ? kNothing : kFailed;
  }

  QTemporaryDir dir_;
  QString dataFile_;
  const QByteArray oldList_ = List("Casino\tCasino - Mozilla Firefox\tfirefox\r\n");
  const QByteArray newList_ = List("Casino\tCasino - Mozilla Firefox\tfirefox\r\nPoker\tPoker\tpoker\r\n");
  selvik::SourceUpdater updater_;
};

TEST_F(SourceTest, AChangedListReplacesTheFileAndAnUnchangedOneLeavesIt) {
  HttpServer server([&](const Request& request) -> HttpServer::Reply {
    const auto match = request.headers.find("if-none-match");
    if (match != request.headers.end() && match->second == "\"v2\"")
      return {"HTTP/1.1 304 Not Modified\r\nETag: \"v2\"\r\nConnection: close\r\n\r\n"};
    return {Ok(newList_, "ETag: \"v2\"\r\nLast-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n")};
  });
  ASSERT_EQ(Fetch(server.Url(QStringLiteral("/list"))), kUpdated);
  EXPECT_EQ(Read(dataFile_), newList_);

  // The next fetch asks conditionally, is told 304, and the file is not touched.
  const Identity before = IdentityOf(dataFile_);
  ASSERT_EQ(Fetch(server.Url(QStringLiteral("/list"))), kUnchanged);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].headers.at("if-none-match"), "\"v2\"");
  EXPECT_EQ(server.requests()[1].headers.at("if-modified-since"), "Sat, 12 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(IdentityOf(dataFile_), before);

  // Edited on this machine since: a 304 would keep the edit, so the source is asked again
  // without conditions and puts its list back.
  {
    QFile file(dataFile_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(oldList_);
  }
  ASSERT_EQ(Fetch(server.Url(QStringLiteral("/list"))), kUpdated);
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].headers.count("if-none-match"), 0u);
  EXPECT_EQ(Read(dataFile_), newList_);
}

TEST_F(SourceTest, AnEqualListIsNotWrittenAgain) {
  // A server without validators answers 200 every time: the content decides.
  HttpServer server([&](const Request&) -> HttpServer::Reply { return {Ok(oldList_)}; });
  const Identity before = IdentityOf(dataFile_);
  ASSERT_EQ(Fetch(server.Url(QStringLiteral("/list"))), kUnchanged);
  EXPECT_EQ(IdentityOf(dataFile_), before);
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
  ASSERT_EQ(Fetch(url), kUpdated);
  EXPECT_EQ(Read(dataFile_), newList_);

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
      EXPECT_EQ(outcome, kUpdated) << reason.toStdString();
      EXPECT_EQ(Read(dataFile_), newList_);
    } else {
      EXPECT_EQ(outcome, kFailed);
      EXPECT_TRUE(reason.contains(QStringLiteral("another scheme"))) << reason.toStdString();
      EXPECT_EQ(Read(dataFile_), oldList_);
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
  ASSERT_EQ(Fetch(source), kUpdated);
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
