// The compositors' window lists: recorded replies of sway, Hyprland and niri through the
// decoders, the same replies served by a local server in each compositor's framing, the
// search for a compositor's socket, and the match of toplevels to processes.
#include "platform/desktops/wayland/compositor_ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace os {

// Every field takes part, so two windows that differ only in xwayland or x11Window are unequal. It
// sits in namespace os so that the comparisons of IpcWindow vectors in the EXPECT_EQ checks find
// it by argument-dependent lookup.
bool operator==(const IpcWindow& a, const IpcWindow& b) {
  return a.pid == b.pid && a.title == b.title && a.appId == b.appId && a.xwayland == b.xwayland &&
         a.x11Window == b.x11Window;
}

// gtest finds PrintTo by argument-dependent lookup and uses it to show the windows of a failed
// check. The xwayland mark is printed only when it is set.
void PrintTo(const IpcWindow& w, std::ostream* out) {
  *out << "{pid " << w.pid << ", \"" << w.title << "\", \"" << w.appId << "\"" << (w.xwayland ? ", xwayland" : "")
       << ", x11 " << w.x11Window << "}";
}

}  // namespace os

namespace {

using os::IpcReply;
using os::IpcWindow;
using testing_support::TempDir;

// sway 1.7's GET_TREE as swaymsg shows it, cut to the fields that matter and a few that
// do not: the scratchpad's hidden output, a tiled foot inside a split, a second level of
// nesting, a floating XWayland xterm and, made by hand, a view without a pid.
const char kSwayTree[] = R"({
  "id": 1, "type": "root", "name": "root", "layout": "splith", "nodes": [
    {"id": 2147483647, "type": "output", "name": "__i3", "nodes": [
      {"id": 2147483646, "type": "workspace", "name": "__i3_scratch", "nodes": [], "floating_nodes": [
        {"id": 9, "type": "floating_con", "name": "notes", "pid": 7301, "app_id": "org.gnome.TextEditor",
         "shell": "xdg_shell", "visible": false, "nodes": [], "floating_nodes": []}]}]},
    {"id": 3, "type": "output", "name": "HEADLESS-1", "active": true, "nodes": [
      {"id": 4, "type": "workspace", "name": "1", "layout": "splith", "nodes": [
        {"id": 5, "type": "con", "name": null, "layout": "splitv", "nodes": [
          {"id": 6, "type": "con", "name": "~ — zsh ✓ Überblick", "pid": 4242, "app_id": "foot",
           "shell": "xdg_shell", "nodes": [], "floating_nodes": []},
          {"id": 10, "type": "con", "name": null, "layout": "tabbed", "nodes": [
            {"id": 11, "type": "con", "name": "htop", "pid": 4243, "app_id": "foot", "shell": "xdg_shell",
             "nodes": [], "floating_nodes": []}], "floating_nodes": []}],
         "floating_nodes": []},
        {"id": 12, "type": "con", "name": "gone", "app_id": "zombie", "shell": "xdg_shell", "nodes": []}],
       "floating_nodes": [
        {"id": 7, "type": "floating_con", "name": "xterm", "pid": 5151, "app_id": null, "shell": "xwayland",
         "window": 8388611, "window_properties": {"class": "XTerm", "instance": "xterm", "title": "xterm"},
         "nodes": [], "floating_nodes": []}]}]}]
})";

// The windows expected from kSwayTree, in the order of a depth-first walk. The hidden scratchpad
// output comes first in the root's nodes, so "notes" leads. Containers without a view, such as ids
// 5 and 10 and the workspaces, add nothing. The view without a pid is kept with pid 0. The
// floating xterm comes last because a workspace's floating_nodes follow its nodes. Its null app_id
// gives way to window_properties' class "XTerm", and "window" becomes x11Window.
const std::vector<IpcWindow> kSwayWindows = {
    {7301, "notes", "org.gnome.TextEditor", false, 0},
    {4242, "~ — zsh ✓ Überblick", "foot", false, 0},
    {4243, "htop", "foot", false, 0},
    {0, "gone", "zombie", false, 0},
    {5151, "xterm", "XTerm", true, 8388611},
};

// hyprctl -j clients of Hyprland 0.41: a native window, an XWayland one, one whose
// client's pid Hyprland could not learn (-1) and one without the field.
const char kHyprlandClients[] = R"([
  {"address": "0x5d3c9e1e4f60", "mapped": true, "hidden": false, "at": [10, 10], "size": [940, 1060],
   "workspace": {"id": 1, "name": "1"}, "floating": false, "monitor": 0, "class": "kitty",
   "title": "~/src — nvim «draft»", "initialClass": "kitty", "initialTitle": "kitty", "pid": 1874,
   "xwayland": false, "pinned": false, "fullscreen": 0, "grouped": [], "swallowing": "0x0", "focusHistoryID": 0},
  {"address": "0x5d3c9e2a1b20", "mapped": true, "hidden": false, "class": "steam", "title": "Steam",
   "pid": 2210, "xwayland": true},
  {"address": "0x5d3c9e2a1c40", "mapped": true, "class": "portal", "title": "Open File", "pid": -1,
   "xwayland": false},
  {"address": "0x5d3c9e2a1d60", "class": "odd", "title": "no pid", "xwayland": false}
])";

// niri msg --json windows, as the reply line to "Windows": a window of the portal, whose
// pid niri reports as null, and one with neither title nor app_id.
const char kNiriWindows[] =
    R"({"Ok":{"Windows":[{"id":1,"title":"niri — ✓","app_id":"Alacritty","pid":3301,"workspace_id":1,)"
    R"("is_focused":true,"is_floating":false},{"id":3,"title":"Choose files","app_id":"xdg-desktop-portal-gnome",)"
    R"("pid":null,"workspace_id":1,"is_focused":false,"is_floating":true},{"id":4,"title":null,"app_id":null,)"
    R"("pid":3390,"workspace_id":2,"is_focused":false,"is_floating":false}]}})"
    "\n";

using Parser = IpcReply (*)(const std::string&);

// One decoder case: the parser, its input, whether the reply counts as answered, and the windows
// expected in order.
struct DecoderCase {
  const char* name;
  Parser parse;
  std::string json;
  bool answered;
  std::vector<IpcWindow> windows;
};

// Nests depth containers around one view. For example, depth 2 gives
// {"type":"con","nodes":[{"type":"con","nodes":[{…"deep"…}]}]}. At 500 levels, the decoder must
// still reach the view at the bottom.
std::string DeeplyNested(int depth) {
  std::string json;
  for (int i = 0; i < depth; ++i) json += R"({"type":"con","nodes":[)";
  json += R"({"type":"con","name":"deep","pid":77,"app_id":"d"})";
  for (int i = 0; i < depth; ++i) json += "]}";
  return json;
}

TEST(CompositorIpcDecoders, RecordedRepliesAndNonsense) {
  // Fields of the wrong type fall back to their defaults rather than failing the reply. A pid
  // given as the string "12", or as 1e12 or 12.5, becomes 0, and a numeric name becomes "".
  // Entries that are not objects are skipped. Input that is not the expected outer shape, that is
  // cut short or that is empty is not answered.
  const std::vector<DecoderCase> cases = {
      {"sway tree", os::ParseSwayTree, kSwayTree, true, kSwayWindows},
      {"sway, no views", os::ParseSwayTree, R"({"type":"root","nodes":[]})", true, {}},
      {"sway, nodes of the wrong type",
       os::ParseSwayTree,
       R"({"nodes":5,"floating_nodes":[1,"x",null,{"pid":"12","name":3,"app_id":"a"}]})",
       true,
       {{0, "", "a", false, 0}}},
      {"sway, a pid out of range",
       os::ParseSwayTree,
       R"({"nodes":[{"pid":1e12,"app_id":"a","name":"t"},
         {"pid":12.5,"app_id":"b","name":"t"}]})",
       true,
       {{0, "t", "a", false, 0}, {0, "t", "b", false, 0}}},
      {"sway, deep nesting", os::ParseSwayTree, DeeplyNested(500), true, {{77, "deep", "d", false, 0}}},
      {"sway, an array", os::ParseSwayTree, "[]", false, {}},
      {"sway, cut short", os::ParseSwayTree, std::string(kSwayTree).substr(0, 300), false, {}},
      {"sway, empty", os::ParseSwayTree, "", false, {}},
      {"Hyprland clients",
       os::ParseHyprlandClients,
       kHyprlandClients,
       true,
       {{1874, "~/src — nvim «draft»", "kitty", false, 0},
        {2210, "Steam", "steam", true, 0},
        {0, "Open File", "portal", false, 0},
        {0, "no pid", "odd", false, 0}}},
      {"Hyprland, none", os::ParseHyprlandClients, "[]", true, {}},
      {"Hyprland, odd entries",
       os::ParseHyprlandClients,
       R"([3, null, "x", {"pid":"9","class":7,"xwayland":"yes"}])",
       true,
       {{0, "", "", false, 0}}},
      {"Hyprland, plain-text error", os::ParseHyprlandClients, "unknown request", false, {}},
      {"Hyprland, an object", os::ParseHyprlandClients, R"({"pid":3})", false, {}},
      {"niri windows",
       os::ParseNiriWindows,
       kNiriWindows,
       true,
       {{3301, "niri — ✓", "Alacritty", false, 0},
        {0, "Choose files", "xdg-desktop-portal-gnome", false, 0},
        {3390, "", "", false, 0}}},
      {"niri, none", os::ParseNiriWindows, R"({"Ok":{"Windows":[]}})", true, {}},
      {"niri, refused", os::ParseNiriWindows, R"({"Err":"error parsing request"})", false, {}},
      {"niri, another answer", os::ParseNiriWindows, R"({"Ok":"Handled"})", false, {}},
      {"niri, windows not a list", os::ParseNiriWindows, R"({"Ok":{"Windows":{"id":1}}})", false, {}},
      {"niri, a bare list", os::ParseNiriWindows, R"([{"id":1,"pid":4}])", false, {}},
      {"niri, binary", os::ParseNiriWindows, std::string("\0\xff\xfe{", 4), false, {}},
  };
  for (const DecoderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const IpcReply reply = c.parse(c.json);
    // Each reply is expected to carry an error exactly when it was not answered, checked on the
    // next line as well.
    EXPECT_EQ(reply.answered, c.answered) << reply.error;
    EXPECT_EQ(reply.error.empty(), c.answered) << reply.error;
    EXPECT_EQ(reply.windows, c.windows);
  }
}

// A compositor's socket that serves a recorded reply in the compositor's framing, from a
// thread of its own: the client under test blocks without an event loop.
class RecordedServer {
 public:
  // How the recorded server treats a request once all its bytes have arrived.
  enum class Manner {
    kAnswer,           // answers once the request is whole, in two pieces
    kAnswerAndClose,   // the same, then closes (Hyprland)
    kCloseUnanswered,  // takes the request and hangs up
    kNeverAnswer,      // takes the request and keeps silent
  };

  // The constructor blocks on the future until Serve has tried to listen, so listening() is
  // settled when it returns. The lambda may hold listening by reference because Serve touches it
  // only before set_value, and the constructor waits for that.
  RecordedServer(std::string path, QByteArray reply, Manner manner, qsizetype requestSize)
      : path_(std::move(path)), reply_(std::move(reply)), manner_(manner), requestSize_(requestSize) {
    std::promise<bool> listening;
    std::future<bool> ready = listening.get_future();
    thread_.reset(QThread::create([this, &listening] { Serve(&listening); }));
    thread_->start();
    listening_ = ready.get();
  }
  // exit() ends the event loop that Serve runs on its thread, so Serve returns and its
  // QLocalServer is destroyed there. wait() then joins the thread before the members go.
  ~RecordedServer() {
    thread_->exit();
    thread_->wait();
  }
  // Not copyable: the running thread holds this.
  RecordedServer(const RecordedServer&) = delete;
  RecordedServer& operator=(const RecordedServer&) = delete;

  bool listening() const { return listening_; }
  // What the client sent, once the server has taken it.
  QByteArray Request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

 private:
  // Runs on the server's own thread, so the QLocalServer, its sockets and their timers all live in
  // that thread's event loop. set_value comes before the early return, so a failed listen can
  // never leave the constructor waiting.
  void Serve(std::promise<bool>* listening) {
    QLocalServer server;
    const bool ok = server.listen(QString::fromStdString(path_));
    listening->set_value(ok);
    if (!ok) return;
    QObject::connect(&server, &QLocalServer::newConnection, &server, [this, &server] {
      QLocalSocket* peer = server.nextPendingConnection();
      // Shared, so the bytes gathered survive between readyRead calls of the copied lambda.
      auto received = std::make_shared<QByteArray>();
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer, received] {
        *received += peer->readAll();
        // Nothing is answered until requestSize_ bytes have come in, so a client that writes its
        // request in pieces still gets one answer. With a size of 1, the first byte is enough.
        if (received->size() < requestSize_) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          request_ = *received;
        }
        Respond(peer);
      });
    });
    // Runs until the destructor's exit().
    QEventLoop loop;
    loop.exec();
  }

  void Respond(QLocalSocket* peer) {
    switch (manner_) {
      case Manner::kAnswer:
      case Manner::kAnswerAndClose: {
        // Two writes apart in time, so the client must put the reply together.
        const qsizetype half = reply_.size() / 2;
        peer->write(reply_.left(half));
        peer->flush();
        // With peer as the context object, the timer is dropped if the peer is destroyed first.
        QTimer::singleShot(20, peer, [this, peer, half] {
          peer->write(reply_.mid(half));
          peer->flush();
          if (manner_ == Manner::kAnswerAndClose) peer->disconnectFromServer();
        });
        break;
      }
      case Manner::kCloseUnanswered:
        peer->disconnectFromServer();
        break;
      // The connection stays open and silent until the server itself ends, which leaves the client
      // only its time-out.
      case Manner::kNeverAnswer:
        break;
    }
  }

  std::string path_;
  QByteArray reply_;
  Manner manner_;
  // How many bytes make the expected request whole; the server answers only after that many.
  qsizetype requestSize_;
  std::unique_ptr<QThread> thread_;
  bool listening_ = false;
  std::mutex mutex_;
  // Empty until a whole request has been taken; guarded by mutex_.
  QByteArray request_;
};

// An i3-ipc frame: the six magic bytes, then two 32-bit words in native byte order (payload
// length, then message type), then the payload. Type 4 is the tree request, the one the client
// sends and expects back. Passing length lets a header claim more than it carries. For example,
// SwayFrame("[]", 1) is 6 + 8 + 2 = 16 bytes.
QByteArray SwayFrame(const QByteArray& payload, std::uint32_t type = 4, std::optional<std::uint32_t> length = {}) {
  QByteArray frame("i3-ipc");
  const std::uint32_t header[2] = {length.value_or(static_cast<std::uint32_t>(payload.size())), type};
  frame.append(reinterpret_cast<const char*>(header), sizeof header);
  return frame + payload;
}

// The tree request has no payload: 14 bytes in all.
QByteArray SwayGetTreeRequest() { return SwayFrame({}, 4); }

struct ServedCase {
  const char* name;
  const char* kind;
  QByteArray reply;
  RecordedServer::Manner manner;
  int timeoutMs;
  bool answered;
  const char* error;       // a part of the error when not answered
  std::uint32_t firstPid;  // of the first window when answered
};

TEST(CompositorIpcSockets, RepliesInEachFraming) {
  using M = RecordedServer::Manner;
  const QByteArray swayTree(kSwayTree);
  // In "half a frame then silence", the reply is 80 bytes sent as two writes of 40. The header
  // promises the whole tree, but only part of it follows, and the time-out must name the
  // unfinished answer. 0xfffffff0 is 4294967280, the number the error must quote.
  const std::vector<ServedCase> cases = {
      {"sway", "sway", SwayFrame(swayTree), M::kAnswer, 5000, true, "", 7301},
      {"sway, closes after", "sway", SwayFrame(swayTree), M::kAnswerAndClose, 5000, true, "", 7301},
      {"Hyprland", "Hyprland", kHyprlandClients, M::kAnswerAndClose, 5000, true, "", 1874},
      {"niri", "niri", kNiriWindows, M::kAnswer, 5000, true, "", 3301},
      {"sway, hangs up", "sway", {}, M::kCloseUnanswered, 5000, false, "closed without answering", 0},
      {"Hyprland, hangs up", "Hyprland", {}, M::kCloseUnanswered, 5000, false, "closed without answering", 0},
      {"niri, hangs up", "niri", {}, M::kCloseUnanswered, 5000, false, "closed without answering", 0},
      {"sway, silent", "sway", {}, M::kNeverAnswer, 300, false, "did not answer within 300 ms", 0},
      {"Hyprland, silent", "Hyprland", {}, M::kNeverAnswer, 300, false, "did not answer within 300 ms", 0},
      {"niri, silent", "niri", {}, M::kNeverAnswer, 300, false, "did not answer within 300 ms", 0},
      {"sway, half a frame then silence", "sway", SwayFrame(swayTree).left(40) + SwayFrame(swayTree).left(40),
       M::kAnswer, 300, false, "did not finish its answer", 0},
      {"sway, cut off", "sway", SwayFrame(swayTree).left(100), M::kAnswerAndClose, 5000, false, "closed in mid-answer",
       0},
      {"niri, a line without its end", "niri", QByteArray(kNiriWindows).chopped(1), M::kAnswerAndClose, 5000, false,
       "closed in mid-answer", 0},
      {"sway, not i3-ipc", "sway", "HTTP/1.1 400 Bad Request\r\n\r\n", M::kAnswer, 5000, false, "not i3-ipc", 0},
      {"sway, another reply type", "sway", SwayFrame("[]", 1), M::kAnswer, 5000, false, "another request", 0},
      {"sway, a length beyond reason", "sway", SwayFrame("{}", 4, 0xfffffff0u), M::kAnswer, 5000, false,
       "claims 4294967280 bytes", 0},
      {"sway, a frame of nonsense", "sway", SwayFrame("{\"nodes\":"), M::kAnswer, 5000, false, "not JSON", 0},
  };
  // What each kind of client must send. Its size is also the byte count the server waits for
  // before responding.
  const std::map<std::string, QByteArray> requests = {
      {"sway", SwayGetTreeRequest()}, {"Hyprland", "j/clients"}, {"niri", "\"Windows\"\n"}};
  // Every case listens at the same path. Each server is destroyed at the end of its iteration,
  // before the next one listens there.
  TempDir dir;
  for (const ServedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("ipc.sock");
    const QByteArray expectedRequest = requests.at(c.kind);
    RecordedServer server(path, c.reply, c.manner, expectedRequest.size());
    ASSERT_TRUE(server.listening());
    const std::unique_ptr<os::CompositorIpc> ipc = os::CompositorIpc::AtSocket(c.kind, path);
    ASSERT_TRUE(ipc);
    EXPECT_EQ(ipc->Kind(), c.kind);
    EXPECT_EQ(ipc->SocketPath(), path);
    QElapsedTimer clock;
    clock.start();
    // Windows blocks the test's thread; the server answers from its own thread.
    const IpcReply reply = ipc->Windows(c.timeoutMs);
    // A bound far above the time-out: what it catches is a wait that ignores it.
    EXPECT_LT(clock.elapsed(), c.timeoutMs + 3000);
    // Even the failing cases must have sent the whole, exact request.
    EXPECT_EQ(server.Request(), expectedRequest);
    EXPECT_EQ(reply.answered, c.answered) << reply.error;
    if (c.answered) {
      ASSERT_FALSE(reply.windows.empty());
      EXPECT_EQ(reply.windows.front().pid, c.firstPid);
    } else {
      EXPECT_NE(reply.error.find(c.error), std::string::npos) << reply.error;
      // A failure's error must also name the compositor kind, so messages from the three clients
      // can be told apart.
      EXPECT_NE(reply.error.find(c.kind), std::string::npos) << reply.error;
    }
  }
}

// A socket file that nobody listens on, as a compositor that died leaves behind.
void LeaveDeadSocket(const std::string& path) {
  // Binding creates the socket file; closing without listen leaves a file that refuses
  // connections. The ASSERT returns from this helper only, not from the test.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(CompositorIpcSockets, DeadSocketAndUnknownKind) {
  TempDir dir;
  LeaveDeadSocket(dir.File("dead.sock"));
  for (const char* kind : {"sway", "Hyprland", "niri"}) {
    // AtSocket builds a client without connecting, so a dead or absent socket shows up only when
    // Windows is called.
    const IpcReply reply = os::CompositorIpc::AtSocket(kind, dir.File("dead.sock"))->Windows(5000);
    EXPECT_FALSE(reply.answered) << kind;
    EXPECT_NE(reply.error.find("cannot connect"), std::string::npos) << reply.error;
    EXPECT_FALSE(os::CompositorIpc::AtSocket(kind, dir.File("absent.sock"))->Windows(5000).answered);
  }
  // A kind other than the three known ones yields no client at all.
  EXPECT_FALSE(os::CompositorIpc::AtSocket("weston", dir.File("dead.sock")));
}

// The environment a desktop session hands its programs, set for one test and put back.
class ScopedEnv {
 public:
  // An empty value unsets the variable, so "" stands for an absent one. The previous value, if
  // any, is saved for the destructor.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  // Puts back the saved value, or unsets a variable that was absent before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

struct FindCase {
  const char* name;
  std::string socket;                      // relative to the runtime folder, where the compositor listens
  std::string lock;                        // hyprland.lock beside it, when not empty
  std::map<std::string, std::string> env;  // relative socket paths, under the runtime folder
  bool knownPeer;                          // whether the caller knows the compositor's pid (this process)
  bool peerIsUs;                           // false: the caller names another process as the compositor
  const char* found;                       // kind, or nullptr for none
};

TEST(CompositorIpcFind, FindsTheCompositorOfTheConnection) {
  const std::string me = std::to_string(getpid());
  const std::string uid = std::to_string(getuid());
  // A pid a million above this process's, used as a compositor that is not the caller's peer.
  const std::string other = std::to_string(getpid() + 1000000);
  // sway's and niri's sockets embed the compositor's pid, and sway's also its uid. A Hyprland
  // socket is reached through $HYPRLAND_INSTANCE_SIGNATURE or through a hyprland.lock whose first
  // line is the pid. A name or lock that points at another process is refused when the peer is
  // known.
  const std::vector<FindCase> cases = {
      {"sway beside its Wayland socket", "sway-ipc." + uid + "." + me + ".sock", "", {}, true, true, "sway"},
      {"sway, peer unknown", "sway-ipc." + uid + "." + me + ".sock", "", {}, false, true, "sway"},
      {"$SWAYSOCK", "elsewhere/sway.sock", "", {{"SWAYSOCK", "elsewhere/sway.sock"}}, true, true, "sway"},
      {"$SWAYSOCK of another compositor",
       "elsewhere/sway.sock",
       "",
       {{"SWAYSOCK", "elsewhere/sway.sock"}},
       true,
       false,
       nullptr},
      {"Hyprland by signature",
       "hypr/v0.41_1718000000_1234/.socket.sock",
       "",
       {{"HYPRLAND_INSTANCE_SIGNATURE", "v0.41_1718000000_1234"}},
       true,
       true,
       "Hyprland"},
      {"Hyprland by its lock",
       "hypr/v0.41_1718000000_1234/.socket.sock",
       me + "\nwayland-1\n",
       {},
       true,
       true,
       "Hyprland"},
      {"Hyprland, lock of another",
       "hypr/v0.41_1718000000_1234/.socket.sock",
       other + "\nwayland-1\n",
       {},
       true,
       true,
       nullptr},
      {"Hyprland, peer unknown", "hypr/v0.41_1718000000_1234/.socket.sock", "", {}, false, true, "Hyprland"},
      {"$NIRI_SOCKET", "n.sock", "", {{"NIRI_SOCKET", "n.sock"}}, true, true, "niri"},
      {"niri beside its Wayland socket", "niri.wayland-1." + me + ".sock", "", {}, true, true, "niri"},
      {"niri of another compositor", "niri.wayland-1." + me + ".sock", "", {}, true, false, nullptr},
      {"nothing", "unrelated.sock", "", {}, true, true, nullptr},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime folder for each case, so sockets and locks of earlier cases cannot be found.
    TempDir runtime;
    const std::filesystem::path socket = runtime.File(c.socket);
    std::filesystem::create_directories(socket.parent_path());
    if (!c.lock.empty()) testing_support::WriteBytes((socket.parent_path() / "hyprland.lock").string(), c.lock);
    // A listener that never answers: Find needs only a live socket to connect to.
    RecordedServer server(socket.string(), {}, RecordedServer::Manner::kNeverAnswer, 1);
    ASSERT_TRUE(server.listening());
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // All three variables are set or unset in every case, so the outer environment never leaks in.
    // Values with a slash or ending in .sock become paths under the runtime folder; a signature is
    // used as it stands.
    for (const char* name : {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET"}) {
      const auto it = c.env.find(name);
      std::string value;
      if (it != c.env.end())
        value = it->second.find('/') != std::string::npos || it->second.ends_with(".sock") ? runtime.File(it->second)
                                                                                           : it->second;
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    // An unknown peer is passed as pid 0 together with uid 0.
    const std::uint32_t pid = !c.knownPeer ? 0 : c.peerIsUs ? getpid() : getpid() + 1000000;
    const std::unique_ptr<os::CompositorIpc> ipc =
        os::CompositorIpc::Find(runtime.path(), pid, c.knownPeer ? getuid() : 0);
    if (c.found) {
      ASSERT_TRUE(ipc);
      EXPECT_EQ(ipc->Kind(), c.found);
      EXPECT_EQ(ipc->SocketPath(), socket.string());
    } else {
      // gtest streams the message only when the check fails, and that happens only when ipc is not
      // null.
      EXPECT_FALSE(ipc) << ipc->Kind() << " at " << ipc->SocketPath();
    }
  }
}

TEST(CompositorIpcFind, PassesOverADeadSocketToALiveOne) {
  TempDir runtime;
  const std::string me = std::to_string(getpid());
  // A dead sway socket named for this very pid comes first, beside a live niri one. Find must not
  // stop at the sway name just because it matches.
  LeaveDeadSocket(runtime.File("sway-ipc." + std::to_string(getuid()) + "." + me + ".sock"));
  RecordedServer niri(runtime.File("niri.wayland-1." + me + ".sock"), {}, RecordedServer::Manner::kNeverAnswer, 1);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
  // The three variables are cleared, so only the socket names in the folder can lead anywhere.
  ScopedEnv sway("SWAYSOCK", "");
  ScopedEnv hypr("HYPRLAND_INSTANCE_SIGNATURE", "");
  ScopedEnv niriEnv("NIRI_SOCKET", "");
  const std::unique_ptr<os::CompositorIpc> ipc = os::CompositorIpc::Find(runtime.path(), getpid(), getuid());
  ASSERT_TRUE(ipc);
  EXPECT_EQ(ipc->Kind(), "niri");
}

// In /tmp/hypr any local user may put anything under an instance's hyprland.lock: a FIFO,
// whose open would wait for a writer for ever, a link, a file naming another user's
// compositor. Only a regular file of the compositor's user is read, and nothing waits.
TEST(CompositorIpcFind, AHyprlandLockIsReadOnlyFromARegularFileOfTheCompositorsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  // chown to another user needs root, hence the skip above.
  const uid_t compositorUid = 65534;  // the user the compositor runs as; this process plays its PID
  // The lock's first line as Hyprland writes it: the compositor's pid, then a newline.
  const std::string me = std::to_string(getpid()) + "\n";
  enum class Lock { kFifo, kLink, kRootsFile, kUsersFile };
  const struct Case {
    const char* what;
    Lock lock;
    bool found;
  } cases[] = {
      {"a FIFO of the user's", Lock::kFifo, false},
      {"a link to a file that names the compositor", Lock::kLink, false},
      {"a file of another user's", Lock::kRootsFile, false},
      {"a file of the compositor's user", Lock::kUsersFile, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir runtime;
    const std::string instance = runtime.File("hypr/v0.39_1718000000_1234");
    std::filesystem::create_directories(instance);
    const std::string lock = instance + "/hyprland.lock";
    switch (c.lock) {
      case Lock::kFifo:
        ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
        // lchown gives the FIFO to the compositor's user, so only its file type can rule it out.
        ASSERT_EQ(lchown(lock.c_str(), compositorUid, compositorUid), 0);
        break;
      case Lock::kLink:
        testing_support::WriteBytes(runtime.File("elsewhere"), me);
        ASSERT_EQ(chown(runtime.File("elsewhere").c_str(), compositorUid, compositorUid), 0);
        // The target is the user's and names the compositor, but the lock itself is a link made by
        // root.
        ASSERT_EQ(symlink(runtime.File("elsewhere").c_str(), lock.c_str()), 0);
        break;
      case Lock::kRootsFile:
        // The content is right, but the file stays root's.
        testing_support::WriteBytes(lock, me);
        break;
      case Lock::kUsersFile:
        testing_support::WriteBytes(lock, me);
        ASSERT_EQ(chown(lock.c_str(), compositorUid, compositorUid), 0);
        break;
    }
    RecordedServer server(instance + "/.socket.sock", {}, RecordedServer::Manner::kNeverAnswer, 1);
    ASSERT_TRUE(server.listening());
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    ScopedEnv sway("SWAYSOCK", "");
    ScopedEnv hypr("HYPRLAND_INSTANCE_SIGNATURE", "");
    // With every variable cleared, only the lock can tie the instance's socket to the given pid.
    ScopedEnv niri("NIRI_SOCKET", "");
    // Were the FIFO waited on, a writer would end the wait after a while, and the time says so.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // If Find has not returned within 10 s, the rescue opens the FIFO for writing without
    // blocking. That open succeeds only while a reader waits, and it releases that reader. The
    // time taken then exceeds the 5 s bound and the case fails rather than hanging.
    std::thread rescue([&] {
      if (finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
      const int writer = open(lock.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    });
    const auto start = std::chrono::steady_clock::now();
    const std::unique_ptr<os::CompositorIpc> ipc = os::CompositorIpc::Find(runtime.path(), getpid(), compositorUid);
    const auto took = std::chrono::steady_clock::now() - start;
    // Signalled before the join, so the rescue thread returns at once after a quick Find.
    done.set_value();
    rescue.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    // Only the user's regular file leads to a found compositor.
    EXPECT_EQ(ipc != nullptr, c.found);
  }
}

struct MatchCase {
  const char* name;
  std::vector<IpcWindow> windows;
  os::ToplevelKey toplevel;
  std::uint32_t pid;
  bool xwayland;
};

TEST(CompositorIpcMatch, APidOnlyWhereEveryWindowOfTheKeyAgrees) {
  // A window matches a key only when both app_id and title are equal, case included. A pid is
  // given only when every matching window reports the same nonzero pid, and xwayland only when
  // every match is XWayland. An empty app_id in the key matches an XWayland window by title. For
  // example, "xterm" with class XTerm gives pid 20, but a native window with an empty app_id and
  // the same title makes it 0.
  const std::vector<MatchCase> cases = {
      {"unique", {{10, "a", "foot"}, {11, "b", "foot"}}, {"foot", "a"}, 10, false},
      {"two windows, one process",
       {{10, "a", "foot"}, {10, "a", "foot"}, {12, "a", "kitty"}},
       {"foot", "a"},
       10,
       false},
      {"two processes", {{10, "a", "foot"}, {11, "a", "foot"}}, {"foot", "a"}, 0, false},
      {"one told, one not", {{10, "a", "foot"}, {0, "a", "foot"}}, {"foot", "a"}, 0, false},
      {"the title alone", {{10, "a", "foot"}}, {"kitty", "a"}, 0, false},
      {"the app_id alone", {{10, "a", "foot"}}, {"foot", "A"}, 0, false},
      {"none", {}, {"foot", "a"}, 0, false},
      {"xwayland",
       {{20, "xterm", "XTerm", true, 0x800003}, {20, "xterm", "XTerm", true, 0x800009}},
       {"XTerm", "xterm"},
       20,
       true},
      {"xwayland and native", {{20, "t", "app", true}, {20, "t", "app", false}}, {"app", "t"}, 20, false},
      {"xwayland without an app_id", {{20, "xterm", "XTerm", true, 0x800003}}, {"", "xterm"}, 20, true},
      {"xwayland and a native window without an app_id",
       {{20, "t", "XTerm", true, 0x800003}, {30, "t", "", false}},
       {"", "t"},
       0,
       false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The toplevel in the middle of others, so that each answer lands at its own index.
    const std::vector<os::ToplevelMatch> matches =
        os::MatchToplevels({{"none", "none"}, c.toplevel, {"none", "none"}}, c.windows);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[1].pid, c.pid);
    EXPECT_EQ(matches[1].xwayland, c.xwayland);
    EXPECT_EQ(matches[0].pid, 0u);
    EXPECT_FALSE(matches[0].xwayland);
  }
}

}  // namespace
