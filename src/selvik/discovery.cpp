#include "selvik/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/os/unique_fd.h"
#include "platform/os/unix_socket.h"
#include "selvik/log.h"
#include "selvik/safety.h"

namespace selvik {

namespace {

// A burst of changes (a server making its socket and lock, a desktop starting) is read in
// one look, well within the 2 s a new display is to be served in.
constexpr int kSettleMs = 100;
// A root that is not there yet (no X server has run since boot) is looked for this often.
constexpr int kMissingMs = 1000;
// A socket that refuses a connection is tried again this often, so many times: a server
// listens a moment after it binds its socket. Past that it counts as one a server left.
constexpr int kRetryMs = 250;
constexpr int kMaxRefusals = 8;
// How long a compositor's socket is given to answer a round trip: one that is starting
// answers once its event loop runs. A program that is no compositor never does.
constexpr int kProbeMs = 10000;

bool IsDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The display number of "XN"; -1 for another name.
int XNumber(std::string_view name) {
  if (name.size() < 2 || name.front() != 'X') return -1;
  name.remove_prefix(1);
  // ":01" is display 1, whose socket is X1: X01 is no display's.
  if (!IsDecimal(name) || (name.size() > 1 && name.front() == '0')) return -1;
  int number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  return error == std::errc() && end == name.data() + name.size() ? number : -1;
}

// Takes the entries in order, at most kMaxSocketsOfAUser of each user but root, whose
// every display name counts, socket or not.
FolderDisplays Take(const std::vector<const FolderEntry*>& entries) {
  FolderDisplays out;
  std::unordered_map<std::uint32_t, std::size_t> taken;
  for (const FolderEntry* entry : entries) {
    if (entry->owner != 0 && ++taken[entry->owner] > kMaxSocketsOfAUser) {
      ++out.beyond[entry->owner];
      continue;
    }
    (S_ISSOCK(entry->mode) ? out.sockets : out.notSockets).push_back(entry->name);
  }
  return out;
}

// A connection to the socket file, made without waiting (and without following a link);
// none when nothing listens there. A full queue is a busy server, not a missing one: a
// connection that is not taken yet is one.
os::UniqueFd Connected(const std::string& path) {
  std::string why;
  const os::UniqueFd file = os::OpenSocketFileNoFollow(path, &why);
  if (!file) return os::UniqueFd();
  os::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return os::UniqueFd();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", os::ProcSelfFdPath(file.get()).c_str());
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return probe;
  return errno == EAGAIN || errno == EINPROGRESS ? std::move(probe) : os::UniqueFd();
}

bool Listens(const std::string& path) { return Connected(path).valid(); }

std::string OwnerName(std::uint32_t uid) { return "user " + std::to_string(uid); }

}  // namespace

FolderDisplays XSockets(const std::vector<FolderEntry>& entries) {
  std::vector<std::pair<int, const FolderEntry*>> numbered;
  for (const FolderEntry& entry : entries) {
    if (const int number = XNumber(entry.name); number >= 0) numbered.emplace_back(number, &entry);
  }
  // The lowest first: a server picks the first free number, and a flood of made-up names
  // comes after the servers that were there.
  std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const FolderEntry*> ordered;
  for (const auto& [number, entry] : numbered) ordered.push_back(entry);
  return Take(ordered);
}

FolderDisplays WaylandSockets(const std::vector<FolderEntry>& entries) {
  std::unordered_map<std::string_view, const FolderEntry*> byName;
  for (const FolderEntry& entry : entries) byName.emplace(entry.name, &entry);
  std::vector<const FolderEntry*> ordered;
  for (const FolderEntry& entry : entries) {
    // libwayland-server takes NAME.lock before it binds NAME, and keeps both while it
    // serves: a lock without a socket is a compositor starting or gone.
    const auto lock = byName.find(entry.name + ".lock");
    if (lock != byName.end() && S_ISREG(lock->second->mode)) ordered.push_back(&entry);
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const FolderEntry* a, const FolderEntry* b) { return a->name < b->name; });
  return Take(ordered);
}

int LocalDisplayNumber(const std::string& display) {
  std::string_view name(display);
  if (name.rfind("unix:", 0) == 0) {
    name.remove_prefix(5);
  } else if (!name.empty() && name.front() == ':') {
    name.remove_prefix(1);
  } else {
    return -1;
  }
  if (const std::size_t dot = name.find('.'); dot != std::string_view::npos) {
    if (!IsDecimal(name.substr(dot + 1))) return -1;
    name = name.substr(0, dot);
  }
  if (!IsDecimal(name)) return -1;
  int number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  return error == std::errc() && end == name.data() + name.size() ? number : -1;
}

std::vector<SessionDisplay> MergeFound(std::vector<SessionDisplay> sessions, const std::vector<SessionDisplay>& found,
                                       std::size_t cap, std::size_t* left) {
  *left = 0;
  std::vector<SessionDisplay> out;
  std::size_t count = 0;
  std::map<int, std::size_t> xNumbers;  // to its entry in `out`
  std::set<std::string> waylands;
  for (SessionDisplay& session : sessions) {
    if (!session.display.empty() && count >= cap) {
      session.display.clear();
      ++*left;
    }
    if (!session.display.empty()) ++count;
    if (!session.wayland.empty() && count >= cap) {
      session.wayland.clear();
      ++*left;
    }
    if (!session.wayland.empty()) ++count;
    if (session.display.empty() && session.wayland.empty()) continue;
    if (const int number = LocalDisplayNumber(session.display); number >= 0) xNumbers.emplace(number, out.size());
    if (!session.wayland.empty()) waylands.insert(session.wayland);
    out.push_back(std::move(session));
  }
  for (const SessionDisplay& display : found) {
    if (!display.display.empty()) {
      const auto known = xNumbers.find(LocalDisplayNumber(display.display));
      if (known != xNumbers.end()) {
        // Served once, with the session: its id is what the unwatched policy ends. The
        // server's own cookie stands in for one the session does not name. A display
        // named only by $DISPLAY (no session) keeps this program's own XAUTHORITY.
        SessionDisplay& session = out[known->second];
        if (!session.id.empty() && session.xauthority.empty()) session.serversCookie = true;
        continue;
      }
    }
    if (!display.wayland.empty() && waylands.count(display.wayland)) continue;
    if (count >= cap) {
      ++*left;
      continue;
    }
    ++count;
    if (const int number = LocalDisplayNumber(display.display); number >= 0) xNumbers.emplace(number, out.size());
    if (!display.wayland.empty()) waylands.insert(display.wayland);
    out.push_back(display);
  }
  return out;
}

Discovery::Discovery(DisplayFolders roots, QObject* parent) : QObject(parent), roots_(std::move(roots)) {
  if (roots_.uidMin == 0) roots_.uidMin = SystemUidMin();
  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, [this] { Look(); });
  missing_.setInterval(kMissingMs);
  connect(&missing_, &QTimer::timeout, this, [this] {
    if (WatchRoots()) Look();
  });
  retry_.setSingleShot(true);
  retry_.setInterval(kRetryMs);
  connect(&retry_, &QTimer::timeout, this, [this] { Look(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &Discovery::Changed);
  probeTimer_.setInterval(1000);
  connect(&probeTimer_, &QTimer::timeout, this, [this] { ProbesLate(); });
}

Discovery::~Discovery() = default;

void Discovery::Start() {
  WatchRoots();
  Look();
}

void Discovery::Changed(const QString& path) {
  const std::string folder = path.toStdString();
  if (folder == roots_.runtime) runtimeDirty_ = true;
  if (const auto it = folders_.find(folder); it != folders_.end()) {
    ++it->second.changes;
    it->second.dirty = true;
    // What refused a connection there, or gave no answer, is tried anew: its server may
    // have come back.
    for (const std::string& socket : it->second.found) {
      refusing_.erase(socket);
      silent_.erase(socket);
    }
  }
  // Not restarted by each change: a folder that never stops changing is still read.
  if (!settle_.isActive()) settle_.start();
}

bool Discovery::WatchRoots() {
  bool added = false;
  // A folder watched anew (made, or made again after it went) is read anew.
  const auto watch = [&](const std::string& path, bool read) {
    if (watcher_.directories().contains(QString::fromStdString(path))) {
      if (read) folders_.try_emplace(path);
      return true;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!watcher_.addPath(QString::fromStdString(path))) return false;
    added = true;
    if (read) folders_[path].dirty = true;
    return true;
  };
  bool missing = false;
  if (!watch(roots_.x11, true)) {
    missing = true;
    folders_.erase(roots_.x11);
  }
  if (!watch(roots_.runtime, false)) {
    missing = true;
    for (auto it = folders_.begin(); it != folders_.end();)
      it = it->first == roots_.x11 ? std::next(it) : folders_.erase(it);
  } else if (runtimeDirty_ || added) {
    runtimeDirty_ = false;
    // Each user's runtime folder: a folder (not a link) named by a user ID, made by root.
    std::set<std::string> present;
    if (DIR* dir = ::opendir(roots_.runtime.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        if (!IsDecimal(entry->d_name) || present.size() >= kMaxFolderEntries) continue;
        std::uint32_t uid = 0;
        const char* end = entry->d_name + std::strlen(entry->d_name);
        if (std::from_chars(entry->d_name, end, uid).ptr != end || (uid != 0 && uid < roots_.uidMin)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string path = roots_.runtime + "/" + entry->d_name;
        if (watch(path, true)) present.insert(path);
      }
      ::closedir(dir);
    }
    for (auto it = folders_.begin(); it != folders_.end();) {
      const bool keep = it->first == roots_.x11 || present.count(it->first) != 0;
      if (!keep) watcher_.removePath(QString::fromStdString(it->first));
      it = keep ? std::next(it) : folders_.erase(it);
    }
  }
  if (missing && !missing_.isActive()) missing_.start();
  if (!missing) missing_.stop();
  return added;
}

void Discovery::Say(Folder& folder, std::set<std::string>& now, const std::string& key, const std::string& text) {
  now.insert(key);
  if (!folder.said.count(key)) LogWarning(text);
}

void Discovery::Read(const std::string& path, bool wayland, Folder& folder) {
  folder.dirty = false;
  std::set<std::string> said;
  std::vector<FolderEntry> entries;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) ::close(fd);
    folder.found.clear();
    folder.said.clear();
    return;
  }
  std::size_t read = 0;
  bool cut = false;
  std::unordered_set<std::string> names;
  std::vector<std::string> order;
  while (const dirent* entry = ::readdir(dir)) {
    if (++read > kMaxFolderEntries) {
      cut = true;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Only what may be a display is looked at: X sockets by name; for Wayland, every name
    // is needed to tell which has a lock beside it.
    if (!wayland && XNumber(name) < 0) continue;
    names.emplace(name);
    order.emplace_back(name);
  }
  for (const std::string& name : order) {
    if (wayland && !names.count(name + ".lock") &&
        !(name.size() > 5 && name.ends_with(".lock") && names.count(name.substr(0, name.size() - 5)))) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({name, st.st_mode, st.st_uid});
  }
  ::closedir(dir);
  if (cut)
    Say(folder, said, "cut",
        "discovery: " + path + " holds more than " + std::to_string(kMaxFolderEntries) +
            " entries: only the first are looked at for displays");
  const FolderDisplays displays = wayland ? WaylandSockets(entries) : XSockets(entries);
  for (const std::string& name : displays.notSockets) {
    Say(folder, said, "not a socket " + name,
        "discovery: " + Field(path + "/" + name) + " is named as a display's socket but is no socket: not served");
  }
  for (const auto& [owner, count] : displays.beyond) {
    Say(folder, said, "beyond " + std::to_string(owner),
        "discovery: " + OwnerName(owner) + " has more than " + std::to_string(kMaxSocketsOfAUser) +
            " display sockets in " + path + ": " + std::to_string(count) + " of them are not served");
  }
  folder.said = std::move(said);
  folder.found.clear();
  for (const std::string& name : displays.sockets) folder.found.push_back(path + "/" + name);
}

void Discovery::Look() {
  WatchRoots();
  for (auto& [path, folder] : folders_) {
    if (folder.dirty) Read(path, path != roots_.x11, folder);
  }
  std::vector<SessionDisplay> now;
  std::map<std::string, int> refusing;
  std::set<std::string> present;
  bool retry = false;
  for (const auto& [path, folder] : folders_) {
    const bool wayland = path != roots_.x11;
    for (const std::string& socket : folder.found) {
      present.insert(socket);
      SessionDisplay display;
      display.found = true;
      display.folderChanges = folder.changes;
      if (wayland) {
        display.wayland = socket;
      } else {
        display.display = ":" + std::to_string(XNumber(socket.substr(path.size() + 1)));
        display.serversCookie = true;
      }
      const bool known = std::any_of(displays_.begin(), displays_.end(), [&](const SessionDisplay& d) {
        return d.display == display.display && d.wayland == display.wayland;
      });
      // A socket served already is not asked again. A new one is served once something
      // listens there, and for a compositor's, once it answers as one.
      if (!known) {
        if (wayland && answered_.count(socket) == 0) {
          if (probes_.count(socket) == 0 && silent_.count(socket) == 0) Ask(socket, refusing, retry);
          continue;
        }
        if (!wayland && !Listens(socket)) {
          Refused(socket, refusing, retry);
          continue;
        }
      }
      now.push_back(std::move(display));
    }
  }
  refusing_ = std::move(refusing);
  // What is said, and what was learnt, of a socket holds while it is there.
  const auto prune = [&](auto& set) {
    for (auto it = set.begin(); it != set.end();) it = present.count(*it) ? std::next(it) : set.erase(it);
  };
  prune(said_);
  prune(answered_);
  prune(silent_);
  for (auto it = probes_.begin(); it != probes_.end();)
    it = present.count(it->first) ? std::next(it) : probes_.erase(it);
  if (retry && !retry_.isActive()) retry_.start();
  const auto same = [](const SessionDisplay& a, const SessionDisplay& b) {
    return a.display == b.display && a.wayland == b.wayland && a.folderChanges == b.folderChanges;
  };
  const bool changedNow =
      now.size() != displays_.size() || !std::equal(now.begin(), now.end(), displays_.begin(), same);
  displays_ = std::move(now);
  if (changedNow && changed) changed();
}

void Discovery::Refused(const std::string& socket, std::map<std::string, int>& refusing, bool& retry) {
  const auto before = refusing_.find(socket);
  const int times = std::min((before == refusing_.end() ? 0 : before->second) + 1, kMaxRefusals);
  refusing[socket] = times;
  if (times < kMaxRefusals) {
    retry = true;
  } else if (said_.insert(socket).second) {
    LogWarning("discovery: nothing listens at " + Field(socket) +
               " (a server that ended may have left it): not served; looked at again when its folder changes");
  }
}

void Discovery::Ask(const std::string& socket, std::map<std::string, int>& refusing, bool& retry) {
  // Any program may keep a socket with a lock beside it (PipeWire does, in the same
  // folder): only one that answers a Wayland round trip is served. One request, one event:
  // wl_display (object 1) sync (request 0) with a new wl_callback (object 2), whose "done"
  // (event 0) a compositor sends at once. Asked without waiting, from the event loop.
  Probe probe;
  probe.fd = Connected(socket);
  if (!probe.fd) {
    Refused(socket, refusing, retry);
    return;
  }
  const std::uint32_t sync[3] = {1, (12u << 16) | 0u, 2};
  if (::send(probe.fd.get(), sync, sizeof sync, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof sync)) {
    Silent(socket, "took no request");
    return;
  }
  probe.since.start();
  probe.notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(probe.fd.get()), QSocketNotifier::Read);
  connect(probe.notifier.get(), &QSocketNotifier::activated, this, [this, socket] { Heard(socket); });
  probes_.emplace(socket, std::move(probe));
  if (!probeTimer_.isActive()) probeTimer_.start();
}

void Discovery::Heard(const std::string& socket) {
  const auto it = probes_.find(socket);
  if (it == probes_.end()) return;
  Probe& probe = it->second;
  char bytes[8];
  const ssize_t n = ::recv(probe.fd.get(), bytes, sizeof bytes - probe.got.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) probe.got.append(bytes, static_cast<std::size_t>(n));
  if (n > 0 && probe.got.size() < sizeof bytes) return;  // the rest is on its way
  // The first message's header, in the host's order: an object of ours (the display, or
  // the callback), and a size that a Wayland message has.
  std::uint32_t header[2] = {};
  std::memcpy(header, probe.got.data(), std::min(probe.got.size(), sizeof header));
  const std::uint32_t size = header[1] >> 16;
  const bool wayland = probe.got.size() == sizeof header && (header[0] == 1 || header[0] == 2) && size >= 8 &&
                       size <= 4096 && size % 4 == 0;
  // Not deleted inside its own signal.
  probe.notifier->setEnabled(false);
  probe.notifier.release()->deleteLater();
  probes_.erase(it);
  if (!wayland) {
    Silent(socket, n <= 0 ? "ended the connection" : "answered in another protocol");
    return;
  }
  answered_.insert(socket);
  if (!settle_.isActive()) settle_.start();
}

void Discovery::Silent(const std::string& socket, const std::string& why) {
  silent_.insert(socket);
  if (said_.insert(socket).second)
    LogWarning("discovery: " + Field(socket) + " is no Wayland compositor's: to a round trip it " + why +
               "; not served, looked at again when its folder changes");
}

void Discovery::ProbesLate() {
  for (auto it = probes_.begin(); it != probes_.end();) {
    if (it->second.since.elapsed() < kProbeMs) {
      ++it;
      continue;
    }
    const std::string socket = it->first;
    it = probes_.erase(it);
    Silent(socket, "gave no answer within " + std::to_string(kProbeMs / 1000) + " s");
  }
  if (probes_.empty()) probeTimer_.stop();
}

}  // namespace selvik
