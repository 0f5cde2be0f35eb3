#pragma once
// The top-level windows of one Wayland compositor, for Vexlor's list and for the service:
// a snapshot now, and notices of what changes from then on. It keeps a connection of its
// own, so it works whether Qt draws through Wayland, through X11 or not at all.
// Qt Core and libwayland-client only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktops/windows.h"
#include "platform/os/unique_fd.h"
#include "platform/os/unix_socket.h"

class QSocketNotifier;
class QTimer;
struct wl_display;
struct wl_registry;
struct zwlr_foreign_toplevel_manager_v1;
struct ext_foreign_toplevel_list_v1;
struct org_kde_plasma_window_management;

namespace os {

class CompositorIpc;
class WaylandBridge;

namespace wayland {
struct Toplevel;
struct Callbacks;
}  // namespace wayland

// The first window id a Wayland source hands out: above every X resource id (29 bits), so
// a list that holds an X display's windows beside a compositor's never has one id twice.
inline constexpr WindowHandle kFirstWaylandWindow = 0x80000001u;

class WaylandWindowSource {
 public:
  // `socket`: a name in $XDG_RUNTIME_DIR or an absolute path; "" means $WAYLAND_DISPLAY.
  // Nothing, with the reason in *error, when no compositor answers there.
  // Run as root on a compositor of another user, the windows come through this program
  // started again as that user (wayland_as_user.h): KWin grants its list only to a program
  // whose path it can read, which of root's process it cannot.
  static std::unique_ptr<WaylandWindowSource> Open(const std::string& socket, std::string* error);
  // On a connection of this process, whoever runs it.
  static std::unique_ptr<WaylandWindowSource> OpenHere(const std::string& socket, std::string* error);
  ~WaylandWindowSource();
  WaylandWindowSource(const WaylandWindowSource&) = delete;
  WaylandWindowSource& operator=(const WaylandWindowSource&) = delete;

  // Every toplevel whose first state the compositor has told, in the order they appeared,
  // with the process the protocol or the compositor's own interface names (0 when none
  // does), title as caption and app_id as class. Windows drawn through XWayland are left
  // to the X11 source, which knows their true owners. `notice` says what the user should
  // know when windows cannot be listed here (the compositor withholds the list, or has none).
  WindowSnapshot Snapshot();

  using Notice = WindowNotice;
  // From then on, while a Qt event loop runs, calls `onNotices` with what the compositor
  // told since the last call, coalesced by window: the events read in one go are one call.
  void Watch(std::function<void(const std::vector<Notice>&)> onNotices);
  bool Broken() const;  // the connection broke (a service connects again)
  // Called once when the connection is found broken, from inside whichever call of this
  // source found it: it should only schedule what is to be done.
  void OnBroken(std::function<void()> lost) { onBroken_ = std::move(lost); }
  // Why it broke, after the display's name: "did not answer within 5 s", "the process that
  // reads it as its user ended".
  const std::string& LostReason() const { return brokenWhy_; }

  // The process behind a window as the protocol or the compositor's interface tells it
  // now; nothing when neither does, or there is no such window. A process of another user
  // than the compositor's (unless that is root) is never named: a compositor of a user's
  // own making could name anyone's.
  std::optional<std::uint32_t> OwnerPid(WindowHandle w);
  // Why the process named for the window was not believed, for the log; "" when none was
  // named or it was believed.
  std::string OwnerDoubt(WindowHandle w) const;
  // The protocol's close; false when the window is gone or the protocol has none.
  bool RequestClose(WindowHandle w);
  // Called, from the event loop, when notices were dropped (the reader root runs as the
  // user sent more than is kept while a reply was awaited): every window is to be looked
  // at again. `why` is for the log.
  void OnResync(std::function<void(const std::string& why)> resync);
  // The compositor's process (the peer of the connection); 0 when it cannot be told.
  std::uint32_t CompositorPid() const { return compositorPid_; }
  // The compositor's user, as the kernel tells it of the connection.
  std::uint32_t CompositorUid() const { return compositorUid_; }
  // The socket's absolute path.
  const std::string& DisplayName() const { return name_; }
  // The toplevel protocol in use: "wlr", "ext", "kde", or "" when the compositor offers none.
  const std::string& Protocol() const { return protocol_; }

 private:
  friend struct wayland::Callbacks;
  WaylandWindowSource() = default;
  bool Connect(UniqueFd connection, std::string* error);
  bool Bridge(std::string* error);
  bool Dispatch();  // reads what the socket holds and runs its events; false when broken
  // Runs the compositor's events until *done, or the deadline; false (and broken) at it.
  bool DispatchUntil(const bool* done, SocketDeadline deadline);
  bool Roundtrip(SocketDeadline deadline);
  bool Settle(SocketDeadline deadline);  // round trips until every toplevel's first state is in
  void MarkBroken(const std::string& why);
  void ReadSocket();
  void Touched(wayland::Toplevel& t);
  void Schedule();
  void Batch();
  void ResolvePids(SocketDeadline deadline);  // asks the compositor's interface for the processes not known yet
  TopLevelWindow Shown(const wayland::Toplevel& t) const;
  bool Listed(const wayland::Toplevel& t) const;
  std::string NoticeText() const;
  // Why the compositor's windows go unseen here (WindowSnapshot::unwatched); empty when a
  // window list is had.
  std::string UnwatchedCause() const;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* wlr_ = nullptr;
  ext_foreign_toplevel_list_v1* ext_ = nullptr;
  org_kde_plasma_window_management* kde_ = nullptr;
  struct Offer {
    std::uint32_t name = 0;
    std::uint32_t version = 0;
  };
  struct {
    Offer wlr, ext, kde;
  } offered_;
  std::vector<std::string> globals_;
  std::string name_;
  std::string protocol_;
  std::uint32_t compositorPid_ = 0;
  std::uint32_t compositorUid_ = 0;
  bool broken_ = false;
  std::string brokenWhy_;  // after the display's name: "did not answer within 5 s"
  WindowHandle nextId_ = kFirstWaylandWindow;
  std::map<WindowHandle, std::unique_ptr<wayland::Toplevel>> toplevels_;
  std::unique_ptr<CompositorIpc> ipc_;
  std::unique_ptr<WaylandBridge> bridge_;  // when the windows come through a child
  std::string bridgeFailure_;              // why not, where root wanted one and connects itself

  std::function<void(const std::vector<Notice>&)> onNotices_;
  std::function<void()> onBroken_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> batch_;
  struct Told {
    std::uint32_t pid;
    std::string caption;
    std::string className;
  };
  std::map<WindowHandle, Told> told_;  // what the last batch told, by window
};

// A socket name as Open takes it, made absolute; "" with the reason in *error.
std::string WaylandSocketPath(const std::string& socket, std::string* error);

// Whether a compositor answers at $WAYLAND_DISPLAY (a connection made and closed).
bool WaylandDisplayAnswers();

}  // namespace os
