#pragma once
// The top-level windows of one X display, for Vexlor's list and for a service that
// follows several displays: a snapshot now, and notices of what changes from then on.
// Qt Core and xcb only: a service without a display of its own links it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/desktops/windows.h"

class QTimer;

namespace os {

namespace x11 {
class Connection;
}

// One X display's top-level windows, known and kept up to date from its events.
class X11WindowSource {
 public:
  // `display` as in DISPLAY ("" means $DISPLAY); `xauthority` "" means $XAUTHORITY/default.
  // Nothing, with the reason in *error, when the display cannot be reached.
  static std::unique_ptr<X11WindowSource> Open(const std::string& display, const std::string& xauthority,
                                               std::string* error);
  ~X11WindowSource();
  X11WindowSource(const X11WindowSource&) = delete;
  X11WindowSource& operator=(const X11WindowSource&) = delete;

  // What the list shows: every top-level window, topmost first, as the client window
  // inside its frame, with the process X-Resource names (else the window's own word when
  // WM_CLIENT_MACHINE names this host), caption and class; cuts are the caller's.
  WindowSnapshot Snapshot();

  using Notice = WindowNotice;
  // From then on, while a Qt event loop runs, calls `onNotices` with what changed since
  // the last call, coalesced by window: one notice with the latest values for a window
  // that appeared and retitled many times, none for one that came and went in between.
  // The values are read in pipelined batches, never one round trip per event.
  void Watch(std::function<void(const std::vector<Notice>&)> onNotices);
  bool Broken() const;  // the connection broke (a service reconnects)

  // Actions for the service.
  // Asked of X-Resource now; nothing when the server does not tell (a remote client, no
  // extension, no such window).
  std::optional<std::uint32_t> OwnerPid(WindowHandle w);
  // _NET_CLOSE_WINDOW to the root when the window manager lists it in _NET_SUPPORTED, else
  // WM_DELETE_WINDOW to the window when its WM_PROTOCOLS has it; false when neither.
  bool RequestClose(WindowHandle w);
  bool KillClient(WindowHandle w);  // xcb_kill_client; false when the server refused
  // The X server's process (the peer of the connection's socket); 0 over TCP.
  std::uint32_t ServerPid() const;
  // The owner of the _NET_SUPPORTING_WM_CHECK window, by X-Resource; 0 when none.
  std::uint32_t WindowManagerPid();
  const std::string& DisplayName() const;

  // Makes the next snapshot find every frame's client and read every window anew.
  void ForgetForTesting();

 private:
  explicit X11WindowSource(std::unique_ptr<x11::Connection> conn);
  void Schedule();
  void ReadBatch();

  std::unique_ptr<x11::Connection> conn_;
  std::function<void(const std::vector<Notice>&)> onNotices_;
  std::unique_ptr<QTimer> batch_;
  struct Shown {
    std::uint32_t pid;
    std::string caption;
    std::string className;
  };
  // What the last batch told, by window: what the next one is compared with.
  std::unordered_map<WindowHandle, Shown> shown_;
  // Windows of the last batch destroyed since; bounded by it.
  std::unordered_set<WindowHandle> ended_;
};

}  // namespace os
