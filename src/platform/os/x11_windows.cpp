#include "platform/os/x11_windows.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os/text.h"

namespace os {

namespace {

// Levels below a top-level window searched for the client window (the one carrying
// WM_STATE) that a reparenting window manager put inside its frame.
constexpr int kClientSearchDepth = 3;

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
};

class Connection {
 public:
  static std::unique_ptr<Connection> Open(std::string* error) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      const char* display = std::getenv("DISPLAY");
      *error = display && *display ? "Cannot reach the X display \"" + std::string(display) + "\""
                                   : std::string("No X display is set (DISPLAY is empty)");
      return nullptr;
    }
    auto conn = std::unique_ptr<Connection>(new Connection(c));
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    conn->root_ = it.data->root;
    conn->InternAtoms();
    conn->QueryResExtension();
    return conn;
  }

  ~Connection() { xcb_disconnect(c_); }

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  const Atoms& atoms() const { return atoms_; }
  bool hasRes() const { return hasRes_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }

 private:
  explicit Connection(xcb_connection_t* c) : c_(c) {}

  void InternAtoms() {
    const char* names[] = {"WM_STATE", "_NET_WM_NAME", "_NET_WM_PID", "UTF8_STRING", "COMPOUND_TEXT"};
    xcb_atom_t* slots[] = {&atoms_.wmState, &atoms_.netWmName, &atoms_.netWmPid, &atoms_.utf8String,
                           &atoms_.compoundText};
    xcb_intern_atom_cookie_t cookies[5];
    for (int i = 0; i < 5; ++i) {
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    }
    for (int i = 0; i < 5; ++i) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
      if (r) *slots[i] = r->atom;
    }
  }

  void QueryResExtension() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_res_id);
    if (!ext || !ext->present) return;
    Reply<xcb_res_query_version_reply_t> v(
        xcb_res_query_version_reply(c_, xcb_res_query_version(c_, 1, 2), nullptr));
    // Client IDs, and with them the local process, came with version 1.2.
    hasRes_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  Atoms atoms_;
  bool hasRes_ = false;
};

std::unique_ptr<Connection>& Kept() {
  static std::unique_ptr<Connection> kept;
  return kept;
}

std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}

std::string_view PropertyBytes(const xcb_get_property_reply_t* r) {
  if (!r || r->type == XCB_NONE || r->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(r)),
          static_cast<size_t>(xcb_get_property_value_length(r))};
}

bool IsBadWindow(const xcb_generic_error_t* e) { return e && e->error_code == XCB_WINDOW; }

struct Candidate {
  xcb_window_t top;
  xcb_window_t client = XCB_NONE;
  bool vanished = false;
  std::vector<xcb_window_t> frontier;  // windows of the level being searched
};

// Finds, for each top-level window, the client window inside it: the window itself when
// it carries WM_STATE, else the first descendant that does, level by level, each level
// one round trip for all windows at once.
void FindClients(const Connection& conn, std::vector<Candidate>& cands) {
  xcb_connection_t* c = conn.get();
  const xcb_atom_t wmState = conn.atoms().wmState;
  for (auto& cand : cands) cand.frontier = {cand.top};

  for (int depth = 0; depth <= kClientSearchDepth; ++depth) {
    struct Pending {
      Candidate* cand;
      std::vector<xcb_get_property_cookie_t> state;
      std::vector<xcb_query_tree_cookie_t> tree;
    };
    std::vector<Pending> pending;
    for (auto& cand : cands) {
      if (cand.client != XCB_NONE || cand.vanished || cand.frontier.empty()) continue;
      Pending p{&cand, {}, {}};
      for (xcb_window_t w : cand.frontier) {
        p.state.push_back(xcb_get_property(c, 0, w, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
        if (depth < kClientSearchDepth) p.tree.push_back(xcb_query_tree(c, w));
      }
      pending.push_back(std::move(p));
    }
    if (pending.empty()) break;
    for (auto& p : pending) {
      std::vector<xcb_window_t> next;
      for (size_t i = 0; i < p.state.size(); ++i) {
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, p.state[i], &err));
        if (depth == 0 && IsBadWindow(err)) p.cand->vanished = true;
        std::free(err);
        if (r && r->type != XCB_NONE && p.cand->client == XCB_NONE) p.cand->client = p.cand->frontier[i];
      }
      for (size_t i = 0; i < p.tree.size(); ++i) {
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, p.tree[i], &err));
        std::free(err);
        if (!t || p.cand->client != XCB_NONE) continue;
        const xcb_window_t* kids = xcb_query_tree_children(t.get());
        const int n = xcb_query_tree_children_length(t.get());
        next.insert(next.end(), kids, kids + n);
      }
      p.cand->frontier = std::move(next);
    }
  }
  for (auto& cand : cands) {
    // No client inside: an unmanaged window, or a window manager's own; it stands for itself.
    if (cand.client == XCB_NONE) cand.client = cand.top;
    cand.frontier.clear();
  }
}

std::string DecodeCaption(const Atoms& atoms, const xcb_get_property_reply_t* netName,
                          const xcb_get_property_reply_t* name) {
  if (netName && netName->type != XCB_NONE) return std::string(PropertyBytes(netName));
  if (!name || name->type == XCB_NONE) return {};
  const std::string_view bytes = PropertyBytes(name);
  if (name->type == atoms.utf8String) return std::string(bytes);
  if (name->type == atoms.compoundText) return CompoundTextToUtf8(bytes);
  return StringPropertyToUtf8(bytes);
}

std::string DecodeClass(xcb_connection_t* c, xcb_window_t w, Reply<xcb_get_property_reply_t> reply) {
  if (reply && reply->bytes_after > 0) {
    // A very long instance name: fetch the whole property for its class part.
    reply.reset(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, UINT32_MAX / 4), nullptr));
  }
  // "instance\0class\0": the class is the second string. (Parsed here: the icccm
  // library's parser reads out of bounds on an empty WM_CLASS.)
  const std::string_view bytes = PropertyBytes(reply.get());
  const size_t nul = bytes.find('\0');
  if (nul == std::string_view::npos) return {};
  std::string_view cls = bytes.substr(nul + 1);
  const size_t end = cls.find('\0');
  if (end != std::string_view::npos) cls = cls.substr(0, end);
  return StringPropertyToUtf8(cls);
}

WindowSnapshot Snapshot(Connection& conn) {
  xcb_connection_t* c = conn.get();
  const Atoms& atoms = conn.atoms();
  WindowSnapshot snap;
  snap.reachable = true;

  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
  if (!tree) {
    snap.reachable = false;
    snap.error = "The X display did not answer";
    return snap;
  }
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<Candidate> cands;
  cands.reserve(static_cast<size_t>(count));
  // The server lists children bottom to top; the list shows the topmost first.
  for (int i = count - 1; i >= 0; --i) cands.push_back(Candidate{kids[i], XCB_NONE, false, {}});
  tree.reset();

  if (Hook()) Hook()();

  FindClients(conn, cands);

  struct Requests {
    xcb_get_property_cookie_t netName, name, cls, pid;
    xcb_res_query_client_ids_cookie_t res;
  };
  constexpr uint32_t captionLongs = (kCaptionFetchBytes + 3) / 4;
  std::vector<Requests> reqs(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) {
    if (cands[i].vanished) continue;
    const xcb_window_t w = cands[i].client;
    reqs[i].netName = xcb_get_property(c, 0, w, atoms.netWmName, XCB_GET_PROPERTY_TYPE_ANY, 0, captionLongs);
    reqs[i].name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, captionLongs);
    reqs[i].cls = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
    reqs[i].pid = xcb_get_property(c, 0, w, atoms.netWmPid, XCB_ATOM_CARDINAL, 0, 1);
    if (conn.hasRes()) {
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      reqs[i].res = xcb_res_query_client_ids(c, 1, &spec);
    }
  }

  snap.windows.reserve(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) {
    TopLevelWindow w;
    w.id = cands[i].client;
    if (cands[i].vanished) {
      w.vanished = true;
      snap.windows.push_back(std::move(w));
      continue;
    }
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_property_reply_t> netName(xcb_get_property_reply(c, reqs[i].netName, &err));
    bool gone = IsBadWindow(err);
    std::free(err);
    Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(c, reqs[i].name, nullptr));
    Reply<xcb_get_property_reply_t> cls(xcb_get_property_reply(c, reqs[i].cls, nullptr));
    Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, reqs[i].pid, nullptr));
    std::uint32_t resPid = 0;
    if (conn.hasRes()) {
      Reply<xcb_res_query_client_ids_reply_t> res(xcb_res_query_client_ids_reply(c, reqs[i].res, nullptr));
      if (res) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(res.get()); it.rem; xcb_res_client_id_value_next(&it)) {
          if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && xcb_res_client_id_value_value_length(it.data) >= 1) {
            resPid = *xcb_res_client_id_value_value(it.data);
            break;
          }
        }
      }
    }
    if (gone) {
      w.vanished = true;
      snap.windows.push_back(std::move(w));
      continue;
    }
    w.caption = DecodeCaption(atoms, netName.get(), name.get());
    w.className = DecodeClass(c, w.id, std::move(cls));
    if (resPid != 0) {
      w.pid = resPid;
    } else if (pid && pid->type == XCB_ATOM_CARDINAL && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
      w.pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
    }
    snap.windows.push_back(std::move(w));
  }
  if (conn.broken()) {
    snap.reachable = false;
    snap.error = "The connection to the X display broke";
    snap.windows.clear();
  }
  return snap;
}

}  // namespace

WindowSnapshot TakeX11Snapshot() {
  std::unique_ptr<Connection>& kept = Kept();
  if (kept && kept->broken()) kept.reset();
  if (!kept) {
    WindowSnapshot failed;
    kept = Connection::Open(&failed.error);
    if (!kept) return failed;
  }
  WindowSnapshot snap = Snapshot(*kept);
  if (!snap.reachable) kept.reset();
  return snap;
}

void CloseX11Connection() { Kept().reset(); }

void SetSnapshotHookForTesting(std::function<void()> hook) { Hook() = std::move(hook); }

}  // namespace os
