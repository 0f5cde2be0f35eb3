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
#include "platform/desktops/x11/x11_connection.h"

class QTimer;

namespace os {

// Where a display's cookie comes from: a session's file, read as its user's, or ("") this
// process's own XAUTHORITY.
using XCookieFile = x11::CookieFile;

// One X display's top-level windows, known and kept up to date from its events.
class X11WindowSource {
 public:
  // `display` as in DISPLAY ("" means $DISPLAY). Nothing, with the reason in *error, when
  // the display cannot be reached within the connection's deadline (x11_connection.h).
  static std::unique_ptr<X11WindowSource> Open(const std::string& display, const XCookieFile& cookie,
                                               std::string* error);
  ~X11WindowSource();
  X11WindowSource(const X11WindowSource&) = delete;
  X11WindowSource& operator=(const X11WindowSource&) = delete;

  // What the list shows: every top-level window, topmost first, as the client window
  // inside its frame, with the process X-Resource names (else the window's own word when
  // WM_CLIENT_MACHINE names this host), caption and class; cuts are the caller's. A process
  // is named only where it is believed (BelievedPid, of the X server's user); none over the
  // network.
  WindowSnapshot Snapshot();

  using Notice = WindowNotice;
  // From then on, while a Qt event loop runs, calls `onNotices` with what changed since
  // the last call, coalesced by window: one notice with the latest values for a window
  // that appeared and retitled many times, none for one that came and went in between.
  // The values are read in pipelined batches, never one round trip per event.
  void Watch(std::function<void(const std::vector<Notice>&)> onNotices);
  bool Broken() const;  // the connection broke or was given up on (a service reconnects)
  // Why: a server that did not answer in time, or a connection that broke.
  const std::string& LostReason() const;
  // Called once when the connection is lost, from inside whichever call found it: it
  // should only schedule what is to be done.
  void OnBroken(std::function<void()> lost);
  // Why the session's cookie file was not used, when it was not; empty otherwise.
  const std::string& CookieNotice() const;

  // Actions for the service.
  // Asked of X-Resource now: the process, where it is believed; none when the server does
  // not tell (a remote client, no extension, no such window) or names one that is not
  // believed, which `unbelieved` then says why.
  WindowOwner OwnerPid(WindowHandle w);
  // _NET_CLOSE_WINDOW to the root when the window manager lists it in _NET_SUPPORTED, else
  // WM_DELETE_WINDOW to the window when its WM_PROTOCOLS has it; false when neither.
  bool RequestClose(WindowHandle w);
  bool KillClient(WindowHandle w);  // xcb_kill_client; false when the server refused
  // The X server's process (the peer of the connection's socket); 0 over TCP.
  std::uint32_t ServerPid() const;
  // The X server's user, as the kernel tells it of the socket; nothing over TCP.
  std::optional<std::uint32_t> ServerUid() const;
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
