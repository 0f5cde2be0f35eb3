#include "platform/desktops/x11/x11_source.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <QTimer>
#include <algorithm>

#include "platform/desktops/x11/x11_connection.h"
#include "platform/desktops/x11/x11_properties.h"
#include "platform/desktops/x11/x11_snapshot.h"

namespace os {

namespace {

// Events are not let gather on purpose before their windows are read: a window is read
// the moment its event comes. A burst still becomes few batches: what the server sends
// while a batch's replies are awaited is kept (Connection::TakeEvents) and read as the
// next batch, in one pipelined round, so the rounds follow the server's pace.
constexpr int kBatchDelayMs = 0;

// What a window manager lists in _NET_SUPPORTED (a hundred or two), or a window in
// WM_PROTOCOLS (a few), with room to spare; anyone may set either, so no more is read.
constexpr uint32_t kMaxSupportedAtoms = 4096;
constexpr uint32_t kMaxProtocols = 256;

using x11::Reply;

std::optional<std::uint32_t> AskOwner(x11::Connection& conn, xcb_window_t w) {
  if (!conn.hasRes()) return std::nullopt;
  xcb_connection_t* c = conn.get();
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  const auto res = conn.Await<xcb_res_query_client_ids_reply_t>(xcb_res_query_client_ids(c, 1, &spec));
  if (!res) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(res.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return std::nullopt;
}

std::vector<xcb_atom_t> AtomList(const xcb_get_property_reply_t* r) { return x11::DecodeAtoms(x11::ValueOf(r)); }

xcb_window_t WindowValue(const xcb_get_property_reply_t* r) { return x11::DecodeWindow(x11::ValueOf(r)); }

// The window manager's check window, when one runs: the root names it and it names
// itself, which a window left behind by a manager that ended would not prove for long.
xcb_window_t WindowManagerCheck(x11::Connection& conn, const xcb_get_property_reply_t* rootCheck) {
  xcb_connection_t* c = conn.get();
  const xcb_window_t named = WindowValue(rootCheck);
  if (named == XCB_NONE) return XCB_NONE;
  const auto self = conn.Await<xcb_get_property_reply_t>(
      xcb_get_property(c, 0, named, conn.atoms().netSupportingWmCheck, XCB_ATOM_WINDOW, 0, 1));
  return WindowValue(self.get()) == named ? named : XCB_NONE;
}

void SendClientMessage(xcb_connection_t* c, xcb_window_t to, uint32_t mask, xcb_window_t about, xcb_atom_t type,
                       std::initializer_list<uint32_t> data) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = about;
  ev.type = type;
  std::copy(data.begin(), data.end(), ev.data.data32);
  xcb_send_event(c, 0, to, mask, reinterpret_cast<const char*>(&ev));
}

}  // namespace

X11WindowSource::X11WindowSource(std::unique_ptr<x11::Connection> conn) : conn_(std::move(conn)) {}

X11WindowSource::~X11WindowSource() = default;

std::unique_ptr<X11WindowSource> X11WindowSource::Open(const std::string& display, const XCookieFile& cookie,
                                                       std::string* error) {
  std::string ignored;
  std::unique_ptr<x11::Connection> conn = x11::Connection::Open(display, cookie, error ? error : &ignored);
  if (!conn) return nullptr;
  return std::unique_ptr<X11WindowSource>(new X11WindowSource(std::move(conn)));
}

WindowSnapshot X11WindowSource::Snapshot() {
  if (conn_->broken()) {
    WindowSnapshot broken;
    broken.error = LostReason().empty() ? "The connection to the X display broke" : LostReason();
    return broken;
  }
  return x11::ReadSnapshot(*conn_);
}

void X11WindowSource::Watch(std::function<void(const std::vector<Notice>&)> onNotices) {
  onNotices_ = std::move(onNotices);
  if (!batch_) {
    batch_ = std::make_unique<QTimer>();
    batch_->setSingleShot(true);
    batch_->setInterval(kBatchDelayMs);
    QObject::connect(batch_.get(), &QTimer::timeout, [this] { ReadBatch(); });
  }
  // Followed before the ground is read: a change while it is read brings a batch.
  conn_->SetOnChange([this] { Schedule(); });
  // The server hands a window's ID to another once its client is gone: a window told of
  // before that went in the meantime is a new one, even where its ID and key are the same.
  conn_->SetOnDestroy([this](xcb_window_t w) {
    if (shown_.count(w)) ended_.insert(w);
  });
  // What is there now is the ground the notices build on.
  shown_.clear();
  ended_.clear();
  for (const TopLevelWindow& w : Snapshot().windows) {
    if (!w.vanished) shown_[w.id] = Shown{w.pid, w.caption, w.className};
  }
  // Events read while that snapshot waited for its replies sit in libxcb's queue, where
  // the socket's notifier cannot see them.
  conn_->TakeEvents();
}

void X11WindowSource::Schedule() {
  if (batch_ && !batch_->isActive()) batch_->start();
}

void X11WindowSource::ReadBatch() {
  if (conn_->broken()) return;
  const x11::Connection::Operation op(*conn_);
  // Windows that came and went since the last batch are simply not in this snapshot, and
  // one retitled many times is in it once, as it is now.
  const WindowSnapshot snap = Snapshot();
  if (!snap.reachable) return;
  std::vector<Notice> notices;
  std::unordered_map<WindowHandle, Shown> now;
  now.reserve(snap.windows.size());
  for (const TopLevelWindow& w : snap.windows) {
    if (w.vanished || !now.emplace(w.id, Shown{w.pid, w.caption, w.className}).second) continue;
    const auto before = shown_.find(w.id);
    if (before != shown_.end() && (ended_.count(w.id) || before->second.pid != w.pid)) {
      notices.push_back({Notice::Gone, TopLevelWindow{w.id, true, 0, {}, {}}});
      notices.push_back({Notice::Appeared, w});
    } else if (before == shown_.end()) {
      notices.push_back({Notice::Appeared, w});
    } else if (before->second.caption != w.caption || before->second.className != w.className) {
      notices.push_back({Notice::Changed, w});
    }
  }
  for (const auto& [id, shown] : shown_) {
    if (!now.count(id)) notices.push_back({Notice::Gone, TopLevelWindow{id, true, 0, {}, {}}});
  }
  shown_ = std::move(now);
  ended_.clear();
  // The reads above may have left events in libxcb's queue.
  conn_->TakeEvents();
  if (!notices.empty() && onNotices_) onNotices_(notices);
}

bool X11WindowSource::Broken() const { return conn_->broken(); }

const std::string& X11WindowSource::LostReason() const { return conn_->lostReason(); }

void X11WindowSource::OnBroken(std::function<void()> lost) { conn_->SetOnLost(std::move(lost)); }

const std::string& X11WindowSource::CookieNotice() const { return conn_->cookieNotice(); }

WindowOwner X11WindowSource::OwnerPid(WindowHandle w) {
  const x11::Connection::Operation op(*conn_);
  const std::optional<std::uint32_t> pid = AskOwner(*conn_, w);
  conn_->TakeEvents();
  if (!pid || *pid == 0) return {};
  // A server reached over the network names a process of another machine.
  if (!conn_->server())
    return {0, "the X server, reached over the network, named process " + std::to_string(*pid) +
                   " of another machine: not believed"};
  const std::uint32_t serverUid = conn_->server()->uid;
  if (!BelievedPid(*pid, serverUid)) return {0, NotBelievedWhy("the X server", *pid, serverUid)};
  return {*pid, {}};
}

bool X11WindowSource::RequestClose(WindowHandle w) {
  const x11::Connection::Operation op(*conn_);
  xcb_connection_t* c = conn_->get();
  const x11::Atoms& atoms = conn_->atoms();
  const auto supportedCookie =
      xcb_get_property(c, 0, conn_->root(), atoms.netSupported, XCB_ATOM_ATOM, 0, kMaxSupportedAtoms);
  const auto checkCookie = xcb_get_property(c, 0, conn_->root(), atoms.netSupportingWmCheck, XCB_ATOM_WINDOW, 0, 1);
  const auto protocolsCookie = xcb_get_property(c, 0, w, atoms.wmProtocols, XCB_ATOM_ATOM, 0, kMaxProtocols);
  const auto stateCookie = xcb_get_property(c, 0, w, atoms.wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  const auto supported = conn_->Await<xcb_get_property_reply_t>(supportedCookie);
  const auto check = conn_->Await<xcb_get_property_reply_t>(checkCookie);
  const auto protocols = conn_->Await<xcb_get_property_reply_t>(protocolsCookie);
  const auto state = conn_->Await<xcb_get_property_reply_t>(stateCookie);
  // A window the manager has not taken on yet (no WM_STATE) is unknown to it, and it
  // drops a close request for one: such a window is asked itself.
  const bool managed = x11::HasWmState(x11::ValueOf(state.get()));
  const auto has = [](const std::vector<xcb_atom_t>& list, xcb_atom_t a) {
    return a != XCB_NONE && std::find(list.begin(), list.end(), a) != list.end();
  };
  bool sent = false;
  // The window manager closes as its user would (and knows a client that does not answer);
  // _NET_SUPPORTED outlives a manager that ended, so it must still be running.
  if (managed && has(AtomList(supported.get()), atoms.netCloseWindow) &&
      WindowManagerCheck(*conn_, check.get()) != XCB_NONE) {
    SendClientMessage(c, conn_->root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT, w,
                      atoms.netCloseWindow, {XCB_CURRENT_TIME, 2 /* from a tool, not an application */});
    sent = true;
  } else if (has(AtomList(protocols.get()), atoms.wmDeleteWindow)) {
    SendClientMessage(c, w, XCB_EVENT_MASK_NO_EVENT, w, atoms.wmProtocols, {atoms.wmDeleteWindow, XCB_CURRENT_TIME});
    sent = true;
  }
  conn_->Flush();
  conn_->TakeEvents();
  return sent && !conn_->broken();
}

bool X11WindowSource::KillClient(WindowHandle w) {
  const x11::Connection::Operation op(*conn_);
  xcb_connection_t* c = conn_->get();
  const xcb_void_cookie_t kill = xcb_kill_client_checked(c, w);
  // A request without a reply is done once a later one is answered; its error, if any,
  // has come by then, and xcb_request_check need not wait for anything.
  const bool answered = conn_->Await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c)) != nullptr;
  const Reply<xcb_generic_error_t> error(answered ? xcb_request_check(c, kill) : nullptr);
  conn_->TakeEvents();
  return answered && !error && !conn_->broken();
}

std::uint32_t X11WindowSource::ServerPid() const {
  const std::optional<ucred>& server = conn_->server();
  return server ? static_cast<std::uint32_t>(server->pid) : 0;
}

std::optional<std::uint32_t> X11WindowSource::ServerUid() const {
  const std::optional<ucred>& server = conn_->server();
  return server ? std::optional<std::uint32_t>(server->uid) : std::nullopt;
}

std::uint32_t X11WindowSource::WindowManagerPid() {
  const x11::Connection::Operation op(*conn_);
  xcb_connection_t* c = conn_->get();
  const auto check = conn_->Await<xcb_get_property_reply_t>(
      xcb_get_property(c, 0, conn_->root(), conn_->atoms().netSupportingWmCheck, XCB_ATOM_WINDOW, 0, 1));
  const xcb_window_t w = WindowManagerCheck(*conn_, check.get());
  const std::uint32_t pid = w == XCB_NONE ? 0 : AskOwner(*conn_, w).value_or(0);
  conn_->TakeEvents();
  return pid;
}

const std::string& X11WindowSource::DisplayName() const { return conn_->displayName(); }

void X11WindowSource::ForgetForTesting() { conn_->Forget(); }

}  // namespace os
