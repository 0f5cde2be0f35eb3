/*
 * Builds one list of the desktop's top-level windows from a Wayland compositor and, where DISPLAY
 * is named, from an X display, then merges the two. A single Wayland connection is kept between
 * snapshots and opened again after it breaks or a snapshot fails. Without WAYLAND_DISPLAY that
 * connection is closed and only X is asked.
 */
#include "platform/os/desktop_windows.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "platform/os/wayland_source.h"
#include "platform/os/x11_windows.h"

namespace os {

namespace {

std::unique_ptr<WaylandWindowSource>& Kept() {
  static std::unique_ptr<WaylandWindowSource> kept;
  return kept;
}

bool WaylandNamed() {
  const char* env = std::getenv("WAYLAND_DISPLAY");
  return env && *env;
}

}  // namespace

// A Wayland window that X also lists with the same pid and caption is dropped, so an XWayland
// window appears once, from X. Wayland windows with pid 0 are always kept. When neither side is
// reachable, both errors are joined with "; ".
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
  // A kept connection that is not broken is reused. A broken one is dropped and opened again only
  // while WAYLAND_DISPLAY is named.
  if (kept && !kept->Broken()) return true;
  kept.reset();
  if (!WaylandNamed()) return false;
  kept = WaylandWindowSource::Open("", error);
  return kept != nullptr;
}

void CloseWaylandConnection() { Kept().reset(); }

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
  // A failed snapshot drops the connection, so the next call opens a new one.
  if (!wayland.reachable) Kept().reset();
  // An X display is asked only where one is named: a Wayland session without XWayland has none.
  const char* display = std::getenv("DISPLAY");
  WindowSnapshot x11;
  if (display && *display) {
    x11 = TakeX11Snapshot();
  }
  return MergeDesktop(wayland, x11);
}

}  // namespace os
