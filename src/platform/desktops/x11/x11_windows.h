#pragma once
// The window list's X display: the one $DISPLAY names, read through a kept window source
// (x11_source.h).
#include <functional>
#include <string>

#include "platform/desktops/windows.h"

namespace os {

// How much of a caption is fetched: enough for the window line's 109 bytes, so that a
// cut can see whether it would split a character.
inline constexpr unsigned kCaptionFetchBytes = 256;

// Whether the X display named by $DISPLAY answers; when not, `error` says which display
// could not be reached, or that none is named. The connection is kept for the snapshots.
bool XDisplayReachable(std::string* error);

// A snapshot of the display named by $DISPLAY. The connection is kept between calls and
// made anew when it broke.
WindowSnapshot TakeX11Snapshot();
// Closes the kept connection (the next snapshot connects again).
void CloseX11Connection();

// Makes the next snapshot find every frame's client anew, as the first one does.
void ForgetX11StructureForTesting();

// Called once per snapshot after the list of top-level windows was read and before
// their details are asked for (tests destroy a window there).
void SetSnapshotHookForTesting(std::function<void()> hook);

}  // namespace os
