#include "windows_list/window_line.h"

#include "platform/os/text.h"

namespace windows_list {

namespace {
// The key becomes one line of the data file: a CR or LF kept in it would split the entry
// in two at the next load, and other control characters have no business in a line of
// text. A tab stays, since captions may hold tabs and the key is never split again.
void AppendAsOneLine(std::string& line, std::string_view text) {
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    line += byte < 0x20 && ch != '\t' ? ' ' : ch;
  }
}
}  // namespace

std::string FormatWindowLine(std::uint32_t pid, std::string_view caption, std::string_view className) {
  std::string line = std::to_string(static_cast<std::int32_t>(pid));
  line.reserve(line.size() + caption.size() + className.size() + 2);
  line += '\t';
  AppendAsOneLine(line, caption);
  line += '\t';
  AppendAsOneLine(line, className);
  return line;
}

SplitLine SplitWindowLine(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && line[start] == '\t') ++start;
  const size_t tab = line.find('\t', start);
  SplitLine out;
  if (tab == std::string_view::npos) {
    out.pidText = std::string(line.substr(start));
    return out;
  }
  out.pidText = std::string(line.substr(start, tab - start));
  if (tab + 1 < line.size()) out.windowKey = std::string(line.substr(tab + 1));
  return out;
}

std::int32_t PidTextToNumber(std::string_view pidText) { return os::Atol(pidText); }

}  // namespace windows_list
