#pragma once
// A headless sway, run for a test as a throwaway ordinary user (sway refuses root), with
// foot terminals as its windows. Needs root (to take on that user) and sway and foot.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "desktop_user.h"
#include "process.h"

namespace testing_support {

class SwayDesktop {
 public:
  // Why a sway desktop cannot be had here ("" when it can): not root, or sway or foot missing.
  static std::string Unavailable();

  // Where sway's runtime folder is: in the test's private folder, or /run/user/UID as a
  // session's would be (for a test that makes /run/user a folder of its own).
  enum class Runtime { Private, RunUser };
  // Starts sway (without XWayland) in a runtime folder of its own and waits until its
  // Wayland socket and its IPC socket are there.
  explicit SwayDesktop(Runtime runtime = Runtime::Private);
  ~SwayDesktop();
  SwayDesktop(const SwayDesktop&) = delete;
  SwayDesktop& operator=(const SwayDesktop&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& runtimeDir() const;
  const std::string& socket() const { return socket_; }        // absolute path of wayland-N
  const std::string& ipcSocket() const { return ipcSocket_; }  // sway-ipc.UID.PID.sock
  pid_t compositorPid() const { return sway_ ? sway_->pid() : -1; }
  uid_t uid() const;
  gid_t gid() const;
  // A folder the user may write and the test may read, for the windows' triggers.
  const std::string& shared() const { return shared_; }

  // Starts `foot --app-id=APPID --title=TITLE sh -c SCRIPT` as the user and waits until
  // sway shows a window of that title; nothing when it does not come. The child's PID is foot's.
  std::unique_ptr<Child> Foot(const std::string& appId, const std::string& title, const std::string& script,
                              int timeoutMs = 10000);
  // A program as the user on this desktop (its environment: the runtime folder and display).
  std::unique_ptr<Child> Start(const std::vector<std::string>& argv) const;
  // swaymsg against this sway; its output.
  std::string Swaymsg(const std::string& args) const;
  // Whether sway's tree shows a window with this title.
  bool HasWindow(const std::string& title) const;
  // Ends sway at once (SIGKILL), as a crash would.
  void Kill();

 private:
  std::vector<std::string> AsUser(const std::vector<std::string>& argv) const;

  std::unique_ptr<DesktopUser> user_;  // and the test's folder, removed afterwards
  std::string shared_;
  std::string socket_;
  std::string ipcSocket_;
  std::string log_;
  std::unique_ptr<Child> sway_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace testing_support
