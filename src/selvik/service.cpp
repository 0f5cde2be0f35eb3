#include "selvik/service.h"

#include <sys/stat.h>

#include <charconv>

#include "selvik/log.h"

namespace selvik {

namespace {
// Saves come as bursts (a file written beside, synced, renamed over): loading once they
// are over reads each file whole.
constexpr int kSettleMs = 200;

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
      uidMin_(SystemUidMin()) {
  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, [this] { Reload(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Changed(); });
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { Changed(); });
  connect(&rescan_, &QTimer::timeout, this, [this] { RescanAll(); });
}

Service::~Service() = default;

void Service::AddDisplay(std::unique_ptr<DisplayWindows> display, const XCookie& cookie, bool wayland) {
  const std::string name = display->DisplayName();
  Served& served = displays_[name];
  served.enforcer.reset();
  served.cookie = cookie;
  served.wayland = wayland;
  served.lostSaid = false;
  served.display = std::move(display);
  served.enforcer = std::make_unique<Enforcer>(*served.display, outside_);
  served.enforcer->ShareBusy(busy_);
  served.enforcer->SetPolicy(rules_, settings_, uidMin_);
  served.enforcer->Start();
  // A compositor that went away is told at once, not at the next rescan; later, for the
  // display must not be replaced inside its own call.
  served.display->OnBroken([this] { QTimer::singleShot(0, this, [this] { RescanAll(); }); });
  LogInfo("serving display " + name);
  served.enforcer->Rescan();
}

void Service::RemoveDisplay(const std::string& name) {
  if (displays_.erase(name)) LogInfo("no longer serving display " + name);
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
      LogInfo("no longer serving display " + it->first + ": its session ended");
      it = displays_.erase(it);
    }
  }
  for (const auto& [name, session] : wanted) {
    if (displays_.count(name)) continue;
    std::string error;
    // The cookie file is the session's user's to name, and is read as theirs.
    const XCookie cookie{session->xauthority, session->uid};
    if (auto display = OpenDisplay(name, cookie, &error))
      AddDisplay(std::move(display), cookie);
    else
      LogError("cannot serve display " + name + ": " + error);
  }
  for (const auto& [name, session] : wantedWayland) {
    if (displays_.count(name)) continue;
    std::string error;
    if (auto display = OpenWaylandDisplay(name, &error))
      AddDisplay(std::move(display), {}, true);
    else
      LogError("cannot serve display " + name + ": " + error);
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
  if (!outside_.NotifyReady(&error)) LogWarning("cannot tell the service manager it is ready: " + error);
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
            (settings_.message ? "on" : "off"));
    if (rescan_.isActive() && rescan_.interval() != settings_.rescanSeconds * 1000)
      rescan_.start(settings_.rescanSeconds * 1000);
    outside_.ConfigureSource(settings_.source, settings_.updateSeconds, load.dataPath);
  }
  Watch(load);
  if (changed) {
    for (auto& [name, served] : displays_) served.enforcer->SetPolicy(rules_, settings_, uidMin_);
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
    if (served.display->Broken()) {
      // An X server or compositor that restarted (a new login on the same display) is met again.
      std::string error;
      auto display = served.wayland ? OpenWaylandDisplay(name, &error) : OpenDisplay(name, served.cookie, &error);
      if (display) {
        LogInfo("display " + name + " was lost and is reached again");
        const XCookie cookie = served.cookie;
        const bool wayland = served.wayland;
        AddDisplay(std::move(display), cookie, wayland);
      } else if (!served.lostSaid) {
        LogError("lost display " + name + ": " + error + "; trying again at each rescan");
        served.lostSaid = true;
      }
      continue;
    }
    served.enforcer->Rescan();
  }
}

}  // namespace selvik
