#pragma once
// The windows of GNOME Shell on Wayland, as the shell's extension windowlist@vexlor.org
// (gnome/) tells them on the user's session bus: GNOME gives no Wayland client a list of
// windows with their processes, nor a way to close one.
// Qt Core and Qt DBus only: a service without a display of its own links it.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/desktops/windows.h"
#include "platform/os/unique_fd.h"

class QTimer;

namespace os {

inline constexpr char kGnomeExtensionUuid[] = "windowlist@vexlor.org";
// The extension's settings, under org.gnome.shell.extensions as GNOME keeps them.
inline constexpr char kGnomeSchema[] = "org.gnome.shell.extensions.vexlor-windowlist";

// What GNOME Shell tells of an extension (org.gnome.Shell.Extensions.GetExtensionInfo).
struct GnomeExtensionInfo {
  bool answered = false;   // false: the shell told nothing (error says why)
  bool installed = false;  // the shell knows the extension
  int type = 0;            // kGnomeExtensionSystem, or 2: a copy in the user's own folder
  int state = 0;           // kGnomeExtensionEnabled, 2 disabled, 3 error, 4 out of date, 6 not yet enabled
  std::string path;        // the folder the shell loaded it from
  std::string error;
};
inline constexpr int kGnomeExtensionSystem = 1;
inline constexpr int kGnomeExtensionEnabled = 1;
inline constexpr int kGnomeExtensionError = 3;
inline constexpr int kGnomeExtensionOutOfDate = 4;
// The cause (WindowSnapshot::unwatched) where the process that speaks for root as the user
// could not be started.
inline constexpr char kGnomeReaderFailed[] =
    "the process that reads GNOME Shell for root could not be started as the user";

// Why the extension gives no true window list, as WindowSnapshot::unwatched says it
// (short, the same each time), with what was found in *detail; empty when it does: the
// system's copy (a folder only root may change), enabled, answering this program.
// `refused`: the extension refused this program a list.
std::string GnomeUnwatchedCause(const GnomeExtensionInfo& info, bool refused, std::string* detail);
// Whether only root may change the extension the shell loaded from `path`: its
// extension.js, metadata.json and every folder up to / (a sticky folder such as /tmp counts
// where the name below it is root's); *why says what another user may change.
bool OnlyRootMayChange(const std::string& path, std::string* why);

// One window as the extension tells it.
struct GnomeWindow {
  std::uint64_t id = 0;   // Meta.Window's id: stable for the window's life, 64 bits
  std::uint32_t pid = 0;  // 0 when the shell does not know it
  std::string title;
  std::string wmClass;
  std::string appId;      // the sandbox's app id, else the GTK application id
  bool xwayland = false;  // an X11 client: the X11 source lists it, with the owner X-Resource names
};

// The line the list shows for a window: its class, else its app id (a Wayland client need
// not set a class).
TopLevelWindow GnomeWindowLine(const GnomeWindow& window, WindowHandle handle);

// The extension's 64-bit ids as the 32-bit handles of the window list: one handle per id,
// none given twice while the map lives, so a handle kept across a change never names
// another window.
class GnomeHandles {
 public:
  WindowHandle HandleOf(std::uint64_t id);
  std::optional<std::uint64_t> IdOf(WindowHandle handle) const;
  void Forget(std::uint64_t id);

 private:
  WindowHandle next_ = 1;
  std::unordered_map<std::uint64_t, WindowHandle> handles_;
  std::unordered_map<WindowHandle, std::uint64_t> ids_;
};

// The bus the extension is on: $DBUS_SESSION_BUS_ADDRESS where set and the Wayland socket is
// in this program's own runtime folder ($XDG_RUNTIME_DIR), else the socket `bus` in the
// runtime folder of the Wayland socket (a name without a folder is in $XDG_RUNTIME_DIR;
// "" means $WAYLAND_DISPLAY).
std::string GnomeSessionBusAddress(const std::string& waylandSocket);

// The Wayland socket as a path ("" when neither it nor $WAYLAND_DISPLAY names one).
std::string WaylandSocketPath(const std::string& waylandSocket);

// Whether the process that serves the Wayland socket (SO_PEERCRED) is GNOME Shell as
// installed: its program a file of root's, named gnome-shell, in folders only root may write.
// No bus needed, so it answers for root too. Where the compositor takes the shell's name but
// is not taken for it, *doubt says why, for the log.
bool CompositorIsGnomeShell(const std::string& waylandSocket, std::string* doubt = nullptr);

class GnomeShellWindowSource {
 public:
  // Reaches the extension over the session bus of the Wayland socket's user; as root, through
  // this program started again as that user, whom alone the bus admits. Nothing, with the
  // reason in *error (how to enable the extension when the shell runs without it, which
  // program to allow when it refuses this one), when it cannot be listed, or when the
  // compositor is not GNOME Shell as installed, the bus's daemon is not the compositor's
  // user's or another process owns org.gnome.Shell there.
  // *unwatched, when given, is set to why the shell's windows cannot be seen where that is
  // the reason (WindowSnapshot::unwatched's words; the details are in *error), and cleared
  // otherwise.
  static std::unique_ptr<GnomeShellWindowSource> Open(const std::string& waylandSocket, std::string* error,
                                                      std::string* unwatched = nullptr);
  // Whether Open would succeed: org.gnome.Shell answers, exports the extension's object and
  // lets this program list.
  static bool Present(const std::string& waylandSocket);
  // Over the channel of a speaker already started as the bus's user, as Open does for root
  // (`child` is reaped at the end; -1 for none); `compositorUid` is the shell's user, whose
  // processes alone are believed.
  static std::unique_ptr<GnomeShellWindowSource> Over(UniqueFd channel, pid_t child, const std::string& displayName,
                                                      std::uint32_t compositorUid, std::string* error);
  ~GnomeShellWindowSource();
  GnomeShellWindowSource(const GnomeShellWindowSource&) = delete;
  GnomeShellWindowSource& operator=(const GnomeShellWindowSource&) = delete;

  // The shell's own Wayland windows, with the PID the shell has from the client's socket,
  // title and class (else app id). XWayland windows are left to the X11 source, whose PIDs
  // come from X-Resource rather than from what the window says of itself.
  WindowSnapshot Snapshot();

  using Notice = WindowNotice;
  // From then on, while a Qt event loop runs, calls `onNotices` with what the extension's
  // signals told since the last call, coalesced by window as the X11 source does.
  void Watch(std::function<void(const std::vector<Notice>&)> onNotices);
  bool Broken() const;  // the bus, the shell or the extension went away
  // Called once, from the event loop, when the shell, its bus or the speaker root runs as
  // the user is found gone or not answering.
  void OnBroken(std::function<void()> lost) { onBroken_ = std::move(lost); }
  // Why: "the process that speaks to GNOME Shell as its user ended".
  std::string LostReason() const;

  // The process the extension names for the window, when it is the shell's user's (or the
  // shell is root's): the extension is the user's to replace.
  std::optional<std::uint32_t> OwnerPid(WindowHandle w);
  // Why the process named for `w` at the last OwnerPid was not believed; "" when it was, or
  // another window was asked about since.
  std::string OwnerDoubt(WindowHandle w) const;
  // Meta.Window.delete(), as the window's close button; false when the window is not known.
  // A shell that does not answer in time counts as lost (Broken), so a rescan that closes
  // several windows waits for it once.
  bool RequestClose(WindowHandle w);
  // Called, from the event loop and at most once a second, when notices were dropped past
  // the bound kept while a reply was awaited: every window is to be looked at again.
  void OnResync(std::function<void(const std::string& why)> resync);
  // gnome-shell's process, as the bus tells the owner of org.gnome.Shell.
  std::uint32_t CompositorPid() const;
  // The shell's user, as the kernel tells it of the Wayland socket.
  std::uint32_t CompositorUid() const { return compositorUid_; }
  // Why the windows cannot be seen (WindowSnapshot::unwatched), with what was found in
  // *detail; empty when they can. After a snapshot that failed (`listFailed`), from what
  // the shell told then; else the shell is asked now.
  std::string Unwatched(bool listFailed, std::string* detail);
  const std::string& DisplayName() const;

  class Backend;

 private:
  GnomeShellWindowSource(std::unique_ptr<Backend> backend, std::string displayName, std::uint32_t compositorUid);
  static std::unique_ptr<GnomeShellWindowSource> Listed(std::unique_ptr<Backend> backend, std::string displayName,
                                                        std::uint32_t compositorUid, std::string* error,
                                                        std::string* unwatched);
  static std::string ListFailureCause(const Backend& backend, std::string* detail);
  void Take(const std::vector<GnomeWindow>& windows, std::vector<Notice>* changes);
  void Flush();
  TopLevelWindow Line(const GnomeWindow& window);  // with its process only where believed
  void Resync(const std::string& why);

  std::unique_ptr<Backend> backend_;
  std::string displayName_;
  std::uint32_t compositorUid_ = 0;
  WindowHandle doubtWindow_ = 0;
  std::string doubt_;
  std::function<void(const std::string&)> onResync_;
  std::unique_ptr<QTimer> resync_;
  std::string resyncWhy_;
  GnomeHandles handles_;
  std::map<std::uint64_t, GnomeWindow> known_;
  std::function<void(const std::vector<Notice>&)> onNotices_;
  std::function<void()> onBroken_;
  std::unique_ptr<QTimer> flush_;
  std::vector<Notice> pending_;
};

// Coalesces notices by window: the latest values for one that appeared and changed, nothing
// for one that came and went in between; in the order each window was first named.
std::vector<GnomeShellWindowSource::Notice> CoalesceNotices(const std::vector<GnomeShellWindowSource::Notice>& raw);

// The hidden sub-command under which Open's child speaks to the bus as the user:
// `<program> gnome-windows-as ADDRESS`. A program that opens the source as root hands it
// over first thing in main():
//   if (argc > 1 && std::strcmp(argv[1], os::kGnomeWindowsAsCommand) == 0)
//     return os::RunGnomeWindowsAs(argc, argv);
inline constexpr char kGnomeWindowsAsCommand[] = "gnome-windows-as";
int RunGnomeWindowsAs(int argc, char** argv);

}  // namespace os
