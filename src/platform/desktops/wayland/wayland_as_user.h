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
// that does not come in time, or a request it does not take in time, ends the bridge as a
// lost compositor. What it sends unasked while a reply is awaited is kept up to a bound;
// beyond it, dropped, and every window looked at again.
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
class QTimer;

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
  // Called once, when the channel ends, says nonsense, does not answer or take a request
  // in time.
  void OnLost(std::function<void()> lost) { onLost_ = std::move(lost); }
  bool Lost() const { return lost_; }
  // Why, after "the process that reads it as its user": "did not answer in time".
  const std::string& LostWhy() const { return lostWhy_; }
  // Called from the event loop, at most once a second, after notices were dropped; `why`
  // says how many, for the log.
  void OnResync(std::function<void(const std::string& why)> resync) { onResync_ = std::move(resync); }

  WindowSnapshot Snapshot();
  void Watch(std::function<void(const std::vector<WaylandWindowSource::Notice>&)> onNotices);
  std::optional<std::uint32_t> OwnerPid(WindowHandle w);
  // Why the process the child named for `w` at the last OwnerPid was not believed; "" when
  // it was, or another window was asked about since.
  std::string OwnerDoubt(WindowHandle w) const { return doubtWindow_ == w ? doubt_ : std::string(); }
  bool RequestClose(WindowHandle w);

  // Bounds on the events kept while a reply is awaited: a flood sent then (128 MiB in a
  // second and a half) would otherwise all be held. Far above what one compositor tells in
  // a reply's time.
  static constexpr std::size_t kMaxKeptEvents = 1024;
  static constexpr qsizetype kMaxKeptEventBytes = 8 << 20;

 private:
  WaylandBridge(UniqueFd channel, pid_t child, std::uint32_t compositorUid);
  bool Send(const QJsonObject& request, SocketDeadline deadline);
  std::optional<QJsonObject> Await(SocketDeadline deadline);  // the next reply; events met are kept
  std::optional<QJsonObject> Ask(const QJsonObject& request);
  bool Fill(int timeoutMs);  // false when the channel ended
  void Lose(const std::string& why);
  void Deliver();  // the events kept, handed on from the event loop
  bool TakeEvent(const QJsonObject& message);
  void Resync();  // tells the watcher that what was dropped is to be looked at again

  UniqueFd channel_;
  pid_t child_;
  std::uint32_t compositorUid_;
  std::string protocol_;
  JsonLines reader_{JsonLines::Strays::Refuse};
  std::vector<QJsonObject> events_;
  qsizetype keptBytes_ = 0;
  std::size_t dropped_ = 0;  // since the last resync
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> resync_;
  std::function<void(const std::vector<WaylandWindowSource::Notice>&)> onNotices_;
  std::function<void()> onLost_;
  std::function<void(const std::string&)> onResync_;
  bool lost_ = false;
  std::string lostWhy_;
  WindowHandle doubtWindow_ = 0;
  std::string doubt_;
};

}  // namespace os
