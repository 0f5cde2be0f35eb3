#pragma once
// Window enumeration and inquiry, as the window list uses them: every top-level window
// of the desktop, topmost first, with its owning process, caption and class name.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace os {

using WindowHandle = std::uint32_t;  // 0 is no window
using WindowEnumProc = bool (*)(WindowHandle window, std::intptr_t context);

struct TopLevelWindow {
  WindowHandle id = 0;
  bool vanished = false;  // destroyed before its details could be read
  std::uint32_t pid = 0;  // 0 when no process could be told
  std::string caption;    // UTF-8, as far as it was fetched
  std::string className;  // UTF-8
};

// What a window source tells of one window since its last word. Every source (X11,
// Wayland, GNOME Shell) speaks in these, so a service acts on any of them alike.
struct WindowNotice {
  enum Kind { Appeared, Changed, Gone } kind;
  TopLevelWindow window;  // id set; the rest filled for Appeared and Changed
};

// The process a window server names for a window, once the server's word is weighed.
struct WindowOwner {
  std::uint32_t pid = 0;   // believed; 0 when the server named none or was not believed
  std::string unbelieved;  // why the process it named is not believed; empty otherwise
};

// A server serves its own user's session, and a program of another user has no business
// there: a server of a user's own making (an X server or compositor they started) could
// name anyone's process, so a process of another user than the server's is not believed
// (a root server's word is). The process must still be there. One rule for every source:
// X servers, compositors, a GNOME Shell extension of the user's. `serverUid` is the
// kernel's word on the server's user (SO_PEERCRED on root's own connection to it).
bool BelievedPid(std::uint32_t pid, std::uint32_t serverUid);
// Why BelievedPid refused `pid`, for the log: "the X server of alice named process 4242
// of bob: not believed". `server` names the server ("the X server").
std::string NotBelievedWhy(const std::string& server, std::uint32_t pid, std::uint32_t serverUid);

struct WindowSnapshot {
  bool reachable = false;  // false: no window server could be reached
  std::string error;       // why, when not reachable
  std::vector<TopLevelWindow> windows;
  std::string notice;  // what the user should be told about the list; empty when nothing
  // Why windows of this desktop go unseen while it answers, or as it fails to: a window
  // list withheld, or an extension that is off, replaced by the user's own or refusing.
  // Empty when nothing is hidden. Short, and the same words each time for the same cause,
  // so that a service says it once; the details are in `notice` or `error`.
  std::string unwatched;
};

// Takes a snapshot of the top-level windows, then calls `proc` once per window, on the
// calling thread, until it returns false or every window has been passed. Returns
// false when the window server cannot be reached; WindowServerError() then says why.
bool EnumWindows(WindowEnumProc proc, std::intptr_t context);
std::string WindowServerError();
// What the last enumeration's snapshot says the user should know (empty when nothing),
// e.g. that the compositor withholds its windows and how to have it grant them.
std::string WindowServerNotice();

// Inquiries about a window of the enumeration under way (answers come from its snapshot).
// The owning process goes to *processId; returns 0 when the window is gone or unknown.
std::uint32_t GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId);
// Write at most maxCount - 1 bytes and a terminator, never splitting a UTF-8 character;
// return the number of bytes written.
int GetClassNameA(WindowHandle window, char* buffer, int maxCount);
int GetWindowTextA(WindowHandle window, char* buffer, int maxCount);

// Why `pid` is not believed, for the log ("" when it is): "PID 4242 is a process of user
// 1001, not of the display server's user 1000", or that there is no such process.
std::string PidDoubt(std::uint32_t pid, std::uint32_t serverUid);

// Replaces where snapshots come from (tests); an empty function restores the desktop's.
using WindowSource = std::function<WindowSnapshot()>;
void SetWindowSourceForTesting(WindowSource source);

}  // namespace os
