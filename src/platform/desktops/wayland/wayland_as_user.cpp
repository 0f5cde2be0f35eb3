#include "platform/desktops/wayland/wayland_as_user.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <limits>

#include "platform/os/as_user.h"

namespace os {
namespace {

// The child connects, settles the compositor's first state and asks its interface for the
// processes: a few round trips and at most one interface's timeout, well inside these.
constexpr int kStartTimeoutMs = 5000;
// A request and its reply, together: a child that takes no request (it stopped reading)
// is as lost as one that does not answer.
constexpr int kReplyTimeoutMs = 5000;
// Dropped notices are looked at again at most this often, so that a flood of them does
// not make the service do nothing but rescan.
constexpr int kResyncSpacingMs = 1000;

SocketDeadline After(int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::optional<std::uint32_t> U32(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double d = value.toDouble();
  if (!(d >= 0 && d <= std::numeric_limits<std::uint32_t>::max()) || d != static_cast<double>(static_cast<qint64>(d)))
    return std::nullopt;
  return static_cast<std::uint32_t>(d);
}

}  // namespace

namespace bridge {

QJsonObject EncodeWindow(const TopLevelWindow& window) {
  return {{QStringLiteral("id"), static_cast<qint64>(window.id)},
          {QStringLiteral("pid"), static_cast<qint64>(window.pid)},
          {QStringLiteral("caption"), Q(window.caption)},
          {QStringLiteral("class"), Q(window.className)}};
}

std::optional<TopLevelWindow> DecodeWindow(const QJsonValue& value, std::uint32_t compositorUid) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const auto id = U32(o.value(QStringLiteral("id")));
  const auto pid = U32(o.value(QStringLiteral("pid")));
  const QJsonValue caption = o.value(QStringLiteral("caption"));
  const QJsonValue className = o.value(QStringLiteral("class"));
  // An id below the Wayland range would be taken for an X window of the same list.
  if (!id || *id < kFirstWaylandWindow || !pid || !caption.isString() || !className.isString()) return std::nullopt;
  TopLevelWindow w;
  w.id = *id;
  w.pid = BelievedPid(*pid, compositorUid) ? *pid : 0;
  w.caption = caption.toString().toStdString();
  w.className = className.toString().toStdString();
  return w;
}

std::optional<WindowSnapshot> DecodeSnapshot(const QJsonValue& value, std::uint32_t compositorUid) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const QJsonValue reachable = o.value(QStringLiteral("reachable"));
  const QJsonValue error = o.value(QStringLiteral("error"));
  const QJsonValue notice = o.value(QStringLiteral("notice"));
  const QJsonValue windows = o.value(QStringLiteral("windows"));
  if (!reachable.isBool() || !error.isString() || !notice.isString() || !windows.isArray()) return std::nullopt;
  WindowSnapshot snap;
  snap.reachable = reachable.toBool();
  snap.error = error.toString().toStdString();
  snap.notice = notice.toString().toStdString();
  for (const QJsonValue& w : windows.toArray()) {
    auto window = DecodeWindow(w, compositorUid);
    if (!window) return std::nullopt;
    snap.windows.push_back(std::move(*window));
  }
  return snap;
}

namespace {
constexpr const char* kKinds[] = {"appeared", "changed", "gone"};
}

std::optional<std::vector<WaylandWindowSource::Notice>> DecodeNotices(const QJsonValue& value,
                                                                      std::uint32_t compositorUid) {
  if (!value.isArray()) return std::nullopt;
  std::vector<WaylandWindowSource::Notice> notices;
  for (const QJsonValue& item : value.toArray()) {
    const QJsonObject o = item.toObject();
    const QString kind = o.value(QStringLiteral("kind")).toString();
    int k = 0;
    while (k < 3 && kind != QLatin1String(kKinds[k])) ++k;
    auto window = DecodeWindow(o.value(QStringLiteral("window")), compositorUid);
    if (k == 3 || !window) return std::nullopt;
    notices.push_back({static_cast<WaylandWindowSource::Notice::Kind>(k), std::move(*window)});
  }
  return notices;
}

}  // namespace bridge

std::unique_ptr<WaylandBridge> WaylandBridge::Start(const std::string& socketPath, std::uint32_t uid,
                                                    std::uint32_t compositorUid, std::string* error) {
  std::string failure;
  auto child = StartSelfAsUser(uid, {"vexlor-wayland", kWaylandWindowsAsCommand, socketPath}, &failure);
  if (!child) {
    *error = "Cannot start this program as the Wayland display's user: " + failure;
    return nullptr;
  }
  return Over(std::move(child->channel), child->pid, compositorUid, error);
}

std::unique_ptr<WaylandBridge> WaylandBridge::Over(UniqueFd channel, pid_t child, std::uint32_t compositorUid,
                                                   std::string* error) {
  std::unique_ptr<WaylandBridge> bridge(new WaylandBridge(std::move(channel), child, compositorUid));
  const auto hello = bridge->Await(After(kStartTimeoutMs));
  const QJsonObject said = hello ? hello->value(QStringLiteral("hello")).toObject() : QJsonObject();
  const QString protocol = said.value(QStringLiteral("protocol")).toString();
  if (!hello || !hello->value(QStringLiteral("hello")).isObject() ||
      !(protocol.isEmpty() || protocol == QStringLiteral("wlr") || protocol == QStringLiteral("ext") ||
        protocol == QStringLiteral("kde"))) {
    const std::string why = hello ? hello->value(QStringLiteral("error")).toString().toStdString() : std::string();
    *error = !why.empty() ? why : "the process that reads the Wayland display as its user " + bridge->lostWhy_;
    if (why.empty() && !bridge->reader_.refused().empty()) *error += " (\"" + bridge->reader_.refused() + "\")";
    return nullptr;
  }
  bridge->protocol_ = protocol.toStdString();
  return bridge;
}

WaylandBridge::WaylandBridge(UniqueFd channel, pid_t child, std::uint32_t compositorUid)
    : channel_(std::move(channel)), child_(child), compositorUid_(compositorUid) {}

WaylandBridge::~WaylandBridge() {
  notifier_.reset();
  resync_.reset();
  EndUserChild(channel_.get(), child_);
}

void WaylandBridge::Lose(const std::string& why) {
  if (lost_) return;
  lost_ = true;
  lostWhy_ = why;
  if (notifier_) notifier_->setEnabled(false);
  if (onLost_) {
    const std::function<void()> lost = std::move(onLost_);
    onLost_ = nullptr;
    lost();
  }
}

bool WaylandBridge::Fill(int timeoutMs) { return ReadJsonLines(channel_.get(), &reader_, timeoutMs); }

bool WaylandBridge::Send(const QJsonObject& request, SocketDeadline deadline) {
  if (lost_) return false;
  switch (WriteJsonLine(channel_.get(), request, deadline)) {
    case SocketIo::kDone:
      return true;
    case SocketIo::kTimedOut:
      Lose("took no request in time (it stopped reading)");
      return false;
    case SocketIo::kClosed:
      Lose("ended");
      return false;
  }
  return false;
}

bool WaylandBridge::TakeEvent(const QJsonObject& message) {
  if (!message.contains(QStringLiteral("notices")) && !message.contains(QStringLiteral("broken"))) return false;
  const qsizetype size = reader_.LastSize();
  // A broken compositor is kept whatever the bound: it ends the bridge.
  if (!message.contains(QStringLiteral("broken")) &&
      (events_.size() >= kMaxKeptEvents || keptBytes_ + size > kMaxKeptEventBytes)) {
    ++dropped_;
    return true;
  }
  events_.push_back(message);
  keptBytes_ += size;
  return true;
}

void WaylandBridge::Resync() {
  if (dropped_ == 0 || !onResync_ || lost_) return;
  if (!resync_) {
    resync_ = std::make_unique<QTimer>();
    resync_->setSingleShot(true);
    QObject::connect(resync_.get(), &QTimer::timeout, [this] {
      if (lost_ || dropped_ == 0) return;
      const std::string why = "the process that reads it as its user sent " + std::to_string(dropped_) +
                              " notices more than are kept while a reply is awaited; they were dropped";
      dropped_ = 0;
      // The next batch of drops waits a while: a flood must not keep the service rescanning.
      resync_->setInterval(kResyncSpacingMs);
      if (onResync_) onResync_(why);
    });
  }
  if (!resync_->isActive()) resync_->start();
}

std::optional<QJsonObject> WaylandBridge::Await(SocketDeadline deadline) {
  std::optional<QJsonObject> reply;
  while (!lost_) {
    while (auto message = reader_.Next()) {
      if (!TakeEvent(*message)) {
        reply = std::move(message);
        break;
      }
    }
    if (reply) break;
    if (reader_.bad()) {
      Lose("said what is no message");
      break;
    }
    const int left = MillisecondsLeft(deadline);
    if (left <= 0) {
      Lose("did not answer in time");
      break;
    }
    if (!Fill(left)) Lose("ended");
  }
  // Events that came in behind the reply are read already: the socket's notifier will not
  // tell of them again. Nothing but events may follow a reply before the next request.
  while (auto message = reader_.Next()) {
    if (!TakeEvent(*message)) Lose("said what is no message");
  }
  if (reader_.bad()) Lose("said what is no message");
  // Events met on the way are handed on from the event loop, never from inside a call.
  if (!events_.empty() && notifier_) QTimer::singleShot(0, notifier_.get(), [this] { Deliver(); });
  Resync();
  return reply;
}

std::optional<QJsonObject> WaylandBridge::Ask(const QJsonObject& request) {
  const SocketDeadline deadline = After(kReplyTimeoutMs);
  if (!Send(request, deadline)) return std::nullopt;
  return Await(deadline);
}

void WaylandBridge::Deliver() {
  std::vector<QJsonObject> events;
  events.swap(events_);
  keptBytes_ = 0;
  for (const QJsonObject& event : events) {
    if (lost_) return;
    if (event.contains(QStringLiteral("broken"))) {
      Lose(event.value(QStringLiteral("broken")).toString().toStdString());
      return;
    }
    const auto notices = bridge::DecodeNotices(event.value(QStringLiteral("notices")), compositorUid_);
    if (!notices) {
      Lose("said what is no message");
      return;
    }
    if (onNotices_ && !notices->empty()) onNotices_(*notices);
  }
}

WindowSnapshot WaylandBridge::Snapshot() {
  WindowSnapshot snap;
  const auto reply = Ask({{QStringLiteral("op"), QStringLiteral("snapshot")}});
  std::optional<WindowSnapshot> told;
  if (reply) told = bridge::DecodeSnapshot(reply->value(QStringLiteral("snapshot")), compositorUid_);
  if (reply && !told) Lose("said what is no message");
  if (!told) {
    snap.error = "the process that reads it as its user " + lostWhy_;
    return snap;
  }
  // The child goes once it finds the compositor gone; so is the bridge.
  if (!told->reachable) Lose("saw the compositor's connection break");
  return *told;
}

void WaylandBridge::Watch(std::function<void(const std::vector<WaylandWindowSource::Notice>&)> onNotices) {
  onNotices_ = std::move(onNotices);
  if (!notifier_ && !lost_) {
    notifier_ = std::make_unique<QSocketNotifier>(static_cast<qintptr>(channel_.get()), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      if (!Fill(0)) {
        Lose("ended");
        return;
      }
      while (auto message = reader_.Next()) {
        // Replies come only to a request, and none is waiting here.
        if (!TakeEvent(*message)) {
          Lose("said what is no message");
          return;
        }
      }
      if (reader_.bad()) {
        Lose("said what is no message");
        return;
      }
      Deliver();
      Resync();
    });
  }
  const auto reply = Ask({{QStringLiteral("op"), QStringLiteral("watch")}});
  if (reply && !reply->value(QStringLiteral("watching")).toBool()) Lose("said what is no message");
}

std::optional<std::uint32_t> WaylandBridge::OwnerPid(WindowHandle w) {
  const auto reply =
      Ask({{QStringLiteral("op"), QStringLiteral("owner")}, {QStringLiteral("id"), static_cast<qint64>(w)}});
  if (!reply) return std::nullopt;
  const auto pid = U32(reply->value(QStringLiteral("owner")));
  if (!pid) {
    Lose("said what is no message");
    return std::nullopt;
  }
  doubtWindow_ = w;
  doubt_ = *pid == 0 ? std::string() : PidDoubt(*pid, compositorUid_);
  if (*pid == 0 || !doubt_.empty()) return std::nullopt;
  return *pid;
}

bool WaylandBridge::RequestClose(WindowHandle w) {
  const auto reply =
      Ask({{QStringLiteral("op"), QStringLiteral("close")}, {QStringLiteral("id"), static_cast<qint64>(w)}});
  if (!reply) return false;
  const QJsonValue closed = reply->value(QStringLiteral("closed"));
  if (!closed.isBool()) Lose("said what is no message");
  return closed.toBool();
}

int RunWaylandWindowsAs(int argc, char** argv) {
  // First: on a channel of anyone but root, this program would read the user's compositor
  // under our binary's grant for whoever runs it.
  if (const int refused = RefuseUnlessServingRoot(kWaylandWindowsAsCommand)) return refused;
  // The channel is standard input, output and error alike; nothing but our messages may go
  // there (libwayland and Qt write their warnings to standard error), so the rest goes to
  // /dev/null.
  const int channel = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (channel < 0 || null < 0) return 1;
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close(null);
  UniqueFd parent(channel);
  // Root reads what this process writes; waiting on root holds up no one but the user's own
  // process.
  const auto tell = [&parent](const QJsonObject& message) {
    return WriteJsonLine(parent.get(), message, SocketDeadline::max()) == SocketIo::kDone;
  };
  if (argc != 3) {
    tell({{QStringLiteral("error"), QStringLiteral("usage: wayland-windows-as SOCKET")}});
    return 2;
  }
  // As root, Open would start another of these.
  if (::getuid() == 0 || ::geteuid() == 0) {
    tell({{QStringLiteral("error"), QStringLiteral("wayland-windows-as does not run as root")}});
    return 1;
  }
  std::unique_ptr<QCoreApplication> app;
  int appArgc = 1;
  if (QCoreApplication::instance() == nullptr) app = std::make_unique<QCoreApplication>(appArgc, argv);
  std::string error;
  auto source = WaylandWindowSource::OpenHere(argv[2], &error);
  if (!source) {
    tell({{QStringLiteral("error"), Q(error)}});
    return 1;
  }
  if (!tell({{QStringLiteral("hello"), QJsonObject{{QStringLiteral("protocol"), Q(source->Protocol())}}}})) return 1;

  int result = 0;
  source->OnBroken([&] {
    tell({{QStringLiteral("broken"), QStringLiteral("saw the compositor's connection break")}});
    result = 1;
    QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
  });
  JsonLines requests(JsonLines::Strays::Refuse);
  QSocketNotifier readable(parent.get(), QSocketNotifier::Read);
  QObject::connect(&readable, &QSocketNotifier::activated, [&] {
    if (!ReadJsonLines(parent.get(), &requests, 0)) {
      readable.setEnabled(false);
      QCoreApplication::exit(result);
      return;
    }
    while (auto request = requests.Next()) {
      const QString op = request->value(QStringLiteral("op")).toString();
      const WindowHandle id = static_cast<WindowHandle>(request->value(QStringLiteral("id")).toInteger());
      QJsonObject reply;
      if (op == QStringLiteral("snapshot")) {
        const WindowSnapshot snap = source->Snapshot();
        QJsonArray windows;
        for (const TopLevelWindow& w : snap.windows) windows.append(bridge::EncodeWindow(w));
        reply = {{QStringLiteral("snapshot"), QJsonObject{{QStringLiteral("reachable"), snap.reachable},
                                                          {QStringLiteral("error"), Q(snap.error)},
                                                          {QStringLiteral("notice"), Q(snap.notice)},
                                                          {QStringLiteral("windows"), windows}}}};
      } else if (op == QStringLiteral("watch")) {
        source->Watch([&tell](const std::vector<WaylandWindowSource::Notice>& notices) {
          QJsonArray list;
          for (const auto& notice : notices)
            list.append(QJsonObject{{QStringLiteral("kind"), QLatin1String(bridge::kKinds[notice.kind])},
                                    {QStringLiteral("window"), bridge::EncodeWindow(notice.window)}});
          tell({{QStringLiteral("notices"), list}});
        });
        reply = {{QStringLiteral("watching"), true}};
      } else if (op == QStringLiteral("owner")) {
        reply = {{QStringLiteral("owner"), static_cast<qint64>(source->OwnerPid(id).value_or(0))}};
      } else if (op == QStringLiteral("close")) {
        reply = {{QStringLiteral("closed"), source->RequestClose(id)}};
      } else {
        reply = {{QStringLiteral("error"), QStringLiteral("unknown request")}};
      }
      if (!tell(reply)) QCoreApplication::exit(result);
    }
    if (requests.bad()) QCoreApplication::exit(1);
  });
  QCoreApplication::exec();
  return result;
}

}  // namespace os
