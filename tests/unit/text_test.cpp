#include "platform/os/text.h"

#include <gtest/gtest.h>

using os::CompoundTextToUtf8;
using os::StringPropertyToUtf8;
using os::Utf8Prefix;

TEST(Utf8Prefix, NeverSplitsACharacter) {
  const std::string e = "\xC3\xA9";         // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";  // €, 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 10, "abc"},
      {"ab" + e, 3, "ab"},  // é would straddle the cut
      {"ab" + e, 4, "ab" + e},
      {"a" + euro + "z", 2, "a"},
      {"a" + euro + "z", 3, "a"},
      {"a" + euro + "z", 4, "a" + euro},
      {emoji + emoji, 7, emoji},
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},  // not UTF-8 at all: cut where asked
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(Utf8Prefix(c.text, c.max)), c.want) << c.text << " " << c.max;
}

TEST(Utf8Prefix, CaptionOfTheWindowLine) {
  // 108 ASCII bytes then a 2-byte character across the 109-byte limit.
  const std::string caption = std::string(108, 'x') + "\xC3\xA9" + std::string(40, 'y');
  EXPECT_EQ(Utf8Prefix(caption, 109).size(), 108u);
  EXPECT_EQ(Utf8Prefix(std::string(150, 'q'), 109).size(), 109u);
}

TEST(Utf8Prefix, ATextFetchedInPartLosesOnlyACutCharacter) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"ab" + euro, "ab" + euro},  // whole
      {"ab\xE2\x82", "ab"},        // cut after two of three bytes
      {"ab\xF0\x9F\x98", "ab"},
      {euro + "t\xC3", euro + "t"},  // UTF-8 before it: a cut lead byte
      {"caf\xE9", "caf\xE9"},        // plain ASCII before it: a whole Latin-1 character
      {"\xE9t\xE9", "\xE9t\xE9"},    // Latin-1 throughout
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(os::DropCutUtf8Tail(c.text)), c.want) << c.text;
  // So a long UTF-8 caption in a STRING property stays UTF-8 after the fetch's cut.
  const std::string fetched = std::string(254, 'a') + "\xE2\x82";
  EXPECT_EQ(StringPropertyToUtf8(os::DropCutUtf8Tail(fetched)), std::string(254, 'a'));
}

TEST(XText, StringAndCompoundText) {
  EXPECT_EQ(StringPropertyToUtf8("Caf\xE9"), "Caf\xC3\xA9");      // Latin-1, as ICCCM says
  EXPECT_EQ(StringPropertyToUtf8("Caf\xC3\xA9"), "Caf\xC3\xA9");  // UTF-8 written anyway
  EXPECT_EQ(CompoundTextToUtf8("plain \xE9"), "plain \xC3\xA9");
  EXPECT_EQ(CompoundTextToUtf8("a\x1B%G\xE2\x82\xAC\x1B%@b"),
            "a\xE2\x82\xAC"
            "b");
  EXPECT_EQ(CompoundTextToUtf8("x\x1B$)A\xB0\xA1y"), "xy");  // another set: its bytes dropped
}
