#pragma once
// Adding a window's program to the prohibition list, or removing it, from the window
// list; and the save that follows every change.
#include <string>

class TListBox;

namespace prohibition {

inline constexpr const char* kAddQuestion = " Would you like to add this process to the prohibition list ";
inline constexpr const char* kExistsQuestion = "Entry Exists ... Do you want to delete it?";

// The window list's click: for the selected line, asks whether to add its program
// and hands its window key to Toggle_Entry. A failure reading the line is told as
// "Please select a PID".
void OfferSelectedWindowLine(TListBox& windowList);

// Writes the entries list over the data file. Refuses, with a clear message, while the
// list has not been read from the data file since the start.
void SaveEntries();

// Whether the entries list may be changed and saved: it has been read from the data
// file. When not, tells the user why nothing changes and returns false.
bool EntriesMayChange();

}  // namespace prohibition

// Looks the key up in the entries list, ignoring case; adds it in its sorted place when
// absent, offers its deletion when present; saves after a change. Reports its own
// failures.
void Toggle_Entry(const std::string& key);
