#pragma once
// A headless KDE Plasma compositor (kwin_wayland --virtual on a D-Bus session of its own),
// run for a test as a throwaway ordinary user, with GTK 4 demo windows. KWin gives its
// window-management interface only to programs whose desktop file names it; the desktop
// files for the binaries a test grants are written before KWin starts, since it reads them
// then. Needs root (to take on that user), kwin_wayland and dbus-run-session.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_user.h"
#include "process.h"

namespace testing_support {

class KWinDesktop {
 public:
  // Why a KWin desktop cannot be had here ("" when it can): not root, or a program missing.
  static std::string Unavailable();

  // Starts KWin with a desktop file for each of `granted` (absolute paths of binaries the
  // user may run; the file's Exec is the binary's real path) and waits until its Wayland
  // socket is there and it answers on its session bus.
  explicit KWinDesktop(const std::vector<std::string>& granted = {});
  ~KWinDesktop();
  KWinDesktop(const KWinDesktop&) = delete;
  KWinDesktop& operator=(const KWinDesktop&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& runtimeDir() const;
  const std::string& socket() const { return socket_; }  // absolute path of the Wayland socket
  pid_t compositorPid() const { return kwinPid_; }
  uid_t uid() const;
  gid_t gid() const;

  // A program as the user on this desktop, with `env` added to its environment (the
  // runtime folder and display, and nothing of the test's). The child's PID is the program's.
  std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env = {}) const;
  // A program as the user, run to its end; its standard output and error, and its exit status.
  std::string Run(const std::vector<std::string>& argv, int* exitStatus = nullptr) const;
  // gtk4-widget-factory (app id org.gtk.WidgetFactory4) as the user, once KWin has taken
  // its window; nothing when it does not come.
  std::unique_ptr<Child> OpenWidgetFactory(int timeoutMs = 10000);
  // The same, without waiting for its window: one closed at once may be missed, and KWin
  // may give it the address of a window it had closed before.
  std::unique_ptr<Child> StartWidgetFactory() const;
  // KWin's output so far: it logs what it granted and refused, and the windows it manages.
  std::string Log() const;

  // Ends KWin, and with it its bus; at once, as a crash would, with `crash`.
  void Stop(bool crash = false);

 private:
  std::vector<std::string> AsUser(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env) const;
  bool WriteGrants(const std::vector<std::string>& granted);
  int ToplevelsSeen() const;

  std::unique_ptr<DesktopUser> user_;  // and the test's folder, removed afterwards
  std::string state_;                  // where the session writes its bus address and KWin's PID
  std::string socket_;
  std::string bus_;
  std::string log_;
  std::unique_ptr<Child> session_;  // dbus-run-session, which KWin runs under
  pid_t kwinPid_ = -1;
  bool ok_ = false;
  std::string error_;
};

}  // namespace testing_support
