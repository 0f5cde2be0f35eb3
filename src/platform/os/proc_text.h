#pragma once
// What a process's /proc/PID/stat and /proc/PID/status texts say of it. The kernel writes
// both, but a process names itself (prctl, or its program's file name): the name may
// hold ")", spaces and line ends. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace os {

// The start time (field 22, in clock ticks since boot) of a /proc/PID/stat text, counted
// from the last ")": whatever the name in parentheses holds, the fields after it are the
// kernel's numbers.
std::optional<std::uint64_t> StartTicksOf(const std::string& stat);

// The real and effective user of a /proc/PID/status text ("Uid:\treal\teffective\t...").
std::optional<std::pair<std::uint32_t, std::uint32_t>> UidsOf(const std::string& status);

}  // namespace os
