/*
 * Copies each line ForEachLine finds into its own string, and joins entries back with CR LF after
 * every one, the last included.
 */
#include "list_core/lines.h"

namespace prohibition {

std::vector<std::string> SplitIntoLines(std::string_view bytes) {
  std::vector<std::string> lines;
  ForEachLine(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string JoinLines(const std::vector<std::string>& items) {
  size_t total = 0;
  // Two bytes per item for CR LF: {"ab", "c"} gives 7, so the single reserve below covers the
  // whole output.
  for (const auto& s : items) total += s.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& s : items) {
    out += s;
    out += "\r\n";
  }
  return out;
}

}  // namespace prohibition
