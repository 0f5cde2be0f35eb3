#include "platform/os/x11_windows.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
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
  xcb_atom_t netClientList = XCB_NONE;
};

class Connection {
 public:
  // A bare connection, or nothing with the reason.
  static std::unique_ptr<Connection> Probe(std::string* error, int* screenNumber = nullptr) {
    xcb_connection_t* c = xcb_connect(nullptr, screenNumber);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      const char* display = std::getenv("DISPLAY");
      *error = display && *display ? "Cannot reach the X display \"" + std::string(display) + "\""
                                   : std::string("No X display is set (DISPLAY is empty)");
      return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(c));
  }

  static std::unique_ptr<Connection> Open(std::string* error) {
    int screenNumber = 0;
    std::unique_ptr<Connection> conn = Probe(error, &screenNumber);
    if (!conn) return nullptr;
    xcb_connection_t* c = conn->c_;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    conn->root_ = it.data->root;
    conn->resourceMask_ = setup->resource_id_mask;
    conn->InternAtoms();
    conn->QueryResExtension();
    conn->WatchStructure();
    return conn;
  }

  ~Connection() {
    notifier_.reset();
    xcb_disconnect(c_);
  }

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  const Atoms& atoms() const { return atoms_; }
  bool hasRes() const { return hasRes_; }
  // The bits of an XID that a client chooses; the rest name the client.
  uint32_t resourceMask() const { return resourceMask_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }

  // Which top-level window holds each managed client, as the last snapshot found it.
  // Frames do not move between clients, so this holds until windows are made, destroyed
  // or reparented below the root, which the root's structure events tell.
  std::unordered_map<xcb_window_t, xcb_window_t>& frames() { return frames_; }
  // The caption and class of each listed window as last read. The window's property
  // and structure events, selected before its properties were first read, tell when a
  // value changes or the window goes.
  struct Known {
    std::string caption;
    std::string className;
  };
  std::unordered_map<xcb_window_t, Known>& known() { return known_; }
  // Windows destroyed, and windows whose caption or class changed, since the last
  // ResetChanges.
  const std::unordered_set<xcb_window_t>& destroyed() const { return destroyed_; }
  const std::unordered_set<xcb_window_t>& changed() const { return changed_; }
  void ResetChanges() {
    destroyed_.clear();
    changed_.clear();
  }

  // Reads the events that have come and forgets what they make stale. Called after a
  // reply, every event from before that request has arrived by then.
  void TakeEvents() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      switch (e->response_type & 0x7F) {
        case XCB_CREATE_NOTIFY:
        case XCB_REPARENT_NOTIFY:
          frames_.clear();
          break;
        case XCB_DESTROY_NOTIFY: {
          const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
          known_.erase(d->window);
          destroyed_.insert(d->window);
          frames_.clear();
          break;
        }
        case XCB_PROPERTY_NOTIFY: {
          const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
          if (p->atom == atoms_.netWmName || p->atom == XCB_ATOM_WM_NAME || p->atom == XCB_ATOM_WM_CLASS) {
            known_.erase(p->window);
            changed_.insert(p->window);
          }
          break;
        }
        default:
          break;
      }
      std::free(e);
    }
  }
  void Forget() {
    frames_.clear();
    known_.clear();
  }

 private:
  explicit Connection(xcb_connection_t* c) : c_(c) {}

  void InternAtoms() {
    constexpr int kCount = 6;
    const char* names[kCount] = {"WM_STATE",    "_NET_WM_NAME",  "_NET_WM_PID",
                                 "UTF8_STRING", "COMPOUND_TEXT", "_NET_CLIENT_LIST"};
    xcb_atom_t* slots[kCount] = {&atoms_.wmState,    &atoms_.netWmName,    &atoms_.netWmPid,
                                 &atoms_.utf8String, &atoms_.compoundText, &atoms_.netClientList};
    xcb_intern_atom_cookie_t cookies[kCount];
    for (int i = 0; i < kCount; ++i) {
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    }
    for (int i = 0; i < kCount; ++i) {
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

  void WatchStructure() {
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    // Between snapshots the events are read as they come, so they never pile up.
    if (QCoreApplication::instance()) {
      notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c_), QSocketNotifier::Read);
      QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { TakeEvents(); });
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  Atoms atoms_;
  bool hasRes_ = false;
  uint32_t resourceMask_ = 0;
  std::unordered_map<xcb_window_t, xcb_window_t> frames_;
  std::unordered_map<xcb_window_t, Known> known_;
  std::unordered_set<xcb_window_t> destroyed_;
  std::unordered_set<xcb_window_t> changed_;
  std::unique_ptr<QSocketNotifier> notifier_;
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
// it carries WM_STATE, else the first descendant that does, level by level. Each level
// asks all its windows at once; only windows still without a client have their
// children asked for (a frame's many decoration windows are never searched below).
void FindClients(const Connection& conn, std::vector<Candidate>& cands) {
  xcb_connection_t* c = conn.get();
  const xcb_atom_t wmState = conn.atoms().wmState;
  for (auto& cand : cands) cand.frontier = {cand.top};

  for (int depth = 0; depth <= kClientSearchDepth; ++depth) {
    std::vector<Candidate*> open;
    for (auto& cand : cands) {
      if (cand.client == XCB_NONE && !cand.vanished && !cand.frontier.empty()) open.push_back(&cand);
    }
    if (open.empty()) break;
    // The top-level windows' own children are asked for with their WM_STATE, in the
    // same round trip: most top-level windows are frames or unmanaged.
    const bool treeWithState = depth == 0;
    std::vector<std::vector<xcb_get_property_cookie_t>> state(open.size());
    std::vector<std::vector<xcb_query_tree_cookie_t>> tree(open.size());
    for (size_t k = 0; k < open.size(); ++k) {
      for (xcb_window_t w : open[k]->frontier) {
        state[k].push_back(xcb_get_property(c, 0, w, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
        if (treeWithState) tree[k].push_back(xcb_query_tree(c, w));
      }
    }
    std::vector<size_t> deeper;
    for (size_t k = 0; k < open.size(); ++k) {
      Candidate& cand = *open[k];
      for (size_t i = 0; i < state[k].size(); ++i) {
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, state[k][i], &err));
        if (depth == 0 && IsBadWindow(err)) cand.vanished = true;
        std::free(err);
        if (r && r->type != XCB_NONE && cand.client == XCB_NONE) cand.client = cand.frontier[i];
      }
      if (cand.client == XCB_NONE && !cand.vanished && depth < kClientSearchDepth) deeper.push_back(k);
    }
    if (!treeWithState) {
      for (size_t k : deeper) {
        for (xcb_window_t w : open[k]->frontier) tree[k].push_back(xcb_query_tree(c, w));
      }
    }
    for (size_t k = 0; k < open.size(); ++k) {
      Candidate& cand = *open[k];
      std::vector<xcb_window_t> next;
      const bool wanted = cand.client == XCB_NONE && !cand.vanished && depth < kClientSearchDepth;
      for (auto cookie : tree[k]) {
        Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, cookie, nullptr));
        if (!t || !wanted) continue;
        const xcb_window_t* kids = xcb_query_tree_children(t.get());
        next.insert(next.end(), kids, kids + xcb_query_tree_children_length(t.get()));
      }
      cand.frontier = std::move(next);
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
  std::string_view bytes = PropertyBytes(name);
  // Fetched in part: a character the fetch cut would make UTF-8 text look like Latin-1.
  if (name->bytes_after > 0) bytes = DropCutUtf8Tail(bytes);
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

constexpr uint32_t kCaptionLongs = (kCaptionFetchBytes + 3) / 4;
// Enough of WM_CLIENT_MACHINE to hold any host name and see that it ends there.
constexpr uint32_t kHostLongs = (HOST_NAME_MAX + 1 + 3) / 4 + 1;

// Whether WM_CLIENT_MACHINE names the host we run on, as the window-manager conventions
// compare it: with the name gethostname gives.
bool NamesThisHost(const xcb_get_property_reply_t* machine) {
  if (!machine || machine->bytes_after > 0) return false;
  std::string_view named = PropertyBytes(machine);
  // Some clients count the terminator in.
  if (!named.empty() && named.back() == '\0') named.remove_suffix(1);
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  return !named.empty() && named == std::string_view(host);
}

// The two properties every listed window is asked for.
struct Details {
  Reply<xcb_get_property_reply_t> netName;
  Reply<xcb_get_property_reply_t> wmClass;
  bool gone = false;
};

struct DetailCookies {
  xcb_get_property_cookie_t netName;
  xcb_get_property_cookie_t wmClass;
};

DetailCookies AskDetails(const Connection& conn, xcb_window_t w) {
  xcb_connection_t* c = conn.get();
  // Watch the window first: any change after this request comes as an event, so the
  // values read next stay good until one does.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
  return {xcb_get_property(c, 0, w, conn.atoms().netWmName, XCB_GET_PROPERTY_TYPE_ANY, 0, kCaptionLongs),
          xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256)};
}

Details TakeDetails(const Connection& conn, const DetailCookies& cookies) {
  xcb_connection_t* c = conn.get();
  Details d;
  xcb_generic_error_t* err = nullptr;
  d.netName.reset(xcb_get_property_reply(c, cookies.netName, &err));
  d.gone = IsBadWindow(err);
  std::free(err);
  d.wmClass.reset(xcb_get_property_reply(c, cookies.wmClass, nullptr));
  return d;
}

// The window manager's list of the clients it manages: the quick way to the client
// window inside each frame, where searching a frame's many decoration windows for
// WM_STATE would cost a request apiece. Each client is followed up to the top-level
// window that holds it; its details are asked for in the same batch, while the server
// has the window at hand.
void MatchManagedClients(Connection& conn, const std::vector<xcb_window_t>& clients,
                         std::vector<Candidate>& cands, std::unordered_map<xcb_window_t, Details>& details) {
  xcb_connection_t* c = conn.get();
  std::unordered_map<xcb_window_t, size_t> topIndex;
  topIndex.reserve(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) topIndex.emplace(cands[i].top, i);
  const auto claim = [&](xcb_window_t top, xcb_window_t client) {
    const auto it = topIndex.find(top);
    if (it == topIndex.end()) return false;
    Candidate& cand = cands[it->second];
    if (cand.client == XCB_NONE) cand.client = client;
    return true;
  };

  auto& frames = conn.frames();
  std::vector<xcb_query_tree_cookie_t> trees;
  std::vector<DetailCookies> asked;
  trees.reserve(clients.size());
  asked.reserve(clients.size());
  const auto& known = conn.known();
  std::vector<bool> ask(clients.size());
  for (size_t k = 0; k < clients.size(); ++k) {
    const xcb_window_t w = clients[k];
    // Known frames need no asking; the others are followed up from the client.
    trees.push_back(frames.count(w) ? xcb_query_tree_cookie_t{0} : xcb_query_tree(c, w));
    ask[k] = !known.count(w);
    asked.push_back(ask[k] ? AskDetails(conn, w) : DetailCookies{});
  }
  std::vector<size_t> open;           // clients whose frame lies deeper down
  std::vector<xcb_window_t> current;  // the ancestor reached so far, per client
  current.assign(clients.size(), XCB_NONE);
  for (size_t k = 0; k < clients.size(); ++k) {
    if (ask[k]) details[clients[k]] = TakeDetails(conn, asked[k]);
    if (trees[k].sequence == 0) {
      claim(frames[clients[k]], clients[k]);
      continue;
    }
    Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, trees[k], nullptr));
    // A client that is gone, or lies outside the root's tree, is left to the search.
    if (!t || t->parent == XCB_NONE) continue;
    if (t->parent == conn.root()) {
      claim(clients[k], clients[k]);
    } else if (!claim(t->parent, clients[k])) {
      current[k] = t->parent;
      open.push_back(k);
    }
  }
  for (int depth = 1; depth < kClientSearchDepth && !open.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> up;
    for (size_t k : open) up.push_back(xcb_query_tree(c, current[k]));
    std::vector<size_t> next;
    for (size_t j = 0; j < open.size(); ++j) {
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, up[j], nullptr));
      const size_t k = open[j];
      if (!t || t->parent == XCB_NONE) continue;
      if (t->parent == conn.root()) {
        claim(current[k], clients[k]);
      } else if (!claim(t->parent, clients[k])) {
        current[k] = t->parent;
        next.push_back(k);
      }
    }
    open = std::move(next);
  }
  // Keep what was found for the next snapshot.
  frames.clear();
  for (const Candidate& cand : cands) {
    if (cand.client != XCB_NONE) frames[cand.client] = cand.top;
  }
}

WindowSnapshot Snapshot(Connection& conn) {
  xcb_connection_t* c = conn.get();
  const Atoms& atoms = conn.atoms();
  WindowSnapshot snap;
  snap.reachable = true;

  const auto treeCookie = xcb_query_tree(c, conn.root());
  const auto listCookie = xcb_get_property(c, 0, conn.root(), atoms.netClientList, XCB_ATOM_WINDOW, 0, UINT32_MAX / 4);
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeCookie, nullptr));
  Reply<xcb_get_property_reply_t> clientList(xcb_get_property_reply(c, listCookie, nullptr));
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
  std::vector<xcb_window_t> managed;
  if (clientList && clientList->type == XCB_ATOM_WINDOW && clientList->format == 32) {
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(clientList.get()));
    managed.assign(ids, ids + xcb_get_property_value_length(clientList.get()) / 4);
  }
  clientList.reset();
  conn.TakeEvents();
  conn.ResetChanges();

  if (Hook()) Hook()();

  std::unordered_map<xcb_window_t, Details> details;
  details.reserve(cands.size() + managed.size());
  if (!managed.empty()) MatchManagedClients(conn, managed, cands, details);
  FindClients(conn, cands);

  // Details of the windows the managed list did not bring, and the owning processes of
  // all, which the extension answers for many windows in one request.
  std::vector<std::pair<xcb_window_t, DetailCookies>> more;
  for (const Candidate& cand : cands) {
    if (!cand.vanished && !details.count(cand.client) && !conn.known().count(cand.client)) {
      more.emplace_back(cand.client, AskDetails(conn, cand.client));
    }
  }
  std::vector<xcb_res_query_client_ids_cookie_t> resCookies;
  if (conn.hasRes()) {
    constexpr size_t kSpecsPerRequest = 4096;
    std::vector<xcb_res_client_id_spec_t> specs;
    for (const Candidate& cand : cands) {
      if (!cand.vanished) specs.push_back({cand.client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID});
    }
    for (size_t at = 0; at < specs.size(); at += kSpecsPerRequest) {
      const auto n = static_cast<uint32_t>(std::min(kSpecsPerRequest, specs.size() - at));
      resCookies.push_back(xcb_res_query_client_ids(c, n, specs.data() + at));
    }
  }
  for (auto& [w, cookies] : more) details[w] = TakeDetails(conn, cookies);
  std::unordered_map<uint32_t, std::uint32_t> pidOfClient;
  for (auto cookie : resCookies) {
    Reply<xcb_res_query_client_ids_reply_t> res(xcb_res_query_client_ids_reply(c, cookie, nullptr));
    if (!res) continue;
    for (auto it = xcb_res_query_client_ids_ids_iterator(res.get()); it.rem; xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
          xcb_res_client_id_value_value_length(it.data) >= 1) {
        pidOfClient[it.data->spec.client & ~conn.resourceMask()] = *xcb_res_client_id_value_value(it.data);
      }
    }
  }

  // Then, for the windows that lack them, the older properties that stand in.
  struct Fallback {
    xcb_get_property_cookie_t name{0}, pid{0}, machine{0};
  };
  std::vector<Fallback> fallbacks(cands.size());
  snap.windows.resize(cands.size());
  auto& known = conn.known();
  std::vector<bool> fresh(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) {
    TopLevelWindow& w = snap.windows[i];
    w.id = cands[i].client;
    const auto d = details.find(w.id);
    const auto k = known.find(w.id);
    fresh[i] = d != details.end();
    w.vanished = cands[i].vanished || (fresh[i] ? d->second.gone : k == known.end());
    if (w.vanished) continue;
    const auto owner = pidOfClient.find(w.id & ~conn.resourceMask());
    if (owner != pidOfClient.end()) w.pid = owner->second;
    if (w.pid == 0) {
      fallbacks[i].pid = xcb_get_property(c, 0, w.id, atoms.netWmPid, XCB_ATOM_CARDINAL, 0, 1);
      fallbacks[i].machine = xcb_get_property(c, 0, w.id, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, kHostLongs);
    }
    if (!fresh[i]) {
      w.caption = k->second.caption;
      w.className = k->second.className;
      continue;
    }
    w.className = DecodeClass(c, w.id, std::move(d->second.wmClass));
    if (!d->second.netName || d->second.netName->type == XCB_NONE) {
      fallbacks[i].name = xcb_get_property(c, 0, w.id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kCaptionLongs);
    }
  }
  for (size_t i = 0; i < cands.size(); ++i) {
    TopLevelWindow& w = snap.windows[i];
    Reply<xcb_get_property_reply_t> name(fallbacks[i].name.sequence ? xcb_get_property_reply(c, fallbacks[i].name, nullptr) : nullptr);
    Reply<xcb_get_property_reply_t> pid(fallbacks[i].pid.sequence ? xcb_get_property_reply(c, fallbacks[i].pid, nullptr) : nullptr);
    Reply<xcb_get_property_reply_t> machine(
        fallbacks[i].machine.sequence ? xcb_get_property_reply(c, fallbacks[i].machine, nullptr) : nullptr);
    if (w.vanished) continue;
    if (fresh[i]) w.caption = DecodeCaption(atoms, details[w.id].netName.get(), name.get());
    // A window's own word on its process means something only on the machine it names:
    // a client from elsewhere could name any process of ours, and the kill would end it.
    if (w.pid == 0 && pid && pid->type == XCB_ATOM_CARDINAL && pid->format == 32 &&
        xcb_get_property_value_length(pid.get()) >= 4 && NamesThisHost(machine.get())) {
      w.pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
    }
  }
  // A window destroyed while the list was read is no longer there to list; a value
  // that changed meanwhile is read anew next time.
  conn.TakeEvents();
  std::unordered_map<xcb_window_t, Connection::Known> keep;
  keep.reserve(snap.windows.size());
  for (TopLevelWindow& w : snap.windows) {
    if (!w.vanished && conn.destroyed().count(w.id)) w.vanished = true;
    if (w.vanished) {
      w = TopLevelWindow{w.id, true, 0, {}, {}};
      continue;
    }
    // Only what is listed now is kept, so the memory follows the desktop.
    if (!conn.changed().count(w.id)) keep.emplace(w.id, Connection::Known{w.caption, w.className});
  }
  known = std::move(keep);
  if (conn.broken()) {
    snap.reachable = false;
    snap.error = "The connection to the X display broke";
    snap.windows.clear();
  }
  return snap;
}

}  // namespace

bool XDisplayReachable(std::string* error) {
  // The connection that reached the display is the one the first snapshot uses: a
  // program that asks before its window list fills would otherwise connect twice, once
  // only to hang up.
  std::unique_ptr<Connection>& kept = Kept();
  if (kept && !kept->broken()) return true;
  kept = Connection::Open(error);
  return kept != nullptr;
}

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

void ForgetX11StructureForTesting() {
  if (Kept()) Kept()->Forget();
}

void SetSnapshotHookForTesting(std::function<void()> hook) { Hook() = std::move(hook); }

}  // namespace os
