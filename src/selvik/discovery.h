#pragma once
// Every display of the machine that a socket tells of, whether a login session names it
// or not: an X server by its socket in /tmp/.X11-unix (XN for display :N), a Wayland
// compositor by its socket in a user's /run/user/UID with NAME.lock beside it, as
// libwayland-server makes them, whatever the name. A user may start a server that no
// session names (Xvfb, Xephyr, a headless or nested compositor), and run there what the
// list bans.
//
// The names are the users' to make (/tmp/.X11-unix is open to all, and each runtime
// folder is its user's), so what they say is only where to look: who serves a socket is
// told by the kernel once the service connects to it, and what a user may make the
// service hold is bounded.
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/os/unique_fd.h"
#include "selvik/outside.h"

namespace selvik {

// The displays served at most, sessions' and found ones together: each costs the service a
// connection, and on Wayland a process run as the user; a user who makes thousands of
// sockets must not make root hold as many.
inline constexpr std::size_t kMaxServedDisplays = 256;
// Sockets taken from one user in one folder: a desktop has one or two, a user's own
// servers a few more. Past it, theirs are left, so that one user's flood cannot push
// another's display out of the bound above. Root's are not counted.
inline constexpr std::size_t kMaxSocketsOfAUser = 16;
// Entries read of one folder at each look; the rest are not looked at, and the log says so.
inline constexpr std::size_t kMaxFolderEntries = 65536;

// One entry of a folder, as lstat tells it.
struct FolderEntry {
  std::string name;
  std::uint32_t mode = 0;  // st_mode
  std::uint32_t owner = 0;
};

// What a folder's entries tell.
struct FolderDisplays {
  std::vector<std::string> sockets;             // the displays' sockets, in the order they are taken
  std::vector<std::string> notSockets;          // a display's name on something that is no socket
  std::map<std::uint32_t, std::size_t> beyond;  // by user: how many past kMaxSocketsOfAUser
};

// X servers: XN (N a display number as written in DISPLAY, without leading zeros), by
// number.
FolderDisplays XSockets(const std::vector<FolderEntry>& entries);
// Wayland compositors: a socket NAME beside a regular file NAME.lock, by name.
FolderDisplays WaylandSockets(const std::vector<FolderEntry>& entries);

// The displays to serve: every one the sessions name, then each one found by its socket
// that no session names, at most `cap` displays in all (an X display and a Wayland socket
// count one each). A session that names no cookie file for an X display that was found
// takes the server's own. `*left` is how many were left out.
std::vector<SessionDisplay> MergeFound(std::vector<SessionDisplay> sessions, const std::vector<SessionDisplay>& found,
                                       std::size_t cap, std::size_t* left);

// The number of a local X display's name (":0", ":0.0", "unix:0"); -1 for another.
int LocalDisplayNumber(const std::string& display);

// Where the sockets are looked for.
struct DisplayFolders {
  std::string x11 = "/tmp/.X11-unix";
  std::string runtime = "/run/user";  // each user's runtime folder in it
  // The runtime folders of system accounts (a user ID from 1 to this, not included) are
  // not looked in: a greeter's compositor, whose every window is a system account's, and
  // spared, would cost a reader started as that account for nothing. 0: SystemUidMin().
  std::uint32_t uidMin = 0;
};

// Watches the folders (inotify), and tells when the displays found there change.
class Discovery : public QObject {
  Q_OBJECT
 public:
  explicit Discovery(DisplayFolders roots = DisplayFolders(), QObject* parent = nullptr);
  ~Discovery() override;

  // Looks now, and from then on whenever a folder changes.
  void Start();
  // The displays found at the last look, as entries without a session.
  const std::vector<SessionDisplay>& Displays() const { return displays_; }
  // Called after a look that changed Displays().
  std::function<void()> changed;

 private:
  struct Folder {
    std::uint64_t changes = 0;       // as often as it was seen to change
    bool dirty = true;               // to be read at the next look
    std::vector<std::string> found;  // the sockets taken, full paths, in order
    std::set<std::string> said;      // what the log was told of it, while it holds
  };
  // A question put to a compositor's socket: whether it answers a Wayland round trip.
  struct Probe {
    os::UniqueFd fd;
    std::unique_ptr<QSocketNotifier> notifier;
    QElapsedTimer since;
    std::string got;  // the answer's first bytes
  };
  void Changed(const QString& path);
  void Look();
  void Read(const std::string& path, bool wayland, Folder& folder);
  bool WatchRoots();
  static void Say(Folder& folder, std::set<std::string>& now, const std::string& key, const std::string& text);
  void Refused(const std::string& socket, std::map<std::string, int>& refusing, bool& retry);
  void Ask(const std::string& socket, std::map<std::string, int>& refusing, bool& retry);
  void Heard(const std::string& socket);
  void Silent(const std::string& socket, const std::string& why);
  void ProbesLate();

  DisplayFolders roots_;
  QFileSystemWatcher watcher_;
  QTimer settle_;   // a burst of changes is read in one look
  QTimer missing_;  // a root that is not there yet is looked for
  QTimer retry_;    // a socket that refused a connection is tried again
  bool runtimeDirty_ = true;
  std::map<std::string, Folder> folders_;  // the X folder, and each runtime folder
  // Sockets taken that refused a connection, by path: how often. A server that has bound
  // its socket but not yet listened refuses for a moment; one that ended, for good.
  std::map<std::string, int> refusing_;
  std::map<std::string, Probe> probes_;  // compositors' sockets asked, not answered yet
  QTimer probeTimer_;                    // gives up on those that stay silent
  std::set<std::string> answered_;       // sockets a compositor answered at
  std::set<std::string> silent_;         // sockets that did not, until their folder changes
  std::set<std::string> said_;           // sockets the log was told of, while they are there
  std::vector<SessionDisplay> displays_;
};

}  // namespace selvik
