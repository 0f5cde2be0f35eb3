#pragma once
// A private X server (Xvfb) on a free display, optionally with openbox managing it,
// started for a test and stopped afterwards.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

class XServer {
 public:
  // `overTcp`: the server also listens on TCP, in a network of its own that has only the
  // loopback device (needs root); RemoteEnv() reaches it that way.
  explicit XServer(bool withWindowManager = true, const std::string& screen = "1280x1024x24", bool overTcp = false);
  // An Xvfb that an ordinary user runs (`asUser` is the command prefix that takes the user
  // on, as DesktopUser::AsUser gives it), without a window manager, admitting only clients
  // with the cookie in `authFile` (or those xhost names). Env() names that file.
  XServer(const std::vector<std::string>& asUser, const std::string& authFile);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"
  pid_t windowManagerPid() const { return wm_ ? wm_->pid() : -1; }
  pid_t serverPid() const { return xvfb_ ? xvfb_->pid() : -1; }
  // For a client that connects over TCP from inside the server's network: the command
  // prefix that enters it, and the display to name there.
  std::vector<std::string> RemotePrefix() const;
  std::map<std::string, std::string> RemoteEnv() const { return {{"DISPLAY", "localhost" + display_}}; }
  // The tools read text in UTF-8 whatever locale the tests run in.
  // No session bus: without an address libdbus autolaunches one per display through
  // dbus-launch, and Qt's first connection to such a bus (for accessibility, before the first
  // window) was seen to block in its handshake for good. A test that wants a bus names its own.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env{
        {"DISPLAY", display_}, {"LC_ALL", "C.UTF-8"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    if (!authFile_.empty()) env["XAUTHORITY"] = authFile_;
    return env;
  }
  // Runs a shell command against this display; returns its output.
  std::string Run(const std::string& command, int* exitStatus = nullptr) const;
  // Waits until the window manager manages a window whose title is `title`; returns
  // its id as wmctrl prints it, or empty.
  std::string WaitForWindow(const std::string& title, int timeoutMs = 10000) const;
  // Where a window lies on the screen, as xwininfo reads it (xdotool's figures are off by
  // the window manager's frame).
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry WindowGeometry(const std::string& id) const;
  // Waits until the window manager no longer lists the window (an id as wmctrl prints it).
  bool WaitForWindowGone(const std::string& id, int timeoutMs = 10000) const;
  // Presses Return in an open-file dialog until it closes. Its file name's completion list,
  // which the dialog fills from a thread, may be up when the key comes: then the key only
  // closes the list.
  bool AcceptFileDialog(const std::string& id) const;
  // Answers the box that opens the file dialog (`box`), then types `path` into the dialog
  // and accepts it. QFileDialog's completer runs on a thread of its own: on a loaded machine
  // it may complete a typed name once more ("list.dat.dat"), and Vexlor then asks whether to
  // create that file. That question is answered No, which brings the box back, and the
  // whole choice is made again.
  bool ChooseExistingFile(const std::string& box, const std::string& title, const std::string& path) const;
  // Waits until the window manager has taken the window on (it carries WM_STATE).
  bool WaitForManaged(const std::string& id, int timeoutMs = 10000) const;
  // Saves a picture of the whole screen.
  void Screenshot(const std::string& pngPath) const;

 private:
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> wm_;
  std::string display_;
  std::string authFile_;
  std::string error_;
  bool ok_ = false;
};

// Writes an Xauthority file at `path` with one MIT-MAGIC-COOKIE-1 entry for every display
// (FamilyWild), the 16 bytes of `cookie`; false when it cannot.
bool WriteCookieFile(const std::string& path, const std::string& cookie);

// Asks `done` every 20 ms until it says yes or the time is up; its last answer.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

// Where tests keep what a person would look at afterwards (screenshots).
std::string ArtifactDir();

}  // namespace testing_support
