#pragma once
// One xcb connection to an X display: the atoms and extension the window source needs,
// what it learnt of the display's windows, and the events that tell when that goes stale.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

class QSocketNotifier;

namespace os::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Atoms {
  xcb_atom_t wmState = XCB_NONE;
  xcb_atom_t netWmName = XCB_NONE;
  xcb_atom_t netWmPid = XCB_NONE;
  xcb_atom_t utf8String = XCB_NONE;
  xcb_atom_t compoundText = XCB_NONE;
  xcb_atom_t netClientList = XCB_NONE;
  xcb_atom_t netSupported = XCB_NONE;
  xcb_atom_t netCloseWindow = XCB_NONE;
  xcb_atom_t netSupportingWmCheck = XCB_NONE;
  xcb_atom_t wmProtocols = XCB_NONE;
  xcb_atom_t wmDeleteWindow = XCB_NONE;
};

class Connection {
 public:
  // `display` as in DISPLAY, "" for $DISPLAY; `xauthority` "" for $XAUTHORITY or its default.
  // A bare connection, or nothing with the reason.
  static std::unique_ptr<Connection> Probe(const std::string& display, const std::string& xauthority,
                                           std::string* error, int* screenNumber = nullptr);
  // A connection ready for snapshots: atoms known, the root's structure followed.
  static std::unique_ptr<Connection> Open(const std::string& display, const std::string& xauthority,
                                          std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  const Atoms& atoms() const { return atoms_; }
  bool hasRes() const { return hasRes_; }
  // The bits of an XID that a client chooses; the rest name the client.
  std::uint32_t resourceMask() const { return resourceMask_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  const std::string& displayName() const { return displayName_; }

  // Which top-level window holds each client, as the last snapshot found it. A client
  // stays in its frame until it is reparented or destroyed, and both come as events (the
  // snapshot follows every client's structure), so an entry goes only then.
  std::unordered_map<xcb_window_t, xcb_window_t>& frames() { return frames_; }
  // The caption and class of each listed window as last read. The window's property and
  // structure events, selected before its properties were first read, tell when a value
  // changes or the window goes.
  struct Known {
    std::string caption;
    std::string className;
  };
  std::unordered_map<xcb_window_t, Known>& known() { return known_; }

  // While a snapshot is read: the windows destroyed, and those whose caption or class
  // changed, since it began. Kept only then, so that they cannot pile up between reads.
  void BeginChanges();
  void EndChanges();
  const std::unordered_set<xcb_window_t>& destroyed() const { return destroyed_; }
  const std::unordered_set<xcb_window_t>& changed() const { return changed_; }

  // Reads every event that has come, including those libxcb queued while it waited for
  // a reply, and forgets what they make stale. After a reply, every event from before
  // that request has arrived.
  void TakeEvents();
  // Called (from TakeEvents) once per batch of events that may change what a snapshot
  // would show.
  void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  // Called for every window destroyed, as its event is read.
  void SetOnDestroy(std::function<void(xcb_window_t)> onDestroy) { onDestroy_ = std::move(onDestroy); }

  void Forget() {
    frames_.clear();
    known_.clear();
  }

 private:
  Connection(xcb_connection_t* c, std::string displayName);
  void InternAtoms();
  void QueryResExtension();
  void WatchStructure();
  bool Take(const xcb_generic_event_t* e);

  xcb_connection_t* c_;
  std::string displayName_;
  xcb_window_t root_ = XCB_NONE;
  Atoms atoms_;
  bool hasRes_ = false;
  std::uint32_t resourceMask_ = 0;
  std::unordered_map<xcb_window_t, xcb_window_t> frames_;
  std::unordered_map<xcb_window_t, Known> known_;
  bool collecting_ = false;
  std::unordered_set<xcb_window_t> destroyed_;
  std::unordered_set<xcb_window_t> changed_;
  std::function<void()> onChange_;
  std::function<void(xcb_window_t)> onDestroy_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace os::x11
