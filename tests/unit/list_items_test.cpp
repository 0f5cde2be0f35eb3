#include "platform/forms/list_items.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "list_core/lines.h"
#include "platform/forms/exception.h"
#include "temp_dir.h"

using prohibition::ItemCollation;
using prohibition::JoinLines;
using prohibition::SplitIntoLines;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteBytes;

namespace {

const std::string kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";

std::unique_ptr<ItemCollation> English() { return std::make_unique<ItemCollation>(QLocale(QStringLiteral("en_US"))); }

void SortedEnglish(TListItems& items) {
  items.SetCollation(English());
  items.SetSorted(true);
}

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace

TEST(ListItems, SortedInsertOrdersByLocaleIgnoringCase) {
  TListItems items;
  SortedEnglish(items);
  for (const char* s : {"zeta\tZ", "Alpha\tA", kBanner.c_str(), "beta\tB", "alpha\tA", "1st\tN", "\tXTerm"})
    items.Add(s);
  const std::vector<std::string> want = {"\tXTerm", kBanner, "1st\tN", "Alpha\tA", "alpha\tA", "beta\tB", "zeta\tZ"};
  EXPECT_EQ(items.All(), want);  // the banner ahead of letters and digits; equals keep arrival order
}

TEST(ListItems, BannerLeadsInEveryLocale) {
  for (const char* name : {"C", "en_US", "sv_SE", "de_DE"}) {
    TListItems items;
    items.SetCollation(std::make_unique<ItemCollation>(QLocale(QString::fromLatin1(name))));
    items.SetSorted(true);
    for (const char* s : {"Zulu\tz", "0day\tq", "apple\tA"}) items.Add(s);
    items.Add(kBanner);
    EXPECT_EQ(items.Strings(0), kBanner) << name;
  }
}

TEST(ListItems, LookUpIgnoresCaseAndFindsTheUpperOfEqualItems) {
  TListItems sorted;
  SortedEnglish(sorted);
  TListItems plain;
  plain.SetCollation(English());
  for (TListItems* items : {&sorted, &plain}) {
    for (const char* s : {"Inbox\tMailFrame", "dup\tD", "dup\tD", "", "Caf\xC3\xA9\tX"}) items->Add(s);
    const int firstDup = items->IndexOf("DUP\td");
    ASSERT_GE(firstDup, 0);
    EXPECT_EQ(items->Strings(firstDup), "dup\tD");
    EXPECT_TRUE(firstDup == 0 || items->Strings(firstDup - 1) != "dup\tD");  // the upper one
    EXPECT_GE(items->IndexOf("inbox\tmailframe"), 0);
    EXPECT_GE(items->IndexOf(""), 0);                    // an empty entry is found
    EXPECT_GE(items->IndexOf("CAF\xC3\x89\tx"), 0);      // case of non-ASCII letters too
    EXPECT_EQ(items->IndexOf("Inbox"), -1);              // the whole text must match
    EXPECT_EQ(items->IndexOf("Inbox\tMailFrame "), -1);  // spaces count
    EXPECT_EQ(items->IndexOf("Cafe\tX"), -1);            // accents count
    // What differs beyond case is another text, though the locale's order ignores it.
    for (const char* other : {"In\x01"
                              "box\tMailFrame",
                              "Inbox\tMail\xE2\x80\x8B"
                              "Frame",                        // a control, a zero-width space
                              "\xEF\xBC\xA9nbox\tMailFrame",  // a full-width I
                              "Cafe\xCC\x81\tX"}) {           // a decomposed accent
      EXPECT_EQ(items->IndexOf(other), -1) << other;
    }
  }
}

TEST(ListItems, LookUpFindsWhatTheCollationsEqualCallsEqual) {
  // The service matches a window's key with ItemCollation::Equal: an entry the look-up
  // finds is one the service enforces, and no other.
  const std::vector<std::string> entries = {"Inbox\tMailFrame", "Caf\xC3\xA9\tX", "", "a\xFF", "dup\tD"};
  const std::vector<std::string> keys = {"inbox\tMAILFRAME",
                                         "Inbox\tMailFrame ",
                                         "CAF\xC3\x89\tx",
                                         "Cafe\tX",
                                         "",
                                         "\t",
                                         "A\xFF",
                                         "a\xFE",
                                         "In\x01"
                                         "box\tMailFrame",
                                         "DUP\td"};
  const std::unique_ptr<ItemCollation> collation = English();
  for (const bool sortedList : {true, false}) {
    TListItems items;
    items.SetCollation(English());
    items.SetSorted(sortedList);
    for (const auto& e : entries) items.Add(e);
    for (const auto& key : keys) {
      bool equal = false;
      for (const auto& e : entries) equal = equal || collation->Equal(key, e);
      EXPECT_EQ(items.IndexOf(key) >= 0, equal) << key;
    }
  }
}

TEST(ListItems, InvalidBytesStayDistinctAndKeepTheirBytes) {
  TListItems items;
  SortedEnglish(items);
  items.Add("a\xFF");
  items.Add("a\xFE");
  items.Add("a\xC3");  // a cut sequence
  EXPECT_EQ(items.Count(), 3);
  EXPECT_NE(items.IndexOf("a\xFF"), items.IndexOf("a\xFE"));
  EXPECT_EQ(items.Strings(items.IndexOf("a\xFF")), "a\xFF");
  EXPECT_EQ(items.IndexOf("a\xFD"), -1);
}

TEST(ListItems, BulkSortAgreesWithSingleInserts) {
  const std::vector<std::string> texts = {"b",
                                          "B",
                                          "a\tb",
                                          "a b",
                                          "ab",
                                          "\t",
                                          "",
                                          "\xC3\xA9t\xC3\xA9",
                                          "ete",
                                          "Z",
                                          "_x",
                                          "-y",
                                          "10",
                                          "9",
                                          "a\xFF",
                                          kBanner,
                                          "\xE2\x82\xAC",
                                          "a\x01"
                                          "b",
                                          "A\x01"
                                          "b",
                                          "\xEF\xBD\x81"
                                          "b",
                                          "ab",
                                          "AB"};
  for (const char* name : {"en_US", "C"}) {
    TListItems one, bulk;
    for (TListItems* items : {&one, &bulk}) {
      items->SetCollation(std::make_unique<ItemCollation>(QLocale(QString::fromLatin1(name))));
      items->SetSorted(true);
    }
    for (const auto& t : texts) one.Add(t);
    bulk.Assign(texts);
    EXPECT_EQ(one.All(), bulk.All()) << name;
    // A list in order already, as a saved one is, and one with a line out of place at its end.
    TListItems again;
    again.SetCollation(std::make_unique<ItemCollation>(QLocale(QString::fromLatin1(name))));
    again.SetSorted(true);
    again.Assign(one.All());
    EXPECT_EQ(again.All(), one.All()) << name;
    std::vector<std::string> late = one.All();
    std::rotate(late.begin(), late.begin() + 1, late.end());
    again.Assign(late);
    EXPECT_EQ(again.All(), one.All()) << name;
  }
}

TEST(ListItems, ALargeListIsOrderedAsOneComparisonAtATimeOrdersIt) {
  // Large enough that the keys are made, and the halves sorted, on more than one thread.
  std::mt19937 random(7);
  const std::vector<std::string> words = {
      "Mail", "mail", "MAIL", "Inbox", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "zz", "a b", "a\tb",
      "_x",   "10",   "9",    "\xFF"};
  std::vector<std::string> texts(45000);
  for (auto& t : texts)
    t = words[random() % words.size()] + " " + words[random() % words.size()] + "\t" + std::to_string(random() % 50);
  for (const char* name : {"en_US", "C"}) {
    TListItems items;
    items.SetCollation(std::make_unique<ItemCollation>(QLocale(QString::fromLatin1(name))));
    items.SetSorted(true);
    items.Assign(texts);
    std::vector<std::string> expected = texts;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const std::string& a, const std::string& b) { return items.Collation().Compare(a, b) < 0; });
    EXPECT_TRUE(items.All() == expected) << name;
  }
}

TEST(ListItems, IndexErrors) {
  TListItems items;
  items.Add("only");
  EXPECT_EQ(MessageOf([&] { items.Strings(1); }), "List index out of bounds (1)");
  EXPECT_EQ(MessageOf([&] { items.Strings(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(MessageOf([&] { items.Delete(5); }), "List index out of bounds (5)");
  EXPECT_EQ(items.Count(), 1);
}

TEST(ListItems, LineRules) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},                        // the final line end yields no item
      {"a\r\nb", {"a", "b"}},                  // a last line without an end counts
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},  // CR LF, lone CR, lone LF
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},      // an empty line is an item
      {"a\n\rb", {"a", "", "b"}},              // LF CR is two ends
      {"\r\n", {""}},
      {std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},  // NUL ends the text
      {"x\ty\r\n", {"x\ty"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitIntoLines(c.bytes), c.lines);
  EXPECT_EQ(JoinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
  EXPECT_EQ(JoinLines({}), "");
}

TEST(ListItems, LoadAndSaveKeepEveryByte) {
  TempDir dir;
  const std::string path = dir.File("list.dat");
  const std::string foreign =
      std::string("zz last\n\xFF\xFE binary \x80\r\n") + kBanner + "\rMixed\tCase\r\n\r\nmixed\tcase";
  WriteBytes(path, foreign);
  TListItems items;
  SortedEnglish(items);
  items.LoadFromFile(path);
  const std::vector<std::string> loaded = items.All();
  // Every line as it stood, invalid bytes and all; only the order is the list's.
  const std::vector<std::string> expected = {"",        std::string(kBanner),  "Mixed\tCase", "mixed\tcase",
                                             "zz last", "\xFF\xFE binary \x80"};
  EXPECT_EQ(loaded, expected);
  items.SaveToFile(path);
  EXPECT_EQ(ReadBytes(path), std::string("\r\n") + std::string(kBanner) +
                                 "\r\nMixed\tCase\r\nmixed\tcase\r\nzz last\r\n\xFF\xFE binary \x80\r\n");
  TListItems again;
  SortedEnglish(again);
  again.LoadFromFile(path);
  EXPECT_EQ(again.All(), loaded);
}

TEST(ListItems, LoadAndSaveFailures) {
  TempDir dir;
  TListItems items;
  items.Add("kept");
  const std::string missing = dir.File("missing.dat");
  EXPECT_EQ(MessageOf([&] { items.LoadFromFile(missing); }), "Cannot open file " + missing);
  EXPECT_EQ(MessageOf([&] { items.LoadFromFile(dir.File("")); }), "Cannot open file " + dir.File(""));  // a folder
  EXPECT_EQ(items.All(), std::vector<std::string>{"kept"});
  const std::string nowhere = dir.File("no/such/folder.dat");
  EXPECT_EQ(MessageOf([&] { items.SaveToFile(nowhere); }), "Cannot create file " + nowhere);
}

namespace {
struct Recorder : ListItemsObserver {
  std::vector<std::string> events;
  void ItemsAboutToInsert(int i) override { events.push_back("insert " + std::to_string(i)); }
  void ItemsInserted() override {}
  void ItemsAboutToRemove(int i) override { events.push_back("remove " + std::to_string(i)); }
  void ItemsRemoved() override {}
  void ItemsAboutToReset() override { events.push_back("reset"); }
  void ItemsReset() override {}
  void UpdatesSuspended(bool s) override { events.push_back(s ? "suspend" : "resume"); }
};
}  // namespace

TEST(ListItems, UpdatesNestAndOnlyTheOutermostPairSuspends) {
  TListItems items;
  Recorder rec;
  items.SetObserver(&rec);
  items.BeginUpdate();
  items.BeginUpdate();
  items.Add("x");
  items.EndUpdate();
  items.Delete(0);
  items.EndUpdate();
  items.EndUpdate();  // unbalanced ends are ignored
  EXPECT_EQ(rec.events, (std::vector<std::string>{"suspend", "insert 0", "remove 0", "resume"}));
  items.SetObserver(nullptr);
}
