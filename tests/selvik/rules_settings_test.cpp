// The pure parts: settings as written by Vexlor's panel, the list's entries and their
// look-up, and whom the service may act on.
#include <gtest/gtest.h>

#include "list_core/collation.h"
#include "list_core/lines.h"
#include "list_core/window_line.h"
#include "platform/desktops/windows.h"
#include "selvik/rules.h"
#include "selvik/safety.h"
#include "selvik/settings.h"

using selvik::Action;
using selvik::Settings;

TEST(SelvikSettings, ReadsAndHoldsEveryKeyWithinItsRange) {
  struct Case {
    const char* ini;
    Action action;
    int rescan;
    std::int64_t update;
    bool message;
    const char* source;
    double grace;
  };
  const Case cases[] = {
      // No settings yet: what Vexlor's panel shows then, "Close Illegal Program".
      {"", Action::Close, 15, 3600, false, "", 3},
      {"[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=30\r\n", Action::Close, 30, 3600, false, "", 3},
      {"[actions]\naction=0\n", Action::LogOff, 15, 3600, false, "", 3},
      // As Vexlor writes "none chosen", and numbers it never writes.
      {"[ACTIONS]\naction=4294967295\n", Action::LogOnly, 15, 3600, false, "", 3},
      {"[ACTIONS]\naction=7\n", Action::LogOnly, 15, 3600, false, "", 3},
      {"[TIME]\ntime=2\n", Action::Close, 5, 3600, false, "", 3},
      {"[TIME]\ntime=99\n", Action::Close, 60, 3600, false, "", 3},
      {"[TIME]\ntime=-1\n", Action::Close, 5, 3600, false, "", 3},
      {"[Update]\nDELAYT=60\nsource = http://lists.example/ban.dat \n", Action::Close, 15, 60, false,
       "http://lists.example/ban.dat", 3},
      {"[Update]\ndelayt=0\n", Action::Close, 15, 3600, false, "", 3},
      {"[MESSAGE]\nmessage=1\n", Action::Close, 15, 3600, true, "", 3},
      {"[MESSAGE]\nmessage=2\n", Action::Close, 15, 3600, false, "", 3},
      {"[Selvik]\ngrace=0.1\n", Action::Close, 15, 3600, false, "", 0.1},
      {"[Selvik]\ngrace=abc\n", Action::Close, 15, 3600, false, "", 3},
      {"[Selvik]\ngrace=-2\n", Action::Close, 15, 3600, false, "", 0},
      {"[Selvik]\ngrace=1e9\n", Action::Close, 15, 3600, false, "", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    const Settings s = selvik::ParseSettings(c.ini);
    EXPECT_EQ(s.action, c.action);
    EXPECT_EQ(s.rescanSeconds, c.rescan);
    EXPECT_EQ(s.updateSeconds, c.update);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.source, c.source);
    EXPECT_DOUBLE_EQ(s.graceSeconds, c.grace);
  }
}

TEST(SelvikSettings, UnwatchedIsLogUnlessLogoffIsWritten) {
  struct Case {
    const char* ini;
    selvik::Unwatched unwatched;
    const char* kept;  // a value that is neither word, kept for the warning
  };
  const Case cases[] = {
      {"", selvik::Unwatched::Log, ""},
      {"[Selvik]\r\nunwatched=logoff\r\n", selvik::Unwatched::LogOff, ""},
      {"[selvik]\nUNWATCHED = LogOff \n", selvik::Unwatched::LogOff, ""},
      {"[Selvik]\nunwatched=log\n", selvik::Unwatched::Log, ""},
      {"[Selvik]\nunwatched=kill\n", selvik::Unwatched::Log, "kill"},
      {"[Other]\nunwatched=logoff\n", selvik::Unwatched::Log, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    const Settings s = selvik::ParseSettings(c.ini);
    EXPECT_EQ(s.unwatched, c.unwatched);
    EXPECT_EQ(s.unwatchedValue, c.kept);
  }
}

using prohibition::ItemCollation;
using prohibition::JoinLines;

namespace {
const std::string kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";

std::unique_ptr<selvik::Rules> RulesOf(const std::vector<std::string>& lines) {
  std::string why;
  auto rules = selvik::Rules::FromDataFile(JoinLines(lines), &why);
  EXPECT_TRUE(rules) << why;
  return rules;
}
}  // namespace

TEST(SelvikRules, MatchesWholeKeysIgnoringCaseAndNothingElse) {
  const std::vector<std::string> lines = {kBanner,
                                          "Game\tGameClass",
                                          "",
                                          "a line without a tab",
                                          "Ünïcode Café\tKlasse",
                                          "Tab\tin caption\tcls",
                                          "Ga me\tX",
                                          std::string(109, 'a') + "\tC",
                                          "Stra\xc3\x9f"
                                          "e\tS",
                                          "bad \xff byte\tB"};
  const auto rules = RulesOf(lines);
  EXPECT_EQ(rules->EntryCount(), 7u);
  struct Case {
    std::string key;
    bool match;
  };
  const Case cases[] = {
      {"Game\tGameClass", true},
      {"GAME\tgameclass", true},
      {"Game\tGameClass ", false},
      {"Game\tGame", false},
      {"\tGameClass", false},
      {"ÜNÏCODE CAFÉ\tklasse", true},
      {"Unicode Cafe\tKlasse", false},
      {"tab\tIN CAPTION\tCLS", true},
      // The collator overlooks a zero-width space; the look-up must not.
      {"Game\xe2\x80\x8b\tGameClass", false},
      {"bad \xff byte\tb", true},
      {"bad \xfe byte\tb", false},
      {kBanner, false},
      {"a line without a tab", false},
      {"", false},
  };
  ItemCollation collation;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(rules->Matches(c.key), c.match);
    // The prefilter never misses what Vexlor's own equality finds.
    bool equal = false;
    for (const std::string& line : lines) {
      if (line != kBanner && line.find('\t') != std::string::npos) equal |= collation.Equal(c.key, line);
    }
    EXPECT_EQ(rules->Matches(c.key), equal);
  }
  // Whatever the locale makes of ß, the look-up says what Equal says.
  for (const std::string key : {"STRASSE\tS", "strasse\ts",
                                "STRA\xc3\x9f"
                                "E\tS",
                                "Stra\xe1\xba\x9e"
                                "e\tS"}) {
    EXPECT_EQ(rules->Matches(key), collation.Equal(key,
                                                   "Stra\xc3\x9f"
                                                   "e\tS"))
        << key;
  }
}

// A list may hold one program twice, in two cases: the entry a window matches is the
// first in the file, by its own bytes, and a list far larger than one probe run still
// finds every entry and no stranger.
TEST(SelvikRules, FindsTheFirstEqualEntryAmongMany) {
  std::vector<std::string> lines = {kBanner, "Game\tGameClass", "Other\tThing", "GAME\tgameclass"};
  for (int i = 0; i < 5000; ++i) lines.push_back("Window " + std::to_string(i) + "\tClass" + std::to_string(i % 7));
  const auto rules = RulesOf(lines);
  ASSERT_EQ(rules->EntryCount(), 5003u);
  ASSERT_TRUE(rules->Find("game\tGAMECLASS"));
  EXPECT_EQ(rules->Entry(*rules->Find("game\tGAMECLASS")), "Game\tGameClass");
  for (int i = 0; i < 5000; i += 97) {
    const std::string key = "WINDOW " + std::to_string(i) + "\tclass" + std::to_string(i % 7);
    ASSERT_TRUE(rules->Find(key)) << key;
    EXPECT_EQ(rules->Entry(*rules->Find(key)), "Window " + std::to_string(i) + "\tClass" + std::to_string(i % 7));
    EXPECT_FALSE(rules->Matches("Window " + std::to_string(i) + "\tClass" + std::to_string((i + 1) % 7))) << key;
  }
}

TEST(SelvikRules, KeysAreCutAndCleanedAsVexlorListsThem) {
  const auto rules = RulesOf({"Ga me\tX", std::string(109, 'a') + "\tC", std::string(108, 'b') + "\tC"});
  const auto key = [](std::string caption, std::string cls) {
    return windows_list::WindowKeyOf(os::TopLevelWindow{1, false, 42, std::move(caption), std::move(cls)})
        .value_or(std::string());
  };
  EXPECT_EQ(key("Ga\nme", "X"), "Ga me\tX");
  EXPECT_TRUE(rules->Matches(key("Ga\nme", "X")));
  EXPECT_TRUE(rules->Matches(key("Ga\rme", "X")));
  EXPECT_TRUE(rules->Matches(key(std::string(200, 'a'), "C")));
  // A two-byte character across the 109-byte cut is left out whole, not split.
  EXPECT_TRUE(rules->Matches(key(std::string(108, 'b') + "\xc3\xa9", "C")));
  // A NUL ends the text, as it ends the C string the list reads into.
  EXPECT_TRUE(rules->Matches(key(std::string("Ga me\0hidden", 12), "X")));
  const std::string longClass(200, 'k');
  EXPECT_EQ(key("c", longClass), "c\t" + std::string(94, 'k'));
  EXPECT_EQ(windows_list::WindowLineOf(os::TopLevelWindow{1, false, 4294967295u, "c", "k"}), "-1\tc\tk");
}

TEST(SelvikRules, ABrokenDataFileGivesNoRules) {
  std::string why;
  EXPECT_FALSE(selvik::Rules::FromDataFile(std::string("Game\tGameClass\r\n\0x\tY", 21), &why));
  EXPECT_NE(why.find("NUL"), std::string::npos);
  EXPECT_FALSE(selvik::Rules::FromDataFile(std::string(selvik::kMaxDataFileBytes + 1, 'a'), &why));
  EXPECT_NE(why.find("64 MiB"), std::string::npos);
  const auto empty = selvik::Rules::FromDataFile("", &why);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->EntryCount(), 0u);
}

TEST(SelvikSafety, UidMinComesFromLoginDefs) {
  EXPECT_EQ(selvik::UidMinOf(""), 1000u);
  EXPECT_EQ(selvik::UidMinOf("# UID_MIN 10\nUID_MIN\t\t\t 500\nUID_MAX 60000\n"), 500u);
  EXPECT_EQ(selvik::UidMinOf("SYS_UID_MIN 100\nUID_MINIMUM 3\n"), 1000u);
  EXPECT_EQ(selvik::UidMinOf("UID_MIN x\n"), 1000u);
}

TEST(SelvikSafety, SparesEveryProcessItMustNotHarm) {
  selvik::ProcessFacts base;
  base.pid = 4242;
  base.uid = 1001;
  base.effectiveUid = 1001;
  base.uidMin = 1000;
  base.self = 777;
  base.server = 600;
  base.windowManager = 650;
  struct Case {
    const char* what;
    std::function<void(selvik::ProcessFacts&)> change;
    selvik::Verdict::Kind kind;
  };
  const Case cases[] = {
      {"an ordinary user's program", [](auto&) {}, selvik::Verdict::MayAct},
      {"no PID from X-Resource", [](auto& f) { f.pid = 0; }, selvik::Verdict::NoTrustedPid},
      {"root",
       [](auto& f) {
         f.uid = 0;
         f.effectiveUid = 0;
       },
       selvik::Verdict::Spare},
      {"set-user-ID root", [](auto& f) { f.effectiveUid = 0; }, selvik::Verdict::Spare},
      {"a system account",
       [](auto& f) {
         f.uid = 999;
         f.effectiveUid = 999;
       },
       selvik::Verdict::Spare},
      {"UID_MIN itself",
       [](auto& f) {
         f.uid = 1000;
         f.effectiveUid = 1000;
       },
       selvik::Verdict::MayAct},
      {"a user that cannot be read", [](auto& f) { f.uid.reset(); }, selvik::Verdict::Spare},
      {"PID 1", [](auto& f) { f.pid = 1; }, selvik::Verdict::Spare},
      {"itself", [](auto& f) { f.pid = 777; }, selvik::Verdict::Spare},
      {"the X server", [](auto& f) { f.pid = 600; }, selvik::Verdict::Spare},
      {"the window manager", [](auto& f) { f.pid = 650; }, selvik::Verdict::Spare},
      {"a process group", [](auto& f) { f.pid = 0x80000001u; }, selvik::Verdict::Spare},
      {"every process", [](auto& f) { f.pid = 0xFFFFFFFFu; }, selvik::Verdict::Spare},
      {"unknown server and no manager",
       [](auto& f) {
         f.server = 0;
         f.windowManager = 0;
       },
       selvik::Verdict::MayAct},
  };
  for (const Case& c : cases) {
    selvik::ProcessFacts f = base;
    c.change(f);
    const selvik::Verdict v = selvik::Decide(f);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    if (v.kind == selvik::Verdict::Spare) {
      EXPECT_FALSE(v.reason.empty()) << c.what;
    }
  }
}
