#pragma once
// The kill action: ends the process whose ID heads the selected window line, and tells
// the user how that went.
#include <cstdint>
#include <optional>

#include "platform/os/processes.h"

class TListBox;

namespace windows_list {

inline constexpr const char* kSelectPid = "Please select a PID";
inline constexpr const char* kCannotOpen = "Could not open process requested!";
inline constexpr const char* kCannotEnd = "Could not end process specified!";
inline constexpr const char* kTerminated = "Process successfully terminated!";

// The exit code asked for: -9 as a 32-bit pattern.
inline constexpr unsigned kTerminateExitCode = 4294967287u;

void KillSelectedProcess(TListBox& windowList);

// The process a line names, opened to be ended: nothing when it cannot be opened, or when
// it started after the list was filled at `filledAt`, so that an ID taken over by a new
// process since never ends a stranger.
std::optional<os::ProcessHandle> OpenListedProcess(std::uint32_t processId, std::optional<std::uint64_t> filledAt);

}  // namespace windows_list
