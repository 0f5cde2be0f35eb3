#pragma once
// One display (an X display or a Wayland compositor) as the service sees it: its top-level windows, notices of their
// changes, and the few requests the service makes of the server.
// Over os::X11WindowSource for real displays; a seam of its own so the service's sequences
// can be tested against a display that is told what to answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktops/windows.h"

namespace selvik {

class DisplayWindows {
 public:
  virtual ~DisplayWindows() = default;

  using Notice = os::WindowNotice;

  // Every top-level window: the client inside a frame, its pid (0 unknown; may come from
  // _NET_WM_PID, so never signalled), caption and class uncut.
  virtual os::WindowSnapshot Snapshot() = 0;
  // Batched, coalesced notices, delivered on this thread from its event loop.
  virtual void Watch(std::function<void(const std::vector<Notice>&)> onNotices) = 0;
  // The connection to the server is lost.
  virtual bool Broken() const = 0;
  // Called when the connection is found lost between rescans, perhaps inside another call
  // of this display, so it only schedules; a display that finds out only when asked never
  // calls it.
  virtual void OnBroken(std::function<void()> /*lost*/) {}
  // The owner as X-Resource (or the compositor) tells it now, where it is believed (of the
  // server's user, or any for a server of root's); none when it tells nothing, or names a
  // process it is not believed on, which `unbelieved` then says why.
  virtual os::WindowOwner OwnerPid(os::WindowHandle window) = 0;
  // Called from the event loop when notices were dropped (past the bound on those a
  // display keeps): every window is to be looked at again; `why` is for the log.
  virtual void OnResync(std::function<void(const std::string& why)> /*resync*/) {}
  // _NET_CLOSE_WINDOW where the window manager offers it, else WM_DELETE_WINDOW; false if neither.
  virtual bool RequestClose(os::WindowHandle window) = 0;
  virtual bool KillClient(os::WindowHandle window) = 0;
  // Whether KillClient can cut a client off at all (an X server can; a compositor cannot).
  virtual bool KillsClients() const { return true; }
  virtual std::uint32_t ServerPid() const = 0;   // 0 unknown
  virtual std::uint32_t WindowManagerPid() = 0;  // 0 when none
  virtual const std::string& DisplayName() const = 0;
};

// The cookie file for an X display: a session's, named by its leader's environment and
// taken only as a small regular file of the session's user `owner`; or, with an empty
// path, this service's own XAUTHORITY (or ~/.Xauthority); or, for a display found by its
// socket (`servers`), the file its X server's own command line names, taken only as its
// user's, on a connection to that socket file alone.
struct XCookie {
  std::string path;
  std::uint32_t owner = 0;
  bool servers = false;
  bool operator==(const XCookie&) const = default;
};

// Connects to the display; nothing, and *error says why, when it cannot. A cookie file
// that is refused is said in the log, and the display is connected to without it.
std::unique_ptr<DisplayWindows> OpenDisplay(const std::string& display, const XCookie& cookie, std::string* error);
// Connects to a Wayland compositor: `socket` a name in $XDG_RUNTIME_DIR or an absolute path
// ("" means $WAYLAND_DISPLAY). Its name is the socket's absolute path. Where it cannot,
// *unwatched (when given) says whether that leaves windows unseen that should be seen
// (os::WindowSnapshot::unwatched's words: GNOME Shell's extension off, replaced or
// refusing), and is empty where nothing answers at the socket at all.
std::unique_ptr<DisplayWindows> OpenWaylandDisplay(const std::string& socket, std::string* error,
                                                   std::string* unwatched = nullptr);

}  // namespace selvik
