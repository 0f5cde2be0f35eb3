#pragma once
// What the service asks of the world beyond the X displays: the login manager, the
// user's desktop notifications, the list's source and the service manager.
// MERGE: the lead binds a subclass to selvik::Logind (SessionOfPid, TerminateSession,
// GraphicalSessions, Available, SessionsChanged), selvik::Notifier::Notify,
// selvik::Handover (Configure, Installed, Refused), selvik::NotifyReady, selvik::WatchdogUsec
// and selvik::NotifyWatchdog.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace selvik {

struct SessionDisplay {
  std::string id;
  std::uint32_t uid = 0;
  std::string display;            // e.g. ":0"; empty for a Wayland session without XWayland
  std::string xauthority;         // empty when unknown
  std::string wayland;            // the compositor's socket as an absolute path; empty when none
  std::uint64_t startedUsec = 0;  // when the session began, µs of the real-time clock; 0 unknown
  // Found by its socket (in /tmp/.X11-unix, or a compositor's in /run/user/UID), and named
  // by no session: `id` is empty, and one that cannot be reached is tried again only when
  // its socket's folder has changed since, which `folderChanges` counts.
  bool found = false;
  std::uint64_t folderChanges = 0;
  // The X cookie is the one the server's own command line names: for a display found by
  // its socket, or one whose session names no cookie file.
  bool serversCookie = false;
};

class Outside {
 public:
  virtual ~Outside() = default;

  // logind answers on the system bus.
  virtual bool LogindAvailable() { return false; }
  // The login session process `pid` is in, where it is a session of `uid`, the process's
  // user; nothing, with the reason, otherwise.
  virtual std::optional<std::string> SessionOfPid(std::uint32_t /*pid*/, std::uint32_t /*uid*/, std::string* error) {
    if (error) *error = "logind is not there";
    return std::nullopt;
  }
  virtual bool TerminateSession(const std::string& /*id*/, std::string* error) {
    if (error) *error = "logind is not there";
    return false;
  }
  // The X displays and Wayland sockets of the graphical sessions.
  virtual std::vector<SessionDisplay> GraphicalSessions() { return {}; }
  // A desktop notice on the user's own session bus, as that user.
  virtual bool Notify(std::uint32_t /*uid*/, const std::string& /*program*/, const std::string& /*why*/,
                      std::string* /*error*/) {
    return true;
  }
  // The list's source ([Update] source); empty source: none. The fetcher fetches it; the
  // service installs what the fetcher hands over into `dataFile`.
  virtual void ConfigureSource(const std::string& /*source*/, std::int64_t /*intervalSeconds*/,
                               const std::string& /*dataFile*/) {}
  // READY=1 to the service manager; true when sent or not asked for.
  virtual bool NotifyReady(std::string* /*error*/) { return true; }
  // The service manager's watchdog: the time it allows between two signs of life, in
  // microseconds (0: no watchdog), and the sign itself, WATCHDOG=1.
  virtual std::int64_t WatchdogUsec() { return 0; }
  virtual bool NotifyAlive(std::string* /*error*/) { return true; }

  // Set by the service; the binding calls them when logind's sessions change and when a
  // list handed over was refused (the data file's replacement is seen by the folder watch).
  std::function<void()> sessionsChanged;
  std::function<void(const std::string&)> sourceFailed;
};

}  // namespace selvik
