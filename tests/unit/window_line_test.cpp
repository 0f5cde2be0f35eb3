#include <gtest/gtest.h>

#include "windows_list/window_line.h"

using windows_list::FormatWindowLine;
using windows_list::PidTextToNumber;
using windows_list::SplitWindowLine;

TEST(WindowLine, FormatsPidCaptionAndClassWithTabs) {
  struct Case {
    std::uint32_t pid;
    std::string caption, cls, line;
  } cases[] = {
      {508, "Inbox", "MailFrame", "508\tInbox\tMailFrame"},
      {42, "", "XTerm", "42\t\tXTerm"},                       // the caption field stays
      {7, "a\tb", "C", "7\ta\tb\tC"},                         // tabs inside a caption are kept
      {0, "", "", "0\t\t"},
      {2147483647u, "x", "y", "2147483647\tx\ty"},
      {2147483648u, "x", "y", "-2147483648\tx\ty"},           // signed 32-bit text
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
      {"42\t\tXTerm", "42", "\tXTerm"},                       // empty caption: key starts with a tab
      {"7\ta\tb\tC", "7", "a\tb\tC"},                         // only the first tab splits
      {"Click on 'pid' Tool button above", "Click on 'pid' Tool button above", std::nullopt},
      {"12\t", "12", std::nullopt},                            // nothing after the tab
      {"\t\t9\tk", "9", "k"},                                  // leading tabs skipped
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
      {"508", 508},     {"  17", 17},        {"+5", 5},       {"12abc", 12},
      {"abc", 0},       {"", 0},             {"-1", -1},      {"-2147483648", INT32_MIN},
      {"Click on 'pid' Tool button above", 0},
      {"\t\n 9", 9},
      // Past the 32-bit range: the nearest end, never a value that wrapped round to a
      // real process (4294967297 would otherwise read as 1).
      {"4294967297", INT32_MAX},  {"99999999999999999999", INT32_MAX}, {"-2147483649", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(PidTextToNumber(c.text), c.value) << c.text;
  // Every PID the line format writes comes back as the same 32 bits.
  for (std::uint32_t pid : {0u, 1u, 2147483647u, 2147483648u, 3000000000u, 4294967295u}) {
    const std::string text = SplitWindowLine(FormatWindowLine(pid, "c", "k")).pidText;
    EXPECT_EQ(static_cast<std::uint32_t>(PidTextToNumber(text)), pid) << text;
  }
}
