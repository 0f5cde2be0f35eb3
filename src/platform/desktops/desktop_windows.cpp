#include "platform/desktops/desktop_windows.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "platform/desktops/gnome/gnome_source.h"
#include "platform/desktops/wayland/wayland_source.h"
#include "platform/desktops/x11/x11_windows.h"

namespace os {

namespace {

std::unique_ptr<WaylandWindowSource>& Kept() {
  static std::unique_ptr<WaylandWindowSource> kept;
  return kept;
}

// GNOME Shell's windows, from its extension, where the compositor is the shell: no protocol
// gives them. Whether it is was learnt when the Wayland connection was made.
struct Shell {
  bool is = false;
  std::unique_ptr<GnomeShellWindowSource> source;
};
Shell& KeptShell() {
  static Shell shell;
  return shell;
}

// The shell's windows, or, when its extension does not answer, none and what to do about
// it in place of the compositor's notice.
WindowSnapshot ShellSnapshot(WindowSnapshot compositor) {
  Shell& shell = KeptShell();
  if (shell.source && shell.source->Broken()) shell.source.reset();
  std::string why;
  if (!shell.source) shell.source = GnomeShellWindowSource::Open("", &why);
  if (shell.source) {
    WindowSnapshot windows = shell.source->Snapshot();
    if (windows.reachable) return windows;
    why = windows.error;
    shell.source.reset();
  }
  compositor.windows.clear();
  compositor.notice = "Native GNOME windows cannot be listed, only those drawn through XWayland: " + why;
  return compositor;
}

bool WaylandNamed() {
  const char* env = std::getenv("WAYLAND_DISPLAY");
  return env && *env;
}

}  // namespace

WindowSnapshot MergeDesktop(const WindowSnapshot& wayland, const WindowSnapshot& x11) {
  WindowSnapshot merged;
  merged.reachable = wayland.reachable || x11.reachable;
  merged.notice = wayland.notice;
  if (!merged.reachable) {
    merged.error = wayland.error.empty() ? x11.error
                   : x11.error.empty()   ? wayland.error
                                         : wayland.error + "; " + x11.error;
    return merged;
  }
  std::set<std::pair<std::uint32_t, std::string>> onX;
  if (x11.reachable) {
    for (const TopLevelWindow& w : x11.windows) {
      if (!w.vanished && w.pid != 0) onX.emplace(w.pid, w.caption);
    }
  }
  if (wayland.reachable) {
    for (const TopLevelWindow& w : wayland.windows) {
      if (w.pid == 0 || !onX.count({w.pid, w.caption})) merged.windows.push_back(w);
    }
  }
  if (x11.reachable) merged.windows.insert(merged.windows.end(), x11.windows.begin(), x11.windows.end());
  return merged;
}

bool WaylandDisplayReachable(std::string* error) {
  std::unique_ptr<WaylandWindowSource>& kept = Kept();
  if (kept && !kept->Broken()) return true;
  kept.reset();
  if (!WaylandNamed()) return false;
  KeptShell() = Shell{};
  kept = WaylandWindowSource::Open("", error);
  if (kept) KeptShell().is = CompositorIsGnomeShell("");
  return kept != nullptr;
}

void CloseWaylandConnection() {
  KeptShell() = Shell{};
  Kept().reset();
}

WindowSnapshot TakeDesktopSnapshot() {
  if (!WaylandNamed()) {
    CloseWaylandConnection();
    return TakeX11Snapshot();
  }
  WindowSnapshot wayland;
  if (!WaylandDisplayReachable(&wayland.error)) {
    // A compositor that went away leaves the X display, if one still answers.
    WindowSnapshot x11 = TakeX11Snapshot();
    return MergeDesktop(wayland, x11);
  }
  wayland = Kept()->Snapshot();
  if (!wayland.reachable) {
    Kept().reset();
  } else if (KeptShell().is) {
    wayland = ShellSnapshot(std::move(wayland));
  }
  // An X display is asked only where one is named: a Wayland session without XWayland has none.
  const char* display = std::getenv("DISPLAY");
  WindowSnapshot x11;
  if (display && *display) {
    x11 = TakeX11Snapshot();
  }
  return MergeDesktop(wayland, x11);
}

}  // namespace os
