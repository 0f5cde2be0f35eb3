// The log against texts a watched user chooses: whatever they put in a caption, a class or
// their desktop's words stays one line, quoted and bounded, and cannot start a record of
// the journal's own.
#include "selvik/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

// Bytes that would end a journal record, or that a viewer would take for a line's end or
// turn of direction.
bool HoldsNoBreak(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // C1 controls (U+0080..U+009F) in UTF-8.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    // U+2028, U+2029, U+202A..U+202E, U+2066..U+2069.
    if (b == 0xE2 && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      if (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) return false;
      if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return false;
    }
  }
  return true;
}

}  // namespace

TEST(SelvikLog, AHostileTextIsOneQuotedBoundedPart) {
  const std::string forged = "\n<3>display=:1 window=0x1 caption=\"x\" outcome=SIGKILL sent";
  const std::string mib(1 << 20, 'A');
  struct Case {
    std::string what;
    std::string text;
    std::string want;  // the whole quoted form, where it is exact
  };
  const Case cases[] = {
      {"plain", "Game", "\"Game\""},
      {"a NUL and a new record", std::string("Game\0", 5) + forged,
       "\"Game\\x00\\n<3>display=:1 window=0x1 caption=\\\"x\\\" outcome=SIGKILL sent\""},
      {"CR LF", "a\r\nb", "\"a\\r\\nb\""},
      {"tab and backslash", "a\t\\b", "\"a\\t\\\\b\""},
      {"an ESC sequence", "\x1b]0;title\x07\x1b[2J", "\"\\x1b]0;title\\x07\\x1b[2J\""},
      {"DEL", "a\x7f", "\"a\\x7f\""},
      {"UTF-8 kept", "Caf\xc3\xa9 \xe2\x82\xac", "\"Caf\xc3\xa9 \xe2\x82\xac\""},
      {"bytes that are no UTF-8", "a\xff\xfe\xc3", "\"a\\xff\\xfe\\xc3\""},
      {"an overlong slash", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"C1 NEL", "a\xc2\x85<3>b", "\"a\\u0085<3>b\""},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "\"a\\u2028b\""},
      {"right-to-left override",
       "a\xe2\x80\xae"
       "b",
       "\"a\\u202eb\""},
      {"1 MiB", mib, "\"" + std::string(selvik::kMaxQuotedBytes, 'A') + "\"[cut:1048576]"},
      {"1 MiB of NULs", std::string(1 << 20, '\0'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quoted = selvik::Quoted(c.text);
    if (!c.want.empty()) {
      EXPECT_EQ(quoted, c.want);
    }
    EXPECT_TRUE(HoldsNoBreak(quoted)) << quoted;
    ASSERT_GE(quoted.size(), 2u);
    EXPECT_EQ(quoted.front(), '"');
    // The quoted part is at most the bound; the mark after it says how long the text was.
    const std::size_t close = quoted.rfind('"');
    EXPECT_LE(close - 1, selvik::kMaxQuotedBytes);
    EXPECT_TRUE(close == quoted.size() - 1 || quoted.substr(close + 1) == "[cut:" + std::to_string(c.text.size()) + "]")
        << quoted.substr(close);
  }
  // A cut never splits an escape or a character.
  std::string nuls;
  for (int i = 0; i < 128; ++i) nuls += "\\x00";
  EXPECT_EQ(selvik::Quoted(std::string(300, '\0')), "\"" + nuls + "\"[cut:300]");
  const std::string euros = selvik::Quoted(std::string(600, 'a') + "\xe2\x82\xac", 511);
  EXPECT_EQ(euros, "\"" + std::string(511, 'a') + "\"[cut:603]");
}

TEST(SelvikLog, ALineIsOneRecordWhateverReachesIt) {
  // What reached a message without Quoted still cannot end the record or start another.
  const std::string line = selvik::LogLine(selvik::Priority::Warning, std::string("display :1: \0\n<3>forged\r", 24));
  EXPECT_EQ(line, "<4>display :1: \\x00\\x0a<3>forged\\x0d\n");
  const std::string huge = selvik::LogLine(selvik::Priority::Info, std::string(1 << 20, 'x'));
  EXPECT_LE(huge.size(), selvik::kMaxLineBytes + 16);
  EXPECT_EQ(huge.find('\n'), huge.size() - 1);
  EXPECT_EQ(huge.substr(huge.size() - 7), " [cut]\n");
}

TEST(SelvikLog, ANameIsBareOnlyWhenItCannotPassForAnotherField) {
  EXPECT_EQ(selvik::Field(":0"), ":0");
  EXPECT_EQ(selvik::Field("/run/user/1000/wayland-0"), "/run/user/1000/wayland-0");
  EXPECT_EQ(selvik::Field("alice"), "alice");
  EXPECT_EQ(selvik::Field(""), "\"\"");
  EXPECT_EQ(selvik::Field("/run/user/1000/w outcome=SIGKILL"), "\"/run/user/1000/w outcome=SIGKILL\"");
  EXPECT_EQ(selvik::Field("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(selvik::Field("x\"y"), "\"x\\\"y\"");
}

namespace {
std::map<std::string, std::string> FieldMap(const std::vector<std::string>& fields) {
  std::map<std::string, std::string> out;
  for (const std::string& field : fields) {
    const std::size_t equals = field.find('=');
    EXPECT_NE(equals, std::string::npos) << field;
    EXPECT_TRUE(out.emplace(field.substr(0, equals), field.substr(equals + 1)).second) << "twice: " << field;
  }
  return out;
}
}  // namespace

TEST(SelvikJournal, ADecisionsFieldsAreItsRawTextsBesideTheQuotedLineAndBounded) {
  const std::string caption = std::string("Game\0\n<3>", 9) + "x";
  // A value past the bound, its cut falling inside a three-byte character.
  const std::string outcome = std::string(selvik::kMaxFieldBytes - 1, 'o') + "\xe2\x82\xac";
  const selvik::Decision decision{selvik::DecisionKind::Closed,
                                  {{"SELVIK_CAPTION", caption}, {"SELVIK_OUTCOME", outcome}, {"SELVIK_USER", ""}}};
  const std::string message = "caption=" + selvik::Quoted(caption) + " outcome=done";
  const auto fields = FieldMap(selvik::JournalFields(selvik::Priority::Warning, message, &decision));
  const std::string line = selvik::LogLine(selvik::Priority::Warning, message);
  EXPECT_EQ(fields.at("MESSAGE"), line.substr(3, line.size() - 4));
  EXPECT_EQ(fields.at("MESSAGE"), "caption=\"Game\\x00\\n<3>x\" outcome=done");
  EXPECT_EQ(fields.at("PRIORITY"), "4");
  EXPECT_EQ(fields.at("MESSAGE_ID"), "676013992ed2427f842924e5fb54c30c");
  EXPECT_EQ(fields.at("SELVIK_CAPTION"), caption);
  EXPECT_EQ(fields.at("SELVIK_OUTCOME"), std::string(selvik::kMaxFieldBytes - 1, 'o'));
  EXPECT_EQ(fields.at("SELVIK_USER"), "");
  EXPECT_FALSE(fields.at("SYSLOG_IDENTIFIER").empty());
  // A message that is no decision carries no id and no field of one.
  const auto plain = FieldMap(selvik::JournalFields(selvik::Priority::Info, "loaded 3 entries", nullptr));
  EXPECT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain.at("MESSAGE"), "loaded 3 entries");
}

TEST(SelvikJournal, EveryKindHasAnIdOfItsOwn) {
  std::map<std::string, int> seen;
  for (int k = 0; k <= static_cast<int>(selvik::DecisionKind::WatchedAgain); ++k) {
    const std::string id(selvik::MessageIdOf(static_cast<selvik::DecisionKind>(k)));
    EXPECT_EQ(id.size(), 32u) << k;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(seen.emplace(id, k).second) << id << " twice";
  }
}

TEST(SelvikJournal, OnlyAStandardErrorThatJOURNAL_STREAMNamesIsTheJournal) {
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  const char* before = std::getenv("JOURNAL_STREAM");
  const std::string saved = before ? before : "";
  const std::string ours = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    const char* what;
    std::string value;
    bool journal;
  };
  const Case cases[] = {
      {"standard error's own", ours, true},
      // A child of a service inherits the variable with an output of its own.
      {"another inode", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino), false},
      {"trailing bytes", ours + "x", false},
      {"no colon", std::to_string(st.st_ino), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("JOURNAL_STREAM", c.value.c_str(), 1);
    selvik::ForgetJournalForTesting();
    EXPECT_EQ(selvik::LogsToJournal(), c.journal);
  }
  unsetenv("JOURNAL_STREAM");
  selvik::ForgetJournalForTesting();
  EXPECT_FALSE(selvik::LogsToJournal());
  if (before) setenv("JOURNAL_STREAM", saved.c_str(), 1);
  selvik::ForgetJournalForTesting();
}
