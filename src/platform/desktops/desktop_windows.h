#pragma once
// The window list's desktop: on a Wayland session the compositor's windows beside those
// of its X display (XWayland, with their true owners); elsewhere the X display alone.
#include <string>

#include "platform/desktops/windows.h"

namespace os {

// A snapshot of the desktop: where $WAYLAND_DISPLAY answers, its windows and those of
// $DISPLAY when that answers too; else the X display's alone, as TakeX11Snapshot gives it.
// The connections are kept between calls and made anew when they broke.
WindowSnapshot TakeDesktopSnapshot();

// The two sources' snapshots as one list: the compositor's windows, then the X display's.
// A window both report is listed once, as the X display tells it: a compositor that names
// a process tells it for XWayland windows as well, with the caption the X window has.
// Reachable when either is; the compositor's notice is kept.
WindowSnapshot MergeDesktop(const WindowSnapshot& wayland, const WindowSnapshot& x11);

// Whether a compositor answers at $WAYLAND_DISPLAY; when it does, the connection is kept
// for the snapshots. `error` says why not when one is named but does not answer.
bool WaylandDisplayReachable(std::string* error);
// Closes the kept Wayland connection (the next snapshot connects again).
void CloseWaylandConnection();

}  // namespace os
