#include "platform/desktops/windows.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "platform/desktops/desktop_windows.h"
#include "platform/os/text.h"

namespace os {

namespace {

WindowSource& Source() {
  static WindowSource source;
  return source;
}

std::string& LastError() {
  static std::string error;
  return error;
}

std::string& LastNotice() {
  static std::string notice;
  return notice;
}

// The snapshot of the enumeration under way, with an index by handle.
struct Current {
  const WindowSnapshot* snapshot = nullptr;
  std::unordered_map<WindowHandle, size_t> byHandle;
};
Current& Enumerating() {
  static Current current;
  return current;
}

const TopLevelWindow* Find(WindowHandle window) {
  const Current& cur = Enumerating();
  if (!cur.snapshot) return nullptr;
  const auto it = cur.byHandle.find(window);
  return it == cur.byHandle.end() ? nullptr : &cur.snapshot->windows[it->second];
}

int CopyOut(std::string_view text, char* buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  const std::string_view fit = Utf8Prefix(text, static_cast<size_t>(maxCount - 1));
  std::memcpy(buffer, fit.data(), fit.size());
  buffer[fit.size()] = '\0';
  return static_cast<int>(fit.size());
}

// The owner of /proc/PID: the process's effective user, or root's for one that may not be
// inspected (a set-user-ID program), which no ordinary user's server is believed on either.
std::optional<std::uint32_t> ProcessOwner(std::uint32_t pid) {
  struct stat st {};
  if (pid == 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::string UserName(std::uint32_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? std::string(pw->pw_name) : "user " + std::to_string(uid);
}

}  // namespace

bool BelievedPid(std::uint32_t pid, std::uint32_t serverUid) {
  const std::optional<std::uint32_t> owner = ProcessOwner(pid);
  return owner && (serverUid == 0 || *owner == serverUid);
}

std::string NotBelievedWhy(const std::string& server, std::uint32_t pid, std::uint32_t serverUid) {
  const std::optional<std::uint32_t> owner = ProcessOwner(pid);
  const std::string named = server + " of " + UserName(serverUid) + " named process " + std::to_string(pid);
  return owner ? named + " of " + UserName(*owner) + ": not believed" : named + ", which is not there: not believed";
}

void SetWindowSourceForTesting(WindowSource source) { Source() = std::move(source); }

std::string PidDoubt(std::uint32_t pid, std::uint32_t serverUid) {
  if (pid == 0) return "no process is named";
  const std::optional<std::uint32_t> owner = ProcessOwner(pid);
  if (!owner) return "PID " + std::to_string(pid) + " is no process";
  if (serverUid == 0 || *owner == serverUid) return {};
  return "PID " + std::to_string(pid) + " is a process of user " + std::to_string(*owner) +
         ", not of the display server's user " + std::to_string(serverUid);
}

std::string WindowServerError() { return LastError(); }

std::string WindowServerNotice() { return LastNotice(); }

bool EnumWindows(WindowEnumProc proc, std::intptr_t context) {
  const WindowSnapshot snapshot = Source() ? Source()() : TakeDesktopSnapshot();
  LastError() = snapshot.reachable ? std::string() : snapshot.error;
  LastNotice() = snapshot.notice;
  if (!snapshot.reachable) return false;

  Current& cur = Enumerating();
  const Current saved = cur;
  cur.snapshot = &snapshot;
  cur.byHandle.clear();
  cur.byHandle.reserve(snapshot.windows.size());
  for (size_t i = 0; i < snapshot.windows.size(); ++i) cur.byHandle.emplace(snapshot.windows[i].id, i);
  struct Restore {
    Current& cur;
    const Current& saved;
    ~Restore() { cur = saved; }
  } restore{cur, saved};

  for (const TopLevelWindow& w : snapshot.windows) {
    if (!proc(w.id, context)) break;
  }
  return true;
}

std::uint32_t GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) {
  const TopLevelWindow* w = Find(window);
  if (!w || w->vanished) return 0;
  if (processId) *processId = w->pid;
  // X has no window threads; any nonzero value stands for one.
  return w->id;
}

int GetClassNameA(WindowHandle window, char* buffer, int maxCount) {
  const TopLevelWindow* w = Find(window);
  return CopyOut(w ? std::string_view(w->className) : std::string_view(), buffer, maxCount);
}

int GetWindowTextA(WindowHandle window, char* buffer, int maxCount) {
  const TopLevelWindow* w = Find(window);
  return CopyOut(w ? std::string_view(w->caption) : std::string_view(), buffer, maxCount);
}

}  // namespace os
