#include "platform/os/proc_text.h"

#include <cstdlib>

namespace os {

std::optional<std::uint64_t> StartTicksOf(const std::string& stat) {
  // The name in parentheses may hold anything, ")" and spaces too: count from its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 1;
  // The start time is the 20th field after the name (the 22nd in all).
  for (int field = 0; field < 19; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long started = std::strtoull(stat.c_str() + at + 1, &end, 10);
  if (end == stat.c_str() + at + 1) return std::nullopt;
  return started;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> UidsOf(const std::string& status) {
  size_t at = status.rfind("\nUid:", std::string::npos);
  at = at == std::string::npos ? (status.rfind("Uid:", 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (at == std::string::npos) return std::nullopt;
  const char* p = status.c_str() + at + 4;
  char* end = nullptr;
  const unsigned long real = std::strtoul(p, &end, 10);
  if (end == p) return std::nullopt;
  p = end;
  const unsigned long effective = std::strtoul(p, &end, 10);
  if (end == p) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(real), static_cast<std::uint32_t>(effective)};
}

}  // namespace os
