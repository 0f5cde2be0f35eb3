#include "list_core/window_line.h"

#include "platform/desktops/windows.h"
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

// The text as a read into a buffer of `bufferSize` bytes gives it back: at most one byte
// less, never cut inside a UTF-8 character, and ended by the terminator or the first NUL.
std::string_view AsRead(std::string_view text, int bufferSize) {
  const std::string_view fit = os::Utf8Prefix(text, static_cast<size_t>(bufferSize - 1));
  return fit.substr(0, fit.find('\0'));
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

std::string WindowLineOf(const os::TopLevelWindow& window) {
  return FormatWindowLine(window.pid, AsRead(window.caption, kCaptionMaxCount),
                          AsRead(window.className, kClassNameMaxCount));
}

std::optional<std::string> WindowKeyOf(const os::TopLevelWindow& window) {
  return SplitWindowLine(WindowLineOf(window)).windowKey;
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
