// Private-profile files: the text rules on their own, then the calls over real files,
// then the fuzz target's property over texts made from a fixed seed.
#include "platform/os/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>

#include "as_user.h"
#include "profile_property.h"
#include "temp_dir.h"

using os::GetPrivateProfileInt;
using os::GetPrivateProfileString;
using os::WritePrivateProfileString;
using os::profile::FindValue;
using os::profile::IntegerOf;
using os::profile::SetValue;
using testing_support::Exists;
using testing_support::ReadBytes;
using testing_support::RunAsUser;
using testing_support::TempDir;
using testing_support::WriteBytes;

namespace {

using Found = std::optional<std::string>;

// Joins the two pieces with a NUL byte between them. A literal holding the NUL would be cut short
// when it passes through a const char*, so the join is done on std::string instead. For example,
// Nul("x", "y") is the three bytes x, NUL, y.
std::string Nul(std::string_view a, std::string_view b) { return std::string(a) + '\0' + std::string(b); }

// Text read into a roomy buffer, NULs and all.
std::string ReadString(const std::string& section, const std::string& key, const std::string& file) {
  // At 256 bytes, no value in these tests is cut short.
  char buffer[256];
  // The default "<default>" is distinct from every value in the files, so a missing key or file is
  // told apart from an empty value. The length comes from the returned count n rather than from
  // the first NUL, so NUL bytes inside a value survive.
  const std::uint32_t n = GetPrivateProfileString(section, key, "<default>", buffer, sizeof buffer, file);
  return std::string(buffer, n);
}

}  // namespace

TEST(ProfileFind, NamesCommentsAndFirstMatches) {
  // The last two lines end in a bare LF, and the very last has no end at all, so this one text
  // checks CR LF, LF and end-of-text parsing together.
  const std::string text =
      "orphan=before any section\r\n"
      "; note=a comment\r\n"
      "[Actions]\r\n"
      "action=1\r\n"
      "ACTION=2\r\n"
      "  spaced key \t=\t spaced value  \r\n"
      "  \t;hidden=1\r\n"
      "eq=a=b\r\n"
      "empty=\r\n"
      "bare\r\n"
      "\r\n"
      "[ Time ]\r\n"
      "time=15\r\n"
      "[ACTIONS]\r\n"
      "late=1\r\n"
      "[Update] trailing words\n"
      "delayt=3600";  // LF, and a last line without an end
  struct Case {
    const char* section;
    const char* key;
    // std::nullopt means no setting was found, which is different from "", a key that is present
    // with an empty value.
    Found want;
  } cases[] = {
      {"ACTIONS", "Action", "1"},  // case of both names ignored; the first key counts
      {"actions", "spaced key", "spaced value"},
      {"Actions", "hidden", std::nullopt},  // a comment, even after blanks
      {"Actions", "note", std::nullopt},
      {"Actions", "eq", "a=b"},  // the first '=' divides
      {"Actions", "empty", ""},
      {"Actions", "bare", std::nullopt},  // no '=', no setting
      {"Actions", "late", std::nullopt},  // a later section of the same name is not read
      {"Actions", "time", std::nullopt},  // the key is in another section
      {"Time", "action", std::nullopt},
      {"time", "TIME", "15"},
      {" Time\t", " time ", "15"},    // blanks around the asked names are dropped
      {"Tim", "time", std::nullopt},  // the whole name must match
      {"Update", "delayt", "3600"},
      {"Actions", "orphan", std::nullopt},  // lines before the first section are in none
      {"", "orphan", std::nullopt},
      {"Missing", "action", std::nullopt},
  };
  // Each failure names its section and key, so the failing case can be picked out from the shared
  // text.
  for (const auto& c : cases) EXPECT_EQ(FindValue(text, c.section, c.key), c.want) << c.section << "/" << c.key;
}

TEST(ProfileFind, LineEndsQuotesAndOddLines) {
  struct Case {
    std::string text;
    // Each text is searched for key k in section a.
    Found want;  // of a/k
  } cases[] = {
      {"[a]\nk=v\n", "v"},
      {"[a]\r\nk=v\r\n", "v"},
      {"[a]\r\nk=v", "v"},
      {"[a]\rk=v\r\n", std::nullopt},  // a lone CR ends no line: one header line
      {"[a]\r\nk=v\r\r\n", "v\r"},     // only the CR just before the LF is the end
      {"\t[\tA\t]\t\n\tK\t=\tv\t\n", "v"},
      {"[a]\nk=\"quoted value\"\n", "quoted value"},
      {"[a]\nk= \" both blanks \" \n", " both blanks "},  // quotes keep what blanks they hold
      {"[a]\nk=\"\"\n", ""},
      {"[a]\nk=\"\n", "\""},          // one quote is not a pair
      {"[a]\nk=\"a\"b\"\n", "a\"b"},  // only the outer pair goes
      {"[a]\nk=\"open\n", "\"open"},
      {"[a]\nk='single'\n", "'single'"},
      {"[a]\nk=a \"b\"\n", "a \"b\""},  // quotes inside a value stay
      {"[a\nk=v\n", std::nullopt},      // no ']': no section starts
      {"[a]\n[b]\nk=v\n", std::nullopt},
      {"[a]\n=v\nk=w\n", "w"},  // an empty key is no key
      {"[]\nk=v\n[a]\nk=w\n", "w"},
      {"k=v\n[a]\n", std::nullopt},
      {"", std::nullopt},
      {Nul("[a]\nk=x", "y\n"), Nul("x", "y")},  // NUL is an ordinary byte
  };
  // PrintToString escapes control bytes, so CR, LF and NUL show up readably in the failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(FindValue(c.text, "a", "k"), c.want) << testing::PrintToString(c.text);
  // An empty name never matches, whether it is the section or the key, even where the text has an
  // empty header or key.
  EXPECT_EQ(FindValue("[]\nk=v\n", "", "k"), std::nullopt);  // an empty section name matches nothing
  EXPECT_EQ(FindValue("[a]\n=v\n", "a", ""), std::nullopt);
}

// As the cases show, blanks are skipped first, then one optional sign, then decimal digits up to
// the first non-digit. The result is kept modulo 2^32 and does not saturate. For example, "-60"
// gives 4294967296 - 60 = 4294967236, and "4294967297" gives 1.
TEST(ProfileInteger, LeadingDecimalAs32Bits) {
  struct Case {
    const char* value;
    std::uint32_t want;
  } cases[] = {
      {"0", 0},
      {"3600", 3600},
      {"-1", 4294967295u},  // -1 taken as signed
      {"-60", 4294967236u},
      {"0001", 1},
      {"12abc", 12},
      {"1e3", 1},
      {"0x10", 0},
      {"+5", 5},
      {"-", 0},
      {"+", 0},
      {"--5", 0},
      {"- 5", 0},
      {"", 0},
      {"abc", 0},
      {" \t7", 7},
      {"7 8", 7},
      {"2147483647", 2147483647u},
      {"2147483648", 2147483648u},
      {"-2147483648", 2147483648u},
      {"4294967295", 4294967295u},
      {"4294967296", 0},  // wraps
      {"4294967297", 1},
      {"99999999999999999999999999", 3825205247u},
      {"-99999999999999999999999999", 469762049u},
  };
  for (const auto& c : cases) EXPECT_EQ(IntegerOf(c.value), c.want) << c.value;
}

// The default is passed as a signed int and returned as 32 unsigned bits, so -1 comes back as
// 4294967295. A key that is present always uses its own value, even when that value is empty or
// not a number, and then reads as 0.
TEST(ProfileRead, IntegersAndDefaults) {
  TempDir dir;
  const std::string path = dir.File("kestan.ini");
  WriteBytes(path, "[TIME]\r\ntime=15\r\nneg=-60\r\nempty=\r\nword=abc\r\n");
  EXPECT_EQ(GetPrivateProfileInt("Time", "TIME", -1, path), 15u);
  EXPECT_EQ(GetPrivateProfileInt("TIME", "neg", 0, path), 4294967236u);
  EXPECT_EQ(GetPrivateProfileInt("TIME", "empty", 7, path), 0u);  // the key is there: its value counts
  EXPECT_EQ(GetPrivateProfileInt("TIME", "word", 7, path), 0u);
  EXPECT_EQ(GetPrivateProfileInt("TIME", "missing", -1, path), 4294967295u);
  EXPECT_EQ(GetPrivateProfileInt("Other", "time", 42, path), 42u);
  // The minimum int is written as -2147483647 - 1 because 2147483648 does not fit in an int. Read
  // back unsigned, it is 2147483648.
  EXPECT_EQ(GetPrivateProfileInt("TIME", "time", -2147483647 - 1, dir.File("none.ini")), 2147483648u);
  // Passing a directory as the path gives the default, just as a missing file does.
  EXPECT_EQ(GetPrivateProfileInt("TIME", "time", 9, dir.path()), 9u);  // a folder reads as no file
}

TEST(ProfileRead, TextIsCutToTheBuffer) {
  TempDir dir;
  const std::string path = dir.File("kestan.ini");
  WriteBytes(path, "[Update]\r\ndelayt=0001\r\n");
  struct Case {
    const char* key;
    std::uint32_t size;
    // The size counts the terminating NUL, but the returned count does not. With size 5, "0001"
    // fits with its NUL. Size 4 keeps "000", and size 1 leaves only the NUL.
    std::string want;
  } cases[] = {
      {"delayt", 10, "0001"}, {"delayt", 5, "0001"},      {"delayt", 4, "000"},  {"delayt", 2, "0"},
      {"delayt", 1, ""},      {"missing", 10, "default"}, {"missing", 4, "def"}, {"missing", 1, ""},
  };
  for (const auto& c : cases) {
    char buffer[12];
    // Every byte is filled with '#', so any write at or past the given size shows up in the check
    // below.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    const std::uint32_t n = GetPrivateProfileString("update", c.key, "default", buffer, c.size, path);
    EXPECT_EQ(n, c.want.size()) << c.key << " " << c.size;
    EXPECT_EQ(std::string(buffer), c.want) << c.key << " " << c.size;
    // The bytes from index size to the end of the buffer must still all be '#'.
    EXPECT_EQ(std::string(buffer + c.size, sizeof buffer - c.size), std::string(sizeof buffer - c.size, '#'))
        << "wrote past the size " << c.size;
  }
  char untouched = '#';
  // With size 0, nothing is written, not even a NUL, and the call returns 0.
  EXPECT_EQ(GetPrivateProfileString("Update", "delayt", "default", &untouched, 0, path), 0u);
  EXPECT_EQ(untouched, '#');
  EXPECT_EQ(ReadString("Update", "delayt", dir.File("none.ini")), "<default>");
}

// Reading a missing file falls back to the default without creating the file, or a missing folder
// on its path.
TEST(ProfileRead, ReadingCreatesNothing) {
  TempDir dir;
  const std::string path = dir.File("kestan.ini");
  EXPECT_EQ(GetPrivateProfileInt("TIME", "time", 15, path), 15u);
  EXPECT_EQ(ReadString("TIME", "time", path), "<default>");
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(GetPrivateProfileInt("TIME", "time", 15, dir.File("no-folder/kestan.ini")), 15u);
  EXPECT_FALSE(Exists(dir.File("no-folder")));
}

TEST(ProfileSet, PlacesAndLineEnds) {
  struct Case {
    std::string text;
    const char* section;
    const char* key;
    const char* value;
    // The expected texts show where new lines go. A new key is placed after the last non-blank
    // line of the first matching section, and a comment counts as non-blank there. A new section
    // is appended at the end of the text. Added lines use the first line end found in the text, or
    // CR LF when the text has none.
    std::string want;
  } cases[] = {
      {"", "a", "k", "1", "[a]\r\nk=1\r\n"},
      {"[a]", "a", "k", "1", "[a]\r\nk=1\r\n"},  // a last line without an end gets one
      {"[a]\r\nk=1", "a", "j", "2", "[a]\r\nk=1\r\nj=2\r\n"},
      {"[a]\r\nk=1", "b", "j", "2", "[a]\r\nk=1\r\n[b]\r\nj=2\r\n"},
      {"[a]\r\nk=1", "a", "k", "5", "[a]\r\nk=5"},           // a replaced value adds no end
      {"[a]\nk=v\r", "a", "j", "2", "[a]\nk=v\r\r\nj=2\n"},  // the CR stays in k's value
      {"[a]\nk=1\n[b]\nj=2\n", "a", "k", "22", "[a]\nk=22\n[b]\nj=2\n"},
      {"[a]\nk=1\n[b]\nj=2\n", "a", "n", "3", "[a]\nk=1\nn=3\n[b]\nj=2\n"},
      {"[a]\nk=1\n[b]\nj=2\n", "c", "x", "1", "[a]\nk=1\n[b]\nj=2\n[c]\nx=1\n"},
      {"; x\n[a]\r\nk=1\r\n", "b", "j", "2", "; x\n[a]\r\nk=1\r\n[b]\nj=2\n"},  // the first end found
      {"[a]\r\nk=1\r\n\r\n \t\r\n[b]\r\n", "a", "j", "2", "[a]\r\nk=1\r\nj=2\r\n\r\n \t\r\n[b]\r\n"},
      {"[a]\r\n\r\n", "a", "k", "1", "[a]\r\nk=1\r\n\r\n"},
      {"[a]\r\nk=1\r\n; about b\r\n\r\n[b]\r\n", "a", "j", "2",
       "[a]\r\nk=1\r\n; about b\r\nj=2\r\n\r\n[b]\r\n"},  // a comment is a non-blank line
      {"k=1\r\n[a]\r\n", "a", "k", "2", "k=1\r\n[a]\r\nk=2\r\n"},
      {"[a]\r\nk=1\r\n[b]\r\n[A]\r\nj=1\r\n", "a", "j", "2", "[a]\r\nk=1\r\nj=2\r\n[b]\r\n[A]\r\nj=1\r\n"},
      {"[a]\r\n;k=1\r\n", "a", "k", "2", "[a]\r\n;k=1\r\nk=2\r\n"},
      {"[ACTIONS]\r\n  Action = 1 \t\r\n", "Actions", "action", "0", "[ACTIONS]\r\n  Action = 0 \t\r\n"},
      {"[a]\r\nk=\"x\"\r\n", "a", "k", "y", "[a]\r\nk=y\r\n"},  // the old quotes go with the old value
      {"[a]\r\nk=\r\n", "a", "k", "y", "[a]\r\nk=y\r\n"},
      {"[a]\r\nk=  \r\n", "a", "k", "y", "[a]\r\nk=  y\r\n"},
      {"[a]\r\nk=1\r\n", " a ", "\tk ", "v", "[a]\r\nk=v\r\n"},
      {"[a]\r\n", " new\t", " key ", "v", "[a]\r\n[new]\r\nkey=v\r\n"},
      {"[a]\r\nk=1\r\n", "a", "k", " padded ", "[a]\r\nk=\" padded \"\r\n"},
      {"[a]\r\nk=1\r\n", "a", "k", "\"q\"", "[a]\r\nk=\"\"q\"\"\r\n"},
      {"[a]\r\nk=1\r\n", "a", "k", "", "[a]\r\nk=\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetValue(c.text, c.section, c.key, c.value), c.want)
        << testing::PrintToString(c.text) << " " << c.section << "/" << c.key << "=" << c.value;
  }
}

TEST(ProfileSet, EveryValueWithoutLineEndsReadsBackAsGiven) {
  const std::string values[] = {"",
                                " lead",
                                "trail ",
                                "\t",
                                "\"q\"",
                                "\"",
                                "\"\"",
                                "x\"",
                                "\"x",
                                "a=b;c",
                                "[s]",
                                Nul("nul", "byte"),
                                "\xC3\xA9t\xC3\xA9",
                                "  \"both\"  "};
  // The empty text covers creating the section and key. The second text covers replacing an
  // existing value.
  for (const std::string& text : {std::string(), std::string("[a]\r\nk=old\r\n")}) {
    for (const auto& v : values) {
      const std::string set = SetValue(text, "a", "k", v);
      // The values have no CR or LF, which would be refused. Everything else, quotes, blanks, '=',
      // ';', brackets, NUL and high bytes, must read back exactly as given.
      EXPECT_EQ(FindValue(set, "a", "k"), v) << testing::PrintToString(set);
    }
  }
}

TEST(ProfileWrite, KeepsEveryOtherByte) {
  const std::string original =
      "; Kestan settings\r\n"
      "\r\n"
      "[ACTIONS]\r\n"
      "action=1\r\n"
      "  ; keep this\r\n"
      "\r\n"
      "[TIME]\r\n"
      "Time = 15 \r\n"
      "other=x\r\n"
      "\r\n"
      "\r\n"
      "[MESSAGE]\r\n"
      "message=0\r\n";
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    // Each from string occurs exactly once in the original text, so the first find below is the
    // one place the write may change.
    const char* from;  // the expected file is the original with this replaced
    const char* to;
  } cases[] = {
      {"time", "TIME", "30", "Time = 15 \r\n", "Time = 30 \r\n"},
      {"TIME", "new", "7", "other=x\r\n", "other=x\r\nnew=7\r\n"},  // a middle section, before its blank lines
      {"Actions", "new", "7", "  ; keep this\r\n", "  ; keep this\r\nnew=7\r\n"},
      {"Update", "delayt", "3600", "message=0\r\n", "message=0\r\n[Update]\r\ndelayt=3600\r\n"},
      {"MESSAGE", "message", "", "message=0\r\n", "message=\r\n"},
  };
  TempDir dir;
  const std::string path = dir.File("kestan.ini");
  for (const auto& c : cases) {
    // The file is reset before each case, so every case starts from the original bytes.
    WriteBytes(path, original);
    ASSERT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, path)) << c.section << "/" << c.key;
    std::string want = original;
    want.replace(want.find(c.from), std::strlen(c.from), c.to);
    EXPECT_EQ(ReadBytes(path), want) << c.section << "/" << c.key;
    // The value written must read back as the same text, including the empty one.
    EXPECT_EQ(ReadString(c.section, c.key, path), c.value);
  }
}

// The program's own settings from nothing: no blank line between sections, CR LF.
TEST(ProfileWrite, CreatesTheFileInTheOrderOfFirstWrites) {
  TempDir dir;
  const std::string path = dir.File("kestan.ini");
  // Each new section goes at the end, so the file keeps the order in which sections were first
  // written, with no blank line between them.
  ASSERT_TRUE(WritePrivateProfileString("ACTIONS", "action", "1", path));
  ASSERT_TRUE(WritePrivateProfileString("TIME", "time", "15", path));
  ASSERT_TRUE(WritePrivateProfileString("Update", "delayt", "3600", path));
  ASSERT_TRUE(WritePrivateProfileString("MESSAGE", "message", "0", path));
  const std::string want =
      "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=15\r\n[Update]\r\ndelayt=3600\r\n[MESSAGE]\r\nmessage=0\r\n";
  EXPECT_EQ(ReadBytes(path), want);
  // The section and key are matched ignoring case, and writing the value already there leaves the
  // bytes unchanged.
  ASSERT_TRUE(WritePrivateProfileString("actions", "ACTION", "1", path));  // the same again changes nothing
  EXPECT_EQ(ReadBytes(path), want);
  EXPECT_EQ(GetPrivateProfileInt("Actions", "action", -1, path), 1u);
  EXPECT_EQ(GetPrivateProfileInt("Time", "time", -1, path), 15u);
  EXPECT_EQ(GetPrivateProfileInt("UPDATE", "delayt", -1, path), 3600u);
  EXPECT_EQ(GetPrivateProfileInt("Message", "message", -1, path), 0u);
}

TEST(ProfileWrite, LongerAndShorterValuesInTheMiddle) {
  TempDir dir;
  const std::string path = dir.File("kestan.ini");
  const std::string before = "[TIME]\r\ntime=15\r\n[Update]\r\ndelayt=3600\r\n[MESSAGE]\r\nmessage=0\r\n";
  WriteBytes(path, before);
  // The new value is longer than the old, so the bytes after it, including the [MESSAGE] section,
  // must shift intact. Writing the old value back must then restore the file exactly.
  ASSERT_TRUE(WritePrivateProfileString("Update", "delayt", "360000", path));
  EXPECT_EQ(ReadBytes(path), "[TIME]\r\ntime=15\r\n[Update]\r\ndelayt=360000\r\n[MESSAGE]\r\nmessage=0\r\n");
  EXPECT_EQ(GetPrivateProfileInt("Update", "delayt", -1, path), 360000u);
  ASSERT_TRUE(WritePrivateProfileString("Update", "delayt", "3600", path));
  EXPECT_EQ(ReadBytes(path), before);
}

TEST(ProfileWrite, AFileWithLfOnlyStaysLf) {
  TempDir dir;
  const std::string path = dir.File("kestan.ini");
  WriteBytes(path, "[TIME]\ntime=15\n[MESSAGE]\nmessage=0\n");
  ASSERT_TRUE(WritePrivateProfileString("TIME", "time", "30", path));
  ASSERT_TRUE(WritePrivateProfileString("TIME", "extra", "1", path));
  ASSERT_TRUE(WritePrivateProfileString("Update", "delayt", "3600", path));
  // Every added line, including the new section at the end, uses the file's LF ends.
  EXPECT_EQ(ReadBytes(path), "[TIME]\ntime=30\nextra=1\n[MESSAGE]\nmessage=0\n[Update]\ndelayt=3600\n");
}

TEST(ProfileWrite, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    std::string section;
    std::string key;
    std::string value;
  } cases[] = {
      {"", "k", "v"},     {" \t", "k", "v"}, {"a", "", "v"},     {"a", "  ", "v"},    {"a\nb", "k", "v"},
      {"a\r", "k", "v"},  {"a", "k\n", "v"}, {"a", "k\rx", "v"}, {"a", "k", "v\r\n"}, {"a", "k", "one\ntwo"},
      {"a", "k", "cr\r"}, {"a", "k=x", "v"}, {"a", "=", "v"},    {"a]", "k", "v"},    {"[a]", "k", "v"},
      {"a", ";k", "v"},   {"a", " ;k", "v"}, {"a", "[k]", "v"},  {"a", "[k", "v"},
  };
  TempDir dir;
  const std::string path = dir.File("kestan.ini");
  const std::string missing = dir.File("missing.ini");
  const std::string original = "[a]\r\nk=1\r\n";
  WriteBytes(path, original);
  // Each refused setting is checked at every level: CanSet says no, SetValue returns the text
  // unchanged, and a write fails on both an existing file and a missing one.
  for (const auto& c : cases) {
    const std::string what = testing::PrintToString(c.section + "/" + c.key + "=" + c.value);
    EXPECT_FALSE(os::profile::CanSet(c.section, c.key, c.value)) << what;
    EXPECT_EQ(SetValue(original, c.section, c.key, c.value), original) << what;
    EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, path)) << what;
    EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, missing)) << what;
  }
  EXPECT_EQ(ReadBytes(path), original);
  // A refused write to a missing file must not create it.
  EXPECT_FALSE(Exists(missing));
  // Near misses that are fine.
  EXPECT_TRUE(os::profile::CanSet("[a", "a]b", "=;[x]"));
  EXPECT_TRUE(os::profile::CanSet("a=b", "k;", ""));
}

TEST(ProfileWrite, AMissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  EXPECT_FALSE(WritePrivateProfileString("TIME", "time", "15", dir.File("no-folder/kestan.ini")));
  EXPECT_FALSE(Exists(dir.File("no-folder")));
  // A folder as the target fails, and nothing is left behind in it.
  EXPECT_FALSE(WritePrivateProfileString("TIME", "time", "15", dir.path()));  // a folder is no file
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file the user may write but not read: rewriting it from nothing would lose it.
TEST(ProfileWrite, AnUnreadableFileIsNotRewritten) {
  TempDir dir;
  const std::string path = dir.File("kestan.ini");
  const std::string original = "[TIME]\r\ntime=15\r\n";
  WriteBytes(path, original);
  // Mode 0222 lets the file be written but not read.
  ASSERT_EQ(chmod(path.c_str(), 0222), 0);
  // The child's exit status carries the result. It is 2 if the read did not fall back to the
  // default 7, 3 if the write was accepted, and 0 when the read gave the default and the write was
  // refused.
  const int result = RunAsUser([&] {
    if (GetPrivateProfileInt("TIME", "time", 7, path) != 7) return 2;
    return WritePrivateProfileString("TIME", "time", "30", path) ? 3 : 0;
  });
  EXPECT_EQ(result, 0);
  // The file is made readable again so ReadBytes can check that its bytes are unchanged.
  chmod(path.c_str(), 0644);  // readable again, for a test run by the file's own user
  EXPECT_EQ(ReadBytes(path), original);
}

// The fuzz target's property (tests/fuzz/profile_property.h), run in every test run over
// texts made from a fixed seed out of the bytes that matter to the format.
TEST(ProfileFuzz, SetValueChangesOnlyItsValue) {
  // A fixed seed makes every run draw the same 500 texts, so a failure repeats until it is dealt
  // with.
  std::mt19937 random(20260311);
  const std::string lines[] = {"[a]\r\n", "[A]\n",     " [ b ] \r\n", "[\xC3\xA9]\n", "k=1\r\n", " K = \"q\" \n",
                               "j=\n",    "; k=3\r\n", "\r\n",        "\n",           " \t\r\n"};
  // The pieces are the format's meaningful bytes on their own: brackets, '=', ';', quote, blanks
  // and each kind of line end. Mixed in, they form headers and keys that are broken or
  // half-formed.
  const std::string pieces[] = {"[",  "]", "=", ";", "\"", " ",  "\t", "\r\n",     "\n",
                                "\r", "a", "A", "k", "K",  "k=", "=v", "\xC3\xA9", std::string(1, '\0')};
  // The names include ones the setter must refuse, such as empty, blank, or containing ']', '=',
  // ';' or CR. The values include CR and LF for the same reason, so the refusal path is also
  // checked.
  const std::string names[] = {"a", "A", " a ", "b", "k", "K\t", "", " ", "a]", "[a", ";k", "k=v", "\xC3\xA9", "a\r"};
  const std::string values[] = {"v", "", " v", "\"v\"", "x=y", "v\r", "\"", "[a]", "v\n"};
  // The index is taken with random() % size, which is enough for choosing test inputs.
  const auto pick = [&](const auto& pool) { return pool[random() % std::size(pool)]; };
  for (int round = 0; round < 500; ++round) {
    std::string text;
    // Each text has 0 to 29 parts. Of the 8 kinds drawn, kind 0 (1 in 8) is a random byte, kinds 1
    // and 2 (2 in 8) are a piece, and the rest (5 in 8) are whole lines.
    const int n = static_cast<int>(random() % 30);
    for (int i = 0; i < n; ++i) {
      const unsigned kind = random() % 8;
      text += kind == 0 ? std::string(1, static_cast<char>(random() % 256)) : kind < 3 ? pick(pieces) : pick(lines);
    }
    // One time in four the section comes from the odd names; otherwise it is an ordinary name
    // likely to match a header in the text. The key is chosen the same way.
    const std::string section =
        random() % 4 == 0 ? pick(names) : pick(std::array<const char*, 4>{"a", "A", " b ", "\xC3\xA9"});
    const std::string key = random() % 4 == 0 ? pick(names) : pick(std::array<const char*, 3>{"k", "K", "j"});
    // One time in three, a piece is put before the value, so the value may begin with a blank, a
    // quote or a line end.
    const std::string value = random() % 3 == 0 ? pick(pieces) + pick(values) : pick(values);
    // CheckSetValue returns an empty string when the property holds; otherwise it returns a
    // description of what broke.
    const std::string broken = fuzz::CheckSetValue(text, section, key, value);
    // ASSERT stops at the first broken round and prints its text and setting, which are enough to
    // rebuild the case.
    ASSERT_TRUE(broken.empty()) << broken << " for " << testing::PrintToString(text) << " "
                                << testing::PrintToString(section + "/" + key + "=" + value);
  }
}
