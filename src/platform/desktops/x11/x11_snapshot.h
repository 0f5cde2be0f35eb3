#pragma once
// Reading the top-level windows of a display over a kept connection: a few pipelined round
// trips for the whole desktop, each a named step.
#include <functional>

#include "platform/desktops/windows.h"
#include "platform/desktops/x11/x11_connection.h"

namespace os::x11 {

// Every top-level window, topmost first, each as the client window inside it (the one
// the window manager put into its frame) with its owner, caption and class. Not
// reachable when the connection broke.
WindowSnapshot ReadSnapshot(Connection& conn);

// Called once per snapshot after the list of top-level windows was read and before their
// details are asked for (tests destroy a window there).
void SetSnapshotHook(std::function<void()> hook);

}  // namespace os::x11
