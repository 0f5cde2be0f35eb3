#include "platform/desktops/gnome/gnome_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariantMap>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform/desktops/gnome/dbus_signal_sink.h"
#include "platform/os/as_user.h"
#include "platform/os/json_lines.h"
#include "platform/os/unique_fd.h"
#include "platform/os/unix_socket.h"

namespace os {

namespace {

const QString kShell = QStringLiteral("org.gnome.Shell");
const QString kPath = QStringLiteral("/org/vexlor/WindowList");
const QString kInterface = QStringLiteral("org.vexlor.WindowList");
constexpr int kCallTimeoutMs = 5000;
// The child's start: exec, connect, three round trips.
constexpr int kChildStartMs = 10000;
// Windows named by signals in one turn of the event loop that are asked for one by one.
constexpr std::size_t kMaxNamedWindows = 4096;

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

#ifndef VEXLOR_GNOME_SCHEMA_DIR
#define VEXLOR_GNOME_SCHEMA_DIR "/usr/share/gnome-shell/extensions/windowlist@vexlor.org/schemas"
#endif
#ifndef VEXLOR_DCONF_EXAMPLE_DIR
#define VEXLOR_DCONF_EXAMPLE_DIR "/usr/share/doc/selvik/examples/dconf"
#endif
#ifndef VEXLOR_ALLOWED_CALLERS
#define VEXLOR_ALLOWED_CALLERS "'/usr/bin/selvik'"
#endif

std::string HowToEnable() {
  return std::string("enable the extension ") + kGnomeExtensionUuid + " as the user (gnome-extensions enable " +
         kGnomeExtensionUuid +
         "; one installed during the session is found at the next login) or for every user with a dconf default in "
         "/etc/dconf/db/local.d/ (example: " VEXLOR_DCONF_EXAMPLE_DIR "/00-vexlor-windowlist)";
}

// A command that lets this program in, as it would be typed: the extension's schema is
// not among the system's, so gsettings is told where it is.
std::string HowToAllow() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("/path/of/the/program");
  return std::string(
             "the administrator names the programs it answers in allowed-callers: for every user in the "
             "dconf default (example: " VEXLOR_DCONF_EXAMPLE_DIR
             "/00-vexlor-windowlist), or as the user: "
             "gsettings --schemadir " VEXLOR_GNOME_SCHEMA_DIR " set ") +
         kGnomeSchema + " allowed-callers \"[" VEXLOR_ALLOWED_CALLERS ", '" + program + "']\"";
}

// What the extension told, as it reaches the source: from its signals directly or through
// the child.
struct Event {
  enum Kind { Added, Retitled, Reclassed, Removed, Lost } kind;
  GnomeWindow window;  // id always; the fields the kind names
};

bool DecodeWindow(const QDBusArgument& arg, GnomeWindow* window) {
  qulonglong id = 0;
  uint pid = 0;
  QString title, wmClass, appId;
  bool xwayland = false;
  arg.beginStructure();
  arg >> id >> pid >> title >> wmClass >> appId >> xwayland;
  arg.endStructure();
  *window = GnomeWindow{id, pid, title.toStdString(), wmClass.toStdString(), appId.toStdString(), xwayland};
  return true;
}

QJsonObject ToJson(const GnomeWindow& w) {
  return {{QStringLiteral("id"), QString::number(w.id)},
          {QStringLiteral("pid"), static_cast<qint64>(w.pid)},
          {QStringLiteral("title"), QString::fromStdString(w.title)},
          {QStringLiteral("class"), QString::fromStdString(w.wmClass)},
          {QStringLiteral("app"), QString::fromStdString(w.appId)},
          {QStringLiteral("x11"), w.xwayland}};
}

GnomeWindow FromJson(const QJsonObject& o) {
  GnomeWindow w;
  w.id = o.value(QStringLiteral("id")).toString().toULongLong();
  w.pid = static_cast<std::uint32_t>(o.value(QStringLiteral("pid")).toInteger());
  w.title = o.value(QStringLiteral("title")).toString().toStdString();
  w.wmClass = o.value(QStringLiteral("class")).toString().toStdString();
  w.appId = o.value(QStringLiteral("app")).toString().toStdString();
  w.xwayland = o.value(QStringLiteral("x11")).toBool();
  return w;
}

const char* const kEventNames[] = {"added", "retitled", "reclassed", "removed", "lost"};

QJsonObject ToJson(const GnomeExtensionInfo& info) {
  return {{QStringLiteral("answered"), info.answered},
          {QStringLiteral("installed"), info.installed},
          {QStringLiteral("type"), info.type},
          {QStringLiteral("state"), info.state},
          {QStringLiteral("path"), QString::fromStdString(info.path)},
          {QStringLiteral("error"), QString::fromStdString(info.error)}};
}

GnomeExtensionInfo InfoFromJson(const QJsonObject& o) {
  GnomeExtensionInfo info;
  info.answered = o.value(QStringLiteral("answered")).toBool();
  info.installed = o.value(QStringLiteral("installed")).toBool();
  info.type = o.value(QStringLiteral("type")).toInt();
  info.state = o.value(QStringLiteral("state")).toInt();
  info.path = o.value(QStringLiteral("path")).toString().toStdString();
  info.error = o.value(QStringLiteral("error")).toString().toStdString();
  return info;
}

}  // namespace

// The extension, reached one way or another.
class GnomeShellWindowSource::Backend {
 public:
  virtual ~Backend() = default;
  virtual std::optional<std::vector<GnomeWindow>> List(std::string* error) = 0;
  virtual bool Close(std::uint64_t id) = 0;
  virtual void Subscribe(std::function<void(const Event&)> onEvent) = 0;
  virtual bool Broken() const = 0;
  virtual std::uint32_t ShellPid() const = 0;
  // What the shell tells of the extension now.
  virtual GnomeExtensionInfo ExtensionInfo() = 0;
  // Why the last List failed, as far as it tells whether the extension refused and what
  // the shell said of it then (unanswered when List did not fail that way).
  bool refused = false;
  GnomeExtensionInfo failedInfo;
};

namespace {

// Straight to the bus: this process is the bus's user.
class DirectBackend : public GnomeShellWindowSource::Backend {
 public:
  static std::unique_ptr<DirectBackend> Connect(const std::string& address, std::string* error) {
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("vexlor-gnome-%1").arg(serial++);
    std::unique_ptr<DirectBackend> backend(
        new DirectBackend(QDBusConnection::connectToBus(QString::fromStdString(address), name)));
    QDBusConnection& bus = backend->bus_;
    if (!bus.isConnected()) {
      SetError(error, "cannot reach the session bus " + address + ": " + bus.lastError().message().toStdString());
      return nullptr;
    }
    const QDBusMessage owner = backend->CallBus(QStringLiteral("GetConnectionUnixProcessID"), {kShell});
    if (owner.type() != QDBusMessage::ReplyMessage || owner.arguments().isEmpty()) {
      SetError(error, "GNOME Shell is not on the session bus " + address);
      return nullptr;
    }
    backend->shellPid_ = owner.arguments().at(0).toUInt();
    // Whether the extension is there, on and willing is for List to find, which says why
    // with what the shell tells of it.
    return backend;
  }

  ~DirectBackend() override {
    sink_.reset();
    const QString name = bus_.name();
    bus_ = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(name);
  }

  std::optional<std::vector<GnomeWindow>> List(std::string* error) override {
    const QDBusMessage reply =
        bus_.call(QDBusMessage::createMethodCall(kShell, kPath, kInterface, QStringLiteral("List")), QDBus::Block,
                  kCallTimeoutMs);
    refused = false;
    failedInfo = {};
    if (reply.type() != QDBusMessage::ReplyMessage) {
      // Asked at once, while the shell is there to say why.
      failedInfo = ExtensionInfo();
      if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.AccessDenied")) {
        refused = true;
        SetError(error, "GNOME Shell's window list refuses this program: " + reply.errorMessage().toStdString() + "; " +
                            HowToAllow());
      } else {
        const QString name = reply.errorName();
        if (name == QStringLiteral("org.freedesktop.DBus.Error.UnknownObject") ||
            name == QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface") ||
            name == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) {
          // Turned off since it was found.
          lost_ = true;
          SetError(error, "GNOME Shell runs without Vexlor's window list: " + HowToEnable());
        } else {
          lost_ = lost_ || name == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
                  name == QStringLiteral("org.freedesktop.DBus.Error.Disconnected");
          SetError(error, "GNOME Shell's window list did not answer: " + reply.errorMessage().toStdString());
        }
      }
      return std::nullopt;
    }
    if (reply.signature() != QStringLiteral("a(tusssb)")) {
      SetError(error, "GNOME Shell's window list answered in a form this program does not know: " +
                          reply.signature().toStdString());
      return std::nullopt;
    }
    std::vector<GnomeWindow> windows;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      GnomeWindow w;
      DecodeWindow(arg, &w);
      windows.push_back(std::move(w));
    }
    arg.endArray();
    return windows;
  }

  bool Close(std::uint64_t id) override {
    QDBusMessage call = QDBusMessage::createMethodCall(kShell, kPath, kInterface, QStringLiteral("Close"));
    call.setArguments({QVariant::fromValue(qulonglong(id))});
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().at(0).toBool();
  }

  void Subscribe(std::function<void(const Event&)> onEvent) override {
    onEvent_ = std::move(onEvent);
    sink_ = std::make_unique<DBusSignalSink>([this](const QDBusMessage& m) { Received(m); });
    for (const char* name : {"WindowAdded", "WindowRetitled", "WindowReclassed", "WindowRemoved"}) {
      bus_.connect(kShell, kPath, kInterface, QString::fromLatin1(name), sink_.get(), SLOT(Deliver(QDBusMessage)));
    }
    // A restarted shell numbers its windows anew, and one that is gone tells nothing more.
    bus_.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), sink_.get(),
                 SLOT(Deliver(QDBusMessage)));
  }

  bool Broken() const override { return lost_ || !bus_.isConnected(); }
  std::uint32_t ShellPid() const override { return shellPid_; }

  GnomeExtensionInfo ExtensionInfo() override {
    QDBusMessage call = QDBusMessage::createMethodCall(kShell, QStringLiteral("/org/gnome/Shell"),
                                                       QStringLiteral("org.gnome.Shell.Extensions"),
                                                       QStringLiteral("GetExtensionInfo"));
    call.setArguments({QString::fromLatin1(kGnomeExtensionUuid)});
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    GnomeExtensionInfo info;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QStringLiteral("a{sv}")) {
      info.error = reply.errorMessage().toStdString();
      return info;
    }
    const QVariantMap fields = qdbus_cast<QVariantMap>(reply.arguments().at(0));
    info.answered = true;
    // The shell answers an empty dictionary for an extension it does not know.
    info.installed = fields.contains(QStringLiteral("uuid"));
    // The shell sends its numbers as doubles.
    info.type = static_cast<int>(fields.value(QStringLiteral("type")).toDouble());
    info.state = static_cast<int>(fields.value(QStringLiteral("state")).toDouble());
    info.path = fields.value(QStringLiteral("path")).toString().toStdString();
    info.error = fields.value(QStringLiteral("error")).toString().toStdString();
    return info;
  }

 private:
  explicit DirectBackend(QDBusConnection bus) : bus_(std::move(bus)) {}

  // What a window is now, as the extension tells an allowed caller; nothing when it is
  // gone or this program is refused.
  std::optional<GnomeWindow> Get(std::uint64_t id) {
    QDBusMessage call = QDBusMessage::createMethodCall(kShell, kPath, kInterface, QStringLiteral("Get"));
    call.setArguments({QVariant::fromValue(qulonglong(id))});
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QStringLiteral("b(tusssb)") ||
        !reply.arguments().at(0).toBool())
      return std::nullopt;
    GnomeWindow window;
    DecodeWindow(reply.arguments().at(1).value<QDBusArgument>(), &window);
    return window;
  }

  // The windows the signals named since the last turn of the event loop, each asked for
  // once; Added when the first signal of it was WindowAdded, else Retitled (all of it new).
  void Fetch() {
    std::vector<std::pair<std::uint64_t, Event::Kind>> named;
    named.swap(named_);
    namedIds_.clear();
    // A shell that answers slowly holds this loop no longer than one call would; what is
    // left is found by the next snapshot.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
    for (const auto& [id, kind] : named) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::optional<GnomeWindow> window = Get(id);
      if (!window || window->id != id) continue;
      if (onEvent_) onEvent_(Event{kind, std::move(*window)});
    }
  }

  QDBusMessage CallBus(const QString& method, const QVariantList& arguments) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), method);
    call.setArguments(arguments);
    return bus_.call(call, QDBus::Block, kCallTimeoutMs);
  }

  void Received(const QDBusMessage& m) {
    const QVariantList args = m.arguments();
    const QString member = m.member();
    if (member == QStringLiteral("NameOwnerChanged")) {
      if (args.size() != 3 || args.at(0).toString() != kShell) return;
      lost_ = true;
      if (onEvent_) onEvent_(Event{Event::Lost, {}});
      return;
    }
    // The signals carry a window's id alone: what it is now is asked for (Get), which the
    // extension answers only to a program it allows.
    if (m.signature() != QStringLiteral("t")) return;
    const std::uint64_t id = args.at(0).toULongLong();
    if (member == QStringLiteral("WindowRemoved")) {
      if (onEvent_) onEvent_(Event{Event::Removed, GnomeWindow{id, 0, {}, {}, {}, false}});
      return;
    }
    Event::Kind kind;
    if (member == QStringLiteral("WindowAdded")) {
      kind = Event::Added;
    } else if (member == QStringLiteral("WindowRetitled") || member == QStringLiteral("WindowReclassed")) {
      kind = Event::Retitled;
    } else {
      return;
    }
    // Asked for once however often it was named, after whatever else the bus brought in
    // the same turn: a window that came and went between is not asked for at all.
    if (namedIds_.insert(id).second) {
      // A burst past any honest one is left to the next snapshot, which finds every window.
      if (named_.size() >= kMaxNamedWindows) return;
      named_.emplace_back(id, kind);
    }
    if (!fetch_) {
      fetch_ = std::make_unique<QTimer>();
      fetch_->setSingleShot(true);
      fetch_->setInterval(0);
      QObject::connect(fetch_.get(), &QTimer::timeout, [this] { Fetch(); });
    }
    if (!fetch_->isActive()) fetch_->start();
  }

  QDBusConnection bus_;
  std::unique_ptr<DBusSignalSink> sink_;
  std::function<void(const Event&)> onEvent_;
  std::vector<std::pair<std::uint64_t, Event::Kind>> named_;
  std::unordered_set<std::uint64_t> namedIds_;
  std::unique_ptr<QTimer> fetch_;
  std::uint32_t shellPid_ = 0;
  bool lost_ = false;
};

// Lines of JSON over a stream socket, both ways.
class LineChannel {
 public:
  explicit LineChannel(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  bool Write(const QJsonObject& message) {
    if (WriteJsonLine(fd_.get(), message)) return true;
    closed_ = true;
    return false;
  }
  // Reads what is there (waiting at most timeoutMs for the first byte); false at the end,
  // or once a line is past the bound.
  bool Fill(int timeoutMs) {
    if (!ReadJsonLines(fd_.get(), &lines_, timeoutMs)) {
      closed_ = true;
      return false;
    }
    return !lines_.bad();
  }
  // The next whole message; nothing when none is whole yet.
  std::optional<QJsonObject> Next() { return lines_.Next(); }
  // Waits for a line that is not an event, keeping the events met for later.
  std::optional<QJsonObject> Await(int timeoutMs, std::vector<QJsonObject>* events) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (auto line = Next()) {
        if (line->contains(QStringLiteral("event"))) {
          events->push_back(*line);
        } else {
          return line;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (closed() || left <= 0 || !Fill(static_cast<int>(left))) return std::nullopt;
    }
  }
  // A line past the bound ends the channel as its end would.
  bool closed() const { return closed_ || lines_.bad(); }

 private:
  UniqueFd fd_;
  // The child's standard error is the same socket: a line that is no JSON object (a
  // warning of a library, a sanitizer's report) is passed over.
  JsonLines lines_{JsonLines::Strays::PassOver};
  bool closed_ = false;
};

// Through this program started again as the bus's user (RunGnomeWindowsAs), for root.
class BridgedBackend : public GnomeShellWindowSource::Backend {
 public:
  // *readerFailed is set when the child could not even be started.
  static std::unique_ptr<BridgedBackend> Start(std::uint32_t uid, const std::string& address, std::string* error,
                                               bool* readerFailed = nullptr) {
    std::string failure;
    auto child = StartSelfAsUser(uid, {"vexlor-gnome", kGnomeWindowsAsCommand, address}, &failure);
    if (!child) {
      SetError(error, "cannot reach the session bus of " + UserName(uid) + ": " + failure);
      if (readerFailed) *readerFailed = true;
      return nullptr;
    }
    return Over(std::move(child->channel), child->pid, UserName(uid), error);
  }

  // `child` is reaped at the end (-1 for none); `user` names whom it speaks for.
  static std::unique_ptr<BridgedBackend> Over(UniqueFd channel, pid_t child, const std::string& user,
                                              std::string* error) {
    std::unique_ptr<BridgedBackend> backend(new BridgedBackend(child, std::move(channel)));
    const auto hello = backend->channel_.Await(kChildStartMs, &backend->early_);
    if (!hello || !hello->contains(QStringLiteral("shellPid"))) {
      std::string why = hello ? hello->value(QStringLiteral("error")).toString().toStdString() : std::string();
      if (why.empty()) why = "the process that speaks for " + user + " ended or did not answer";
      SetError(error, why);
      return nullptr;
    }
    backend->shellPid_ = static_cast<std::uint32_t>(hello->value(QStringLiteral("shellPid")).toInteger());
    return backend;
  }

  ~BridgedBackend() override {
    notifier_.reset();
    EndUserChild(channel_.fd(), pid_);
  }

  std::optional<std::vector<GnomeWindow>> List(std::string* error) override {
    const auto reply = Ask({{QStringLiteral("op"), QStringLiteral("list")}});
    if (!reply) {
      SetError(error, "the process that speaks to GNOME Shell for this one ended");
      return std::nullopt;
    }
    refused = false;
    failedInfo = {};
    if (!reply->contains(QStringLiteral("windows"))) {
      if (reply->value(QStringLiteral("lost")).toBool()) lost_ = true;
      refused = reply->value(QStringLiteral("refused")).toBool();
      failedInfo = InfoFromJson(reply->value(QStringLiteral("extension")).toObject());
      SetError(error, reply->value(QStringLiteral("error")).toString().toStdString());
      return std::nullopt;
    }
    std::vector<GnomeWindow> windows;
    for (const auto& w : reply->value(QStringLiteral("windows")).toArray()) windows.push_back(FromJson(w.toObject()));
    return windows;
  }

  bool Close(std::uint64_t id) override {
    const auto reply =
        Ask({{QStringLiteral("op"), QStringLiteral("close")}, {QStringLiteral("id"), QString::number(id)}});
    return reply && reply->value(QStringLiteral("closed")).toBool();
  }

  void Subscribe(std::function<void(const Event&)> onEvent) override {
    onEvent_ = std::move(onEvent);
    channel_.Write({{QStringLiteral("op"), QStringLiteral("watch")}});
    notifier_ = std::make_unique<QSocketNotifier>(channel_.fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      if (!channel_.Fill(0)) notifier_->setEnabled(false);
      Drain();
    });
    Drain();
  }

  bool Broken() const override { return lost_ || channel_.closed(); }
  std::uint32_t ShellPid() const override { return shellPid_; }

  GnomeExtensionInfo ExtensionInfo() override {
    const auto reply = Ask({{QStringLiteral("op"), QStringLiteral("info")}});
    if (!reply || !reply->contains(QStringLiteral("extension"))) {
      GnomeExtensionInfo info;
      info.error = reply ? reply->value(QStringLiteral("error")).toString().toStdString()
                         : std::string("the process that speaks to GNOME Shell for this one ended");
      return info;
    }
    return InfoFromJson(reply->value(QStringLiteral("extension")).toObject());
  }

 private:
  BridgedBackend(pid_t pid, UniqueFd channel) : pid_(pid), channel_(std::move(channel)) {}

  std::optional<QJsonObject> Ask(const QJsonObject& request) {
    if (!channel_.Write(request)) return std::nullopt;
    auto reply = channel_.Await(kCallTimeoutMs + 1000, &early_);
    // Events read on the way, and any that came in behind the reply and lie read but unseen
    // by the socket's notifier, are handed on from the event loop, never from inside a call.
    if (onEvent_) QTimer::singleShot(0, notifier_.get(), [this] { Drain(); });
    return reply;
  }

  void Drain() {
    std::vector<QJsonObject> events;
    events.swap(early_);
    while (auto line = channel_.Next()) events.push_back(*line);
    for (const auto& line : events) {
      const QString kind = line.value(QStringLiteral("event")).toString();
      for (int k = 0; k <= Event::Lost; ++k) {
        if (kind != QLatin1String(kEventNames[k])) continue;
        const Event event{static_cast<Event::Kind>(k), FromJson(line.value(QStringLiteral("window")).toObject())};
        if (event.kind == Event::Lost) lost_ = true;
        if (onEvent_) onEvent_(event);
      }
    }
  }

  pid_t pid_;
  LineChannel channel_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<QJsonObject> early_;
  std::function<void(const Event&)> onEvent_;
  std::uint32_t shellPid_ = 0;
  bool lost_ = false;
};

std::string RuntimeFolderOf(const std::string& socketPath) {
  const auto slash = socketPath.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : socketPath.substr(0, slash);
}

// The user whose bus it is: the owner of its socket, else of the runtime folder.
std::uint32_t BusOwner(const std::string& address, const std::string& runtimeFolder) {
  struct stat st {};
  const std::string prefix = "unix:path=";
  if (address.rfind(prefix, 0) == 0) {
    const std::string path = address.substr(prefix.size(), address.find(',') - prefix.size());
    if (::stat(path.c_str(), &st) == 0) return st.st_uid;
  }
  if (!runtimeFolder.empty() && ::stat(runtimeFolder.c_str(), &st) == 0) return st.st_uid;
  return ::geteuid();
}

}  // namespace

bool OnlyRootMayChange(const std::string& path, std::string* why) {
  char resolved[PATH_MAX];
  if (path.empty() || path.front() != '/' || !::realpath(path.c_str(), resolved)) {
    *why = "its folder " + path + " cannot be found";
    return false;
  }
  const std::string folder = resolved;
  // Written by root alone: its owner root, and no one else may write it unless the group
  // is root's, or it is a sticky folder (/tmp) and the name below it is root's.
  const auto rootsAlone = [&](const std::string& at, const std::string& below) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      *why = at + " cannot be read";
      return false;
    }
    if (st.st_uid != 0) {
      *why = at + " is not root's";
      return false;
    }
    const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
    if (!othersWrite) return true;
    struct stat child {};
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && !below.empty() && ::lstat(below.c_str(), &child) == 0 &&
        child.st_uid == 0)
      return true;
    *why = "users other than root may write " + at;
    return false;
  };
  for (const char* file : {"/extension.js", "/metadata.json"}) {
    struct stat st {};
    const std::string at = folder + file;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *why = at + " is no regular file";
      return false;
    }
    if (!rootsAlone(at, {})) return false;
  }
  std::string below;
  for (std::string at = folder;;) {
    if (!rootsAlone(at, below)) return false;
    if (at == "/") return true;
    below = at;
    at = RuntimeFolderOf(at);
  }
}

std::string GnomeUnwatchedCause(const GnomeExtensionInfo& info, bool refused, std::string* detail) {
  std::string ignored;
  if (!detail) detail = &ignored;
  detail->clear();
  if (!info.answered) {
    *detail = info.error;
    return "GNOME Shell does not tell the state of its extensions";
  }
  if (!info.installed) return std::string("the GNOME Shell extension ") + kGnomeExtensionUuid + " is not installed";
  // The shell takes a user's copy in ~/.local/share/gnome-shell/extensions/ over the
  // system's: its answers are the user's to write.
  if (info.type != kGnomeExtensionSystem) {
    *detail = "the shell loaded a copy of the user's, " + info.path;
    return std::string("a copy of the user's replaces the GNOME Shell extension ") + kGnomeExtensionUuid;
  }
  // The shell calls an extension a system one wherever its folder is outside the user's
  // own; a data folder the user named for their session (XDG_DATA_DIRS) is theirs too.
  std::string why;
  if (!OnlyRootMayChange(info.path, &why)) {
    *detail = "the shell loaded it from " + info.path + ": " + why;
    return std::string("the GNOME Shell extension ") + kGnomeExtensionUuid +
           " is loaded from where the user may change it";
  }
  if (info.state == kGnomeExtensionError || info.state == kGnomeExtensionOutOfDate) {
    *detail = info.error.empty() ? "state " + std::to_string(info.state) : info.error;
    return std::string("the GNOME Shell extension ") + kGnomeExtensionUuid + " failed to load";
  }
  if (info.state != kGnomeExtensionEnabled) {
    *detail = "state " + std::to_string(info.state) +
              " (turned off by the user's disabled-extensions or "
              "enabled-extensions, or not enabled yet)";
    return std::string("the GNOME Shell extension ") + kGnomeExtensionUuid + " is off";
  }
  if (refused) return std::string("the GNOME Shell extension ") + kGnomeExtensionUuid + " refuses this program";
  return {};
}

TopLevelWindow GnomeWindowLine(const GnomeWindow& window, WindowHandle handle) {
  TopLevelWindow line;
  line.id = handle;
  line.pid = window.pid;
  line.caption = window.title;
  line.className = window.wmClass.empty() ? window.appId : window.wmClass;
  return line;
}

WindowHandle GnomeHandles::HandleOf(std::uint64_t id) {
  const auto found = handles_.find(id);
  if (found != handles_.end()) return found->second;
  // 0 is no window; after 2^32 - 1 windows in one source's life, skip the handles in use.
  while (next_ == 0 || ids_.count(next_) != 0) ++next_;
  const WindowHandle handle = next_++;
  handles_.emplace(id, handle);
  ids_.emplace(handle, id);
  return handle;
}

std::optional<std::uint64_t> GnomeHandles::IdOf(WindowHandle handle) const {
  const auto found = ids_.find(handle);
  if (found == ids_.end()) return std::nullopt;
  return found->second;
}

void GnomeHandles::Forget(std::uint64_t id) {
  const auto found = handles_.find(id);
  if (found == handles_.end()) return;
  ids_.erase(found->second);
  handles_.erase(found);
}

std::string WaylandSocketPath(const std::string& waylandSocket) {
  std::string name = waylandSocket;
  if (name.empty()) {
    const char* env = std::getenv("WAYLAND_DISPLAY");
    name = env ? env : "";
  }
  if (name.empty() || name.front() == '/') return name;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::string();
  return std::string(runtime) + "/" + name;
}

std::string GnomeSessionBusAddress(const std::string& waylandSocket) {
  const std::string socket = WaylandSocketPath(waylandSocket);
  // $DBUS_SESSION_BUS_ADDRESS is this program's own session's: it counts for a socket of that
  // session, not for another user's named on the command line (root's shell may carry one).
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool ownSession = socket.empty() || (runtime && *runtime && RuntimeFolderOf(socket) == runtime);
  if (env && *env && ownSession) return env;
  if (socket.empty()) return std::string();
  return "unix:path=" + RuntimeFolderOf(socket) + "/bus";
}

bool CompositorIsGnomeShell(const std::string& waylandSocket) {
  const std::string path = WaylandSocketPath(waylandSocket);
  std::string ignored;
  const UniqueFd fd = ConnectUnixSocket(path, std::chrono::steady_clock::now() + std::chrono::seconds(5), &ignored);
  if (!fd) return false;
  const std::optional<ucred> peer = PeerCredentials(fd.get());
  if (!peer || peer->pid <= 0) return false;
  char exe[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(peer->pid) + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  const std::string target(exe, static_cast<size_t>(n));
  return target.size() >= 12 && target.compare(target.size() - 12, 12, "/gnome-shell") == 0;
}

std::vector<GnomeShellWindowSource::Notice> CoalesceNotices(const std::vector<GnomeShellWindowSource::Notice>& raw) {
  using Notice = GnomeShellWindowSource::Notice;
  std::vector<Notice> out;
  std::unordered_map<WindowHandle, size_t> at;
  std::vector<bool> dropped;
  for (const Notice& n : raw) {
    const auto found = at.find(n.window.id);
    if (found == at.end() || dropped[found->second]) {
      at[n.window.id] = out.size();
      out.push_back(n);
      dropped.push_back(false);
      continue;
    }
    Notice& earlier = out[found->second];
    if (n.kind == Notice::Gone) {
      if (earlier.kind == Notice::Appeared) {
        dropped[found->second] = true;
      } else {
        earlier = n;
      }
    } else {
      const auto kind = earlier.kind == Notice::Appeared ? Notice::Appeared : n.kind;
      earlier = n;
      earlier.kind = kind;
    }
  }
  std::vector<Notice> kept;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(out[i]));
  }
  return kept;
}

GnomeShellWindowSource::GnomeShellWindowSource(std::unique_ptr<Backend> backend, std::string displayName)
    : backend_(std::move(backend)), displayName_(std::move(displayName)) {}

GnomeShellWindowSource::~GnomeShellWindowSource() = default;

std::unique_ptr<GnomeShellWindowSource> GnomeShellWindowSource::Open(const std::string& waylandSocket,
                                                                     std::string* error, std::string* unwatched) {
  if (unwatched) unwatched->clear();
  const std::string address = GnomeSessionBusAddress(waylandSocket);
  if (address.empty()) {
    SetError(error, "no Wayland socket is named, so no session bus is known");
    return nullptr;
  }
  const std::string socket = WaylandSocketPath(waylandSocket);
  const std::uint32_t owner = BusOwner(address, socket.empty() ? std::string() : RuntimeFolderOf(socket));
  std::unique_ptr<Backend> backend;
  bool readerFailed = false;
  if (::geteuid() == 0 && owner != 0) {
    backend = BridgedBackend::Start(owner, address, error, &readerFailed);
  } else {
    backend = DirectBackend::Connect(address, error);
  }
  if (!backend && unwatched)
    *unwatched = readerFailed ? kGnomeReaderFailed : "GNOME Shell cannot be reached on the user's session bus";
  return Listed(std::move(backend), socket.empty() ? waylandSocket : socket, error, unwatched);
}

std::unique_ptr<GnomeShellWindowSource> GnomeShellWindowSource::Over(UniqueFd channel, pid_t child,
                                                                     const std::string& displayName,
                                                                     std::string* error) {
  return Listed(BridgedBackend::Over(std::move(channel), child, "its user", error), displayName, error, nullptr);
}

std::unique_ptr<GnomeShellWindowSource> GnomeShellWindowSource::Listed(std::unique_ptr<Backend> backend,
                                                                       std::string displayName, std::string* error,
                                                                       std::string* unwatched) {
  if (!backend) return nullptr;
  // Refused or not, the caller learns it now rather than at the first snapshot.
  if (!backend->List(error)) {
    if (unwatched) {
      std::string detail;
      *unwatched = ListFailureCause(*backend, &detail);
      if (error && !detail.empty()) *error += " (" + detail + ")";
    }
    return nullptr;
  }
  return std::unique_ptr<GnomeShellWindowSource>(
      new GnomeShellWindowSource(std::move(backend), std::move(displayName)));
}

std::string GnomeShellWindowSource::ListFailureCause(const Backend& backend, std::string* detail) {
  const std::string cause = GnomeUnwatchedCause(backend.failedInfo, backend.refused, detail);
  // The extension is there, on and the system's, and yet gave no list.
  return cause.empty() ? std::string("GNOME Shell's window list does not answer") : cause;
}

std::string GnomeShellWindowSource::Unwatched(bool listFailed, std::string* detail) {
  if (listFailed) return ListFailureCause(*backend_, detail);
  return GnomeUnwatchedCause(backend_->ExtensionInfo(), false, detail);
}

bool GnomeShellWindowSource::Present(const std::string& waylandSocket) {
  std::string ignored;
  return Open(waylandSocket, &ignored) != nullptr;
}

void GnomeShellWindowSource::Take(const std::vector<GnomeWindow>& windows, std::vector<Notice>* changes) {
  std::map<std::uint64_t, GnomeWindow> now;
  for (const GnomeWindow& w : windows) {
    if (w.xwayland) continue;
    now.emplace(w.id, w);
  }
  if (changes) {
    for (const auto& [id, w] : now) {
      const auto before = known_.find(id);
      if (before == known_.end()) {
        changes->push_back({Notice::Appeared, GnomeWindowLine(w, handles_.HandleOf(id))});
      } else if (before->second.title != w.title || before->second.wmClass != w.wmClass ||
                 before->second.appId != w.appId) {
        changes->push_back({Notice::Changed, GnomeWindowLine(w, handles_.HandleOf(id))});
      }
    }
  }
  for (const auto& [id, w] : known_) {
    if (now.count(id) != 0) continue;
    if (changes) changes->push_back({Notice::Gone, TopLevelWindow{handles_.HandleOf(id), true, 0, {}, {}}});
    handles_.Forget(id);
  }
  known_ = std::move(now);
}

WindowSnapshot GnomeShellWindowSource::Snapshot() {
  WindowSnapshot snapshot;
  std::string error;
  const auto windows = backend_->List(&error);
  if (!windows) {
    snapshot.error = error;
    return snapshot;
  }
  // Notices a snapshot settles are still told to a watcher, so it misses none.
  Take(*windows, onNotices_ ? &pending_ : nullptr);
  if (!pending_.empty() && flush_) flush_->start();
  snapshot.reachable = true;
  for (const auto& [id, w] : known_) snapshot.windows.push_back(GnomeWindowLine(w, handles_.HandleOf(id)));
  return snapshot;
}

void GnomeShellWindowSource::Watch(std::function<void(const std::vector<Notice>&)> onNotices) {
  onNotices_ = std::move(onNotices);
  flush_ = std::make_unique<QTimer>();
  flush_->setSingleShot(true);
  flush_->setInterval(0);
  QObject::connect(flush_.get(), &QTimer::timeout, [this] { Flush(); });
  backend_->Subscribe([this](const Event& event) {
    const std::uint64_t id = event.window.id;
    auto found = known_.find(id);
    switch (event.kind) {
      case Event::Added:
        if (event.window.xwayland || found != known_.end()) return;
        known_.emplace(id, event.window);
        pending_.push_back({Notice::Appeared, GnomeWindowLine(event.window, handles_.HandleOf(id))});
        break;
      case Event::Retitled:
      case Event::Reclassed:
        // The window as the extension tells it now, asked for after its signal.
        if (found == known_.end()) return;
        found->second.title = event.window.title;
        found->second.wmClass = event.window.wmClass;
        found->second.appId = event.window.appId;
        pending_.push_back({Notice::Changed, GnomeWindowLine(found->second, handles_.HandleOf(id))});
        break;
      case Event::Removed:
        if (found == known_.end()) return;
        pending_.push_back({Notice::Gone, TopLevelWindow{handles_.HandleOf(id), true, 0, {}, {}}});
        known_.erase(found);
        handles_.Forget(id);
        break;
      case Event::Lost:
        break;
    }
    flush_->start();
  });
  // What changed between the last snapshot and the subscription.
  std::string ignored;
  if (const auto windows = backend_->List(&ignored)) Take(*windows, &pending_);
  if (!pending_.empty()) flush_->start();
}

void GnomeShellWindowSource::Flush() {
  if (pending_.empty() || !onNotices_) return;
  const std::vector<Notice> notices = CoalesceNotices(pending_);
  pending_.clear();
  if (!notices.empty()) onNotices_(notices);
}

bool GnomeShellWindowSource::Broken() const { return backend_->Broken(); }

std::optional<std::uint32_t> GnomeShellWindowSource::OwnerPid(WindowHandle w) {
  const auto id = handles_.IdOf(w);
  if (!id) return std::nullopt;
  const auto found = known_.find(*id);
  if (found == known_.end() || found->second.pid == 0) return std::nullopt;
  return found->second.pid;
}

bool GnomeShellWindowSource::RequestClose(WindowHandle w) {
  const auto id = handles_.IdOf(w);
  return id && backend_->Close(*id);
}

std::uint32_t GnomeShellWindowSource::CompositorPid() const { return backend_->ShellPid(); }

const std::string& GnomeShellWindowSource::DisplayName() const { return displayName_; }

int RunGnomeWindowsAs(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: gnome-windows-as ADDRESS (requests on standard input)\n", stderr);
    return 1;
  }
  std::unique_ptr<QCoreApplication> app;
  int appArgc = 1;
  if (QCoreApplication::instance() == nullptr) app = std::make_unique<QCoreApplication>(appArgc, argv);
  LineChannel parent{UniqueFd(::dup(0))};
  if (::getuid() == 0 || ::geteuid() == 0) {
    parent.Write({{QStringLiteral("error"), QStringLiteral("refusing to speak on a session bus as root")}});
    return 1;
  }
  std::string error;
  auto backend = DirectBackend::Connect(argv[2], &error);
  if (!backend) {
    parent.Write({{QStringLiteral("error"), QString::fromStdString(error)}});
    return 1;
  }
  parent.Write({{QStringLiteral("shellPid"), static_cast<qint64>(backend->ShellPid())}});

  int result = 0;
  QSocketNotifier requests(parent.fd(), QSocketNotifier::Read);
  auto answer = [&] {
    const bool open = parent.Fill(0);
    while (auto request = parent.Next()) {
      const QString op = request->value(QStringLiteral("op")).toString();
      if (op == QStringLiteral("list")) {
        std::string why;
        const auto windows = backend->List(&why);
        if (!windows) {
          parent.Write({{QStringLiteral("error"), QString::fromStdString(why)},
                        {QStringLiteral("lost"), backend->Broken()},
                        {QStringLiteral("refused"), backend->refused},
                        {QStringLiteral("extension"), ToJson(backend->failedInfo)}});
          continue;
        }
        QJsonArray list;
        for (const auto& w : *windows) list.append(ToJson(w));
        parent.Write({{QStringLiteral("windows"), list}});
      } else if (op == QStringLiteral("info")) {
        parent.Write({{QStringLiteral("extension"), ToJson(backend->ExtensionInfo())}});
      } else if (op == QStringLiteral("close")) {
        const bool closed = backend->Close(request->value(QStringLiteral("id")).toString().toULongLong());
        parent.Write({{QStringLiteral("closed"), closed}});
      } else if (op == QStringLiteral("watch")) {
        backend->Subscribe([&parent](const Event& event) {
          parent.Write({{QStringLiteral("event"), QLatin1String(kEventNames[event.kind])},
                        {QStringLiteral("window"), ToJson(event.window)}});
        });
      }
    }
    if (!open || parent.closed()) QCoreApplication::exit(result);
  };
  QObject::connect(&requests, &QSocketNotifier::activated, answer);
  QTimer watchdog;
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    if (backend->Broken()) {
      parent.Write({{QStringLiteral("event"), QLatin1String(kEventNames[Event::Lost])},
                    {QStringLiteral("window"), ToJson(GnomeWindow{})}});
      result = 1;
      QCoreApplication::exit(result);
    }
  });
  watchdog.start(1000);
  QCoreApplication::exec();
  return result;
}

}  // namespace os
