#pragma once
// The window line: PID, tab, caption, tab, class name; and its split into the PID text
// and the window key. Text operations, and the line and key of a window as the window
// list makes them, for the list and for the service that matches windows by their key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {
struct TopLevelWindow;
}  // namespace os

namespace windows_list {

// Buffer sizes of the caption and class-name reads, terminator included.
inline constexpr int kCaptionMaxCount = 110;
inline constexpr int kClassNameMaxCount = 95;

inline constexpr std::string_view kHintLine = "Click on 'pid' Tool button above";

// The PID in base 10 as a signed 32-bit number, a tab, the caption, a tab, the class
// name. The texts come already cut to their limits. Control characters other than the
// tab (line breaks above all) become spaces, byte for byte, so the line stays one line.
std::string FormatWindowLine(std::uint32_t pid, std::string_view caption, std::string_view className);

struct SplitLine {
  std::string pidText;
  std::optional<std::string> windowKey;  // none for a line without one
};

// Tabs at the start are skipped; the PID text runs to the next tab (consumed) or the
// end; the window key is all that follows, further tabs included, if anything does.
SplitLine SplitWindowLine(std::string_view line);

// Exactly the line the window list shows for the window: its caption cut as a read into
// a buffer of kCaptionMaxCount bytes cuts it (at most 109 bytes, never inside a UTF-8
// character, nothing from a NUL on), its class name likewise at kClassNameMaxCount, and
// the control-character rule of FormatWindowLine. The list fill makes its lines here. (A
// window marked vanished gets no line in the list; callers pass over it.)
std::string WindowLineOf(const os::TopLevelWindow& window);
// The window key of that line: what the prohibition list holds for the window.
std::optional<std::string> WindowKeyOf(const os::TopLevelWindow& window);

// The PID text read back as the C library's atol does with a 32-bit long: every PID the
// line format writes comes back as the same 32 bits, and no text reads as a value that
// wrapped round.
std::int32_t PidTextToNumber(std::string_view pidText);

}  // namespace windows_list
