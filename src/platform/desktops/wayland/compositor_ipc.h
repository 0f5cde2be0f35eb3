#pragma once
// The window lists of Wayland compositors' own interfaces (sway, Hyprland, niri), for the one
// fact their toplevel protocols leave out: the process behind a window.
// Qt Core only (QLocalSocket lives in Qt Network, linked privately).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {

// One window as a compositor's interface tells it.
struct IpcWindow {
  std::uint32_t pid = 0;        // 0 when the reply had none
  std::string title;            // UTF-8
  std::string appId;            // Wayland app_id; for an XWayland window its X class
  bool xwayland = false;        // drawn through XWayland: the X11 source lists it with its true owner
  std::uint32_t x11Window = 0;  // its X window id when xwayland and told, else 0
};

struct IpcReply {
  bool answered = false;  // false: nothing or nonsense came back; error says which
  std::string error;
  std::vector<IpcWindow> windows;
};

// Pure decoders of the replies, for tests with recorded answers.
IpcReply ParseSwayTree(const std::string& json);         // GET_TREE's payload
IpcReply ParseHyprlandClients(const std::string& json);  // "j/clients"
IpcReply ParseNiriWindows(const std::string& json);      // the reply line to "Windows"

// A compositor's interface, found beside a Wayland connection.
class CompositorIpc {
 public:
  virtual ~CompositorIpc() = default;
  // Finds the interface of the compositor that serves a Wayland socket: `runtimeDir` is
  // the folder of that socket, `compositorPid` and `compositorUid` its peer as SO_PEERCRED
  // tells it (0 when unknown). Tries sway-ipc.UID.PID.sock there, then $SWAYSOCK, Hyprland's
  // instance folder ($HYPRLAND_INSTANCE_SIGNATURE, else the one whose hyprland.lock names
  // the PID), $NIRI_SOCKET and niri.*.PID.sock there; nothing when none answers. Where the
  // PID is known, a socket counts only when that process listens on it, so that an
  // inherited variable or a stale socket of another session is passed over.
  static std::unique_ptr<CompositorIpc> Find(const std::string& runtimeDir, std::uint32_t compositorPid,
                                             std::uint32_t compositorUid);
  // An interface at a known socket, for tests: kind is "sway", "Hyprland" or "niri".
  static std::unique_ptr<CompositorIpc> AtSocket(const std::string& kind, const std::string& path);

  virtual const std::string& Kind() const = 0;
  virtual const std::string& SocketPath() const = 0;
  // Every window now; waits at most timeoutMs for the answer.
  virtual IpcReply Windows(int timeoutMs) = 0;
};

// What the interface tells of each toplevel, found by its (app_id, title). A toplevel gets
// a pid when every interface window with its app_id and title names the same process; where
// they disagree or none matches, 0, for a wrong guess would end a stranger. It is xwayland
// when every such window is, so that a list beside the X11 source shows it once. An
// XWayland window counts under an empty app_id too, as sway's toplevel protocol shows it.
struct ToplevelKey {
  std::string appId;
  std::string title;
};
struct ToplevelMatch {
  std::uint32_t pid = 0;
  bool xwayland = false;
};
std::vector<ToplevelMatch> MatchToplevels(const std::vector<ToplevelKey>& toplevels,
                                          const std::vector<IpcWindow>& windows);

}  // namespace os
