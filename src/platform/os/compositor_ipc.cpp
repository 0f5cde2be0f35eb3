// A stand-in of the compositors' interfaces that knows sway alone: GET_TREE over its socket,
// and the match of toplevels to its windows. Replaced whole by the full implementation.
#include "platform/os/compositor_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/os/unique_fd.h"

namespace os {

namespace {

// These six bytes open every message in both directions. A reply whose header starts any other way
// is taken as no answer.
constexpr char kSwayMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The message type written after the length in the request's header; the type field of the reply
// is not checked.
constexpr std::uint32_t kGetTree = 4;

// Walks the tree depth first, "nodes" before "floating_nodes". It appends a window for each con or
// floating_con that has a pid key, and still walks that container's own children, so the output
// follows tree order.
void WalkSwayNode(const QJsonObject& node, std::vector<IpcWindow>* out) {
  const QString type = node.value(QStringLiteral("type")).toString();
  // A leaf container with a surface is a window; its workspace and output are not.
  if ((type == QStringLiteral("con") || type == QStringLiteral("floating_con")) &&
      node.contains(QStringLiteral("pid"))) {
    IpcWindow w;
    // JSON numbers arrive as doubles. A pid outside 1..4294967295, or one that is missing or not a
    // number, becomes 0: 1234.0 gives 1234, while -1 or 5e9 give 0.
    const double pid = node.value(QStringLiteral("pid")).toDouble(0);
    w.pid = pid > 0 && pid <= 4294967295.0 ? static_cast<std::uint32_t>(pid) : 0;
    w.title = node.value(QStringLiteral("name")).toString().toStdString();
    // An XWayland window has no app_id, so it is named by the class in its X window properties and
    // carries its X window id, limited like the pid. Other windows take app_id.
    w.xwayland = node.value(QStringLiteral("shell")).toString() == QStringLiteral("xwayland");
    if (w.xwayland) {
      const QJsonObject props = node.value(QStringLiteral("window_properties")).toObject();
      w.appId = props.value(QStringLiteral("class")).toString().toStdString();
      const double window = node.value(QStringLiteral("window")).toDouble(0);
      w.x11Window = window > 0 && window <= 4294967295.0 ? static_cast<std::uint32_t>(window) : 0;
    } else {
      w.appId = node.value(QStringLiteral("app_id")).toString().toStdString();
    }
    out->push_back(std::move(w));
  }
  for (const char* children : {"nodes", "floating_nodes"}) {
    for (const QJsonValue& child : node.value(QLatin1String(children)).toArray()) WalkSwayNode(child.toObject(), out);
  }
}

// Sends until every byte is gone. MSG_NOSIGNAL makes a closed peer return an error instead of
// raising SIGPIPE in the whole process, and a send of 0 counts as failure.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes against one deadline measured from `clock`, so calls that share the
// clock share the budget. With 500 ms, a header that took 200 ms leaves 300 ms for the payload.
// Returns false on timeout, error or early close.
bool ReadAll(int fd, char* data, std::size_t size, QElapsedTimer& clock, int timeoutMs) {
  while (size > 0) {
    const qint64 left = timeoutMs - clock.elapsed();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

UniqueFd ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  // The path and its terminating NUL must both fit in sun_path, since the memcpy below copies the
  // NUL too.
  if (path.size() >= sizeof addr.sun_path) return UniqueFd();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return UniqueFd();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

class SwayIpc final : public CompositorIpc {
 public:
  explicit SwayIpc(std::string path) : path_(std::move(path)) {}
  const std::string& Kind() const override { return kind_; }
  const std::string& SocketPath() const override { return path_; }

  // Each call opens a fresh connection, closed on return. The header is the magic, a 4-byte length
  // of 0 and the type, in host byte order. The reply's header is read back into the same buffer.
  IpcReply Windows(int timeoutMs) override {
    IpcReply failed;
    QElapsedTimer clock;
    clock.start();
    const UniqueFd fd = ConnectUnix(path_);
    if (!fd) {
      failed.error = "cannot connect to " + path_ + ": " + std::strerror(errno);
      return failed;
    }
    char header[14];
    std::memcpy(header, kSwayMagic, 6);
    const std::uint32_t length = 0;
    std::memcpy(header + 6, &length, 4);
    std::memcpy(header + 10, &kGetTree, 4);
    if (!WriteAll(fd.get(), header, sizeof header) || !ReadAll(fd.get(), header, sizeof header, clock, timeoutMs) ||
        std::memcmp(header, kSwayMagic, 6) != 0) {
      failed.error = "no answer from " + path_;
      return failed;
    }
    std::uint32_t size = 0;
    std::memcpy(&size, header + 6, 4);
    // A tree of thousands of windows is a few megabytes; past this it is no tree.
    if (size > (256u << 20)) {
      failed.error = "an answer too large from " + path_;
      return failed;
    }
    std::string payload(size, '\0');
    if (!ReadAll(fd.get(), payload.data(), size, clock, timeoutMs)) {
      failed.error = "no whole answer from " + path_;
      return failed;
    }
    return ParseSwayTree(payload);
  }

 private:
  std::string kind_ = "sway";
  std::string path_;
};

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// A reply counts as answered once the text parses as a JSON object, even if no window is found in
// it. Anything else leaves answered false and sets an error.
IpcReply ParseSwayTree(const std::string& json) {
  IpcReply reply;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    reply.error = "the tree is no JSON object";
    return reply;
  }
  reply.answered = true;
  WalkSwayNode(doc.object(), &reply.windows);
  return reply;
}

std::unique_ptr<CompositorIpc> CompositorIpc::Find(const std::string& runtimeDir, std::uint32_t compositorPid,
                                                   std::uint32_t compositorUid) {
  std::vector<std::string> candidates;
  // The socket a sway of this pid and uid would make is tried before $SWAYSOCK. Each test
  // connection is dropped at once.
  if (compositorPid != 0)
    candidates.push_back(runtimeDir + "/sway-ipc." + std::to_string(compositorUid) + "." +
                         std::to_string(compositorPid) + ".sock");
  if (const char* env = std::getenv("SWAYSOCK"); env && *env) candidates.emplace_back(env);
  // One that takes a connection answers; a socket left behind by a sway that ended does not.
  for (const std::string& path : candidates) {
    if (IsSocket(path) && ConnectUnix(path)) return std::make_unique<SwayIpc>(path);
  }
  return nullptr;
}

// The path is not checked for being a socket or answering, so a wrong one shows only when Windows
// fails. Any kind other than sway gives null.
std::unique_ptr<CompositorIpc> CompositorIpc::AtSocket(const std::string& kind, const std::string& path) {
  if (kind == "sway") return std::make_unique<SwayIpc>(path);
  return nullptr;
}

// Returns one match per toplevel, in the same order. Windows are grouped by (app id, title). The
// pid is given only if all windows in a group share it, so windows "foot"/"~" with pids 10 and 11
// give 0. A toplevel with no group keeps the defaults.
std::vector<ToplevelMatch> MatchToplevels(const std::vector<ToplevelKey>& toplevels,
                                          const std::vector<IpcWindow>& windows) {
  struct Seen {
    std::uint32_t pid = 0;
    bool agree = true;
    bool allXwayland = true;
  };
  std::map<std::pair<std::string, std::string>, Seen> byKey;
  for (const IpcWindow& w : windows) {
    auto [it, fresh] = byKey.try_emplace({w.appId, w.title});
    Seen& seen = it->second;
    if (fresh) {
      seen.pid = w.pid;
    } else if (seen.pid != w.pid) {
      seen.agree = false;
    }
    seen.allXwayland = seen.allXwayland && w.xwayland;
  }
  std::vector<ToplevelMatch> out;
  out.reserve(toplevels.size());
  for (const ToplevelKey& key : toplevels) {
    ToplevelMatch match;
    const auto it = byKey.find({key.appId, key.title});
    if (it != byKey.end()) {
      match.pid = it->second.agree ? it->second.pid : 0;
      match.xwayland = it->second.allXwayland;
    }
    out.push_back(match);
  }
  return out;
}

}  // namespace os
