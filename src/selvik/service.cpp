#include "selvik/service.h"

#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QThread>
#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/os/as_user.h"
#include "selvik/log.h"

namespace selvik {

namespace {
// Saves come as bursts (a file written beside, synced, renamed over): loading once they
// are over reads each file whole.
constexpr int kSettleMs = 200;
// How long a cause of a session's going unwatched must hold before it is taken, and how
// old its session must be: GNOME Shell enables its extensions within seconds of starting.
constexpr int kUnwatchedConfirmMs = 2000;
constexpr int kLoginSettleMs = 60000;

// The session's user; "?" for a display named on the command line, which no session is
// known for.
std::string UserOf(const SessionDisplay& session) {
  if (session.id.empty()) return "?";
  const std::string name = os::UserName(session.uid);
  return name.empty() ? std::to_string(session.uid) : name;
}

// A display's thread that has not run a call of its display for this long waits on
// something past every deadline it knows of.
constexpr std::chrono::seconds kStuckAfter{60};

// How long the service, when it ends, waits for a display's thread: past any deadline of a
// call it may be in (the X11 watchdog cuts a write at 10 s).
constexpr int kThreadStopMs = 15000;

ServedDisplay::Opener OpenerOf(const std::string& name, const XCookie& cookie, bool wayland) {
  return [name, cookie, wayland](std::string* error, std::string* unwatched) {
    return wayland ? OpenWaylandDisplay(name, error, unwatched) : OpenDisplay(name, cookie, error);
  };
}

// Not printf: the decimal point must not depend on the locale.
std::string Seconds(double seconds) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, seconds);
  return error == std::errc() ? std::string(text, end) : std::string("?");
}
}  // namespace

Service::Service(std::string systemDir, Outside& outside, QObject* parent)
    : QObject(parent),
      systemDir_(std::move(systemDir)),
      outside_(outside),
      rules_(std::make_shared<Rules>()),
      uidMin_(SystemUidMin()),
      unwatchedConfirmMs_(kUnwatchedConfirmMs),
      loginSettleMs_(kLoginSettleMs) {
  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, [this] { Reload(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Changed(); });
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { Changed(); });
  connect(&rescan_, &QTimer::timeout, this, [this] { RescanAll(); });
  confirm_.setSingleShot(true);
  connect(&confirm_, &QTimer::timeout, this, [this] { RescanAll(); });
}

Service::~Service() {
  for (auto& [name, served] : displays_) Retire(served);
  displays_.clear();
  // Each thread is through with its display once its current call is: within a deadline.
  for (QThread* thread : retiring_) {
    if (thread->wait(QDeadlineTimer(kThreadStopMs)))
      delete thread;
    else
      LogError("a display's thread did not end: left to the end of the process");
  }
}

void Service::ServeDisplay(const std::string& name, const XCookie& cookie, bool wayland,
                           const SessionDisplay* session) {
  Begin(name, OpenerOf(name, cookie, wayland), session, wayland, nullptr);
  displays_[name].cookie = cookie;
}

void Service::ServeDisplay(const std::string& name, ServedDisplay::Opener opener, const SessionDisplay* session) {
  Begin(name, std::move(opener), session, false, nullptr);
}

void Service::AddDisplay(std::unique_ptr<DisplayWindows> display, const XCookie& cookie, bool wayland,
                         const SessionDisplay* session) {
  const std::string name = display->DisplayName();
  Begin(name, OpenerOf(name, cookie, wayland), session, wayland, std::move(display));
  displays_[name].cookie = cookie;
}

void Service::Begin(const std::string& name, ServedDisplay::Opener opener, const SessionDisplay* session, bool wayland,
                    std::unique_ptr<DisplayWindows> opened) {
  if (const auto it = displays_.find(name); it != displays_.end()) {
    Retire(it->second);
    displays_.erase(it);
  }
  Served& served = displays_[name];
  served.id = nextId_++;
  served.wayland = wayland;
  served.session = session ? *session : SessionDisplay{};
  const std::uint64_t id = served.id;
  // Called on the display's thread; taken in on this one.
  auto looked = [this, id](const std::string& cause) {
    QMetaObject::invokeMethod(this, [this, id, cause] { Looked(id, cause); });
  };
  const bool ownThread = opened == nullptr;
  served.display = new ServedDisplay(name, std::move(opener), outside_, busy_, std::move(looked));
  if (ownThread) {
    served.thread = new QThread();
    served.thread->setObjectName(QStringLiteral("selvik-display"));
    served.display->moveToThread(served.thread);
    served.thread->start();
  }
  // A call is copied, a display is not: it is handed over through a holder.
  auto holder = std::make_shared<std::unique_ptr<DisplayWindows>>(std::move(opened));
  Post(served, [rules = rules_, settings = settings_, uidMin = uidMin_, holder](ServedDisplay& display) {
    display.SetPolicy(rules, settings, uidMin);
    display.Serve(std::move(*holder));
  });
}

void Service::Post(const Served& served, std::function<void(ServedDisplay&)> call) {
  ServedDisplay* display = served.display;
  // Direct where the display is served on this thread, queued onto its own otherwise.
  QMetaObject::invokeMethod(display, [display, call = std::move(call)] { call(*display); });
}

void Service::Retire(Served& served) {
  ServedDisplay* display = std::exchange(served.display, nullptr);
  if (!display) return;
  if (!served.thread) {
    delete display;
    return;
  }
  QThread* thread = std::exchange(served.thread, nullptr);
  retiring_.insert(thread);
  connect(thread, &QThread::finished, this, [this, thread] {
    retiring_.erase(thread);
    thread->wait();
    delete thread;
  });
  // After whatever call it is in: a display waiting on its server is let go at its deadline.
  QMetaObject::invokeMethod(display, [display] {
    delete display;
    QThread::currentThread()->quit();
  });
}

void Service::RemoveDisplay(const std::string& name) {
  const auto it = displays_.find(name);
  if (it == displays_.end()) return;
  Retire(it->second);
  displays_.erase(it);
  LogInfo("no longer serving display " + Field(name));
}

void Service::Looked(std::uint64_t id, const std::string& cause) {
  for (auto& [name, served] : displays_) {
    // A display let go, or replaced, may still tell of its last look.
    if (served.id == id) return Look(name, served, cause);
  }
}

void Service::SayStuckDisplays() {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [name, turned] : LastTurns()) {
    // Past every deadline of a call a display's thread may be in (10 s at most), and a ping.
    const bool stuck = now - turned > kStuckAfter;
    if (stuck && stuckSaid_.insert(name).second)
      LogWarning("display " + Field(name) + ": its thread has not turned for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - turned).count()) +
                 " s; the other displays are served");
    if (!stuck && stuckSaid_.erase(name) != 0) LogInfo("display " + Field(name) + ": its thread turns again");
  }
}

void Service::PingDisplays() {
  for (const auto& [name, served] : displays_) served.display->Ping();
}

std::map<std::string, std::chrono::steady_clock::time_point> Service::LastTurns() const {
  std::map<std::string, std::chrono::steady_clock::time_point> turns;
  for (const auto& [name, served] : displays_) turns[name] = served.display->LastTurn();
  return turns;
}

void Service::ServeSessions(const std::vector<SessionDisplay>& sessions) {
  // By name: an X display's, or a compositor's socket path (which never looks like one).
  std::map<std::string, const SessionDisplay*> wanted;
  std::map<std::string, const SessionDisplay*> wantedWayland;
  for (const SessionDisplay& s : sessions) {
    if (!s.display.empty()) wanted.emplace(s.display, &s);
    if (!s.wayland.empty()) wantedWayland.emplace(s.wayland, &s);
  }
  for (auto it = displays_.begin(); it != displays_.end();) {
    if (it->second.wayland ? wantedWayland.count(it->first) != 0 : wanted.count(it->first) != 0) {
      ++it;
    } else {
      LogInfo("no longer serving display " + Field(it->first) +
              (it->second.session.found ? ": its socket is gone" : ": its session ended"));
      Retire(it->second);
      it = displays_.erase(it);
    }
  }
  for (const bool wayland : {false, true}) {
    for (const auto& [name, session] : wayland ? wantedWayland : wanted) {
      // The cookie file is the session's user's to name, and is read as theirs; or the X
      // server's own, read as its user's.
      const XCookie cookie = wayland ? XCookie{} : XCookie{session->xauthority, session->uid, session->serversCookie};
      if (const auto it = displays_.find(name); it != displays_.end()) {
        // A display found by its socket may be named by a session later, or no longer: its
        // session is the one the unwatched policy ends. A cookie that changed with it is
        // used from a connection of its own.
        it->second.session = *session;
        if (it->second.cookie == cookie) continue;
      }
      ServeDisplay(name, cookie, wayland, session);
    }
  }
}

void Service::Changed() {
  // Changes that never stop (a folder others write into) must not put the load off for
  // ever: past a few settle times it happens anyway.
  if (!settle_.isActive()) burst_.start();
  if (burst_.elapsed() < 10 * settle_.interval()) settle_.start();
}

void Service::Start() {
  Reload();
  rescan_.start(settings_.rescanSeconds * 1000);
  std::string error;
  if (!outside_.NotifyReady(&error))
    LogWarning("cannot tell the service manager it is ready: " + Quoted(error, kMaxQuotedSentenceBytes));
  // On this thread, whose loop keeps the sessions, the rules and the unwatched policy and
  // hands every display its work: a loop that stops turning (a call that waits for ever, a
  // fault that spins) stops the signs of life, and systemd restarts the service. Twice per
  // timeout, as systemd asks. A display's own thread does not hold them back: what it waits
  // on is a user's to stall, and a user must not be able to have the service restarted for
  // everyone. A display whose thread stops turning is said instead.
  if (const std::int64_t usec = outside_.WatchdogUsec(); usec > 0) {
    connect(&alive_, &QTimer::timeout, this, [this] {
      std::string why;
      if (outside_.NotifyAlive(&why)) {
        aliveFailedSaid_ = false;
      } else if (!aliveFailedSaid_) {
        aliveFailedSaid_ = true;
        LogWarning("cannot tell the service manager's watchdog it still runs: " + Quoted(why, kMaxQuotedSentenceBytes));
      }
      SayStuckDisplays();
      PingDisplays();
    });
    alive_.start(static_cast<int>(std::clamp<std::int64_t>(usec / 2000, 1, 24 * 3600 * 1000)));
    LogInfo("the service manager's watchdog is told every " + std::to_string(alive_.interval()) + " ms");
  }
}

void Service::Reload() {
  Load load = LoadInputs(systemDir_);
  ++loads_;
  if (!load.locatorFound) {
    if (!noLocatorSaid_)
      LogWarning("no locator " + load.locatorPath + " yet: enforcing nothing until Vexlor writes one");
    noLocatorSaid_ = true;
  } else {
    noLocatorSaid_ = false;
  }
  for (const LoadMessage& message : load.messages) Log(message.priority, message.text);
  bool changed = false;
  if (load.rules) {
    rules_ = std::shared_ptr<const Rules>(std::move(load.rules));
    changed = true;
    LogInfo("loaded " + std::to_string(rules_->EntryCount()) + " entries from " + load.dataPath);
  }
  if (load.settings) {
    settings_ = *load.settings;
    changed = true;
    LogInfo(std::string("settings: action ") + ActionName(settings_.action) + ", rescan every " +
            std::to_string(settings_.rescanSeconds) + " s, grace " + Seconds(settings_.graceSeconds) + " s, messages " +
            (settings_.message ? "on" : "off") + ", unwatched sessions " + UnwatchedName(settings_.unwatched));
    if (!settings_.unwatchedValue.empty())
      LogWarning("[Selvik] unwatched=" + Quoted(settings_.unwatchedValue) + " is neither log nor logoff: taken as log");
    if (rescan_.isActive() && rescan_.interval() != settings_.rescanSeconds * 1000)
      rescan_.start(settings_.rescanSeconds * 1000);
    outside_.ConfigureSource(settings_.source, settings_.updateSeconds, load.dataPath);
  }
  Watch(load);
  if (changed) {
    for (auto& [name, served] : displays_) {
      Post(served, [rules = rules_, settings = settings_, uidMin = uidMin_](ServedDisplay& display) {
        display.SetPolicy(rules, settings, uidMin);
      });
    }
    RescanAll();
  }
}

void Service::Watch(const Load& load) {
  // Folders for the renames that saves are; the files too, for a save written in place
  // (a file with other names), which a folder's watch does not see. A renamed-over file
  // drops out of the watch, so each load adds it again.
  QStringList wanted;
  for (const std::string& folder : FoldersOf(load, systemDir_)) wanted << QString::fromStdString(folder);
  for (const std::string* file : {&load.locatorPath, &load.dataPath, &load.settingsPath}) {
    if (!file->empty()) wanted << QString::fromStdString(*file);
  }
  QStringList add;
  const QStringList watched = watcher_.files() + watcher_.directories();
  for (const QString& path : wanted) {
    struct stat st {};
    if (!watched.contains(path) && ::stat(path.toStdString().c_str(), &st) == 0) add << path;
  }
  QStringList drop;
  for (const QString& path : watched) {
    if (!wanted.contains(path)) drop << path;
  }
  if (!drop.isEmpty()) watcher_.removePaths(drop);
  if (!add.isEmpty()) watcher_.addPaths(add);
  if (!watcher_.directories().contains(QString::fromStdString(systemDir_)))
    LogWarning("cannot watch " + systemDir_ + ": it is looked at again at each rescan");
}

void Service::RescanAll() {
  // A system folder that did not exist at the last load is looked for again.
  if (!watcher_.directories().contains(QString::fromStdString(systemDir_))) {
    struct stat st {};
    if (::stat(systemDir_.c_str(), &st) == 0) Reload();
  }
  // Each display looks on its own thread, and tells what it found when it has.
  for (auto& [name, served] : displays_) Post(served, [](ServedDisplay& display) { display.Rescan(); });
}

void Service::Look(const std::string& name, Served& served, const std::string& cause) {
  if (cause.empty()) {
    if (!served.unwatchedActed.empty())
      LogDecision(Priority::Info,
                  "display=" + Field(name) + " user=" + Field(UserOf(served.session)) +
                      " session=" + Field(served.session.id) +
                      " can be watched again: " + Quoted(served.unwatchedActed) + " holds no more",
                  {DecisionKind::WatchedAgain,
                   {{"SELVIK_DISPLAY", name},
                    {"SELVIK_USER", UserOf(served.session)},
                    {"SELVIK_SESSION", served.session.id},
                    {"SELVIK_UNWATCHED", served.unwatchedActed}}});
    served.unwatched.clear();
    served.unwatchedActed.clear();
    return;
  }
  if (cause != served.unwatched) {
    served.unwatched = cause;
    served.unwatchedSince.start();
  }
  if (cause == served.unwatchedActed) return;
  // A cause is taken once it has held a while, not at one look: an extension is off for a
  // moment while the shell starts or turns it off and on again. A session that has just
  // begun is given time for its shell to start.
  qint64 wait = unwatchedConfirmMs_ - served.unwatchedSince.elapsed();
  if (served.session.startedUsec != 0) {
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const qint64 age = (now - static_cast<qint64>(served.session.startedUsec)) / 1000;
    wait = std::max(wait, static_cast<qint64>(loginSettleMs_) - age);
  }
  if (wait > 0) {
    if (!confirm_.isActive() || confirm_.remainingTime() > wait) confirm_.start(static_cast<int>(wait));
    return;
  }
  served.unwatchedActed = cause;
  ActOnUnwatched(name, served);
}

void Service::ActOnUnwatched(const std::string& name, Served& served) {
  const SessionDisplay& session = served.session;
  const std::string subject = "display=" + Field(name) + " user=" + Field(UserOf(session)) +
                              " session=" + Field(session.id) + " unwatched=" + Quoted(served.unwatched);
  const auto say = [&](Priority priority, const char* action, const std::string& outcome) {
    LogDecision(priority, subject + " action=" + action + " outcome=" + outcome,
                {DecisionKind::Unwatched,
                 {{"SELVIK_DISPLAY", name},
                  {"SELVIK_USER", UserOf(session)},
                  {"SELVIK_SESSION", session.id},
                  {"SELVIK_UNWATCHED", served.unwatched},
                  {"SELVIK_ACTION", action},
                  {"SELVIK_OUTCOME", outcome}}});
  };
  if (settings_.unwatched == Unwatched::Log) {
    say(Priority::Warning, "log", "its windows cannot all be seen; the session goes on ([Selvik] unwatched=log)");
    return;
  }
  if (session.id.empty()) {
    say(Priority::Warning, "log off", "no login session is known for this display: nothing ended");
    return;
  }
  std::string error;
  if (outside_.TerminateSession(session.id, &error)) {
    say(Priority::Warning, "log off", "session " + Field(session.id) + " ended");
  } else {
    say(Priority::Error, "log off",
        "cannot end session " + Field(session.id) + ": " + Quoted(error, kMaxQuotedSentenceBytes));
  }
}

}  // namespace selvik
