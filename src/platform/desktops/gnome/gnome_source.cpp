#include "platform/desktops/gnome/gnome_source.h"

#include <fcntl.h>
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
#include "platform/desktops/gnome/gnome_wire.h"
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
  // Dropped is this side's own: that many events were dropped past the bound on those
  // kept while a reply was awaited (window.id holds the count); it never goes on the wire.
  enum Kind { Added, Retitled, Reclassed, Removed, Lost, Dropped } kind;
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

using gnome_wire::FromJson;
using gnome_wire::InfoFromJson;
using gnome_wire::ToJson;

const char* const kEventNames[] = {"added", "retitled", "reclassed", "removed", "lost"};

// An error after which the shell counts as lost, to be reached again at the next rescan:
// gone, or not answering in time. Each call that waited its whole time on a shell that no
// longer answers would cost the next one as much again (4 windows, 4 times 6 s).
bool LosesTheShell(const QString& errorName) {
  return errorName == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
         errorName == QStringLiteral("org.freedesktop.DBus.Error.Disconnected") ||
         errorName == QStringLiteral("org.freedesktop.DBus.Error.NoReply") ||
         errorName == QStringLiteral("org.freedesktop.DBus.Error.Timeout");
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
  // Why it counts as lost, once Broken.
  virtual std::string LostWhy() const = 0;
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
          lost_ = lost_ || LosesTheShell(name);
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
    if (reply.type() != QDBusMessage::ReplyMessage) lost_ = lost_ || LosesTheShell(reply.errorName());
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
  std::string LostWhy() const override {
    return bus_.isConnected() ? "GNOME Shell left the session bus, or did not answer" : "the session bus went away";
  }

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
    return gnome_wire::InfoFromFields(qdbus_cast<QVariantMap>(reply.arguments().at(0)));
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
  // `writeTimeoutMs` bounds each write; -1 waits as long as the peer takes, for a peer that
  // is root (the child's side).
  LineChannel(UniqueFd fd, int writeTimeoutMs) : fd_(std::move(fd)), writeTimeoutMs_(writeTimeoutMs) {}
  int fd() const { return fd_.get(); }
  bool Write(const QJsonObject& message) {
    if (closed_) return false;
    const SocketDeadline deadline = writeTimeoutMs_ < 0
                                        ? SocketDeadline::max()
                                        : std::chrono::steady_clock::now() + std::chrono::milliseconds(writeTimeoutMs_);
    const SocketIo wrote = WriteJsonLine(fd_.get(), message, deadline);
    if (wrote == SocketIo::kDone) return true;
    // Part of a line may be out: nothing after it would be understood.
    closed_ = true;
    why_ = wrote == SocketIo::kTimedOut ? "took no request in time (it stopped reading)" : "ended";
    return false;
  }
  // Reads what is there (waiting at most timeoutMs for the first byte); false at the end,
  // or once a line is past the bound.
  bool Fill(int timeoutMs) {
    if (!ReadJsonLines(fd_.get(), &lines_, timeoutMs)) {
      closed_ = true;
      if (why_.empty()) why_ = "ended";
      return false;
    }
    if (lines_.bad() && why_.empty()) why_ = "said a line past the bound";
    return !lines_.bad();
  }
  // The next whole message; nothing when none is whole yet.
  std::optional<QJsonObject> Next() { return lines_.Next(); }
  // The bytes of the line the last message came in.
  qsizetype LastSize() const { return lines_.LastSize(); }
  // Waits for a line that is not an event, handing the events met to `keep`.
  std::optional<QJsonObject> Await(int timeoutMs, const std::function<void(const QJsonObject&)>& keep) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (auto line = Next()) {
        if (line->contains(QStringLiteral("event"))) {
          keep(*line);
        } else {
          return line;
        }
      }
      if (closed()) return std::nullopt;
      const int left = MillisecondsLeft(deadline);
      if (left <= 0) {
        if (why_.empty()) why_ = "did not answer within " + std::to_string((timeoutMs + 999) / 1000) + " s";
        return std::nullopt;
      }
      if (!Fill(left)) return std::nullopt;
    }
  }
  // A line past the bound ends the channel as its end would.
  bool closed() const { return closed_ || lines_.bad(); }
  // Why the last Await or Write came back empty: "ended", "did not answer within 6 s"...
  const std::string& why() const { return why_; }

 private:
  UniqueFd fd_;
  int writeTimeoutMs_;
  // The child's standard error is the same socket: a line that is no JSON object (a
  // warning of a library, a sanitizer's report) is passed over.
  JsonLines lines_{JsonLines::Strays::PassOver};
  bool closed_ = false;
  std::string why_;
};

// Through this program started again as the bus's user (RunGnomeWindowsAs), for root.
class BridgedBackend : public GnomeShellWindowSource::Backend {
 public:
  // Bounds on the events kept while a reply is awaited, as the Wayland reader's: the
  // speaker runs as the user, who may flood them.
  static constexpr std::size_t kMaxKeptEvents = 1024;
  static constexpr qsizetype kMaxKeptEventBytes = 8 << 20;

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
    const auto hello = backend->channel_.Await(kChildStartMs, [&](const QJsonObject& e) { backend->Keep(e); });
    if (!hello || !hello->contains(QStringLiteral("shellPid"))) {
      std::string why = hello ? hello->value(QStringLiteral("error")).toString().toStdString() : std::string();
      if (why.empty()) why = "the process that speaks for " + user + " " + backend->channel_.why();
      SetError(error, why);
      return nullptr;
    }
    backend->shellPid_ = gnome_wire::PidFromJson(hello->value(QStringLiteral("shellPid")));
    return backend;
  }

  ~BridgedBackend() override {
    notifier_.reset();
    EndUserChild(channel_.fd(), pid_);
  }

  std::optional<std::vector<GnomeWindow>> List(std::string* error) override {
    const auto reply = Ask({{QStringLiteral("op"), QStringLiteral("list")}});
    if (!reply) {
      SetError(error, "the process that speaks to GNOME Shell for this one " +
                          (channel_.why().empty() ? std::string("was lost") : channel_.why()));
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
    if (reply && reply->value(QStringLiteral("lost")).toBool()) lost_ = true;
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
  std::string LostWhy() const override {
    return "the process that speaks to GNOME Shell as its user " +
           (channel_.why().empty() ? std::string("said the shell is gone") : channel_.why());
  }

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
  BridgedBackend(pid_t pid, UniqueFd channel) : pid_(pid), channel_(std::move(channel), kCallTimeoutMs + 1000) {}

  // A speaker that does not answer in time is lost: asked again, it would cost the whole
  // wait again, for every window of a rescan.
  std::optional<QJsonObject> Ask(const QJsonObject& request) {
    if (lost_ || channel_.closed()) return std::nullopt;
    std::optional<QJsonObject> reply;
    if (channel_.Write(request))
      reply = channel_.Await(kCallTimeoutMs + 1000, [this](const QJsonObject& e) { Keep(e); });
    if (!reply) lost_ = true;
    // Events read on the way, and any that came in behind the reply and lie read but unseen
    // by the socket's notifier, are handed on from the event loop, never from inside a call.
    if (onEvent_) QTimer::singleShot(0, notifier_.get(), [this] { Drain(); });
    return reply;
  }

  void Keep(const QJsonObject& event) {
    const qsizetype size = channel_.LastSize();
    if (early_.size() >= kMaxKeptEvents || keptBytes_ + size > kMaxKeptEventBytes) {
      ++dropped_;
      return;
    }
    early_.push_back(event);
    keptBytes_ += size;
  }

  void Drain() {
    std::vector<QJsonObject> events;
    events.swap(early_);
    keptBytes_ = 0;
    while (auto line = channel_.Next()) events.push_back(*line);
    for (const auto& line : events) {
      const QString kind = line.value(QStringLiteral("event")).toString();
      for (int k = 0; k < Event::Lost; ++k) {
        if (kind != QLatin1String(kEventNames[k])) continue;
        const Event event{static_cast<Event::Kind>(k), FromJson(line.value(QStringLiteral("window")).toObject())};
        if (onEvent_) onEvent_(event);
      }
      if (kind == QLatin1String(kEventNames[Event::Lost])) lost_ = true;
    }
    // The speaker's end, a reply it did not give in time, or its word that the shell is
    // gone: told once, so that it is started again at once.
    if ((lost_ || channel_.closed()) && !lostTold_ && onEvent_) {
      lostTold_ = true;
      onEvent_(Event{Event::Lost, {}});
    }
    if (dropped_ != 0 && onEvent_) {
      Event event{Event::Dropped, {}};
      event.window.id = dropped_;
      dropped_ = 0;
      onEvent_(event);
    }
  }

  pid_t pid_;
  LineChannel channel_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<QJsonObject> early_;
  qsizetype keptBytes_ = 0;
  std::size_t dropped_ = 0;
  std::function<void(const Event&)> onEvent_;
  std::uint32_t shellPid_ = 0;
  bool lost_ = false;
  bool lostTold_ = false;
};

std::string RuntimeFolderOf(const std::string& socketPath) {
  const auto slash = socketPath.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : socketPath.substr(0, slash);
}

constexpr int kConnectMs = 5000;
// Dropped notices are looked at again at most this often.
constexpr int kResyncSpacingMs = 1000;

SocketDeadline ConnectDeadline() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectMs); }

// A connection to a socket in a user's folder. Root follows no link there: the user could
// point it at any socket of the machine (the system bus, another user's compositor).
UniqueFd ConnectToUserSocket(const std::string& path, std::string* error, UniqueFd* file = nullptr) {
  std::string reason;
  UniqueFd socket;
  if (::geteuid() == 0) {
    UniqueFd opened = OpenSocketFileNoFollow(path, &reason);
    if (opened) socket = ConnectUnixSocketAt(opened.get(), ConnectDeadline(), &reason);
    if (file) *file = std::move(opened);
  } else {
    socket = ConnectUnixSocket(path, ConnectDeadline(), &reason);
  }
  if (!socket) SetError(error, "cannot reach " + path + ": " + reason);
  return socket;
}

// Who serves the Wayland socket, as the kernel tells it.
std::optional<ucred> CompositorOf(const std::string& socketPath, std::string* error) {
  const UniqueFd socket = ConnectToUserSocket(socketPath, error);
  if (!socket) return std::nullopt;
  std::optional<ucred> peer = PeerCredentials(socket.get());
  if (!peer || peer->pid <= 0) {
    SetError(error, "cannot tell who serves " + socketPath);
    return std::nullopt;
  }
  return peer;
}

// Whether every folder from `folder` up to / is a real folder (no link) of root's that no
// one else may write: then only root could have put a file there.
std::string RootsFoldersDoubt(std::string folder) {
  for (;;) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return "cannot look at " + folder;
    if (!S_ISDIR(st.st_mode)) return folder + " is no folder";
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return folder + " may be written by others than root";
    if (folder == "/") return {};
    const auto slash = folder.rfind('/');
    folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
  }
}

// "" when the process is GNOME Shell as installed; else why it is not taken for it.
//
// A name proves nothing: a user may copy any compositor (sway) and call it gnome-shell. What
// only root can make is: the program the process runs (its /proc/PID/exe, opened, so the file
// checked is the file running) is a regular file of root's that no one else may write, named
// gnome-shell, lying in folders only root may write all the way up (the package's real path,
// /usr/bin/gnome-shell). A user's copy is a file of theirs, or lies in a folder of theirs.
//
// The real shell may still be run by the user with an extension of their own in ours'
// place, which may say anything; and the session bus the extension is asked on is the
// user's, whose daemon answers who owns org.gnome.Shell. So what the extension names is
// believed no more than any compositor's word (a process of the compositor's user only), and
// the bus must be that user's: the checks here keep root from taking another compositor's
// word for GNOME's, not from a lie of the shell's own user.
std::string GnomeShellDoubt(pid_t pid) {
  const std::string exeLink = "/proc/" + std::to_string(pid) + "/exe";
  const UniqueFd exe(::open(exeLink.c_str(), O_PATH | O_CLOEXEC));
  struct stat running {};
  if (!exe || ::fstat(exe.get(), &running) != 0) return "its program cannot be looked at";
  char target[4096];
  const ssize_t n = ::readlink(exeLink.c_str(), target, sizeof target - 1);
  if (n <= 0) return "its program cannot be looked at";
  std::string path(target, static_cast<std::size_t>(n));
  // A shell that runs on after an upgrade replaced its file.
  const std::string deleted = " (deleted)";
  const bool replaced =
      path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0;
  if (replaced) path.resize(path.size() - deleted.size());
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || path.substr(slash + 1) != "gnome-shell") return "its program is " + path;
  if (!S_ISREG(running.st_mode) || running.st_uid != 0 || (running.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "its program " + path + " is no file of root's that only root may write";
  if (!replaced) {
    // The name must still hold the file that runs: a name that holds another would be no
    // proof of this one.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino)
      return "its program is no longer at " + path;
  }
  const std::string folders = RootsFoldersDoubt(slash == 0 ? "/" : path.substr(0, slash));
  if (!folders.empty()) return "its program " + path + " lies where others may write: " + folders;
  return {};
}

// The session bus to speak to, checked to be the compositor's user's: the uid of its
// daemon, as the kernel tells it on a connection made here, must be `compositorUid`. Where
// root itself speaks on it (a compositor of root's), *direct is an address that reaches the
// very socket checked, whatever is renamed over its path meanwhile (`*pinned` holds it).
bool CheckBus(const std::string& address, std::uint32_t compositorUid, std::string* direct, UniqueFd* pinned,
              std::string* error) {
  *direct = address;
  const std::string prefix = "unix:path=";
  if (address.rfind(prefix, 0) != 0 || address.find(',') != std::string::npos) {
    // This program's own session's bus, from its own environment, is as good as the program;
    // root reaches a user's bus only at the socket path beside the Wayland socket.
    if (::geteuid() != 0) return true;
    SetError(error, "the session bus " + address + " is not a socket path that can be checked");
    return false;
  }
  const std::string path = address.substr(prefix.size());
  const UniqueFd bus = ConnectToUserSocket(path, error, pinned);
  if (!bus) return false;
  const std::optional<ucred> daemon = PeerCredentials(bus.get());
  if (!daemon || daemon->uid != compositorUid) {
    SetError(error,
             "the session bus " + path + " is " +
                 (daemon ? "user " + std::to_string(daemon->uid) + "'s" : std::string("nobody's that can be told")) +
                 ", not the compositor's user " + std::to_string(compositorUid) + "'s");
    return false;
  }
  if (pinned->valid()) *direct = prefix + ProcSelfFdPath(pinned->get());
  return true;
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

bool CompositorIsGnomeShell(const std::string& waylandSocket, std::string* doubt) {
  const std::string path = WaylandSocketPath(waylandSocket);
  std::string ignored;
  const std::optional<ucred> peer = CompositorOf(path, &ignored);
  if (!peer) return false;
  const std::string why = GnomeShellDoubt(peer->pid);
  if (why.empty()) return true;
  // Said only of a compositor that takes the shell's name: any other is simply not GNOME.
  char exe[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(peer->pid) + "/exe").c_str(), exe, sizeof exe - 1);
  std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
  if (const auto deleted = program.rfind(" (deleted)"); deleted != std::string::npos) program.resize(deleted);
  const std::string name = "/gnome-shell";
  const bool named =
      program.size() >= name.size() && program.compare(program.size() - name.size(), name.size(), name) == 0;
  if (doubt && named)
    *doubt = "its compositor, PID " + std::to_string(peer->pid) +
             ", is named gnome-shell but not taken for GNOME Shell: " + why;
  return false;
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

GnomeShellWindowSource::GnomeShellWindowSource(std::unique_ptr<Backend> backend, std::string displayName,
                                               std::uint32_t compositorUid)
    : backend_(std::move(backend)), displayName_(std::move(displayName)), compositorUid_(compositorUid) {}

GnomeShellWindowSource::~GnomeShellWindowSource() = default;

std::unique_ptr<GnomeShellWindowSource> GnomeShellWindowSource::Open(const std::string& waylandSocket,
                                                                     std::string* error, std::string* unwatched) {
  if (unwatched) unwatched->clear();
  const std::string socket = WaylandSocketPath(waylandSocket);
  if (socket.empty()) {
    SetError(error, "no Wayland socket is named, so no session bus is known");
    return nullptr;
  }
  const std::optional<ucred> compositor = CompositorOf(socket, error);
  if (!compositor) return nullptr;
  const auto compositorPid = static_cast<std::uint32_t>(compositor->pid);
  const auto compositorUid = static_cast<std::uint32_t>(compositor->uid);
  if (const std::string doubt = GnomeShellDoubt(compositor->pid); !doubt.empty()) {
    SetError(error, "the compositor of " + socket + ", PID " + std::to_string(compositorPid) +
                        ", is not taken for GNOME Shell: " + doubt);
    return nullptr;
  }
  const std::string address = GnomeSessionBusAddress(waylandSocket);
  std::string direct;
  UniqueFd pinned;
  if (!CheckBus(address, compositorUid, &direct, &pinned, error)) return nullptr;
  std::unique_ptr<Backend> backend;
  bool readerFailed = false;
  if (::geteuid() == 0 && compositorUid != 0) {
    // The speaker, dropped to the compositor's user, connects to the bus by its path itself:
    // whatever it reaches, it reaches as that user, who could as well.
    backend = BridgedBackend::Start(compositorUid, address, error, &readerFailed);
  } else {
    backend = DirectBackend::Connect(direct, error);
  }
  pinned.reset();
  if (!backend) {
    if (unwatched)
      *unwatched = readerFailed ? kGnomeReaderFailed : "GNOME Shell cannot be reached on the user's session bus";
    return nullptr;
  }
  // An honest daemon names the shell as the owner of its name: another owner is another
  // program answering for it. The user's own daemon may lie here; the rule on processes
  // holds all the same.
  if (backend->ShellPid() != compositorPid) {
    SetError(error, "org.gnome.Shell on the session bus " + address + " is PID " + std::to_string(backend->ShellPid()) +
                        ", not the compositor's, PID " + std::to_string(compositorPid));
    return nullptr;
  }
  return Listed(std::move(backend), socket, compositorUid, error, unwatched);
}

std::unique_ptr<GnomeShellWindowSource> GnomeShellWindowSource::Over(UniqueFd channel, pid_t child,
                                                                     const std::string& displayName,
                                                                     std::uint32_t compositorUid, std::string* error) {
  return Listed(BridgedBackend::Over(std::move(channel), child, "its user", error), displayName, compositorUid, error,
                nullptr);
}

std::unique_ptr<GnomeShellWindowSource> GnomeShellWindowSource::Listed(std::unique_ptr<Backend> backend,
                                                                       std::string displayName,
                                                                       std::uint32_t compositorUid, std::string* error,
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
      new GnomeShellWindowSource(std::move(backend), std::move(displayName), compositorUid));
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
        changes->push_back({Notice::Appeared, Line(w)});
      } else if (before->second.title != w.title || before->second.wmClass != w.wmClass ||
                 before->second.appId != w.appId) {
        changes->push_back({Notice::Changed, Line(w)});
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
  for (const auto& [id, w] : known_) snapshot.windows.push_back(Line(w));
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
        pending_.push_back({Notice::Appeared, Line(event.window)});
        break;
      case Event::Retitled:
      case Event::Reclassed:
        // The window as the extension tells it now, asked for after its signal.
        if (found == known_.end()) return;
        found->second.title = event.window.title;
        found->second.wmClass = event.window.wmClass;
        found->second.appId = event.window.appId;
        pending_.push_back({Notice::Changed, Line(found->second)});
        break;
      case Event::Removed:
        if (found == known_.end()) return;
        pending_.push_back({Notice::Gone, TopLevelWindow{handles_.HandleOf(id), true, 0, {}, {}}});
        known_.erase(found);
        handles_.Forget(id);
        break;
      case Event::Lost:
        if (onBroken_) {
          const std::function<void()> lost = std::move(onBroken_);
          onBroken_ = nullptr;
          lost();
        }
        return;
      case Event::Dropped:
        Resync("the process that speaks to GNOME Shell as its user sent " + std::to_string(id) +
               " notices more than are kept while a reply is awaited; they were dropped");
        return;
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

std::string GnomeShellWindowSource::LostReason() const { return backend_->LostWhy(); }

TopLevelWindow GnomeShellWindowSource::Line(const GnomeWindow& window) {
  TopLevelWindow line = GnomeWindowLine(window, handles_.HandleOf(window.id));
  if (!BelievedPid(line.pid, compositorUid_)) line.pid = 0;
  return line;
}

std::optional<std::uint32_t> GnomeShellWindowSource::OwnerPid(WindowHandle w) {
  doubtWindow_ = 0;
  doubt_.clear();
  const auto id = handles_.IdOf(w);
  if (!id) return std::nullopt;
  const auto found = known_.find(*id);
  if (found == known_.end() || found->second.pid == 0) return std::nullopt;
  // The extension's word is the shell's user's, who may have replaced it: a process of
  // another user is believed no more than a compositor's naming of it.
  if (std::string doubt = PidDoubt(found->second.pid, compositorUid_); !doubt.empty()) {
    doubtWindow_ = w;
    doubt_ = "GNOME Shell's extension named it, but " + doubt;
    return std::nullopt;
  }
  return found->second.pid;
}

std::string GnomeShellWindowSource::OwnerDoubt(WindowHandle w) const {
  return doubtWindow_ == w ? doubt_ : std::string();
}

void GnomeShellWindowSource::OnResync(std::function<void(const std::string& why)> resync) {
  onResync_ = std::move(resync);
}

void GnomeShellWindowSource::Resync(const std::string& why) {
  if (!onResync_) return;
  resyncWhy_ = why;
  if (!resync_) {
    resync_ = std::make_unique<QTimer>();
    resync_->setSingleShot(true);
    QObject::connect(resync_.get(), &QTimer::timeout, [this] {
      // A flood must not keep the service rescanning: the next one waits a while.
      resync_->setInterval(kResyncSpacingMs);
      if (onResync_) onResync_(resyncWhy_);
    });
  }
  if (!resync_->isActive()) resync_->start();
}

bool GnomeShellWindowSource::RequestClose(WindowHandle w) {
  const auto id = handles_.IdOf(w);
  return id && backend_->Close(*id);
}

std::uint32_t GnomeShellWindowSource::CompositorPid() const { return backend_->ShellPid(); }

const std::string& GnomeShellWindowSource::DisplayName() const { return displayName_; }

int RunGnomeWindowsAs(int argc, char** argv) {
  // First: on a channel of anyone but root, this program would speak to the extension under
  // our binary's place in its allow-list for whoever runs it.
  if (const int refused = RefuseUnlessServingRoot(kGnomeWindowsAsCommand)) return refused;
  if (argc != 3) {
    std::fputs("usage: gnome-windows-as ADDRESS (requests on standard input)\n", stderr);
    return 1;
  }
  std::unique_ptr<QCoreApplication> app;
  int appArgc = 1;
  if (QCoreApplication::instance() == nullptr) app = std::make_unique<QCoreApplication>(appArgc, argv);
  // Root reads what this process writes; waiting on root holds up no one but this process.
  LineChannel parent{UniqueFd(::dup(0)), -1};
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
        parent.Write({{QStringLiteral("closed"), closed}, {QStringLiteral("lost"), backend->Broken()}});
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
