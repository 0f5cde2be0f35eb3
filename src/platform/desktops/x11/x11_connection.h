#pragma once
// One xcb connection to an X display: the atoms and extension the window source needs,
// what it learnt of the display's windows, and the events that tell when that goes stale.
//
// The X server may be a user's, or be grabbed by one, so nothing here waits on it without
// a deadline: every operation (a snapshot, a close request, an owner asked) may wait so
// long for its replies, a server that makes it wait longer loses the connection, and so
// does a write or a connection setup that libxcb itself would wait in for ever.
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os/unique_fd.h"

class QSocketNotifier;

namespace os::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// How long one operation on a display (a snapshot of every window, the owner of one, a
// close request, the connection's setup) may wait for the X server's answers, all its
// waits together. An honest server answers even a snapshot of 64,000 windows in a
// fraction of this on a loaded machine (most of a snapshot's time is spent on this side);
// one that makes us wait longer is grabbed by a client, stopped, or trickling its
// answers, while every other display waits. A display lost that way is connected to
// again at the next rescan.
inline constexpr std::chrono::milliseconds kWaitBudget{3000};
// A write that libxcb waits in for a server that reads nothing cannot be timed by the
// waits above: a watchdog cuts an operation that runs this long, longer than any honest
// one, however much of it was spent on this side.
inline constexpr std::chrono::milliseconds kOperationLimit{10000};

// Bounds on what a display's clients can make the connection hold: the top-level windows
// and clients a snapshot follows (a desktop has hundreds; more are cut, and the snapshot
// says so), and the events kept while a reply is awaited (more are dropped, and what the
// connection knew is read anew).
inline constexpr std::size_t kMaxWindows = 65536;
inline constexpr std::size_t kMaxStashedEvents = 65536;

// Where the cookie for the X server comes from.
struct CookieFile {
  // A session's file, as its leader's environment names it: read as `owner`'s
  // (x11_cookie.h) and never handed on. Empty: this process's own XAUTHORITY or
  // ~/.Xauthority, as libxcb would find it.
  std::string path;
  std::uint32_t owner = 0;
  // A display found by its socket file, which no session names: reached at that file
  // (/tmp/.X11-unix/XN) alone, never at an abstract socket of the same number that
  // another network's server may hold, with the cookie its server's own command line
  // names (-auth), read as the file of the server's user the kernel tells of the socket.
  // `path` and `owner` are not used.
  bool servers = false;
};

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
  // A connection ready for snapshots: atoms known, the root's structure followed. `display`
  // as in DISPLAY, "" for $DISPLAY. Nothing, with the reason, when the display cannot be
  // reached within kWaitBudget.
  static std::unique_ptr<Connection> Open(const std::string& display, const CookieFile& cookie, std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  const Atoms& atoms() const { return atoms_; }
  bool hasRes() const { return hasRes_; }
  // The bits of an XID that a client chooses; the rest name the client.
  std::uint32_t resourceMask() const { return resourceMask_; }
  // The connection broke, or was given up on (lostReason() says why).
  bool broken() const { return lost_ || xcb_connection_has_error(c_) != 0; }
  const std::string& lostReason() const { return lostReason_; }
  const std::string& displayName() const { return displayName_; }
  // The X server's process and user, as the kernel tells them of the socket; nothing for a
  // server reached over the network.
  const std::optional<ucred>& server() const { return server_; }
  // Why the session's cookie file was not used, when it was not; empty otherwise.
  const std::string& cookieNotice() const { return cookieNotice_; }

  // The scope of one operation: the waits inside it share kWaitBudget, and the outermost
  // scope is cut at kOperationLimit. Past either the connection is lost.
  class Operation {
   public:
    explicit Operation(Connection& conn);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

   private:
    Connection& conn_;
  };
  // The reply (or error) to a request made inside an operation, read off the socket as it
  // comes; nothing when the connection is lost, or is lost waiting.
  template <class T, class Cookie>
  Reply<T> Await(Cookie cookie, xcb_generic_error_t** error = nullptr) {
    return Reply<T>(static_cast<T*>(AwaitReply(cookie.sequence, error)));
  }
  // Sends what is queued; false when the connection is lost.
  bool Flush();
  // Called once when the connection is lost or found broken, from inside whichever call
  // found it: it should only schedule what is to be done.
  void SetOnLost(std::function<void()> onLost) { onLost_ = std::move(onLost); }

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
  // Past kMaxWindows of either, or when events were dropped, lostTrack() says that what
  // was read cannot be kept.
  void BeginChanges();
  void EndChanges();
  const std::unordered_set<xcb_window_t>& destroyed() const { return destroyed_; }
  const std::unordered_set<xcb_window_t>& changed() const { return changed_; }
  bool lostTrack() const { return lostTrack_; }

  // Reads every event that has come, including those kept while a reply was awaited and
  // those libxcb queued, and forgets what they make stale. After a reply, every event
  // from before that request has arrived.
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
  Connection(xcb_connection_t* c, std::string displayName, UniqueFd watch);
  void InternAtoms();
  void QueryResExtension();
  void WatchStructure();
  bool Take(const xcb_generic_event_t* e);
  void* AwaitReply(unsigned int sequence, xcb_generic_error_t** error);
  void KeepQueuedEvents();
  void Lose(const std::string& reason);
  std::string Broke() const;
  void Track(std::unordered_set<xcb_window_t>& set, xcb_window_t w);

  xcb_connection_t* c_;
  std::string displayName_;
  // The socket again, for the watchdog that shuts it down when libxcb is stuck in a write:
  // a number of its own, which no later connection can be given while this one lives.
  UniqueFd watch_;
  std::optional<ucred> server_;
  std::string cookieNotice_;
  xcb_window_t root_ = XCB_NONE;
  Atoms atoms_;
  bool hasRes_ = false;
  std::uint32_t resourceMask_ = 0;
  int depth_ = 0;                                  // operations under way, nested
  std::chrono::steady_clock::time_point started_;  // of the outermost
  std::chrono::steady_clock::duration waited_{};   // for the server, in the operation under way
  std::uint64_t guard_ = 0;                        // the watchdog's entry for the operation under way
  bool lost_ = false;
  std::string lostReason_;
  std::function<void()> onLost_;
  std::vector<Reply<xcb_generic_event_t>> stash_;  // events read while a reply was awaited
  bool dropped_ = false;                           // events past the stash's bound
  std::unordered_map<xcb_window_t, xcb_window_t> frames_;
  std::unordered_map<xcb_window_t, Known> known_;
  bool collecting_ = false;
  bool lostTrack_ = false;
  std::unordered_set<xcb_window_t> destroyed_;
  std::unordered_set<xcb_window_t> changed_;
  std::function<void()> onChange_;
  std::function<void(xcb_window_t)> onDestroy_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace os::x11
