#include "list_core/lines.h"

namespace prohibition {

std::vector<std::string> SplitIntoLines(std::string_view bytes) {
  const size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(bytes.substr(start, i - start));
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < bytes.size()) lines.emplace_back(bytes.substr(start));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& items) {
  size_t total = 0;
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
