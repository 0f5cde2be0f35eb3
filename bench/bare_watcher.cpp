// The floor under Selvik's reaction on X11: the least a program must do to close a
// prohibited window through the window manager. It hears each new window (SubstructureNotify
// on the root, then PropertyChange on the window), reads its captions and class in one
// pipelined round, again whenever one of them changes, and asks the window manager to close
// a match (_NET_CLOSE_WINDOW) as soon as the manager has taken it on (WM_STATE). No process,
// no safety, no log: what is left is the X server's and the window manager's time.
//   bare_watcher CAPTION CLASS   (on $DISPLAY; prints "ready" once it listens; runs until ended)
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : XCB_NONE;
  std::free(r);
  return atom;
}

std::string_view Bytes(const xcb_get_property_reply_t* r) {
  if (!r || r->type == XCB_NONE) return {};
  return {static_cast<const char*>(xcb_get_property_value(r)), static_cast<size_t>(xcb_get_property_value_length(r))};
}

struct Watcher {
  xcb_connection_t* c;
  xcb_window_t root;
  xcb_atom_t netWmName, wmState, netCloseWindow;
  std::string caption, className;
  std::unordered_set<xcb_window_t> matched;  // prohibited, not yet managed
  std::unordered_set<xcb_window_t> closed;

  // One round: the window's captions, class and WM_STATE.
  void Look(xcb_window_t w) {
    const auto net = xcb_get_property(c, 0, w, netWmName, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    const auto name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    const auto cls = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
    const auto state = xcb_get_property(c, 0, w, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    xcb_get_property_reply_t* netR = xcb_get_property_reply(c, net, nullptr);
    xcb_get_property_reply_t* nameR = xcb_get_property_reply(c, name, nullptr);
    xcb_get_property_reply_t* clsR = xcb_get_property_reply(c, cls, nullptr);
    xcb_get_property_reply_t* stateR = xcb_get_property_reply(c, state, nullptr);
    const std::string_view shown = netR && netR->type != XCB_NONE ? Bytes(netR) : Bytes(nameR);
    std::string_view klass = Bytes(clsR);
    const size_t nul = klass.find('\0');
    klass = nul == std::string_view::npos ? std::string_view() : klass.substr(nul + 1);
    if (const size_t end = klass.find('\0'); end != std::string_view::npos) klass = klass.substr(0, end);
    const bool match = shown == caption && klass == className;
    const bool managed = stateR && stateR->type != XCB_NONE;
    std::free(netR);
    std::free(nameR);
    std::free(clsR);
    std::free(stateR);
    if (!match) {
      matched.erase(w);
      return;
    }
    if (managed)
      Close(w);
    else
      matched.insert(w);
  }

  void Close(xcb_window_t w) {
    matched.erase(w);
    if (!closed.insert(w).second) return;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = netCloseWindow;
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = 2;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
  }

  void Take(const xcb_generic_event_t* e) {
    switch (e->response_type & 0x7F) {
      case XCB_CREATE_NOTIFY: {
        const auto* n = reinterpret_cast<const xcb_create_notify_event_t*>(e);
        if (n->parent != root) return;
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, n->window, XCB_CW_EVENT_MASK, &mask);
        Look(n->window);
        return;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        if (p->window == root) return;
        if (p->atom == wmState) {
          if (matched.count(p->window)) Close(p->window);
        } else if (p->atom == netWmName || p->atom == XCB_ATOM_WM_NAME || p->atom == XCB_ATOM_WM_CLASS) {
          Look(p->window);
        }
        return;
      }
      case XCB_DESTROY_NOTIFY: {
        const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
        matched.erase(d->window);
        closed.erase(d->window);
        return;
      }
      default:
        return;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_watcher CAPTION CLASS\n");
    return 2;
  }
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "bare_watcher: cannot reach the display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  Watcher w{c,
            it.data->root,
            Atom(c, "_NET_WM_NAME"),
            Atom(c, "WM_STATE"),
            Atom(c, "_NET_CLOSE_WINDOW"),
            argv[1],
            argv[2],
            {},
            {}};
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, w.root, XCB_CW_EVENT_MASK, &mask);
  xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  std::free(sync);
  std::printf("ready\n");
  std::fflush(stdout);
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    w.Take(e);
    std::free(e);
  }
  xcb_disconnect(c);
  return 0;
}
