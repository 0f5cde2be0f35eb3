#pragma once
// The kill action: ends the process whose ID heads the selected window line, and tells
// the user how that went.
class TListBox;

namespace windows_list {

inline constexpr const char* kSelectPid = "Please select a PID";
inline constexpr const char* kCannotOpen = "Could not open process requested!";
inline constexpr const char* kCannotEnd = "Could not end process specified!";
inline constexpr const char* kTerminated = "Process successfully terminated!";

// The exit code asked for: -9 as a 32-bit pattern.
inline constexpr unsigned kTerminateExitCode = 4294967287u;

void KillSelectedProcess(TListBox& windowList);

}  // namespace windows_list
