#pragma once
// The login manager (org.freedesktop.login1) on the system bus: which graphical sessions
// there are to serve, and ending one when the list says to log its user off.
// QDBusConnection::systemBus() honours DBUS_SYSTEM_BUS_ADDRESS, which the tests point at a
// stand-in.
#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace selvik {

struct GraphicalSession {
  QString id;
  std::uint32_t uid = 0;
  QString user;
  QString display;                // X display, e.g. ":0"; empty for a Wayland session without XWayland
  QString xauthority;             // from the session leader's environment, else empty
  QString waylandDisplay;         // likewise WAYLAND_DISPLAY
  std::uint64_t startedUsec = 0;  // when it began (Timestamp, µs of the real-time clock); 0 unknown
};

// The environment of a process as /proc/PID/environ gives it (NAME -> value); empty when it
// cannot be read.
std::map<QString, QString> ProcessEnvironment(std::uint32_t pid);

// Whether the service, as root, may read `path` as a session's X cookie. A leader that runs
// as the user wrote its own environment: its XAUTHORITY could name /etc/shadow, whose bytes
// would then go to an X server that user may run. So it counts only when it is a regular
// file (not a link) owned by the session's user, unless the leader itself runs as root.
// A first look only: the file may change before it is read, where it is looked at again
// on what was opened (platform/desktops/x11/x11_cookie.h).
bool TrustedXauthority(const QString& path, std::uint32_t sessionUid, std::uint32_t leaderUid);

// The real user ID of a process, or nothing when it is gone.
std::optional<std::uint32_t> ProcessUid(std::uint32_t pid);

class Logind : public QObject {
  Q_OBJECT
 public:
  explicit Logind(QObject* parent = nullptr);

  // logind answers on the system bus, or can be started there by the bus.
  bool Available() const;
  // Sessions of type x11 or wayland that are active or online.
  std::vector<GraphicalSession> GraphicalSessions();
  // GetSessionByPID, then that session's Id, where the session's User is `uid` (the
  // process's user: a process started in another user's session, with su say, is no
  // reason to end that session).
  std::optional<QString> SessionOfPid(std::uint32_t pid, std::uint32_t uid, QString* error);
  bool TerminateSession(const QString& id, QString* error);

 Q_SIGNALS:
  void SessionsChanged();  // SessionNew / SessionRemoved

 private Q_SLOTS:
  void OnSessionSignal();
};

}  // namespace selvik
