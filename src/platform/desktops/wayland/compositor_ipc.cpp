#include "platform/desktops/wayland/compositor_ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "platform/os/unix_socket.h"

namespace os {
namespace {

// A window list of tens of thousands of windows stays far below this; a length beyond it
// is a broken or hostile peer, and we would rather fail than allocate it.
constexpr qint64 kMaxReplyBytes = 64 * 1024 * 1024;

// A socket that does not accept a connection at once belongs to no live compositor.
constexpr int kProbeMs = 500;

constexpr char kSwayMagic[] = "i3-ipc";
constexpr int kSwayMagicSize = 6;
constexpr int kSwayHeaderSize = kSwayMagicSize + 8;
constexpr std::uint32_t kSwayGetTree = 4;

// A process ID is a positive integer that a pid_t holds; -1 (Hyprland's "unknown"),
// null, a string or a fraction tell none.
std::uint32_t PidOf(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  const double pid = value.toDouble();
  if (!(pid >= 1 && pid <= 2147483647.0) || pid != std::floor(pid)) return 0;
  return static_cast<std::uint32_t>(pid);
}

std::uint32_t X11WindowOf(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  const double id = value.toDouble();
  if (!(id >= 1 && id <= 4294967295.0) || id != std::floor(id)) return 0;
  return static_cast<std::uint32_t>(id);
}

std::string TextOf(const QJsonValue& value) {
  return value.isString() ? value.toString().toStdString() : std::string();
}

// The document, or answered=false with the parser's reason in `reply`.
bool ParseJson(const std::string& json, const char* what, QJsonDocument* document, IpcReply* reply) {
  QJsonParseError error{};
  *document = QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &error);
  if (error.error != QJsonParseError::NoError) {
    reply->error = std::string(what) + " is not JSON: " + error.errorString().toStdString() + " at byte " +
                   std::to_string(error.offset);
    return false;
  }
  return true;
}

// sway marks views by the fields only a view has: its client's pid, its shell, and its
// app_id or (for XWayland) its X properties. Outputs, workspaces and split containers have
// none of them.
bool IsSwayView(const QJsonObject& node) {
  return node.contains(QLatin1String("pid")) || node.contains(QLatin1String("shell")) ||
         node.value(QLatin1String("app_id")).isString() || node.value(QLatin1String("window_properties")).isObject();
}

IpcWindow SwayViewOf(const QJsonObject& node) {
  IpcWindow window;
  window.pid = PidOf(node.value(QLatin1String("pid")));
  window.title = TextOf(node.value(QLatin1String("name")));
  const QJsonObject properties = node.value(QLatin1String("window_properties")).toObject();
  window.xwayland = node.value(QLatin1String("shell")).toString() == QLatin1String("xwayland") ||
                    (!node.contains(QLatin1String("shell")) && !properties.isEmpty());
  window.appId = TextOf(node.value(QLatin1String("app_id")));
  if (window.xwayland) {
    // An XWayland view has no app_id; its X class is what the toplevel protocol reports.
    if (window.appId.empty()) window.appId = TextOf(properties.value(QLatin1String("class")));
    window.x11Window = X11WindowOf(node.value(QLatin1String("window")));
  }
  return window;
}

}  // namespace

IpcReply ParseSwayTree(const std::string& json) {
  IpcReply reply;
  QJsonDocument document;
  if (!ParseJson(json, "sway's tree", &document, &reply)) return reply;
  if (!document.isObject()) {
    reply.error = "sway's tree is not a JSON object";
    return reply;
  }
  // A walk with a stack of our own: the nesting is the peer's to choose, our stack is not.
  std::vector<QJsonObject> pending{document.object()};
  while (!pending.empty()) {
    const QJsonObject node = std::move(pending.back());
    pending.pop_back();
    if (IsSwayView(node)) reply.windows.push_back(SwayViewOf(node));
    for (const char* children : {"floating_nodes", "nodes"}) {
      const QJsonArray list = node.value(QLatin1String(children)).toArray();
      for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (list.at(i).isObject()) pending.push_back(list.at(i).toObject());
      }
    }
  }
  reply.answered = true;
  return reply;
}

IpcReply ParseHyprlandClients(const std::string& json) {
  IpcReply reply;
  QJsonDocument document;
  if (!ParseJson(json, "Hyprland's client list", &document, &reply)) return reply;
  if (!document.isArray()) {
    // Hyprland answers an unknown or failed request with a line of plain text, which is
    // no JSON and lands above; an object here is a peer we do not know.
    reply.error = "Hyprland's client list is not a JSON array";
    return reply;
  }
  for (const QJsonValue& value : document.array()) {
    if (!value.isObject()) continue;
    const QJsonObject client = value.toObject();
    IpcWindow window;
    window.pid = PidOf(client.value(QLatin1String("pid")));
    window.title = TextOf(client.value(QLatin1String("title")));
    window.appId = TextOf(client.value(QLatin1String("class")));
    window.xwayland = client.value(QLatin1String("xwayland")).toBool();
    reply.windows.push_back(std::move(window));
  }
  reply.answered = true;
  return reply;
}

IpcReply ParseNiriWindows(const std::string& json) {
  IpcReply reply;
  QJsonDocument document;
  if (!ParseJson(json, "niri's reply", &document, &reply)) return reply;
  const QJsonObject root = document.object();
  if (root.value(QLatin1String("Err")).isString()) {
    reply.error = "niri refused the window list: " + root.value(QLatin1String("Err")).toString().toStdString();
    return reply;
  }
  const QJsonValue windows = root.value(QLatin1String("Ok")).toObject().value(QLatin1String("Windows"));
  if (!windows.isArray()) {
    reply.error = "niri's reply holds no window list";
    return reply;
  }
  for (const QJsonValue& value : windows.toArray()) {
    if (!value.isObject()) continue;
    const QJsonObject entry = value.toObject();
    IpcWindow window;
    window.pid = PidOf(entry.value(QLatin1String("pid")));
    window.title = TextOf(entry.value(QLatin1String("title")));
    window.appId = TextOf(entry.value(QLatin1String("app_id")));
    reply.windows.push_back(std::move(window));
  }
  reply.answered = true;
  return reply;
}

std::vector<ToplevelMatch> MatchToplevels(const std::vector<ToplevelKey>& toplevels,
                                          const std::vector<IpcWindow>& windows) {
  struct Seen {
    std::uint32_t pid = 0;
    bool samePid = true;
    bool allXwayland = true;
  };
  std::map<std::pair<std::string, std::string>, Seen> byKey;
  const auto count = [&byKey](const std::string& appId, const IpcWindow& window) {
    auto [it, fresh] = byKey.try_emplace({appId, window.title});
    Seen& seen = it->second;
    if (fresh) {
      seen.pid = window.pid;
    } else if (seen.pid != window.pid) {
      seen.samePid = false;
    }
    seen.allXwayland = seen.allXwayland && window.xwayland;
  };
  for (const IpcWindow& window : windows) {
    count(window.appId, window);
    // sway's toplevel protocol gives an XWayland window no app_id at all, where its tree
    // has the X class; Hyprland's gives the class. The window counts under both, and a
    // native window without an app_id and of the same title makes the pair disagree.
    if (window.xwayland && !window.appId.empty()) count({}, window);
  }
  std::vector<ToplevelMatch> matches;
  matches.reserve(toplevels.size());
  for (const ToplevelKey& key : toplevels) {
    ToplevelMatch match;
    const auto it = byKey.find({key.appId, key.title});
    if (it != byKey.end()) {
      match.pid = it->second.samePid ? it->second.pid : 0;
      match.xwayland = it->second.allXwayland;
    }
    matches.push_back(match);
  }
  return matches;
}

namespace {

enum class Protocol { kSway, kHyprland, kNiri };

struct Exchange {
  bool ok = false;
  std::string error;
  QByteArray data;
};

std::uint32_t SwayWord(const QByteArray& data, int at) {
  std::uint32_t word = 0;
  std::memcpy(&word, data.constData() + at, sizeof word);
  return word;
}

// How much of `data` is the whole reply: 0 while more is due, -1 when it cannot become one.
qint64 WholeReply(Protocol protocol, const QByteArray& data, std::string* error) {
  switch (protocol) {
    case Protocol::kSway: {
      if (data.size() < kSwayHeaderSize) {
        if (!QByteArray(kSwayMagic).startsWith(data.left(kSwayMagicSize))) {
          *error = "the reply is not i3-ipc";
          return -1;
        }
        return 0;
      }
      if (!data.startsWith(kSwayMagic)) {
        *error = "the reply is not i3-ipc";
        return -1;
      }
      const std::uint32_t length = SwayWord(data, kSwayMagicSize);
      if (SwayWord(data, kSwayMagicSize + 4) != kSwayGetTree) {
        *error = "the reply answers another request";
        return -1;
      }
      if (length > kMaxReplyBytes) {
        *error = "the reply claims " + std::to_string(length) + " bytes";
        return -1;
      }
      return data.size() >= kSwayHeaderSize + qint64(length) ? kSwayHeaderSize + qint64(length) : 0;
    }
    case Protocol::kNiri: {
      const qsizetype end = data.indexOf('\n');
      return end < 0 ? 0 : end + 1;
    }
    case Protocol::kHyprland:
      // Hyprland closes the connection after its answer; only that ends it.
      return 0;
  }
  return -1;
}

QByteArray RequestOf(Protocol protocol) {
  switch (protocol) {
    case Protocol::kSway: {
      QByteArray request(kSwayMagic, kSwayMagicSize);
      const std::uint32_t header[2] = {0, kSwayGetTree};
      request.append(reinterpret_cast<const char*>(header), sizeof header);
      return request;
    }
    case Protocol::kHyprland:
      return QByteArrayLiteral("j/clients");
    case Protocol::kNiri:
      return QByteArrayLiteral("\"Windows\"\n");
  }
  return {};
}

// One request and its reply, waited for here: no event loop runs, so a service that asks
// from inside a handler of its own is not re-entered.
Exchange Ask(Protocol protocol, const std::string& path, int timeoutMs) {
  Exchange exchange;
  const SocketDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
  const std::string within = " within " + std::to_string(timeoutMs) + " ms";
  std::string reason;
  const UniqueFd socket = ConnectUnixSocket(path, deadline, &reason);
  if (!socket) {
    exchange.error = "cannot connect to " + path + ": " + reason;
    return exchange;
  }
  const QByteArray request = RequestOf(protocol);
  switch (SendAll(socket.get(), request.constData(), static_cast<std::size_t>(request.size()), deadline)) {
    case SocketIo::kDone:
      break;
    case SocketIo::kTimedOut:
      exchange.error = path + " took no request" + within;
      return exchange;
    case SocketIo::kClosed:
      exchange.error = path + " closed before taking the request";
      return exchange;
  }
  QByteArray& data = exchange.data;
  bool closed = false;
  char chunk[65536];
  for (;;) {
    const qint64 whole = WholeReply(protocol, data, &exchange.error);
    if (whole < 0) return exchange;
    if (whole > 0) {
      data.truncate(whole);
      exchange.ok = true;
      return exchange;
    }
    if (data.size() > kMaxReplyBytes) {
      exchange.error = path + " sent more than " + std::to_string(kMaxReplyBytes) + " bytes";
      return exchange;
    }
    if (closed) {
      if (protocol == Protocol::kHyprland && !data.isEmpty()) {
        exchange.ok = true;
      } else {
        exchange.error = data.isEmpty() ? path + " closed without answering" : path + " closed in mid-answer";
      }
      return exchange;
    }
    std::size_t got = 0;
    switch (ReceiveSome(socket.get(), chunk, sizeof chunk, &got, deadline)) {
      case SocketIo::kDone:
        data.append(chunk, static_cast<qsizetype>(got));
        break;
      case SocketIo::kClosed:
        closed = true;
        break;
      case SocketIo::kTimedOut:
        exchange.error =
            data.isEmpty() ? path + " did not answer" + within : path + " did not finish its answer" + within;
        return exchange;
    }
  }
}

class SocketIpc final : public CompositorIpc {
 public:
  SocketIpc(Protocol protocol, std::string kind, std::string path)
      : protocol_(protocol), kind_(std::move(kind)), path_(std::move(path)) {}

  const std::string& Kind() const override { return kind_; }
  const std::string& SocketPath() const override { return path_; }

  IpcReply Windows(int timeoutMs) override {
    const Exchange exchange = Ask(protocol_, path_, timeoutMs);
    if (!exchange.ok) {
      IpcReply reply;
      reply.error = kind_ + ": " + exchange.error;
      return reply;
    }
    switch (protocol_) {
      case Protocol::kSway:
        return ParseSwayTree(exchange.data.mid(kSwayHeaderSize).toStdString());
      case Protocol::kHyprland:
        return ParseHyprlandClients(exchange.data.toStdString());
      case Protocol::kNiri:
        return ParseNiriWindows(exchange.data.toStdString());
    }
    return {};
  }

 private:
  Protocol protocol_;
  std::string kind_;
  std::string path_;
};

struct Candidate {
  const char* kind;
  std::string path;
};

// Whether a compositor listens at `path` and, where its PID is known, whether it is that
// compositor: a $SWAYSOCK or $NIRI_SOCKET inherited from another session, or a stale
// instance folder, would otherwise name the processes of another desktop's windows.
bool Answers(const std::string& path, std::uint32_t compositorPid) {
  if (path.empty()) return false;
  std::string ignored;
  const UniqueFd socket =
      ConnectUnixSocket(path, std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeMs), &ignored);
  if (!socket) return false;
  if (compositorPid == 0) return true;
  const std::optional<ucred> peer = PeerCredentials(socket.get());
  return peer && static_cast<std::uint32_t>(peer->pid) == compositorPid;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The entries of `folder` matching `pattern`, newest first: of several left behind, the
// live compositor most likely made the last.
QFileInfoList Newest(const QString& folder, const QString& pattern, QDir::Filters filters) {
  return QDir(folder).entryInfoList({pattern}, filters | QDir::Hidden | QDir::System, QDir::Time);
}

// Hyprland writes its PID as the first line of hyprland.lock in its instance folder. In
// /tmp/hypr any local user may put anything under that name, a FIFO whose open would wait
// for a writer for ever, or a link to any file: only a regular file of the compositor's
// user counts (of any user where that is unknown), opened without waiting or following.
std::uint32_t HyprlandLockPid(const QString& instanceFolder, std::uint32_t compositorUid) {
  const UniqueFd folder(::open(instanceFolder.toStdString().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return 0;
  const UniqueFd lock(::openat(folder.get(), "hyprland.lock", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (compositorUid != 0 && st.st_uid != compositorUid) return 0;
  char line[32];
  ssize_t n;
  while ((n = ::pread(lock.get(), line, sizeof line, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return 0;
  bool ok = false;
  const unsigned long pid = QByteArray(line, static_cast<qsizetype>(n)).split('\n').value(0).trimmed().toULong(&ok);
  return ok && pid <= 0x7fffffff ? static_cast<std::uint32_t>(pid) : 0;
}

void AddHyprlandCandidates(const std::string& runtimeDir, std::uint32_t compositorPid, std::uint32_t compositorUid,
                           std::vector<Candidate>* out) {
  std::vector<std::string> roots;
  if (!runtimeDir.empty()) roots.push_back(runtimeDir + "/hypr");
  const std::string xdgRuntime = Env("XDG_RUNTIME_DIR");
  if (!xdgRuntime.empty() && xdgRuntime != runtimeDir) roots.push_back(xdgRuntime + "/hypr");
  roots.push_back("/tmp/hypr");  // before Hyprland 0.40

  const std::string signature = Env("HYPRLAND_INSTANCE_SIGNATURE");
  if (!signature.empty()) {
    for (const std::string& root : roots) out->push_back({"Hyprland", root + "/" + signature + "/.socket.sock"});
  }
  for (const std::string& root : roots) {
    const QString folder = QString::fromStdString(root);
    for (const QFileInfo& instance : Newest(folder, QStringLiteral("*"), QDir::Dirs | QDir::NoDotAndDotDot)) {
      if (compositorPid != 0 && HyprlandLockPid(instance.filePath(), compositorUid) != compositorPid) continue;
      out->push_back({"Hyprland", instance.filePath().toStdString() + "/.socket.sock"});
    }
  }
}

}  // namespace

std::unique_ptr<CompositorIpc> CompositorIpc::Find(const std::string& runtimeDir, std::uint32_t compositorPid,
                                                   std::uint32_t compositorUid) {
  std::vector<Candidate> candidates;
  const QString folder = QString::fromStdString(runtimeDir);
  // sway names its socket sway-ipc.UID.PID.sock; where its peer is unknown, any sway of
  // this folder will do.
  if (!runtimeDir.empty()) {
    const QString uid = compositorUid != 0 ? QString::number(compositorUid) : QStringLiteral("*");
    const QString pid = compositorPid != 0 ? QString::number(compositorPid) : QStringLiteral("*");
    for (const QFileInfo& socket : Newest(folder, QStringLiteral("sway-ipc.%1.%2.sock").arg(uid, pid), QDir::System)) {
      candidates.push_back({"sway", socket.filePath().toStdString()});
    }
  }
  candidates.push_back({"sway", Env("SWAYSOCK")});
  AddHyprlandCandidates(runtimeDir, compositorPid, compositorUid, &candidates);
  candidates.push_back({"niri", Env("NIRI_SOCKET")});
  if (!runtimeDir.empty()) {
    // niri names its socket niri.WAYLAND_DISPLAY.PID.sock.
    const QString pattern =
        compositorPid != 0 ? QStringLiteral("niri.*.%1.sock").arg(compositorPid) : QStringLiteral("niri.*.sock");
    for (const QFileInfo& socket : Newest(folder, pattern, QDir::System)) {
      candidates.push_back({"niri", socket.filePath().toStdString()});
    }
  }
  for (const Candidate& candidate : candidates) {
    if (Answers(candidate.path, compositorPid)) return AtSocket(candidate.kind, candidate.path);
  }
  return nullptr;
}

std::unique_ptr<CompositorIpc> CompositorIpc::AtSocket(const std::string& kind, const std::string& path) {
  if (kind == "sway") return std::make_unique<SocketIpc>(Protocol::kSway, kind, path);
  if (kind == "Hyprland") return std::make_unique<SocketIpc>(Protocol::kHyprland, kind, path);
  if (kind == "niri") return std::make_unique<SocketIpc>(Protocol::kNiri, kind, path);
  return nullptr;
}

}  // namespace os
