#include "platform/desktops/wayland/wayland_source.h"

#include <ext-foreign-toplevel-list-v1-client-protocol.h>
#include <plasma-window-management-client-protocol.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-foreign-toplevel-management-unstable-v1-client-protocol.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/desktops/wayland/compositor_ipc.h"
#include "platform/desktops/wayland/wayland_as_user.h"
#include "platform/os/files.h"
#include "platform/os/text.h"
#include "platform/os/unix_socket.h"

namespace os {

namespace {

// Bounds on what a compositor is asked for: the versions whose events this file handles.
constexpr std::uint32_t kWlrVersion = 3;
constexpr std::uint32_t kExtVersion = 1;
// From 13 on KWin announces windows by UUID as well; by number is enough and never twice.
constexpr std::uint32_t kKdeVersion = 12;
// A compositor sends a toplevel's first state right behind it; a few round trips more
// cover one that staggers it, without hanging on one that never finishes.
constexpr int kMaxSettleRoundtrips = 8;
constexpr int kIpcTimeoutMs = 1000;
// A compositor answers a round trip at once; one that does not within this is lost, and
// met again at the next rescan. Each call on the connection gets one such deadline.
constexpr int kAnswerMs = 5000;

SocketDeadline Deadline() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs); }

std::string Comm(std::uint32_t pid) {
  if (pid == 0) return {};
  std::string comm = ReadWholeFile("/proc/" + std::to_string(pid) + "/comm").value_or(std::string());
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  return comm;
}

std::string SelfExe() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("the program's absolute path");
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

namespace wayland {

struct Toplevel {
  WaylandWindowSource* source = nullptr;
  WindowHandle id = 0;
  zwlr_foreign_toplevel_handle_v1* wlr = nullptr;
  ext_foreign_toplevel_handle_v1* ext = nullptr;
  org_kde_plasma_window* kde = nullptr;
  std::string title;
  std::string appId;
  // What the protocol sent since its last "done": wlr and ext change a toplevel atomically.
  std::string pendingTitle;
  std::string pendingAppId;
  bool done = false;  // its first state is complete
  std::uint32_t pid = 0;
  bool pidKnown = false;  // from the protocol, or once the compositor's interface named one
  std::string doubt;      // why a process named for it was not believed
  bool xwayland = false;
};

// The protocols' listeners: plain functions that libwayland calls with the toplevel or the
// source as their data.
struct Callbacks {
  static Toplevel& New(WaylandWindowSource& s) {
    auto t = std::make_unique<Toplevel>();
    t->source = &s;
    t->id = s.nextId_;
    s.nextId_ = s.nextId_ == UINT32_MAX ? kFirstWaylandWindow : s.nextId_ + 1;
    Toplevel& ref = *t;
    s.toplevels_[ref.id] = std::move(t);
    return ref;
  }
  static void Remove(Toplevel& t) {
    WaylandWindowSource& s = *t.source;
    if (t.wlr) zwlr_foreign_toplevel_handle_v1_destroy(t.wlr);
    if (t.ext) ext_foreign_toplevel_handle_v1_destroy(t.ext);
    if (t.kde) org_kde_plasma_window_destroy(t.kde);
    const bool wasListed = t.done;
    s.toplevels_.erase(t.id);  // frees t
    if (wasListed) s.Schedule();
  }
  // wlr and ext: the state sent since the last "done" takes effect together.
  static void Commit(Toplevel& t) {
    const bool changed = !t.done || t.pendingTitle != t.title || t.pendingAppId != t.appId;
    t.title = t.pendingTitle;
    t.appId = t.pendingAppId;
    t.done = true;
    // A retitle can make a toplevel the compositor's interface could not tell apart
    // from another one it can; a known process stays, for a toplevel keeps its client.
    if (changed) t.source->Touched(t);
  }

  static void Global(void* data, wl_registry* /*registry*/, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto& s = *static_cast<WaylandWindowSource*>(data);
    s.globals_.emplace_back(interface);
    if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
      s.offered_.wlr = {name, std::min(version, kWlrVersion)};
    } else if (std::strcmp(interface, ext_foreign_toplevel_list_v1_interface.name) == 0) {
      s.offered_.ext = {name, std::min(version, kExtVersion)};
    } else if (std::strcmp(interface, org_kde_plasma_window_management_interface.name) == 0) {
      s.offered_.kde = {name, std::min(version, kKdeVersion)};
    }
  }
  static void GlobalRemove(void*, wl_registry*, std::uint32_t) {}

  // zwlr_foreign_toplevel_manager_v1
  static void WlrToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    Toplevel& t = New(*static_cast<WaylandWindowSource*>(data));
    t.wlr = handle;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kWlrHandle, &t);
  }
  static void WlrFinished(void*, zwlr_foreign_toplevel_manager_v1*) {}
  static void WlrTitle(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
    static_cast<Toplevel*>(data)->pendingTitle = title ? title : "";
  }
  static void WlrAppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
    static_cast<Toplevel*>(data)->pendingAppId = appId ? appId : "";
  }
  static void WlrOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void WlrState(void*, zwlr_foreign_toplevel_handle_v1*, wl_array*) {}
  static void WlrDone(void* data, zwlr_foreign_toplevel_handle_v1*) { Commit(*static_cast<Toplevel*>(data)); }
  static void WlrClosed(void* data, zwlr_foreign_toplevel_handle_v1*) { Remove(*static_cast<Toplevel*>(data)); }
  static void WlrParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

  // ext_foreign_toplevel_list_v1
  static void ExtToplevel(void* data, ext_foreign_toplevel_list_v1*, ext_foreign_toplevel_handle_v1* handle) {
    Toplevel& t = New(*static_cast<WaylandWindowSource*>(data));
    t.ext = handle;
    ext_foreign_toplevel_handle_v1_add_listener(handle, &kExtHandle, &t);
  }
  static void ExtFinished(void*, ext_foreign_toplevel_list_v1*) {}
  static void ExtClosed(void* data, ext_foreign_toplevel_handle_v1*) { Remove(*static_cast<Toplevel*>(data)); }
  static void ExtDone(void* data, ext_foreign_toplevel_handle_v1*) { Commit(*static_cast<Toplevel*>(data)); }
  static void ExtTitle(void* data, ext_foreign_toplevel_handle_v1*, const char* title) {
    static_cast<Toplevel*>(data)->pendingTitle = title ? title : "";
  }
  static void ExtAppId(void* data, ext_foreign_toplevel_handle_v1*, const char* appId) {
    static_cast<Toplevel*>(data)->pendingAppId = appId ? appId : "";
  }
  static void ExtIdentifier(void*, ext_foreign_toplevel_handle_v1*, const char*) {}

  // org_kde_plasma_window_management: each change comes alone, after the first state.
  static void KdeShowDesktop(void*, org_kde_plasma_window_management*, std::uint32_t) {}
  static void KdeWindow(void* data, org_kde_plasma_window_management* manager, std::uint32_t id) {
    auto& s = *static_cast<WaylandWindowSource*>(data);
    Toplevel& t = New(s);
    t.kde = org_kde_plasma_window_management_get_window(manager, id);
    org_kde_plasma_window_add_listener(t.kde, &kKdeWindow, &t);
    // Before version 4 there is no mark of the first state's end.
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(manager)) < ORG_KDE_PLASMA_WINDOW_INITIAL_STATE_SINCE_VERSION)
      t.done = true;
  }
  static void KdeStacking(void*, org_kde_plasma_window_management*, wl_array*) {}
  static void KdeStackingUuid(void*, org_kde_plasma_window_management*, const char*) {}
  static void KdeWindowUuid(void*, org_kde_plasma_window_management*, std::uint32_t, const char*) {}
  static void KdeTitle(void* data, org_kde_plasma_window*, const char* title) {
    auto& t = *static_cast<Toplevel*>(data);
    t.title = title ? title : "";
    if (t.done) t.source->Touched(t);
  }
  static void KdeAppId(void* data, org_kde_plasma_window*, const char* appId) {
    auto& t = *static_cast<Toplevel*>(data);
    t.appId = appId ? appId : "";
    if (t.done) t.source->Touched(t);
  }
  static void KdePid(void* data, org_kde_plasma_window*, std::uint32_t pid) {
    auto& t = *static_cast<Toplevel*>(data);
    t.doubt = PidDoubt(pid, t.source->compositorUid_);
    t.pid = t.doubt.empty() ? pid : 0;
    t.pidKnown = t.pid != 0;
    if (t.done) t.source->Touched(t);
  }
  static void KdeInitialState(void* data, org_kde_plasma_window*) {
    auto& t = *static_cast<Toplevel*>(data);
    t.done = true;
    t.source->Touched(t);
  }
  static void KdeUnmapped(void* data, org_kde_plasma_window*) { Remove(*static_cast<Toplevel*>(data)); }
  static void KdeU32(void*, org_kde_plasma_window*, std::uint32_t) {}
  static void KdeI32(void*, org_kde_plasma_window*, std::int32_t) {}
  static void KdeText(void*, org_kde_plasma_window*, const char*) {}
  static void KdeTwoTexts(void*, org_kde_plasma_window*, const char*, const char*) {}
  static void KdeNothing(void*, org_kde_plasma_window*) {}
  static void KdeParent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
  static void KdeGeometry(void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) {}

  static constexpr wl_registry_listener kRegistry{Global, GlobalRemove};
  static constexpr zwlr_foreign_toplevel_manager_v1_listener kWlrManager{WlrToplevel, WlrFinished};
  static constexpr zwlr_foreign_toplevel_handle_v1_listener kWlrHandle{WlrTitle, WlrAppId, WlrOutput, WlrOutput,
                                                                       WlrState, WlrDone,  WlrClosed, WlrParent};
  static constexpr ext_foreign_toplevel_list_v1_listener kExtList{ExtToplevel, ExtFinished};
  static constexpr ext_foreign_toplevel_handle_v1_listener kExtHandle{ExtClosed, ExtDone, ExtTitle, ExtAppId,
                                                                      ExtIdentifier};
  static constexpr org_kde_plasma_window_management_listener kKdeManager{KdeShowDesktop, KdeWindow, KdeStacking,
                                                                         KdeStackingUuid, KdeWindowUuid};
  static constexpr org_kde_plasma_window_listener kKdeWindow{
      KdeTitle,   KdeAppId, KdeU32,  KdeI32,  KdeText,     KdeUnmapped, KdeInitialState, KdeParent, KdeGeometry,
      KdeNothing, KdePid,   KdeText, KdeText, KdeTwoTexts, KdeText,     KdeText,         KdeText};
};

}  // namespace wayland

using wayland::Callbacks;
using wayland::Toplevel;

std::string WaylandSocketPath(const std::string& socket, std::string* error) {
  std::string name = socket;
  if (name.empty()) {
    const char* env = std::getenv("WAYLAND_DISPLAY");
    if (!env || !*env) {
      *error = "No Wayland display is set (WAYLAND_DISPLAY is empty)";
      return {};
    }
    name = env;
  }
  if (name.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
      *error = "Cannot find the Wayland display \"" + name + "\": XDG_RUNTIME_DIR is not set";
      return {};
    }
    name = std::string(runtime) + "/" + name;
  }
  return name;
}

namespace {

// Root never follows a link to the socket: the runtime folder is the user's, who could point
// it at any socket of the machine (another user's compositor, a bus). The account the
// reader is dropped to, and whose processes are believed, is the peer's of this very
// connection, as the kernel tells it, never the owner of a path.
UniqueFd ConnectToCompositor(const std::string& path, SocketDeadline deadline, std::string* error) {
  std::string reason;
  UniqueFd socket;
  if (::geteuid() == 0) {
    const UniqueFd file = OpenSocketFileNoFollow(path, &reason);
    if (file) socket = ConnectUnixSocketAt(file.get(), deadline, &reason);
  } else {
    socket = ConnectUnixSocket(path, deadline, &reason);
  }
  if (!socket) *error = "Cannot reach the Wayland display \"" + path + "\" (" + reason + ")";
  return socket;
}

}  // namespace

std::unique_ptr<WaylandWindowSource> WaylandWindowSource::Open(const std::string& socket, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  const std::string path = WaylandSocketPath(socket, error);
  if (path.empty()) return nullptr;
  std::unique_ptr<WaylandWindowSource> source(new WaylandWindowSource());
  source->name_ = path;
  UniqueFd connection = ConnectToCompositor(path, Deadline(), error);
  if (!connection) return nullptr;
  const std::optional<ucred> peer = PeerCredentials(connection.get());
  if (!peer) {
    *error = "Cannot tell who serves the Wayland display \"" + path + "\"";
    return nullptr;
  }
  source->compositorPid_ = static_cast<std::uint32_t>(peer->pid);
  source->compositorUid_ = static_cast<std::uint32_t>(peer->uid);
  if (::geteuid() == 0 && peer->uid != 0) {
    std::string failure;
    if (source->Bridge(&failure)) return source;
    // Root's own connection still lists what the compositor gives any client (all of it on
    // wlroots desktops): better than nothing where the user's process cannot be had. What
    // it lacks there, the notice says, with why.
    source->bridgeFailure_ = failure;
  }
  if (!source->Connect(std::move(connection), error)) return nullptr;
  return source;
}

std::unique_ptr<WaylandWindowSource> WaylandWindowSource::OpenHere(const std::string& socket, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::unique_ptr<WaylandWindowSource> source(new WaylandWindowSource());
  source->name_ = WaylandSocketPath(socket, error);
  if (source->name_.empty()) return nullptr;
  UniqueFd connection = ConnectToCompositor(source->name_, Deadline(), error);
  if (!connection) return nullptr;
  if (const std::optional<ucred> peer = PeerCredentials(connection.get())) {
    source->compositorPid_ = static_cast<std::uint32_t>(peer->pid);
    source->compositorUid_ = static_cast<std::uint32_t>(peer->uid);
  }
  if (!source->Connect(std::move(connection), error)) return nullptr;
  return source;
}

bool WaylandWindowSource::Bridge(std::string* error) {
  // Dropped to the compositor's user, as root's own connection found it: the child is
  // believed no more than that user.
  bridge_ = WaylandBridge::Start(name_, compositorUid_, compositorUid_, error);
  if (!bridge_) return false;
  protocol_ = bridge_->Protocol();
  bridge_->OnLost([this] { MarkBroken("the process that reads it as its user " + bridge_->LostWhy()); });
  return true;
}

bool WaylandWindowSource::Connect(UniqueFd connection, std::string* error) {
  // libwayland takes the descriptor, and closes it with the display or when it fails.
  display_ = wl_display_connect_to_fd(connection.Release());
  if (!display_) {
    *error = "Cannot reach the Wayland display \"" + name_ + "\" (" + ErrorText(errno) + ")";
    return false;
  }
  const SocketDeadline deadline = Deadline();
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &Callbacks::kRegistry, this);
  if (!Roundtrip(deadline)) {
    *error = "The Wayland display \"" + name_ + "\" " + brokenWhy_;
    return false;
  }
  // The process comes with KWin's list; wlr's tells more than ext's (a close).
  if (offered_.kde.name) {
    kde_ = static_cast<org_kde_plasma_window_management*>(wl_registry_bind(
        registry_, offered_.kde.name, &org_kde_plasma_window_management_interface, offered_.kde.version));
    org_kde_plasma_window_management_add_listener(kde_, &Callbacks::kKdeManager, this);
    protocol_ = "kde";
  } else if (offered_.wlr.name) {
    wlr_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        registry_, offered_.wlr.name, &zwlr_foreign_toplevel_manager_v1_interface, offered_.wlr.version));
    zwlr_foreign_toplevel_manager_v1_add_listener(wlr_, &Callbacks::kWlrManager, this);
    protocol_ = "wlr";
  } else if (offered_.ext.name) {
    ext_ = static_cast<ext_foreign_toplevel_list_v1*>(
        wl_registry_bind(registry_, offered_.ext.name, &ext_foreign_toplevel_list_v1_interface, offered_.ext.version));
    ext_foreign_toplevel_list_v1_add_listener(ext_, &Callbacks::kExtList, this);
    protocol_ = "ext";
  }
  if (!Settle(deadline)) {
    *error = "The Wayland display \"" + name_ + "\" " + brokenWhy_;
    return false;
  }
  return true;
}

WaylandWindowSource::~WaylandWindowSource() {
  notifier_.reset();
  while (!toplevels_.empty()) {
    Toplevel& t = *toplevels_.begin()->second;
    if (t.wlr) zwlr_foreign_toplevel_handle_v1_destroy(t.wlr);
    if (t.ext) ext_foreign_toplevel_handle_v1_destroy(t.ext);
    if (t.kde) org_kde_plasma_window_destroy(t.kde);
    toplevels_.erase(toplevels_.begin());
  }
  if (wlr_) zwlr_foreign_toplevel_manager_v1_destroy(wlr_);
  if (ext_) ext_foreign_toplevel_list_v1_destroy(ext_);
  if (kde_) org_kde_plasma_window_management_destroy(kde_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

bool WaylandWindowSource::DispatchUntil(const bool* done, SocketDeadline deadline) {
  wl_display* d = display_;
  const int fd = wl_display_get_fd(d);
  const auto fail = [this](const std::string& why) {
    MarkBroken(why);
    return false;
  };
  const std::string late = "did not answer within " + std::to_string(kAnswerMs / 1000) + " s";
  while (!*done) {
    if (broken_) return false;
    // What does not fit the socket waits for the compositor to read it, until the deadline.
    while (wl_display_flush(d) < 0) {
      if (errno != EAGAIN) return fail("broke the connection");
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
      if (ready == 0) return fail(late);
      if (ready < 0 && errno != EINTR) return fail("broke the connection");
    }
    if (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) return fail("broke the connection");
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready <= 0) {
      wl_display_cancel_read(d);
      if (ready < 0 && errno == EINTR) continue;
      return fail(ready == 0 ? late : "broke the connection");
    }
    if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) return fail("broke the connection");
  }
  return true;
}

bool WaylandWindowSource::Roundtrip(SocketDeadline deadline) {
  if (broken_) return false;
  // wl_display_roundtrip would wait for ever on a compositor that accepts and never answers.
  bool done = false;
  static constexpr wl_callback_listener kDone{
      [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &kDone, &done);
  DispatchUntil(&done, deadline);
  wl_callback_destroy(callback);
  return !broken_;
}

void WaylandWindowSource::MarkBroken(const std::string& why) {
  if (!broken_) brokenWhy_ = why;
  broken_ = true;
  // A socket at its end reads as ready for ever.
  if (notifier_) notifier_->setEnabled(false);
  if (onBroken_) {
    const std::function<void()> lost = std::move(onBroken_);
    onBroken_ = nullptr;
    lost();
  }
}

bool WaylandWindowSource::Settle(SocketDeadline deadline) {
  for (int i = 0; i < kMaxSettleRoundtrips; ++i) {
    if (!Roundtrip(deadline)) return false;
    bool pending = false;
    for (const auto& [id, t] : toplevels_) pending = pending || !t->done;
    if (!pending) break;
  }
  return true;
}

bool WaylandWindowSource::Dispatch() {
  if (broken_) {
    MarkBroken(brokenWhy_);
    return false;
  }
  wl_display* d = display_;
  const auto fail = [this] {
    MarkBroken("broke the connection");
    return false;
  };
  while (wl_display_prepare_read(d) != 0) {
    if (wl_display_dispatch_pending(d) < 0) return fail();
  }
  // Nothing waits here: what does not fit now goes with the next round trip, under its
  // deadline.
  if (wl_display_flush(d) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(d);
    return fail();
  }
  pollfd p{wl_display_get_fd(d), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    if (wl_display_read_events(d) < 0) return fail();
  } else {
    wl_display_cancel_read(d);
  }
  if (wl_display_dispatch_pending(d) < 0) return fail();
  return true;
}

void WaylandWindowSource::ReadSocket() { Dispatch(); }

void WaylandWindowSource::Touched(Toplevel& /*t*/) { Schedule(); }

void WaylandWindowSource::Schedule() {
  if (batch_ && !batch_->isActive()) batch_->start();
}

bool WaylandWindowSource::Listed(const Toplevel& t) const { return t.done && !t.xwayland; }

TopLevelWindow WaylandWindowSource::Shown(const Toplevel& t) const {
  TopLevelWindow w;
  w.id = t.id;
  w.pid = t.pidKnown ? t.pid : 0;
  w.caption = t.title;
  w.className = t.appId;
  return w;
}

void WaylandWindowSource::ResolvePids(SocketDeadline deadline) {
  if (protocol_ == "kde" || protocol_.empty()) return;
  std::vector<WindowHandle> unknown;
  std::vector<ToplevelKey> keys;
  for (const auto& [id, t] : toplevels_) {
    if (t->done && !t->pidKnown) {
      unknown.push_back(id);
      keys.push_back({t->appId, t->title});
    }
  }
  if (unknown.empty()) return;
  if (!ipc_) ipc_ = CompositorIpc::Find(FolderOf(name_), compositorPid_, compositorUid_);
  if (!ipc_) return;
  IpcReply reply = ipc_->Windows(kIpcTimeoutMs);
  if (!reply.answered) {
    // Found again next time: the compositor may have restarted its interface.
    ipc_.reset();
    return;
  }
  // A toplevel retitled while the interface was asked would be matched by a title that is
  // no longer its own, perhaps another program's: the compositor sent the change before it
  // answered, so after a round trip such a toplevel shows it, and waits for the next time.
  if (!Roundtrip(deadline)) return;
  const std::vector<ToplevelMatch> matches = MatchToplevels(keys, reply.windows);
  for (std::size_t i = 0; i < unknown.size() && i < matches.size(); ++i) {
    const auto it = toplevels_.find(unknown[i]);
    if (it == toplevels_.end()) continue;
    Toplevel& t = *it->second;
    if (t.appId != keys[i].appId || t.title != keys[i].title) continue;
    t.xwayland = matches[i].xwayland;
    if (matches[i].pid != 0) {
      // Asked no more: a process not believed now will not be later.
      t.doubt = PidDoubt(matches[i].pid, compositorUid_);
      t.pid = t.doubt.empty() ? matches[i].pid : 0;
      t.pidKnown = true;
    }
  }
}

std::string WaylandWindowSource::NoticeText() const {
  if (!protocol_.empty()) return {};
  const std::string comm = Comm(compositorPid_);
  const auto offers = [this](const char* prefix) {
    for (const std::string& g : globals_) {
      if (g.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  if (comm == "kwin_wayland" || offers("org_kde_kwin")) {
    // KWin tells a program by the path /proc gives of it, which it cannot read of another
    // user's process: no desktop file helps a program of root on a user's desktop.
    const std::uint32_t self = static_cast<std::uint32_t>(::geteuid());
    if (self != compositorUid_ && compositorUid_ != 0)
      return "KWin does not give its window list (org_kde_plasma_window_management) to a program of another "
             "user: it grants it by the program's path, which it cannot read of a process of user " +
             std::to_string(self) +
             ", so only windows drawn through XWayland are listed. A program that runs as the desktop's own user, "
             "with a desktop file that grants it (X-KDE-Wayland-Interfaces=org_kde_plasma_window_management), "
             "can list them" +
             (bridgeFailure_.empty()
                  ? std::string(".")
                  : "; this program could not be started as that user to do so: " + bridgeFailure_ + ".");
    return "KWin does not give this program its window list (org_kde_plasma_window_management), so only "
           "windows drawn through XWayland are listed. KWin grants it to a program whose desktop file, in "
           "/usr/share/applications or ~/.local/share/applications, has Exec=" +
           SelfExe() +
           " and the line X-KDE-Wayland-Interfaces=org_kde_plasma_window_management; install such a file and "
           "log in again.";
  }
  if (comm == "gnome-shell" || offers("gtk_shell")) {
    return "GNOME Shell gives no program a list of its windows: native GNOME windows cannot be listed yet, only "
           "those drawn through XWayland.";
  }
  return "The Wayland compositor at " + name_ +
         " offers no window list (zwlr_foreign_toplevel_manager_v1, ext_foreign_toplevel_list_v1 or "
         "org_kde_plasma_window_management), so only windows drawn through XWayland are listed.";
}

std::string WaylandWindowSource::UnwatchedCause() const {
  if (!protocol_.empty()) return {};
  // Root's own connection, where the reader run as the user could not be had, is what KWin
  // never grants; the reader's failure is then the cause to fix.
  if (!bridgeFailure_.empty())
    return "the reader could not be started as the user, and the compositor lists no window to root";
  const std::string comm = Comm(compositorPid_);
  if (comm == "kwin_wayland") return "KWin does not grant its window list";
  return "the compositor offers no window list";
}

WindowSnapshot WaylandWindowSource::Snapshot() {
  if (bridge_) {
    WindowSnapshot snap = bridge_->Snapshot();
    if (!snap.reachable && snap.error.rfind("The connection", 0) != 0)
      snap.error = "The connection to the Wayland display \"" + name_ + "\" broke (" + snap.error + ")";
    if (snap.reachable) snap.unwatched = UnwatchedCause();
    return snap;
  }
  WindowSnapshot snap;
  // What the compositor sent up to now is in once a round trip has come back.
  const SocketDeadline deadline = Deadline();
  if (!Dispatch() || !Settle(deadline)) {
    snap.error = "The Wayland display \"" + name_ + "\" " + brokenWhy_;
    return snap;
  }
  ResolvePids(deadline);
  snap.reachable = true;
  snap.notice = NoticeText();
  snap.unwatched = UnwatchedCause();
  snap.windows.reserve(toplevels_.size());
  for (const auto& [id, t] : toplevels_) {
    if (Listed(*t)) snap.windows.push_back(Shown(*t));
  }
  return snap;
}

void WaylandWindowSource::Watch(std::function<void(const std::vector<Notice>&)> onNotices) {
  if (bridge_) {
    bridge_->Watch(std::move(onNotices));
    return;
  }
  onNotices_ = std::move(onNotices);
  if (!batch_) {
    batch_ = std::make_unique<QTimer>();
    batch_->setSingleShot(true);
    // Whatever one read of the socket brought is one batch; nothing waits beyond it, so
    // a retitle is acted on at once.
    batch_->setInterval(0);
    QObject::connect(batch_.get(), &QTimer::timeout, [this] { Batch(); });
  }
  if (!notifier_ && !broken_) {
    notifier_ =
        std::make_unique<QSocketNotifier>(static_cast<qintptr>(wl_display_get_fd(display_)), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { ReadSocket(); });
  }
  told_.clear();
  for (const TopLevelWindow& w : Snapshot().windows) told_[w.id] = Told{w.pid, w.caption, w.className};
}

void WaylandWindowSource::Batch() {
  if (broken_) return;
  ResolvePids(Deadline());
  std::vector<Notice> notices;
  std::map<WindowHandle, Told> now;
  for (const auto& [id, t] : toplevels_) {
    if (!Listed(*t)) continue;
    const TopLevelWindow w = Shown(*t);
    now[id] = Told{w.pid, w.caption, w.className};
    const auto before = told_.find(id);
    if (before == told_.end()) {
      notices.push_back({Notice::Appeared, w});
    } else if (before->second.caption != w.caption || before->second.className != w.className ||
               before->second.pid != w.pid) {
      notices.push_back({Notice::Changed, w});
    }
  }
  for (const auto& [id, told] : told_) {
    if (!now.count(id)) notices.push_back({Notice::Gone, TopLevelWindow{id, true, 0, {}, {}}});
  }
  told_ = std::move(now);
  if (!notices.empty() && onNotices_) onNotices_(notices);
}

bool WaylandWindowSource::Broken() const { return broken_; }

std::optional<std::uint32_t> WaylandWindowSource::OwnerPid(WindowHandle w) {
  if (bridge_) return bridge_->OwnerPid(w);
  auto it = toplevels_.find(w);
  if (it == toplevels_.end()) return std::nullopt;
  if (!it->second->pidKnown) {
    ResolvePids(Deadline());
    // The interface's answer may have come with protocol events that closed it.
    it = toplevels_.find(w);
    if (it == toplevels_.end()) return std::nullopt;
  }
  const Toplevel& t = *it->second;
  if (!t.pidKnown || t.pid == 0) return std::nullopt;
  return t.pid;
}

bool WaylandWindowSource::RequestClose(WindowHandle w) {
  if (bridge_) return !broken_ && bridge_->RequestClose(w);
  const auto it = toplevels_.find(w);
  if (broken_ || it == toplevels_.end()) return false;
  Toplevel& t = *it->second;
  if (t.wlr) {
    zwlr_foreign_toplevel_handle_v1_close(t.wlr);
  } else if (t.kde) {
    org_kde_plasma_window_close(t.kde);
  } else {
    return false;  // ext lists, it does not act
  }
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) MarkBroken("broke the connection");
  return !broken_;
}

std::string WaylandWindowSource::OwnerDoubt(WindowHandle w) const {
  if (bridge_) return bridge_->OwnerDoubt(w);
  const auto it = toplevels_.find(w);
  return it == toplevels_.end() ? std::string() : it->second->doubt;
}

void WaylandWindowSource::OnResync(std::function<void(const std::string&)> resync) {
  if (bridge_) bridge_->OnResync(std::move(resync));
}

bool WaylandDisplayAnswers() {
  const char* env = std::getenv("WAYLAND_DISPLAY");
  if (!env || !*env) return false;
  std::string ignored;
  const std::string path = WaylandSocketPath("", &ignored);
  return !path.empty() && ConnectToCompositor(path, Deadline(), &ignored).valid();
}

}  // namespace os
