// Log-off and the list of graphical sessions against python3-dbusmock's logind template on
// a private system bus.
#include "selvik/logind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdlib>

#include "buses.h"

namespace {

using selvik_test::CallOn;
using selvik_test::MockCalls;
using selvik_test::PrivateBus;

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");

class LogindTest : public testing::Test {
 protected:
  // QDBusConnection::systemBus() is made once per process, so one stand-in serves every
  // case, and the variable is set before anything asks for the system bus.
  static void SetUpTestSuite() {
    QString error;
    bus_ = PrivateBus::Start(std::nullopt, QString(), &error).release();
    if (bus_ == nullptr) {
      // Never the machine's own logind: a log-off test must not end a real session.
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/selvik-test-bus", 1);
      setUpError_ = new QString(error);
      return;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().toLocal8Bit().constData(), 1);
    if (!bus_->StartMock(QStringLiteral("logind"), true, kLogin1, &error)) setUpError_ = new QString(error);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete setUpError_;
    setUpError_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(setUpError_, nullptr) << setUpError_->toStdString();
    CallOn(Bus(), kLogin1, kManagerPath, kMock, QStringLiteral("ClearCalls"), {});
  }

  static QDBusConnection Bus() { return bus_->Connection(); }

  static QString AddSession(const QString& id, std::uint32_t uid, const QString& user) {
    const QDBusMessage reply = CallOn(Bus(), kLogin1, kManagerPath, kMock, QStringLiteral("AddSession"),
                                      {id, QStringLiteral("seat0"), QVariant::fromValue(uint(uid)), user, true});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    return QStringLiteral("/org/freedesktop/login1/session/") + id;
  }
  static void SetSessionProperty(const QString& id, const QString& name, const QVariant& value) {
    const QDBusMessage reply =
        CallOn(Bus(), kLogin1, QStringLiteral("/org/freedesktop/login1/session/") + id,
               QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
               {QStringLiteral("org.freedesktop.login1.Session"), name, QVariant::fromValue(QDBusVariant(value))});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }
  static void RemoveSession(const QString& id) {
    CallOn(Bus(), kLogin1, kManagerPath, kMock, QStringLiteral("RemoveObject"),
           {QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/") + id))});
  }

  static PrivateBus* bus_;
  static QString* setUpError_;
};

PrivateBus* LogindTest::bus_ = nullptr;
QString* LogindTest::setUpError_ = nullptr;

TEST_F(LogindTest, LogOffEndsTheSessionOfTheWindowsProcess) {
  // The template has no GetSessionByPID: one process is in session c7, every other in none.
  const QDBusMessage added =
      CallOn(Bus(), kLogin1, kManagerPath, kMock, QStringLiteral("AddMethod"),
             {kManager, QStringLiteral("GetSessionByPID"), QStringLiteral("u"), QStringLiteral("o"),
              QStringLiteral("if args[0] != 4242:\n"
                             "    raise dbus.exceptions.DBusException('no session', "
                             "name='org.freedesktop.login1.NoSessionForPID')\n"
                             "ret = dbus.ObjectPath('/org/freedesktop/login1/session/c7')\n")});
  ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
  AddSession(QStringLiteral("c7"), 1000, QStringLiteral("alice"));

  selvik::Logind logind;
  ASSERT_TRUE(logind.Available());
  QString error;
  // A process of another user than the session's (one su started there) ends no one's.
  EXPECT_FALSE(logind.SessionOfPid(4242, 1001, &error).has_value());
  EXPECT_TRUE(error.contains(QStringLiteral("process 4242 of user 1001 is in session c7 of user 1000")))
      << error.toStdString();
  const auto session = logind.SessionOfPid(4242, 1000, &error);
  ASSERT_TRUE(session.has_value()) << error.toStdString();
  EXPECT_EQ(*session, QStringLiteral("c7"));
  ASSERT_TRUE(logind.TerminateSession(*session, &error)) << error.toStdString();

  std::vector<QVariantList> terminations;
  for (const auto& [method, arguments] : MockCalls(Bus(), kLogin1, kManagerPath))
    if (method == QStringLiteral("TerminateSession")) terminations.push_back(arguments);
  ASSERT_EQ(terminations.size(), 1u);
  EXPECT_EQ(terminations[0].value(0).toString(), QStringLiteral("c7"));

  // A process in no session: nothing to end, and the reason is kept for the log.
  error.clear();
  EXPECT_FALSE(logind.SessionOfPid(77, 1000, &error).has_value());
  EXPECT_TRUE(error.contains(QStringLiteral("NoSessionForPID"))) << error.toStdString();
  RemoveSession(QStringLiteral("c7"));
}

TEST_F(LogindTest, GraphicalSessionsAreTheLiveX11AndWaylandOnesWithTheLeadersEnvironment) {
  // A session leader whose environment holds the display's cookie and Wayland socket.
  QProcess leader;
  QProcessEnvironment environment;
  environment.insert(QStringLiteral("XAUTHORITY"), QStringLiteral("/run/user/1001/xauth_abc"));
  environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-3"));
  environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":7"));
  leader.setProcessEnvironment(environment);
  leader.start(QStringLiteral("sleep"), {QStringLiteral("60")});
  ASSERT_TRUE(leader.waitForStarted());
  const auto leaderPid = static_cast<uint>(leader.processId());

  struct Case {
    QString id, type, state, display;
    bool listed;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("g1"), QStringLiteral("x11"), QStringLiteral("active"), QStringLiteral(":5"), true},
      // XWayland's display is known only to the leader.
      {QStringLiteral("g2"), QStringLiteral("wayland"), QStringLiteral("online"), QString(), true},
      {QStringLiteral("g3"), QStringLiteral("tty"), QStringLiteral("active"), QString(), false},
      {QStringLiteral("g4"), QStringLiteral("x11"), QStringLiteral("closing"), QStringLiteral(":6"), false},
  };
  for (const Case& c : cases) {
    AddSession(c.id, 1001, QStringLiteral("bob"));
    SetSessionProperty(c.id, QStringLiteral("Type"), c.type);
    SetSessionProperty(c.id, QStringLiteral("State"), c.state);
    SetSessionProperty(c.id, QStringLiteral("Display"), c.display);
    SetSessionProperty(c.id, QStringLiteral("Leader"), QVariant::fromValue(leaderPid));
  }

  selvik::Logind logind;
  const auto sessions = logind.GraphicalSessions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.toStdString());
    const auto it =
        std::find_if(sessions.begin(), sessions.end(), [&](const selvik::GraphicalSession& s) { return s.id == c.id; });
    ASSERT_EQ(it != sessions.end(), c.listed);
    if (!c.listed) continue;
    EXPECT_EQ(it->uid, 1001u);
    EXPECT_EQ(it->user, QStringLiteral("bob"));
    EXPECT_EQ(it->display, c.display.isEmpty() ? QStringLiteral(":7") : c.display);
    EXPECT_EQ(it->xauthority, QStringLiteral("/run/user/1001/xauth_abc"));
    EXPECT_EQ(it->waylandDisplay, QStringLiteral("wayland-3"));
  }
  for (const Case& c : cases) RemoveSession(c.id);
  leader.kill();
  leader.waitForFinished();
}

TEST_F(LogindTest, NewAndRemovedSessionsAreTold) {
  selvik::Logind logind;
  QSignalSpy changed(&logind, &selvik::Logind::SessionsChanged);
  for (const QString& signal : {QStringLiteral("SessionNew"), QStringLiteral("SessionRemoved")}) {
    SCOPED_TRACE(signal.toStdString());
    const int before = static_cast<int>(changed.count());
    const QDBusMessage emitted = CallOn(
        Bus(), kLogin1, kManagerPath, kMock, QStringLiteral("EmitSignal"),
        {kManager, signal, QStringLiteral("so"),
         QVariantList{QStringLiteral("c9"),
                      QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/c9")))}});
    ASSERT_EQ(emitted.type(), QDBusMessage::ReplyMessage) << emitted.errorMessage().toStdString();
    EXPECT_TRUE(changed.count() > before || changed.wait(5000));
  }
}

TEST(XauthorityTest, AUsersLeaderNamesOnlyItsOwnCookie) {
  // A session user other than root, owning the cookie and a link to a file of root's.
  const std::uint32_t user = ::geteuid() == 0 ? 4242 : ::getuid();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString cookie = dir.filePath(QStringLiteral("Xauthority"));
  const QString link = dir.filePath(QStringLiteral("link"));
  {
    QFile file(cookie);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  ASSERT_EQ(::symlink("/etc/passwd", link.toLocal8Bit().constData()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(cookie.toLocal8Bit().constData(), user, user), 0);
    ASSERT_EQ(::lchown(link.toLocal8Bit().constData(), user, user), 0);
  }
  struct Case {
    QString path;
    std::uint32_t leader;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {cookie, user, true},
      {QStringLiteral("/etc/passwd"), user, false},  // root's file
      {link, user, false},                           // the user's link to root's file
      {dir.filePath(QStringLiteral("missing")), user, false},
      {QStringLiteral("/etc/passwd"), 0, true},  // root's own word
      {QString(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString() + " leader " + std::to_string(c.leader));
    EXPECT_EQ(selvik::TrustedXauthority(c.path, user, c.leader), c.trusted);
  }
}

}  // namespace
