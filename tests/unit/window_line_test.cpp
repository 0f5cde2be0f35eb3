#include "list_core/window_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/desktops/windows.h"

using windows_list::FormatWindowLine;
using windows_list::PidTextToNumber;
using windows_list::SplitWindowLine;

TEST(WindowLine, FormatsPidCaptionAndClassWithTabs) {
  struct Case {
    std::uint32_t pid;
    std::string caption, cls, line;
  } cases[] = {
      {508, "Inbox", "MailFrame", "508\tInbox\tMailFrame"},
      {42, "", "XTerm", "42\t\tXTerm"},  // the caption field stays
      {7, "a\tb", "C", "7\ta\tb\tC"},    // tabs inside a caption are kept
      {0, "", "", "0\t\t"},
      {2147483647u, "x", "y", "2147483647\tx\ty"},
      {2147483648u, "x", "y", "-2147483648\tx\ty"},  // signed 32-bit text
      {4294967295u, "x", "y", "-1\tx\ty"},
      // Line breaks and other control characters would split the stored entry: one space
      // each, so the cuts stay where they were.
      {9, "Line one\nLine two", "C", "9\tLine one Line two\tC"},
      {9, "a\r\nb", "K\rL", "9\ta  b\tK L"},
      {9, std::string("\x01\x1b[m\x1f\x7f", 6), "x\x0b\x0cy", "9\t  [m \x7f\tx  y"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatWindowLine(c.pid, c.caption, c.cls), c.line) << c.line;
}

TEST(WindowLine, SplitsIntoPidTextAndWindowKey) {
  struct Case {
    std::string line, pid;
    std::optional<std::string> key;
  } cases[] = {
      {"508\tInbox\tMailFrame", "508", "Inbox\tMailFrame"},
      {"42\t\tXTerm", "42", "\tXTerm"},  // empty caption: key starts with a tab
      {"7\ta\tb\tC", "7", "a\tb\tC"},    // only the first tab splits
      {"Click on 'pid' Tool button above", "Click on 'pid' Tool button above", std::nullopt},
      {"12\t", "12", std::nullopt},  // nothing after the tab
      {"\t\t9\tk", "9", "k"},        // leading tabs skipped
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = SplitWindowLine(c.line);
    EXPECT_EQ(split.pidText, c.pid) << c.line;
    EXPECT_EQ(split.windowKey, c.key) << c.line;
  }
}

TEST(WindowLine, LongLineKeepsWholeKey) {
  const std::string caption(109, 'c');
  const std::string cls(94, 'k');
  const std::string line = FormatWindowLine(2147483648u, caption, cls);
  ASSERT_EQ(line.size(), 216u);  // the longest window line
  const auto split = SplitWindowLine(line);
  EXPECT_EQ(split.pidText, "-2147483648");
  EXPECT_EQ(split.windowKey, caption + "\t" + cls);
}

TEST(WindowLine, PidTextReadsBackLikeAtol) {
  struct Case {
    std::string text;
    std::int32_t value;
  } cases[] = {
      {"508", 508},
      {"  17", 17},
      {"+5", 5},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-1", -1},
      {"-2147483648", INT32_MIN},
      {"Click on 'pid' Tool button above", 0},
      {"\t\n 9", 9},
      // Past the 32-bit range: the nearest end, never a value that wrapped round to a
      // real process (4294967297 would otherwise read as 1).
      {"4294967297", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483649", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(PidTextToNumber(c.text), c.value) << c.text;
  // Every PID the line format writes comes back as the same 32 bits.
  for (std::uint32_t pid : {0u, 1u, 2147483647u, 2147483648u, 3000000000u, 4294967295u}) {
    const std::string text = SplitWindowLine(FormatWindowLine(pid, "c", "k")).pidText;
    EXPECT_EQ(static_cast<std::uint32_t>(PidTextToNumber(text)), pid) << text;
  }
}

namespace {

os::TopLevelWindow Window(std::uint32_t pid, std::string caption, std::string cls) {
  os::TopLevelWindow w;
  w.id = 0x400001;
  w.pid = pid;
  w.caption = std::move(caption);
  w.className = std::move(cls);
  return w;
}

}  // namespace

TEST(WindowLine, OfAWindowIsCutAsTheListReadsIt) {
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC";
  struct Case {
    os::TopLevelWindow window;
    std::string line;
  } cases[] = {
      {Window(508, "Inbox", "MailFrame"), "508\tInbox\tMailFrame"},
      // 109 bytes of caption and 94 of class at most,
      {Window(1, std::string(200, 'c'), std::string(120, 'k')),
       "1\t" + std::string(109, 'c') + "\t" + std::string(94, 'k')},
      // never inside a UTF-8 character,
      {Window(2, std::string(108, 'c') + e, std::string(93, 'k') + euro),
       "2\t" + std::string(108, 'c') + "\t" + std::string(93, 'k')},
      {Window(3, std::string(107, 'c') + e, "k"), "3\t" + std::string(107, 'c') + e + "\tk"},
      // bytes that are not UTF-8 cut where asked,
      {Window(4, std::string(120, '\xFF'), "k"), "4\t" + std::string(109, '\xFF') + "\tk"},
      // nothing from a NUL on, as a C string read gives it,
      {Window(5, std::string("ab\0cd", 5), std::string("K\0L", 3)), "5\tab\tK"},
      // and the control-character rule of the line.
      {Window(3000000000u, "a\r\nb\tc", "K\x01"), "-1294967296\ta  b\tc\tK "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_list::WindowLineOf(c.window), c.line);
    EXPECT_EQ(windows_list::WindowKeyOf(c.window), SplitWindowLine(c.line).windowKey) << c.line;
  }
  EXPECT_EQ(windows_list::WindowKeyOf(Window(7, "", "")), "\t");  // a window always has a key
  EXPECT_EQ(windows_list::WindowKeyOf(Window(7, "", "X")), "\tX");
}

namespace {
struct Read {
  os::TopLevelWindow window;
  std::string line;
};
// Reads each window as the list fill does, through the Win32-shaped calls and buffers of
// the line's sizes.
bool ReadAsTheFillDoes(os::WindowHandle window, std::intptr_t context) {
  auto& reads = *reinterpret_cast<std::vector<Read>*>(context);
  Read read;
  read.window.id = window;
  if (os::GetWindowThreadProcessId(window, &read.window.pid) == 0) return true;
  char className[windows_list::kClassNameMaxCount];
  char caption[windows_list::kCaptionMaxCount];
  os::GetClassNameA(window, className, windows_list::kClassNameMaxCount);
  os::GetWindowTextA(window, caption, windows_list::kCaptionMaxCount);
  read.window.caption = caption;
  read.window.className = className;
  read.line = FormatWindowLine(read.window.pid, caption, className);
  reads.push_back(std::move(read));
  return true;
}
}  // namespace

TEST(WindowLine, OfAWindowIsWhatTheWin32ShapedReadsGive) {
  const std::string e = "\xC3\xA9";
  os::WindowSnapshot snapshot;
  snapshot.reachable = true;
  snapshot.windows = {
      Window(1, std::string(200, 'c'), std::string(120, 'k')),
      Window(2, std::string(108, 'c') + e, std::string(93, 'k') + "\xE2\x82\xAC"),
      Window(3, std::string(120, '\xFF'), "k"),
      Window(4, std::string("ab\0cd", 5), std::string("K\0L", 3)),
      Window(5, "a\r\nb\tc", "K\x01"),
  };
  for (size_t i = 0; i < snapshot.windows.size(); ++i) {
    snapshot.windows[i].id = static_cast<os::WindowHandle>(0x400001 + i);
  }
  os::SetWindowSourceForTesting([&] { return snapshot; });
  std::vector<Read> reads;
  ASSERT_TRUE(os::EnumWindows(&ReadAsTheFillDoes, reinterpret_cast<std::intptr_t>(&reads)));
  os::SetWindowSourceForTesting({});
  ASSERT_EQ(reads.size(), snapshot.windows.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(windows_list::WindowLineOf(snapshot.windows[i]), reads[i].line) << i;
    EXPECT_EQ(windows_list::WindowLineOf(reads[i].window), reads[i].line) << i;  // a second cut changes nothing
  }
}
