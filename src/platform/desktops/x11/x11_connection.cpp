#include "platform/desktops/x11/x11_connection.h"

#include <xcb/res.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstring>
#include <optional>

namespace os::x11 {

namespace {

// libxcb finds the cookie file through XAUTHORITY when it connects and never again, so
// naming another file for the length of the connect is enough. (A service that serves
// several displays names each one's file.)
class ScopedXAuthority {
 public:
  explicit ScopedXAuthority(const std::string& path) {
    if (path.empty()) return;
    if (const char* old = std::getenv("XAUTHORITY")) saved_ = old;
    setenv("XAUTHORITY", path.c_str(), 1);
    set_ = true;
  }
  ~ScopedXAuthority() {
    if (!set_) return;
    if (saved_) {
      setenv("XAUTHORITY", saved_->c_str(), 1);
    } else {
      unsetenv("XAUTHORITY");
    }
  }
  ScopedXAuthority(const ScopedXAuthority&) = delete;
  ScopedXAuthority& operator=(const ScopedXAuthority&) = delete;

 private:
  std::optional<std::string> saved_;
  bool set_ = false;
};

}  // namespace

std::unique_ptr<Connection> Connection::Probe(const std::string& display, const std::string& xauthority,
                                              std::string* error, int* screenNumber) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    name = env ? env : "";
  }
  if (name.empty()) {
    *error = "No X display is set (DISPLAY is empty)";
    return nullptr;
  }
  xcb_connection_t* c = nullptr;
  {
    const ScopedXAuthority auth(xauthority);
    c = xcb_connect(name.c_str(), screenNumber);
  }
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    *error = "Cannot reach the X display \"" + name + "\"";
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(c, name));
}

std::unique_ptr<Connection> Connection::Open(const std::string& display, const std::string& xauthority,
                                             std::string* error) {
  int screenNumber = 0;
  std::unique_ptr<Connection> conn = Probe(display, xauthority, error, &screenNumber);
  if (!conn) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(conn->c_);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  conn->root_ = it.data->root;
  conn->resourceMask_ = setup->resource_id_mask;
  conn->InternAtoms();
  conn->QueryResExtension();
  conn->WatchStructure();
  return conn;
}

Connection::Connection(xcb_connection_t* c, std::string displayName) : c_(c), displayName_(std::move(displayName)) {}

Connection::~Connection() {
  notifier_.reset();
  xcb_disconnect(c_);
}

void Connection::InternAtoms() {
  const struct {
    const char* name;
    xcb_atom_t* slot;
  } wanted[] = {
      {"WM_STATE", &atoms_.wmState},
      {"_NET_WM_NAME", &atoms_.netWmName},
      {"_NET_WM_PID", &atoms_.netWmPid},
      {"UTF8_STRING", &atoms_.utf8String},
      {"COMPOUND_TEXT", &atoms_.compoundText},
      {"_NET_CLIENT_LIST", &atoms_.netClientList},
      {"_NET_SUPPORTED", &atoms_.netSupported},
      {"_NET_CLOSE_WINDOW", &atoms_.netCloseWindow},
      {"_NET_SUPPORTING_WM_CHECK", &atoms_.netSupportingWmCheck},
      {"WM_PROTOCOLS", &atoms_.wmProtocols},
      {"WM_DELETE_WINDOW", &atoms_.wmDeleteWindow},
  };
  constexpr size_t kCount = sizeof wanted / sizeof wanted[0];
  xcb_intern_atom_cookie_t cookies[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    cookies[i] = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(wanted[i].name)), wanted[i].name);
  }
  for (size_t i = 0; i < kCount; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
    if (r) *wanted[i].slot = r->atom;
  }
}

void Connection::QueryResExtension() {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_res_id);
  if (!ext || !ext->present) return;
  Reply<xcb_res_query_version_reply_t> v(xcb_res_query_version_reply(c_, xcb_res_query_version(c_, 1, 2), nullptr));
  // Client IDs, and with them the local process, came with version 1.2.
  hasRes_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
}

void Connection::WatchStructure() {
  // The root's properties too: the window manager's client list changes when it takes a
  // window into a frame, which is when the frame's client becomes known.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c_);
  // Between snapshots the events are read as they come, so they never pile up.
  if (QCoreApplication::instance()) {
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { TakeEvents(); });
  }
}

void Connection::BeginChanges() {
  collecting_ = true;
  destroyed_.clear();
  changed_.clear();
}

void Connection::EndChanges() {
  collecting_ = false;
  destroyed_.clear();
  changed_.clear();
}

bool Connection::Take(const xcb_generic_event_t* e) {
  switch (e->response_type & 0x7F) {
    case XCB_CREATE_NOTIFY:
      // A new window holds no client that a snapshot placed: nothing is stale yet.
      return true;
    case XCB_REPARENT_NOTIFY: {
      const auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
      frames_.erase(r->window);
      return true;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
      frames_.erase(d->window);
      known_.erase(d->window);
      if (collecting_) destroyed_.insert(d->window);
      if (onDestroy_) onDestroy_(d->window);
      return true;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
      if (p->window == root_) return p->atom == atoms_.netClientList;
      if (p->atom == atoms_.netWmName || p->atom == XCB_ATOM_WM_NAME || p->atom == XCB_ATOM_WM_CLASS) {
        known_.erase(p->window);
        if (collecting_) changed_.insert(p->window);
        return true;
      }
      // The window manager took the window on: the frame around it now has a client.
      return p->atom == atoms_.wmState;
    }
    default:
      return false;
  }
}

void Connection::TakeEvents() {
  bool any = false;
  // xcb_poll_for_event also returns what libxcb queued while it waited for replies; a
  // socket notifier would not fire for those, since they were read off the socket already.
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    any = Take(e) || any;
    std::free(e);
  }
  if (any && onChange_) onChange_();
}

}  // namespace os::x11
