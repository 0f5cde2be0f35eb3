#pragma once
// A user's compositor for a program run as root, through this program started again as
// that user (the hidden sub-command `wayland-windows-as SOCKET`). KWin grants its window
// list by the path /proc gives of the client's program, which it cannot read of root's
// process; of our own program run as its user it can, so the grant the administrator gave
// our binary holds for the service too. The same path serves every compositor.
//
// The child runs as the user, who may debug or replace it: nothing it says is believed
// beyond what the compositor could say itself. A process is kept only when it belongs to
// the compositor's user (told by the kernel, not by the child), a window id only in the
// Wayland range, and anything that is no well-formed message, or too long, or a reply
// that does not come in time ends the bridge as a lost compositor.
//
// The wire: one JSON object per line both ways (titles may hold tabs and newlines; JSON
// escapes them). Parent to child: {"op":"snapshot"|"watch"|"owner"|"close", "id":N}.
// Child to parent: first {"hello":{"protocol":P}} or {"error":TEXT}; then one reply per
// request, in order, and between them {"notices":[...]} and {"broken":TEXT}.
#include <sys/types.h>

#include <QJsonObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktops/wayland/wayland_source.h"
#include "platform/desktops/windows.h"
#include "platform/os/json_lines.h"
#include "platform/os/unique_fd.h"

class QSocketNotifier;

namespace os {

// Handled first thing in main() of Selvik and Vexlor:
//   if (argc > 1 && std::strcmp(argv[1], os::kWaylandWindowsAsCommand) == 0)
//     return os::RunWaylandWindowsAs(argc, argv);
inline constexpr char kWaylandWindowsAsCommand[] = "wayland-windows-as";
int RunWaylandWindowsAs(int argc, char** argv);

namespace bridge {

// A window as the wire carries it; nothing when it is malformed or its id is no Wayland
// window's. A process that is not the compositor's user's is dropped to 0.
std::optional<TopLevelWindow> DecodeWindow(const QJsonValue& value, std::uint32_t compositorUid);
QJsonObject EncodeWindow(const TopLevelWindow& window);
std::optional<WindowSnapshot> DecodeSnapshot(const QJsonValue& value, std::uint32_t compositorUid);
std::optional<std::vector<WaylandWindowSource::Notice>> DecodeNotices(const QJsonValue& value,
                                                                      std::uint32_t compositorUid);

}  // namespace bridge

// The parent's end: what WaylandWindowSource does, asked of the child.
class WaylandBridge {
 public:
  // Starts the child as `uid` on the compositor at `socketPath` (absolute) and waits for
  // its first word. `compositorUid` is the kernel's word on the compositor's user.
  static std::unique_ptr<WaylandBridge> Start(const std::string& socketPath, std::uint32_t uid,
                                              std::uint32_t compositorUid, std::string* error);
  // Over a channel to a child already started (`child` is reaped at the end; -1 for none).
  static std::unique_ptr<WaylandBridge> Over(UniqueFd channel, pid_t child, std::uint32_t compositorUid,
                                             std::string* error);
  ~WaylandBridge();
  WaylandBridge(const WaylandBridge&) = delete;
  WaylandBridge& operator=(const WaylandBridge&) = delete;

  const std::string& Protocol() const { return protocol_; }
  pid_t ChildPid() const { return child_; }
  // Called once, when the channel ends, says nonsense or does not answer in time.
  void OnLost(std::function<void()> lost) { onLost_ = std::move(lost); }
  bool Lost() const { return lost_; }

  WindowSnapshot Snapshot();
  void Watch(std::function<void(const std::vector<WaylandWindowSource::Notice>&)> onNotices);
  std::optional<std::uint32_t> OwnerPid(WindowHandle w);
  bool RequestClose(WindowHandle w);

 private:
  WaylandBridge(UniqueFd channel, pid_t child, std::uint32_t compositorUid);
  bool Send(const QJsonObject& request);
  std::optional<QJsonObject> Await(int timeoutMs);  // the next reply; events met are kept
  std::optional<QJsonObject> Ask(const QJsonObject& request);
  bool Fill(int timeoutMs);  // false when the channel ended
  void Lose(const std::string& why);
  void Deliver();  // the events kept, handed on from the event loop
  bool TakeEvent(const QJsonObject& message);

  UniqueFd channel_;
  pid_t child_;
  std::uint32_t compositorUid_;
  std::string protocol_;
  JsonLines reader_{JsonLines::Strays::Refuse};
  std::vector<QJsonObject> events_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void(const std::vector<WaylandWindowSource::Notice>&)> onNotices_;
  std::function<void()> onLost_;
  bool lost_ = false;
  std::string lostWhy_;
};

}  // namespace os
