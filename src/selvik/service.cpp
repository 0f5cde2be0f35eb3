#include "selvik/service.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>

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
  const passwd* pw = ::getpwuid(session.uid);
  return pw ? std::string(pw->pw_name) : std::to_string(session.uid);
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

Service::~Service() = default;

void Service::AddDisplay(std::unique_ptr<DisplayWindows> display, const XCookie& cookie, bool wayland,
                         const SessionDisplay* session) {
  const std::string name = display->DisplayName();
  Served& served = displays_[name];
  served.cookie = cookie;
  served.wayland = wayland;
  served.session = session ? *session : SessionDisplay{};
  Attach(name, served, std::move(display));
}

void Service::Attach(const std::string& name, Served& served, std::unique_ptr<DisplayWindows> display) {
  served.enforcer.reset();
  served.lostSaid = false;
  served.display = std::move(display);
  served.enforcer = std::make_unique<Enforcer>(*served.display, outside_);
  served.enforcer->ShareBusy(busy_);
  served.enforcer->SetPolicy(rules_, settings_, uidMin_);
  served.enforcer->Start();
  // A compositor that went away is told at once, not at the next rescan; later, for the
  // display must not be replaced inside its own call.
  served.display->OnBroken([this] { QTimer::singleShot(0, this, [this] { RescanAll(); }); });
  LogInfo("serving display " + Field(name));
  served.enforcer->Rescan();
  Look(name, served, served.enforcer->Unwatched());
}

void Service::RemoveDisplay(const std::string& name) {
  if (displays_.erase(name)) LogInfo("no longer serving display " + Field(name));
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
      LogInfo("no longer serving display " + Field(it->first) + ": its session ended");
      it = displays_.erase(it);
    }
  }
  for (const bool wayland : {false, true}) {
    for (const auto& [name, session] : wayland ? wantedWayland : wanted) {
      if (displays_.count(name)) continue;
      Served& served = displays_[name];
      // The cookie file is the session's user's to name, and is read as theirs.
      served.cookie = wayland ? XCookie{} : XCookie{session->xauthority, session->uid};
      served.wayland = wayland;
      served.session = *session;
      Reach(name, served);
    }
  }
}

bool Service::Reach(const std::string& name, Served& served) {
  const bool lost = served.display != nullptr;
  std::string error;
  std::string unwatched;
  auto display =
      served.wayland ? OpenWaylandDisplay(name, &error, &unwatched) : OpenDisplay(name, served.cookie, &error);
  if (display) {
    // An X server or compositor that restarted (a new login on the same display) is met again.
    if (lost) LogInfo("display " + Field(name) + " was lost and is reached again");
    Attach(name, served, std::move(display));
    return true;
  }
  if (!served.lostSaid) {
    LogError((lost ? "lost display " : "cannot serve display ") + Field(name) + ": " +
             Quoted(error, kMaxQuotedSentenceBytes) + "; trying again at each rescan");
    served.lostSaid = true;
  }
  // A display that does not answer at all (its session ending, its compositor restarting)
  // tells nothing of whether its windows could be seen.
  if (!unwatched.empty()) Look(name, served, unwatched);
  return false;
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
  // On this thread, whose loop reads every display's events and makes every decision: a
  // loop that stops turning (a call that waits for ever, a fault that spins) stops the
  // signs of life, and systemd restarts the service. Twice per timeout, as systemd asks.
  if (const std::int64_t usec = outside_.WatchdogUsec(); usec > 0) {
    connect(&alive_, &QTimer::timeout, this, [this] {
      std::string why;
      if (outside_.NotifyAlive(&why)) {
        aliveFailedSaid_ = false;
      } else if (!aliveFailedSaid_) {
        aliveFailedSaid_ = true;
        LogWarning("cannot tell the service manager's watchdog it still runs: " + Quoted(why, kMaxQuotedSentenceBytes));
      }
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
      if (served.enforcer) served.enforcer->SetPolicy(rules_, settings_, uidMin_);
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
  for (auto& [name, served] : displays_) {
    if (!served.display || served.display->Broken()) {
      Reach(name, served);
      continue;
    }
    served.enforcer->Rescan();
    Look(name, served, served.enforcer->Unwatched());
  }
}

void Service::Look(const std::string& name, Served& served, const std::string& cause) {
  if (cause.empty()) {
    if (!served.unwatchedActed.empty())
      LogInfo("display=" + Field(name) + " user=" + Field(UserOf(served.session)) + " session=" +
              Field(served.session.id) + " can be watched again: " + Quoted(served.unwatchedActed) + " holds no more");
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
  if (settings_.unwatched == Unwatched::Log) {
    LogWarning(subject +
               " action=log outcome=its windows cannot all be seen; the session goes on ([Selvik] "
               "unwatched=log)");
    return;
  }
  if (session.id.empty()) {
    LogWarning(subject + " action=log off outcome=no login session is known for this display: nothing ended");
    return;
  }
  std::string error;
  if (outside_.TerminateSession(session.id, &error)) {
    LogWarning(subject + " action=log off outcome=session " + Field(session.id) + " ended");
  } else {
    LogError(subject + " action=log off outcome=cannot end session " + Field(session.id) + ": " +
             Quoted(error, kMaxQuotedSentenceBytes));
  }
}

}  // namespace selvik
