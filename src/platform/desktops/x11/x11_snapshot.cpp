#include "platform/desktops/x11/x11_snapshot.h"

#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/desktops/x11/x11_properties.h"
#include "platform/desktops/x11/x11_windows.h"
#include "platform/os/text.h"

namespace os::x11 {

namespace {

// Levels below a top-level window searched for the client window (the one carrying
// WM_STATE) that a reparenting window manager put inside its frame.
constexpr int kClientSearchDepth = 3;
constexpr uint32_t kCaptionLongs = (kCaptionFetchBytes + 3) / 4;
constexpr uint32_t kClassLongs = 256;
// WM_CLASS is the client's word, as long as it likes: an instance name longer than this
// leaves the class unread (empty), which no client gains by, since it names its class.
constexpr uint32_t kClassMaxLongs = 64 * 1024 / 4;
// Enough of WM_CLIENT_MACHINE to hold any host name and see that it ends there.
constexpr uint32_t kHostLongs = (HOST_NAME_MAX + 1 + 3) / 4 + 1;
// Client IDs asked of X-Resource per request, well below the request size limit.
constexpr size_t kSpecsPerRequest = 4096;
// Children of a window searched for its client: a frame has a few; a client's own window
// with more is searched in its first ones only.
constexpr size_t kMaxChildrenSearched = 256;

std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}

using PropertyReply = Reply<xcb_get_property_reply_t>;

bool IsBadWindow(const xcb_generic_error_t* e) { return e && e->error_code == XCB_WINDOW; }

// The reply to a request that may not have been made.
PropertyReply TakeProperty(Connection& conn, const std::optional<xcb_get_property_cookie_t>& cookie) {
  return cookie ? conn.Await<xcb_get_property_reply_t>(*cookie) : nullptr;
}

// --- Decoding, one property each (x11_properties.h) ---

std::string DecodeCaption(const Atoms& atoms, const xcb_get_property_reply_t* netName,
                          const xcb_get_property_reply_t* name) {
  return DecodeName(ValueOf(netName), ValueOf(name), {atoms.utf8String, atoms.compoundText});
}

std::string DecodeClass(Connection& conn, xcb_window_t w, PropertyReply reply) {
  if (reply && ClassNeedsMore(ValueOf(reply.get()))) {
    // A very long instance name: fetch more of the property for its class part.
    xcb_connection_t* c = conn.get();
    reply = conn.Await<xcb_get_property_reply_t>(
        xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kClassMaxLongs));
  }
  return x11::DecodeClass(ValueOf(reply.get()));
}

// The host we run on, as the window-manager conventions compare WM_CLIENT_MACHINE with it:
// the name gethostname gives.
std::string ThisHost() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

// A window's own word on its process means something only on the machine it names: a
// client from elsewhere could name any process of ours, and the kill would end it.
std::uint32_t DecodeClaimedPid(const xcb_get_property_reply_t* pid, const xcb_get_property_reply_t* machine) {
  if (!pid || !machine) return 0;
  const std::string host = ThisHost();
  return host.empty() ? 0 : x11::DecodeClaimedPid(ValueOf(pid), ValueOf(machine), host);
}

// --- The snapshot ---

struct Candidate {
  xcb_window_t top;
  xcb_window_t client = XCB_NONE;
  bool vanished = false;
  std::vector<xcb_window_t> frontier;  // windows of the level being searched
};

// The properties every listed window is asked for, with its events selected first.
struct DetailCookies {
  xcb_get_property_cookie_t netName, name, wmClass;
};
struct Details {
  PropertyReply netName, name, wmClass;
  bool gone = false;
};

class SnapshotReader {
 public:
  explicit SnapshotReader(Connection& conn) : conn_(conn), c_(conn.get()) {}

  WindowSnapshot Read() {
    WindowSnapshot snap;
    const Connection::Operation op(conn_);
    if (!ReadTopLevelWindows()) {
      snap.error = conn_.broken() && !conn_.lostReason().empty() ? conn_.lostReason() : "The X display did not answer";
      return snap;
    }
    conn_.TakeEvents();
    conn_.BeginChanges();
    if (Hook()) Hook()();
    details_.reserve(cands_.size() + managed_.size());
    if (!managed_.empty()) MatchManagedClients();
    FindRemainingClients();
    ReadRemainingDetailsAndOwners();
    snap.windows = Decode();
    Settle(snap.windows);
    snap.reachable = !conn_.broken();
    if (!snap.reachable) {
      snap.error = conn_.lostReason().empty() ? "The connection to the X display broke" : conn_.lostReason();
      snap.windows.clear();
    }
    snap.notice = notice_;
    return snap;
  }

 private:
  // Round trip: the root's children and the window manager's list of its clients.
  bool ReadTopLevelWindows() {
    const auto treeCookie = xcb_query_tree(c_, conn_.root());
    const auto listCookie = xcb_get_property(c_, 0, conn_.root(), conn_.atoms().netClientList, XCB_ATOM_WINDOW, 0,
                                             static_cast<uint32_t>(kMaxWindows));
    const auto tree = conn_.Await<xcb_query_tree_reply_t>(treeCookie);
    const PropertyReply clientList = conn_.Await<xcb_get_property_reply_t>(listCookie);
    if (!tree) return false;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // The server lists children bottom to top; the list shows the topmost first, and
    // keeps the topmost where there are more than it follows.
    const int kept = std::min(count, static_cast<int>(kMaxWindows));
    if (kept < count)
      Cut("the display has " + std::to_string(count) + " top-level windows: only the topmost " +
          std::to_string(kMaxWindows) + " are looked at");
    cands_.reserve(static_cast<size_t>(kept));
    for (int i = count - 1; i >= count - kept; --i) cands_.push_back(Candidate{kids[i], XCB_NONE, false, {}});
    if (clientList && clientList->type == XCB_ATOM_WINDOW && clientList->format == 32) {
      // Any client may set the list: a window named many times is asked about once.
      managed_ = DecodeWindowList(ValueOf(clientList.get()));
      if (clientList->bytes_after > 0)
        Cut("the window manager lists more than " + std::to_string(kMaxWindows) + " clients: only the first " +
            std::to_string(kMaxWindows) + " are followed");
    }
    return true;
  }

  DetailCookies AskDetails(xcb_window_t w) {
    // Watch the window first: any change after this request comes as an event, so the
    // values read next stay good until one does. Its structure too, so that a snapshot's
    // idea of its frame goes when it is reparented or destroyed.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &mask);
    return {xcb_get_property(c_, 0, w, conn_.atoms().netWmName, XCB_GET_PROPERTY_TYPE_ANY, 0, kCaptionLongs),
            xcb_get_property(c_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kCaptionLongs),
            xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kClassLongs)};
  }

  Details TakeDetails(const DetailCookies& cookies) {
    Details d;
    xcb_generic_error_t* err = nullptr;
    d.netName = conn_.Await<xcb_get_property_reply_t>(cookies.netName, &err);
    d.gone = IsBadWindow(err);
    std::free(err);
    d.name = conn_.Await<xcb_get_property_reply_t>(cookies.name);
    d.wmClass = conn_.Await<xcb_get_property_reply_t>(cookies.wmClass);
    return d;
  }

  bool NeedsDetails(xcb_window_t w) const { return !details_.count(w) && !conn_.known().count(w); }

  // Gives `top` its client, if it is one of ours; false when it is no top-level window.
  bool Claim(xcb_window_t top, xcb_window_t client) {
    const auto it = topIndex_.find(top);
    if (it == topIndex_.end()) return false;
    Candidate& cand = cands_[it->second];
    if (cand.client == XCB_NONE) cand.client = client;
    return true;
  }

  // Round trip (and one more per level a frame lies deeper): the window manager's clients,
  // each followed up to the top-level window that holds it, where searching a frame's
  // many decoration windows for WM_STATE would cost a request apiece. Their details go
  // in the same batch, while the server has the windows at hand.
  void MatchManagedClients() {
    topIndex_.reserve(cands_.size());
    for (size_t i = 0; i < cands_.size(); ++i) topIndex_.emplace(cands_[i].top, i);
    auto& frames = conn_.frames();
    struct Asked {
      std::optional<DetailCookies> details;
      std::optional<xcb_query_tree_cookie_t> parent;  // none: its frame is known
    };
    std::vector<Asked> asked(managed_.size());
    for (size_t k = 0; k < managed_.size(); ++k) {
      const xcb_window_t w = managed_[k];
      if (NeedsDetails(w)) asked[k].details = AskDetails(w);
      if (!frames.count(w)) asked[k].parent = xcb_query_tree(c_, w);
    }
    std::vector<size_t> open;                            // clients whose frame lies deeper down
    std::vector<xcb_window_t> reached(managed_.size());  // the ancestor reached so far, per client
    const auto climb = [&](size_t k, xcb_window_t from, const xcb_query_tree_reply_t* t, std::vector<size_t>& next) {
      // A client that is gone, or lies outside the root's tree, is left to the search.
      if (!t || t->parent == XCB_NONE) return;
      if (t->parent == conn_.root()) {
        Claim(from, managed_[k]);
      } else if (!Claim(t->parent, managed_[k])) {
        reached[k] = t->parent;
        next.push_back(k);
      }
    };
    for (size_t k = 0; k < managed_.size(); ++k) {
      if (asked[k].details) details_[managed_[k]] = TakeDetails(*asked[k].details);
      if (!asked[k].parent) {
        Claim(frames[managed_[k]], managed_[k]);
        continue;
      }
      const auto t = conn_.Await<xcb_query_tree_reply_t>(*asked[k].parent);
      climb(k, managed_[k], t.get(), open);
    }
    for (int depth = 1; depth < kClientSearchDepth && !open.empty(); ++depth) {
      std::vector<xcb_query_tree_cookie_t> up;
      up.reserve(open.size());
      for (size_t k : open) up.push_back(xcb_query_tree(c_, reached[k]));
      std::vector<size_t> next;
      for (size_t j = 0; j < open.size(); ++j) {
        const auto t = conn_.Await<xcb_query_tree_reply_t>(up[j]);
        climb(open[j], reached[open[j]], t.get(), next);
      }
      open = std::move(next);
    }
    // Kept for the next snapshot, which then asks only about clients it has not placed.
    frames.clear();
    for (const Candidate& cand : cands_) {
      if (cand.client != XCB_NONE) frames[cand.client] = cand.top;
    }
  }

  // Round trips, one per level: for each top-level window still without a client, the
  // window itself when it carries WM_STATE, else the first descendant that does. Only
  // windows still without one have their children asked for.
  void FindRemainingClients() {
    const xcb_atom_t wmState = conn_.atoms().wmState;
    for (auto& cand : cands_) cand.frontier = {cand.top};
    for (int depth = 0; depth <= kClientSearchDepth; ++depth) {
      std::vector<Candidate*> open;
      for (auto& cand : cands_) {
        if (cand.client == XCB_NONE && !cand.vanished && !cand.frontier.empty()) open.push_back(&cand);
      }
      if (open.empty()) break;
      // The top-level windows' own children are asked for with their WM_STATE, in the
      // same round trip: most top-level windows are frames or unmanaged.
      const bool treeWithState = depth == 0;
      const bool mayGoDeeper = depth < kClientSearchDepth;
      struct Asked {
        xcb_get_property_cookie_t state;
        std::optional<xcb_query_tree_cookie_t> tree;
      };
      std::vector<std::vector<Asked>> asked(open.size());
      for (size_t k = 0; k < open.size(); ++k) {
        for (xcb_window_t w : open[k]->frontier) {
          Asked a{xcb_get_property(c_, 0, w, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), std::nullopt};
          if (treeWithState) a.tree = xcb_query_tree(c_, w);
          asked[k].push_back(a);
        }
      }
      std::vector<std::vector<xcb_window_t>> below(open.size());
      for (size_t k = 0; k < open.size(); ++k) {
        Candidate& cand = *open[k];
        for (size_t i = 0; i < asked[k].size(); ++i) {
          xcb_generic_error_t* err = nullptr;
          const PropertyReply r = conn_.Await<xcb_get_property_reply_t>(asked[k][i].state, &err);
          if (depth == 0 && IsBadWindow(err)) cand.vanished = true;
          std::free(err);
          if (HasWmState(ValueOf(r.get())) && cand.client == XCB_NONE) cand.client = cand.frontier[i];
          if (asked[k][i].tree) AppendChildren(*asked[k][i].tree, below[k]);
        }
      }
      if (!treeWithState) {
        std::vector<std::vector<xcb_query_tree_cookie_t>> trees(open.size());
        for (size_t k = 0; k < open.size(); ++k) {
          if (open[k]->client != XCB_NONE || !mayGoDeeper) continue;
          for (xcb_window_t w : open[k]->frontier) trees[k].push_back(xcb_query_tree(c_, w));
        }
        for (size_t k = 0; k < open.size(); ++k) {
          for (auto cookie : trees[k]) AppendChildren(cookie, below[k]);
        }
      }
      for (size_t k = 0; k < open.size(); ++k) {
        const bool wanted = open[k]->client == XCB_NONE && !open[k]->vanished && mayGoDeeper;
        open[k]->frontier = wanted ? std::move(below[k]) : std::vector<xcb_window_t>{};
      }
    }
    for (auto& cand : cands_) {
      // No client inside: an unmanaged window, or a window manager's own; it stands for itself.
      if (cand.client == XCB_NONE) cand.client = cand.top;
      cand.frontier.clear();
    }
  }

  void AppendChildren(xcb_query_tree_cookie_t cookie, std::vector<xcb_window_t>& out) {
    const auto t = conn_.Await<xcb_query_tree_reply_t>(cookie);
    if (!t) return;
    const xcb_window_t* kids = xcb_query_tree_children(t.get());
    const auto count = static_cast<size_t>(xcb_query_tree_children_length(t.get()));
    out.insert(out.end(), kids, kids + std::min(count, kMaxChildrenSearched));
  }

  // Round trip: the details the managed list did not bring, and the owning process of
  // every window, which X-Resource answers for thousands of windows in one request.
  void ReadRemainingDetailsAndOwners() {
    std::vector<std::pair<xcb_window_t, DetailCookies>> more;
    for (const Candidate& cand : cands_) {
      if (!cand.vanished && NeedsDetails(cand.client)) more.emplace_back(cand.client, AskDetails(cand.client));
    }
    std::vector<xcb_res_query_client_ids_cookie_t> owners;
    if (conn_.hasRes()) {
      std::vector<xcb_res_client_id_spec_t> specs;
      specs.reserve(cands_.size());
      for (const Candidate& cand : cands_) {
        if (!cand.vanished) specs.push_back({cand.client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID});
      }
      for (size_t at = 0; at < specs.size(); at += kSpecsPerRequest) {
        const auto n = static_cast<uint32_t>(std::min(kSpecsPerRequest, specs.size() - at));
        owners.push_back(xcb_res_query_client_ids(c_, n, specs.data() + at));
      }
    }
    for (auto& [w, cookies] : more) details_[w] = TakeDetails(cookies);
    for (auto cookie : owners) {
      const auto res = conn_.Await<xcb_res_query_client_ids_reply_t>(cookie);
      if (!res) continue;
      for (auto it = xcb_res_query_client_ids_ids_iterator(res.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
          pidOfClient_[it.data->spec.client & ~conn_.resourceMask()] = *xcb_res_client_id_value_value(it.data);
        }
      }
    }
  }

  // The windows as read, and (round trip) the window's own word on its process where the
  // server could not tell it.
  std::vector<TopLevelWindow> Decode() {
    const auto& known = conn_.known();
    std::vector<TopLevelWindow> windows(cands_.size());
    struct Claimed {
      std::optional<xcb_get_property_cookie_t> pid, machine;
    };
    std::vector<Claimed> claimed(cands_.size());
    for (size_t i = 0; i < cands_.size(); ++i) {
      TopLevelWindow& w = windows[i];
      w.id = cands_[i].client;
      const auto d = details_.find(w.id);
      const auto k = known.find(w.id);
      const bool fresh = d != details_.end();
      w.vanished = cands_[i].vanished || (fresh ? d->second.gone : k == known.end());
      if (w.vanished) continue;
      if (fresh) {
        w.caption = DecodeCaption(conn_.atoms(), d->second.netName.get(), d->second.name.get());
        w.className = DecodeClass(conn_, w.id, std::move(d->second.wmClass));
      } else {
        w.caption = k->second.caption;
        w.className = k->second.className;
      }
      const auto owner = pidOfClient_.find(w.id & ~conn_.resourceMask());
      if (owner != pidOfClient_.end()) w.pid = Believed(owner->second);
      if (w.pid == 0) {
        claimed[i].pid = xcb_get_property(c_, 0, w.id, conn_.atoms().netWmPid, XCB_ATOM_CARDINAL, 0, 1);
        claimed[i].machine = xcb_get_property(c_, 0, w.id, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, kHostLongs);
      }
    }
    for (size_t i = 0; i < cands_.size(); ++i) {
      const PropertyReply pid = TakeProperty(conn_, claimed[i].pid);
      const PropertyReply machine = TakeProperty(conn_, claimed[i].machine);
      if (!windows[i].vanished && windows[i].pid == 0)
        windows[i].pid = Believed(DecodeClaimedPid(pid.get(), machine.get()));
    }
    return windows;
  }

  // A window destroyed while the list was read is no longer there to list; a value that
  // changed meanwhile is read anew next time. Only what is listed now is kept, so the
  // memory follows the desktop.
  void Settle(std::vector<TopLevelWindow>& windows) {
    conn_.TakeEvents();
    std::unordered_map<xcb_window_t, Connection::Known> keep;
    keep.reserve(windows.size());
    for (TopLevelWindow& w : windows) {
      if (!w.vanished && conn_.destroyed().count(w.id)) w.vanished = true;
      if (w.vanished) {
        w = TopLevelWindow{w.id, true, 0, {}, {}};
        continue;
      }
      // Where events were dropped, no value read can be vouched for until it is read again.
      if (!conn_.lostTrack() && !conn_.changed().count(w.id))
        keep.emplace(w.id, Connection::Known{w.caption, w.className});
    }
    conn_.known() = std::move(keep);
    conn_.EndChanges();
  }

  // A process the server named, where it is believed (windows.h): a server of a user's
  // could name anyone's, and one reached over the network names processes of another
  // machine. Asked once per process and snapshot.
  std::uint32_t Believed(std::uint32_t pid) {
    if (pid == 0 || !conn_.server()) return 0;
    const auto [it, fresh] = believed_.try_emplace(pid, false);
    if (fresh) it->second = BelievedPid(pid, conn_.server()->uid);
    return it->second ? pid : 0;
  }

  // What the snapshot leaves out, for the notice that says so.
  void Cut(const std::string& what) { notice_ += (notice_.empty() ? "" : "; ") + what; }

  Connection& conn_;
  xcb_connection_t* c_;
  std::string notice_;
  std::unordered_map<std::uint32_t, bool> believed_;
  std::vector<Candidate> cands_;
  std::vector<xcb_window_t> managed_;
  std::unordered_map<xcb_window_t, size_t> topIndex_;
  std::unordered_map<xcb_window_t, Details> details_;
  std::unordered_map<uint32_t, std::uint32_t> pidOfClient_;
};

}  // namespace

WindowSnapshot ReadSnapshot(Connection& conn) { return SnapshotReader(conn).Read(); }

void SetSnapshotHook(std::function<void()> hook) { Hook() = std::move(hook); }

}  // namespace os::x11
