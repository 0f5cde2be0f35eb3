#pragma once
// The list fill: one window line per top-level window, appended to the window list
// that the main window hands over.
#include <cstdint>
#include <optional>

#include "platform/desktops/windows.h"

class TListBox;
class TSpeedButton;

namespace windows_list {

// The enumeration callback: appends the window's line. A window that vanished since
// the enumeration began is skipped and the listing goes on; a null handle ends it.
bool ListWindowProc(os::WindowHandle window, std::intptr_t context);

// Enables and clears the list and appends a line per window. When no window server can
// be reached, the list stays empty and the user is told why.
void FillWindowList(TListBox& list);

// When the list was last filled, on the clock processes' starts are counted in; nothing
// for a list never filled. A process that started later cannot own a line of it.
std::optional<std::uint64_t> FilledAt(const TListBox& list);

// The refresh: the fill, then the kill button disabled.
void RefreshWindowList(TListBox& list, TSpeedButton& killButton);

}  // namespace windows_list
