/*
 * Talks to logind on the system bus and reads /proc to learn about the user sessions it reports.
 * GraphicalSessions lists sessions, fetches each one's properties, then reads the session leader's
 * environment and uid to fill in its display, Wayland socket and an Xauthority path. SessionOfPid
 * maps a process to a session and checks that session's owner, and TerminateSession asks logind to
 * end a session. Every call blocks its thread for at most kCallTimeoutMs. The only shared state is
 * the system bus connection, and the constructor turns logind's SessionNew and SessionRemoved
 * signals into SessionsChanged.
 */
#include "selvik/logind.h"

#include <sys/stat.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>
#include <string>

#include "platform/os/files.h"
#include "selvik/session_environment.h"

namespace selvik {
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// logind answers at once; a stuck bus must not stall enforcement for Qt's default 25 s.
// Every call here may come from any display's thread: QDBusConnection is made for that.
constexpr int kCallTimeoutMs = 5000;

void SetError(QString* error, const QString& text) {
  if (error) *error = text;
}

// Every logind call goes through here. A timeout or bus error comes back as an error message
// rather than a reply, so callers check for ReplyMessage before reading arguments.
QDBusMessage Call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
  message.setArguments(arguments);
  return QDBusConnection::systemBus().call(message, QDBus::Block, kCallTimeoutMs);
}

// With an error name the result reads "name: message"; without one it is only the message, which
// may be empty.
QString Describe(const QDBusMessage& reply) {
  return reply.errorName().isEmpty() ? reply.errorMessage()
                                     : reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

struct ListedSession {
  QString id;
  std::uint32_t uid = 0;
  QString user;
  QDBusObjectPath path;
};

// ListSessions answers a(susso): id, uid, user name, seat, object path.
std::vector<ListedSession> ListSessions() {
  std::vector<ListedSession> out;
  const QDBusMessage reply = Call(kPath, kManager, QStringLiteral("ListSessions"), {});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
  const auto argument = reply.arguments().at(0).value<QDBusArgument>();
  if (argument.currentSignature() != QStringLiteral("a(susso)")) return out;
  argument.beginArray();
  while (!argument.atEnd()) {
    ListedSession session;
    uint uid = 0;
    QString seat;
    argument.beginStructure();
    // The seat is read only to step past it; it is dropped.
    argument >> session.id >> uid >> session.user >> seat >> session.path;
    argument.endStructure();
    session.uid = uid;
    out.push_back(std::move(session));
  }
  argument.endArray();
  return out;
}

// Gives an empty map on failure. Callers then read empty Type and Id strings, so the session is
// skipped or reported as unknown.
QVariantMap SessionProperties(const QDBusObjectPath& path) {
  const QDBusMessage reply = Call(path.path(), kProperties, QStringLiteral("GetAll"), {kSession});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return qdbus_cast<QVariantMap>(reply.arguments().at(0));
}

}  // namespace

std::map<QString, QString> ProcessEnvironment(std::uint32_t pid) {
  std::map<QString, QString> out;
  // A missing Leader property converts to 0, so pid 0 stands for "no leader" and gets no
  // environment.
  if (pid == 0) return out;
  const auto bytes = os::ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
  if (!bytes) return out;
  return ParseEnvironment(*bytes);
}

// When the leader runs as root, any non-empty path is taken as it is. Otherwise lstat refuses a
// symbolic link, and the path must be a regular file owned by the session's uid. For example,
// leader uid 1000 with a file owned by 1000 is accepted; the same file owned by 0 is refused.
bool TrustedXauthority(const QString& path, std::uint32_t sessionUid, std::uint32_t leaderUid) {
  if (path.isEmpty()) return false;
  if (leaderUid == 0) return true;
  struct stat st {};
  return ::lstat(path.toLocal8Bit().constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == sessionUid;
}

std::optional<std::uint32_t> ProcessUid(std::uint32_t pid) {
  const auto status = os::ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  if (pid == 0 || !status) return std::nullopt;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  try {
    // The status line reads "Uid:\treal\teffective\t...". stoul skips the tab and stops at the
    // next one, so "Uid:\t1000\t1000\t1000\t1000" gives the real uid, 1000.
    return static_cast<std::uint32_t>(std::stoul(status->substr(at + 5)));
  } catch (...) {
    return std::nullopt;
  }
}

Logind::Logind(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::systemBus();
  // Without a bus no signal is connected, and SessionsChanged is never emitted.
  if (!bus.isConnected()) return;
  bus.connect(kService, kPath, kManager, QStringLiteral("SessionNew"), this, SLOT(OnSessionSignal()));
  bus.connect(kService, kPath, kManager, QStringLiteral("SessionRemoved"), this, SLOT(OnSessionSignal()));
}

// True when logind currently owns its name, or when the bus could start it on demand. A failed
// call yields an empty QVariant, which reads as false or as an empty list.
bool Logind::Available() const {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  // Asked by message, not through the connection's interface object: that one waits
  // Qt's 25 s, and keeps its last error in itself, which the displays' threads, each of
  // which may ask, would write at once.
  const auto ask = [&bus](const QString& method, const QVariantList& arguments) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus.call(message, QDBus::Block, kCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() ? reply.arguments().at(0)
                                                                                      : QVariant();
  };
  if (ask(QStringLiteral("NameHasOwner"), {kService}).toBool()) return true;
  return ask(QStringLiteral("ListActivatableNames"), {}).toStringList().contains(kService);
}

// Costs one properties call and two /proc reads per listed session, all on the calling thread.
std::vector<GraphicalSession> Logind::GraphicalSessions() {
  std::vector<GraphicalSession> out;
  for (const ListedSession& listed : ListSessions()) {
    const QVariantMap properties = SessionProperties(listed.path);
    const QString type = properties.value(QStringLiteral("Type")).toString();
    const QString state = properties.value(QStringLiteral("State")).toString();
    if (type != QStringLiteral("x11") && type != QStringLiteral("wayland")) continue;
    // A closing session's windows are going anyway, and its leader may be gone.
    if (state != QStringLiteral("active") && state != QStringLiteral("online")) continue;
    GraphicalSession session;
    session.id = listed.id;
    session.uid = listed.uid;
    // The Name property is preferred; the name from ListSessions is used only when the property is
    // absent.
    session.user = properties.value(QStringLiteral("Name"), listed.user).toString();
    session.display = properties.value(QStringLiteral("Display")).toString();
    // logind's Timestamp is in microseconds since the epoch; it is 0 when missing.
    session.startedUsec = properties.value(QStringLiteral("Timestamp")).toULongLong();
    const auto leader = properties.value(QStringLiteral("Leader")).toUInt();
    const auto environment = ProcessEnvironment(leader);
    if (auto it = environment.find(QStringLiteral("XAUTHORITY")); it != environment.end()) {
      const auto leaderUid = ProcessUid(leader);
      // xauthority stays empty when the leader's uid cannot be read or the path fails the
      // ownership check.
      if (leaderUid && TrustedXauthority(it->second, session.uid, *leaderUid)) session.xauthority = it->second;
    }
    if (auto it = environment.find(QStringLiteral("WAYLAND_DISPLAY")); it != environment.end())
      session.waylandDisplay = it->second;
    // A Wayland session's XWayland display is known only to its leader's environment.
    if (session.display.isEmpty()) {
      if (auto it = environment.find(QStringLiteral("DISPLAY")); it != environment.end()) session.display = it->second;
    }
    out.push_back(std::move(session));
  }
  return out;
}

// On every refusal *error says why. The final uid comparison keeps a process that sits in another
// user's session from being matched. For example, pid 4242 of user 1000 found in session 3 of user
// 1001 gives "process 4242 of user 1000 is in session 3 of user 1001".
std::optional<QString> Logind::SessionOfPid(std::uint32_t pid, std::uint32_t uid, QString* error) {
  const QDBusMessage reply = Call(kPath, kManager, QStringLiteral("GetSessionByPID"), {QVariant::fromValue(uint(pid))});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    SetError(error,
             QStringLiteral("logind has no session for process %1 (%2)").arg(QString::number(pid), Describe(reply)));
    return std::nullopt;
  }
  const auto path = reply.arguments().at(0).value<QDBusObjectPath>();
  const QVariantMap properties = SessionProperties(path);
  const QString value = properties.value(QStringLiteral("Id")).toString();
  if (value.isEmpty()) {
    SetError(error, QStringLiteral("logind did not tell the Id of %1").arg(path.path()));
    return std::nullopt;
  }
  // User is (uo): the user's ID and object.
  std::optional<std::uint32_t> user;
  const QVariant userValue = properties.value(QStringLiteral("User"));
  // User arrives as a (uo) structure wrapped in a QDBusArgument. Anything else leaves `user` unset
  // and refuses the process.
  if (userValue.canConvert<QDBusArgument>()) {
    const auto argument = userValue.value<QDBusArgument>();
    if (argument.currentSignature() == QStringLiteral("(uo)")) {
      uint id = 0;
      QDBusObjectPath object;
      argument.beginStructure();
      argument >> id >> object;
      argument.endStructure();
      user = id;
    }
  }
  if (!user) {
    SetError(error, QStringLiteral("logind did not tell the user of session %1").arg(value));
    return std::nullopt;
  }
  if (*user != uid) {
    SetError(
        error,
        QStringLiteral("process %1 of user %2 is in session %3 of user %4").arg(pid).arg(uid).arg(value).arg(*user));
    return std::nullopt;
  }
  return value;
}

// Success means only that logind replied to the request; this does not check that the session is
// gone.
bool Logind::TerminateSession(const QString& id, QString* error) {
  const QDBusMessage reply = Call(kPath, kManager, QStringLiteral("TerminateSession"), {id});
  if (reply.type() != QDBusMessage::ReplyMessage) {
    SetError(error, QStringLiteral("logind did not end session %1 (%2)").arg(id, Describe(reply)));
    return false;
  }
  return true;
}

// Both connected signals end here, so listeners learn only that sessions changed, not which
// session or how.
void Logind::OnSessionSignal() { Q_EMIT SessionsChanged(); }

}  // namespace selvik
