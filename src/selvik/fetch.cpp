/*
 * Runs the unprivileged fetch side. A Fetcher reads the locator in the system folder to find the
 * data file, reads the settings file beside it, and passes the source, its interval, the data path
 * and the candidate path in the handover folder to a SourceUpdater. Load runs at start, every 60
 * seconds, and 200 ms after the last change the watcher reports. Values that cannot be read leave
 * the previous configuration in place.
 */
#include "selvik/fetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFileSystemWatcher>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/os/files.h"
#include "platform/os/system_dir.h"
#include "selvik/inputs.h"
#include "selvik/log.h"
#include "selvik/settings.h"
#include "selvik/source.h"

namespace selvik {

namespace {

// As the service, so that an Ansible run or a Vexlor save is read once, whole.
constexpr int kSettleMs = 200;

// With the locator's leading slash, "/x/list" gives "/x" and "/list" gives "/", so the root is
// kept rather than left empty.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The source as the log may show it: an address without its user and password.
std::string Shown(const std::string& source) {
  const QUrl url(QString::fromStdString(source), QUrl::TolerantMode);
  // Only http and https addresses lose their user info; any other source, such as a file path, is
  // logged as given.
  if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
    return url.toDisplayString(QUrl::RemoveUserInfo).toStdString();
  return source;
}

// Why a file cannot be read, for the log; a refusal names the right it lacks.
std::string Unreadable(int error) {
  if (error == ENOENT) return "it is missing";
  if (error == EACCES)
    return std::string(std::strerror(error)) + " (the fetcher reads it as a member of the system folder's group)";
  return std::strerror(error);
}

class Fetcher : public QObject {
 public:
  Fetcher(std::string systemDir, QString folder) : systemDir_(std::move(systemDir)), folder_(std::move(folder)) {
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMs);
    connect(&settle_, &QTimer::timeout, this, [this] { Load(); });
    // Every reported change restarts the single-shot timer, so a burst of changes ends in one Load
    // 200 ms after the last.
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { settle_.start(); });
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { settle_.start(); });
    // A folder that is not there yet (no locator published) is looked for again.
    recheck_.setInterval(60000);
    // The minute timer loads whether or not anything changed, which also picks up paths that could
    // not be watched while they were missing.
    connect(&recheck_, &QTimer::timeout, this, [this] { Load(); });
    connect(&updater_, &SourceUpdater::Failed, this, [](const QString& why) {
      LogWarning("the list's source: " + Quoted(why.toStdString(), kMaxQuotedSentenceBytes));
    });
    connect(&updater_, &SourceUpdater::HandedOver, this, [this] {
      LogInfo("the list from " + Quoted(Shown(source_)) +
              " differs from the data file: handed over to the service in " + folder_.toStdString());
    });
  }

  void Start() {
    const std::string folder = folder_.toStdString();
    if (::access(folder.c_str(), W_OK) != 0)
      LogError("cannot write the handover folder " + folder + ": " + std::strerror(errno) +
               "; no list can be handed over until it can");
    Load();
    recheck_.start();
  }

 private:
  void Load() {
    const std::string locatorPath = systemDir_ + "/" + kLocatorName;
    std::string dataPath;
    std::optional<Settings> settings;
    std::string said;
    // errno is cleared before each read so the cause tested afterwards belongs to that read, not
    // to an earlier call.
    errno = 0;
    const std::optional<std::string> locator = os::ReadWholeFile(locatorPath);
    if (!locator) {
      said = errno == ENOENT ? "no locator " + locatorPath + " yet: fetching nothing until Vexlor writes one"
                             : "cannot read the locator " + locatorPath + ": " + Unreadable(errno);
    } else if (locator->empty() || locator->front() != '/' || locator->find('\0') != std::string::npos ||
               locator->size() > 4096) {
      // The locator's whole content must be an absolute path of at most 4096 bytes with no NUL;
      // anything else is refused without reading the settings.
      said = "the locator " + locatorPath + " names no full path";
    } else {
      dataPath = *locator;
      const std::string iniPath = FolderOf(dataPath) + "/" + kSettingsName;
      errno = 0;
      if (const std::optional<std::string> ini = os::ReadWholeFile(iniPath)) {
        settings = ParseSettings(*ini);
      } else {
        said = "cannot read the settings " + iniPath + ": " + Unreadable(errno);
      }
    }
    // Kept as they were where they cannot be read now: a save under way, a rights mistake.
    if (!said.empty()) {
      // A warning is logged only when its words differ from the last one's; clearing said_ on
      // success means the same problem is reported again if it recurs.
      if (said != said_) LogWarning(said + (source_.empty() ? "" : "; fetching as before"));
      said_ = said;
    } else {
      said_.clear();
    }
    if (settings) {
      const std::string source = settings->source;
      // The configuration is logged only on the first successful read or when the source or
      // interval changes; an interval of zero or less is shown as 3600 s.
      if (source != source_ || settings->updateSeconds != seconds_ || !configured_) {
        if (source.empty())
          LogInfo("no [Update] source in the settings: fetching nothing");
        else
          LogInfo("fetching the list from " + Quoted(Shown(source)) + " every " +
                  std::to_string(settings->updateSeconds > 0 ? settings->updateSeconds : 3600) + " s");
      }
      configured_ = true;
      source_ = source;
      seconds_ = settings->updateSeconds;
      dataPath_ = dataPath;
      updater_.Configure(QString::fromStdString(source_), seconds_, QString::fromStdString(dataPath_),
                         folder_ + QLatin1Char('/') + QLatin1String(kCandidateName));
    }
    // Watch runs even when reading failed, with an empty data path, so the locator and system
    // folder stay watched and a new locator leads to a load.
    Watch(locatorPath, dataPath);
  }

  void Watch(const std::string& locatorPath, const std::string& dataPath) {
    // The folders for the renames that saves are, the files for a save written in place;
    // a renamed-over file drops out of the watch, so each load adds it again.
    QStringList wanted{QString::fromStdString(systemDir_), QString::fromStdString(locatorPath)};
    if (!dataPath.empty()) {
      wanted << QString::fromStdString(FolderOf(dataPath)) << QString::fromStdString(dataPath)
             << QString::fromStdString(FolderOf(dataPath) + "/" + kSettingsName);
    }
    const QStringList watched = watcher_.files() + watcher_.directories();
    QStringList add;
    for (const QString& path : wanted) {
      struct stat st {};
      // Only paths that exist now are added, and none twice; the minute recheck adds the others
      // once they appear.
      if (!watched.contains(path) && !add.contains(path) && ::stat(path.toStdString().c_str(), &st) == 0) add << path;
    }
    QStringList drop;
    for (const QString& path : watched) {
      // Paths no longer wanted are dropped: when the locator moves the data file from /a/list to
      // /b/list, neither folder being the system folder, /a, /a/list and /a's settings file leave
      // the watch.
      if (!wanted.contains(path)) drop << path;
    }
    if (!drop.isEmpty()) watcher_.removePaths(drop);
    if (!add.isEmpty()) watcher_.addPaths(add);
  }

  std::string systemDir_;
  QString folder_;
  SourceUpdater updater_;
  QFileSystemWatcher watcher_;
  QTimer settle_;
  QTimer recheck_;
  bool configured_ = false;
  std::string source_;
  std::int64_t seconds_ = 0;
  std::string dataPath_;
  std::string said_;
};

}  // namespace

int RunFetch(QCoreApplication& app) {
  // Status 2 is returned before anything is read when the effective user is root; otherwise a
  // nonzero end of the event loop becomes 1.
  if (::geteuid() == 0) {
    std::fputs(
        "selvik: fetch refuses to run as root: the part that talks to the network holds no privilege. Run it as an "
        "unprivileged user who may read selvik.ini and write the handover folder (the unit selvik-fetch.service "
        "does).\n",
        stderr);
    return 2;
  }
  Fetcher fetcher(os::GetSystemDirectory(), HandoverFolder());
  fetcher.Start();
  return app.exec() == 0 ? 0 : 1;
}

}  // namespace selvik
