// The prohibition list as a user meets it: the location flow at start, the locator,
// the Data File Contents window and the add-or-remove from the window list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app_fixture.h"
#include "list_core/window_line.h"

using namespace testing_support;

namespace {

// Expected box texts, compared whole, so their leading and trailing spaces are part of what is
// checked.
const std::string kNewFileQuestion = "File Does Not Exist... Create New File?";
const std::string kAdd = " Would you like to add this process to the prohibition list ";
const std::string kExists = "Entry Exists ... Do you want to delete it?";
const std::string kDelete = " Would you like to delete this process from the prohibition list ";
const std::string kCRLF = "\r\n";

// If stat fails, st stays zero-filled and a zero timespec comes back, so a vanished file reads as
// a time that matches nothing set by SetOldTime.
timespec ModifiedAt(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

// Both fields must match: a rewrite within the same second still shows up as a changed tv_nsec.
bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Sets access and modification times to one fixed moment far from the present, so any later write
// by the program moves st_mtim and fails a Same() check.
void SetOldTime(const std::string& path) {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

using LocationFlow = AppFixture;
using EntriesWindow = AppFixture;
using ToggleEntry = AppFixture;

}  // namespace

// Two ways to cancel the location flow: Cancel on the first box, or OK there and then Cancel in
// the open-file dialog.
TEST_F(LocationFlow, CancelEndsTheProgramWithNothingWritten) {
  for (const bool inDialog : {false, true}) {
    // Only the open-file pass answers OK here; its cancelled dialog is the second scripted answer,
    // so two boxes are seen instead of one.
    boxes.Expect(BoxKind::OkCancel, inDialog ? IDOK : IDCANCEL, {}, [](const BoxRequest& r) {
      EXPECT_EQ(r.text, "LOCATE DATA FILE");
      EXPECT_EQ(r.caption, "Initialise Data File Before Proceeding");
      // The window list is filled before the first box, which comes inside the main
      // window's creation, before the other windows exist.
      EXPECT_EQ(Kestan_Main->ListBox1->Items->Count(), 4);
      EXPECT_EQ(About_Kestan, nullptr);
    });
    if (inDialog) boxes.Expect(BoxKind::OpenFile, mrCancel);
    Start();
    EXPECT_TRUE(Application->Terminated());
    EXPECT_FALSE(Kestan_Main->Located);
    // Run is still entered after termination, to show that the way out raises no further box.
    Application->Run();
    // No box waits on the way out: not even a failed load of the list.
    EXPECT_EQ(boxes.Pending(), 0u);
    EXPECT_EQ(boxes.Seen().size(), inDialog ? 2u : 1u);
    EXPECT_FALSE(Exists(system.File("Gdata.loc")));
    EXPECT_FALSE(Exists(data.File("gglobaldata.dat")));
    // Shut down and clear the scripted boxes so the second pass starts from a fresh program.
    app::ShutDown();
    boxes.Reset();
  }
}

TEST_F(LocationFlow, ANewFileIsTheBannerAloneAndTheLocatorFollowsTheNotice) {
  const std::string path = data.File("blocked.dat");
  // The answers run in order: No and Cancel to the create question both go back to the first box,
  // and only the third Yes creates the file.
  boxes.Expect(BoxKind::OkCancel, IDOK)
      .Expect(BoxKind::OpenFile, mrOk, path)
      .Expect(BoxKind::Confirmation, mrNo)  // No: back to the first box
      .Expect(BoxKind::OkCancel, IDOK)
      .Expect(BoxKind::OpenFile, mrOk, path,
              [](const BoxRequest& r) {
                EXPECT_EQ(r.fileName, "gglobaldata.dat");  // proposed again
                EXPECT_EQ(r.text, "Locate DATA File");
              })
      .Expect(BoxKind::Confirmation, mrCancel)  // closed without an answer: back again
      .Expect(BoxKind::OkCancel, IDOK)
      .Expect(BoxKind::OpenFile, mrOk, path)
      .Expect(BoxKind::Confirmation, mrYes)
      .Expect(BoxKind::Notice, mrOk, {}, [&](const BoxRequest&) {
        // Checked while the notice is up: the file already holds the banner, but the locator is
        // not written until the notice is closed.
        EXPECT_EQ(ReadBytes(path), kBannerText);
        EXPECT_FALSE(Exists(system.File("Gdata.loc")));  // written after the notice
      });
  Start();
  EXPECT_EQ(boxes.Pending(), 0u);
  // Index 2 is the first create question, after the first OK box at 0 and the open-file dialog at
  // 1.
  EXPECT_EQ(boxes.Seen()[2].text, kNewFileQuestion);
  EXPECT_EQ(boxes.Seen().back().text, "New Data File Created... " + path);
  EXPECT_EQ(ReadBytes(path).size(), 72u);
  EXPECT_EQ(Locator(), path);
  EXPECT_TRUE(Kestan_Main->Located);
  EXPECT_EQ(Kestan_Main->OpenDialog->FileName, path);
  EXPECT_EQ(Entries(), std::vector<std::string>{kBannerText});
  EXPECT_EQ(Application->ActiveForm(), Entries_Kestan);
  EXPECT_FALSE(Application->Terminated());
}

TEST_F(LocationFlow, AnExistingFileIsUsedUnchangedWhateverItHolds) {
  // Bytes that are not text, with an embedded NUL, stray CR and LF and high bytes; the explicit
  // length 17 keeps the NUL in the string.
  const std::string binary(
      "\x7F"
      "ELF\0\x01\x02\xFF\xFE\r\n\n\x80junk",
      17);
  WriteBytes(dataFile, binary);
  SetOldTime(dataFile);
  const timespec before = ModifiedAt(dataFile);
  ExpectLocated(dataFile);
  Start();
  // Only the two boxes of the location flow: an existing file brings no creation notice.
  EXPECT_EQ(boxes.Seen().size(), 2u);  // no notice
  EXPECT_EQ(ReadBytes(dataFile), binary);
  // The old time set above is unchanged, so the file was read but never rewritten.
  EXPECT_TRUE(Same(ModifiedAt(dataFile), before));
  EXPECT_EQ(Locator(), dataFile);
  EXPECT_TRUE(Kestan_Main->Located);
}

TEST_F(LocationFlow, TheLocatorIsReplacedWholeReadableByAllAndNeverFollowed) {
  WriteBytes(dataFile, "x\r\n");
  // A 300-byte locator left behind; if the new path were written over it in place, the old tail
  // would remain.
  WriteBytes(system.File("Gdata.loc"), std::string(300, 'L'));  // a longer path from before
  ExpectLocated(dataFile);
  Start();
  EXPECT_EQ(Locator(), dataFile);
  struct stat st {};
  ASSERT_EQ(stat(system.File("Gdata.loc").c_str(), &st), 0);
  // The size equals the path length exactly: the old content is gone and no line ending is
  // appended.
  EXPECT_EQ(static_cast<size_t>(st.st_size), dataFile.size());
  // 0644 means owner read-write, and group and others read-only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  app::ShutDown();

  // A link planted at the locator's name must not lead to any other file.
  const std::string victim = data.File("victim.txt");
  WriteBytes(victim, "precious");
  unlink(system.File("Gdata.loc").c_str());
  // A symlink now sits at the locator's name pointing at the victim file.
  ASSERT_EQ(symlink(victim.c_str(), system.File("Gdata.loc").c_str()), 0);
  ExpectLocated(dataFile);
  Start();
  EXPECT_EQ(ReadBytes(victim), "precious");
  struct stat link {};
  ASSERT_EQ(lstat(system.File("Gdata.loc").c_str(), &link), 0);
  // lstat does not follow links, so a regular file here shows the link itself was replaced, not
  // written through.
  EXPECT_TRUE(S_ISREG(link.st_mode));
  EXPECT_EQ(Locator(), dataFile);
}

TEST_F(LocationFlow, ALocatorThatCannotBeWrittenIsToldAndTheFlowCompletes) {
  WriteBytes(dataFile, "x\r\n");
  // The locator's folder does not exist, so writing the locator fails while the data file is still
  // readable.
  setenv("VEXLOR_SYSTEM_DIR", data.File("no/such/folder").c_str(), 1);
  ExpectLocated(dataFile);
  boxes.Expect(BoxKind::Notice, mrOk);
  Start();
  EXPECT_EQ(boxes.Texts().back(), "Error in ini File");
  EXPECT_TRUE(Kestan_Main->Located);
  // The list still loads: the trailing CRLF is stripped, leaving the single entry "x".
  EXPECT_EQ(Entries(), std::vector<std::string>{"x"});
}

TEST_F(LocationFlow, AFileThatCannotBeCreatedIsToldAndTheUserChoosesAgain) {
  const std::string nowhere = data.File("missing/folder/list.dat");
  // The chosen file lies in a folder that does not exist, so creating it fails and the flow
  // returns to the first box, where Cancel ends the program.
  boxes.Expect(BoxKind::OkCancel, IDOK)
      .Expect(BoxKind::OpenFile, mrOk, nowhere)
      .Expect(BoxKind::Confirmation, mrYes)
      .Expect(BoxKind::ExceptionNotice, mrOk)
      .Expect(BoxKind::OkCancel, IDCANCEL);
  Start();
  EXPECT_EQ(boxes.Pending(), 0u);
  // rfind with position 0 is a starts-with test; whatever follows ": " is left unchecked.
  EXPECT_EQ(boxes.Seen()[3].text.rfind("Cannot create file " + nowhere + ": ", 0), 0u) << boxes.Seen()[3].text;
  EXPECT_TRUE(Application->Terminated());
  EXPECT_FALSE(Exists(system.File("Gdata.loc")));
}

TEST_F(LocationFlow, MovingBetweenTheWindowsAfterwardsAsksNothing) {
  StartWith("x\r\n");
  const size_t asked = boxes.Seen().size();
  for (int i = 0; i < 2; ++i) {
    Kestan_Main->activateWindow();
    Settle();
    Entries_Kestan->activateWindow();
    Settle();
  }
  // Activating each window twice more adds no box to those seen at start.
  EXPECT_EQ(boxes.Seen().size(), asked);
}

TEST_F(EntriesWindow, LoadsAtStartAndAgainWhenTheUserComesBack) {
  StartWith("zulu\tZ\r\nAlpha\tA\r\n\r\nmike\tM");  // out of order, an empty line
  // Loaded sorted, with the empty line kept as an entry and placed first.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"", "Alpha\tA", "mike\tM", "zulu\tZ"}));
  // Appended from outside the program; only re-activating the entries window brings "lima" into
  // the list.
  WriteBytes(dataFile, ReadBytes(dataFile) + "\r\nlima\tL\r\n");  // another program adds a line
  Kestan_Main->activateWindow();
  Settle();
  Entries_Kestan->activateWindow();
  Settle();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"", "Alpha\tA", "lima\tL", "mike\tM", "zulu\tZ"}));
}

TEST_F(EntriesWindow, DeletesOnlyAfterTheQuestionAndSavesAtOnce) {
  StartWith(kBannerText + kCRLF + "Alpha\tA\r\nBravo\tB\r\n");
  SetOldTime(dataFile);
  const timespec before = ModifiedAt(dataFile);
  boxes.Expect(BoxKind::Confirmation, mrNo);
  ClickLine(Entries_Kestan->ListBox3, 1);
  EXPECT_EQ(boxes.Texts().back(), kDelete);
  EXPECT_EQ(Entries().size(), 3u);
  // Answering No leaves both the list and the file's modification time untouched.
  EXPECT_TRUE(Same(ModifiedAt(dataFile), before));  // nothing written

  boxes.Expect(BoxKind::Confirmation, mrYes);
  ClickLine(Entries_Kestan->ListBox3, 1);
  EXPECT_EQ(ReadBytes(dataFile), kBannerText + kCRLF + "Bravo\tB\r\n");

  // The banner is an entry like any other: once deleted nothing puts it back.
  boxes.Expect(BoxKind::Confirmation, mrYes);
  ClickLine(Entries_Kestan->ListBox3, 0);
  // With the banner deleted, the file holds only the remaining entry and its CRLF.
  EXPECT_EQ(ReadBytes(dataFile), "Bravo\tB\r\n");
  boxes.Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine("508\tInbox\tMailFrame");
  // Adding another entry does not bring the banner back.
  EXPECT_EQ(ReadBytes(dataFile), "Bravo\tB\r\nInbox\tMailFrame\r\n");
}

TEST_F(EntriesWindow, ArrowKeysAskAtEveryEntryReached) {
  StartWith("a\tA\r\nb\tB\r\nc\tC\r\n");
  for (int i = 0; i < 3; ++i) boxes.Expect(BoxKind::Confirmation, mrNo);
  Entries_Kestan->ListBox3->setFocus();
  // Each Down moves to a new entry and asks once; three No answers use up the three scripted
  // boxes.
  for (int i = 0; i < 3; ++i) QTest::keyClick(Entries_Kestan->ListBox3, Qt::Key_Down);
  EXPECT_EQ(boxes.Pending(), 0u);
  EXPECT_EQ(Entries().size(), 3u);
}

TEST_F(EntriesWindow, ChangesWhileHiddenAreSavedAndShownWhenBroughtBack) {
  StartWith(kBannerText);
  Entries_Kestan->close();
  Settle();
  ASSERT_FALSE(Entries_Kestan->Visible());
  boxes.Expect(BoxKind::Confirmation, mrYes);
  // Added through the main window while the entries window is hidden; the save happens at once.
  ClickWindowLine("508\tCompose\tMailFrame");
  EXPECT_EQ(ReadBytes(dataFile), kBannerText + kCRLF + "Compose\tMailFrame\r\n");

  // Changed on disk while hidden, so bringing the window back must read the file again to show
  // "Extra".
  WriteBytes(dataFile, ReadBytes(dataFile) + "Extra\tE\r\n");  // read again on the way back
  Kestan_Main->Button1->click();
  EXPECT_TRUE(Entries_Kestan->Visible());
  EXPECT_EQ(Entries(), (std::vector<std::string>{kBannerText, "Compose\tMailFrame", "Extra\tE"}));
  EXPECT_EQ(Kestan_Main->StatusBar1->SimpleText(), dataFile);

  // Asked again while shown: the window is left as it is, and the path shows for three
  // seconds from then.
  QTest::qWait(1000);
  WriteBytes(dataFile, "Other\tO\r\n");
  Kestan_Main->Button1->click();
  // The window was already shown, so the rewrite to "Other" is not read and the three entries
  // stay.
  EXPECT_EQ(Entries().size(), 3u);
  QTest::qWait(2000);
  EXPECT_EQ(Kestan_Main->StatusBar1->SimpleText(), dataFile);
  QTest::qWait(1300);
  EXPECT_EQ(Kestan_Main->StatusBar1->SimpleText(), "Select a process to ADD or DELETE from Data File");
}

TEST_F(EntriesWindow, AFileThatCannotBeReadIsToldAndTheListKept) {
  StartWith("Alpha\tA\r\n");
  // With the file gone, the reload on re-activation fails.
  unlink(dataFile.c_str());
  boxes.Expect(BoxKind::ExceptionNotice, mrOk);
  Kestan_Main->activateWindow();
  Settle();
  Entries_Kestan->activateWindow();
  Settle();
  EXPECT_EQ(boxes.Texts().back(), "Cannot open file " + dataFile + ".");
  // The failed reload leaves the earlier list in place.
  EXPECT_EQ(Entries(), std::vector<std::string>{"Alpha\tA"});
}

TEST_F(ToggleEntry, AddsInTheSortedPlaceAndSavesEveryLineWithCRLF) {
  StartWith(kBannerText);
  boxes.Expect(BoxKind::Confirmation, mrYes, {}, [](const BoxRequest& r) {
    EXPECT_EQ(r.caption, "Confirm");
    // The kill button is enabled before the first question is answered.
    EXPECT_TRUE(Kestan_Main->SpeedButton1->isEnabled());  // enabled before the question
  });
  ClickWindowLine("508\tInbox\tMailFrame");
  EXPECT_EQ(boxes.Texts().back(), kAdd);
  EXPECT_EQ(ReadBytes(dataFile), kBannerText + kCRLF + "Inbox\tMailFrame\r\n");

  // A window without a caption gives a key that begins with a tab.
  boxes.Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine("-1294967296\t\tDesk");
  // The empty-caption key "\tDesk" sorts ahead of the banner, and the file is written in that same
  // order.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"\tDesk", kBannerText, "Inbox\tMailFrame"}));
  EXPECT_EQ(ReadBytes(dataFile), "\tDesk\r\n" + kBannerText + kCRLF + "Inbox\tMailFrame\r\n");
}

TEST_F(ToggleEntry, APresentKeyInAnyCaseOffersItsDeletionAndNoWritesNothing) {
  StartWith("INBOX\tmailframe\r\n");
  SetOldTime(dataFile);
  const timespec before = ModifiedAt(dataFile);
  // First Yes answers the add question; the key is found despite its case, so a second question
  // offers deletion and No keeps it.
  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Confirmation, mrNo);
  ClickWindowLine("508\tInbox\tMailFrame");
  EXPECT_EQ(boxes.Texts().back(), kExists);
  EXPECT_TRUE(Same(ModifiedAt(dataFile), before));
  EXPECT_EQ(Entries().size(), 1u);

  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine("508\tInbox\tMailFrame");
  EXPECT_TRUE(Entries().empty());  // the stored entry went, whatever its case
  // Deleting the only entry leaves an empty file, with no lone CRLF.
  EXPECT_EQ(ReadBytes(dataFile), "");
}

TEST_F(ToggleEntry, AFailedDeleteLeavesTheListPainting) {
  // The entry goes while the question is up, so the delete that follows fails between
  // the list's begin and end of update: the list box must still repaint afterwards.
  for (const bool fromEntriesWindow : {false, true}) {
    StartWith("Inbox\tMailFrame\r\n");
    TListBox* list = Entries_Kestan->ListBox3;
    // Clears the list while the question is up, so the delete that follows finds nothing to
    // remove.
    const auto vanish = [list](const BoxRequest&) { list->Items->Clear(); };
    if (fromEntriesWindow) {
      boxes.Expect(BoxKind::Confirmation, mrYes, {}, vanish);
    } else {
      // From the main window the key is found first, so the second question, the delete one, is
      // where the entry vanishes.
      boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Confirmation, mrYes, {}, vanish);
    }
    boxes.Expect(BoxKind::ExceptionNotice, mrOk);
    if (fromEntriesWindow) {
      ClickLine(list, 0);
    } else {
      ClickWindowLine("508\tInbox\tMailFrame");
    }
    EXPECT_EQ(boxes.Pending(), 0u) << fromEntriesWindow;
    // An update count back at 0 and updates enabled show that end-update still ran after the
    // failure.
    EXPECT_EQ(list->Items->UpdateCount(), 0) << fromEntriesWindow;
    EXPECT_TRUE(list->updatesEnabled()) << fromEntriesWindow;
    EXPECT_EQ(ReadBytes(dataFile), "Inbox\tMailFrame\r\n");  // nothing saved
    app::ShutDown();
    boxes.Reset();
  }
}

TEST_F(ToggleEntry, NoToTheFirstQuestionChangesNothingButEnablesKill) {
  StartWith("x\r\n");
  SetOldTime(dataFile);
  const timespec before = ModifiedAt(dataFile);
  boxes.Expect(BoxKind::Confirmation, mrNo);
  ClickWindowLine("508\tInbox\tMailFrame");
  // The kill button is enabled even though No changed nothing.
  EXPECT_TRUE(Kestan_Main->SpeedButton1->isEnabled());
  EXPECT_EQ(Entries(), std::vector<std::string>{"x"});
  EXPECT_TRUE(Same(ModifiedAt(dataFile), before));

  // Arrow keys ask at every line reached.
  boxes.Expect(BoxKind::Confirmation, mrNo).Expect(BoxKind::Confirmation, mrNo);
  Kestan_Main->ListBox1->setFocus();
  QTest::keyClick(Kestan_Main->ListBox1, Qt::Key_Down);
  QTest::keyClick(Kestan_Main->ListBox1, Qt::Key_Down);
  EXPECT_EQ(boxes.Pending(), 0u);
}

TEST_F(ToggleEntry, DuplicateLinesAndWindowsShareAKey) {
  StartWith("Inbox\tMailFrame\r\nInbox\tMailFrame\r\n");
  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine("508\tInbox\tMailFrame");
  // Only one of the two equal lines goes per toggle; the second toggle removes the other.
  EXPECT_EQ(ReadBytes(dataFile), "Inbox\tMailFrame\r\n");  // the upper one went
  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine("508\tInbox\tMailFrame");
  EXPECT_EQ(ReadBytes(dataFile), "");
  EXPECT_EQ(boxes.Texts()[boxes.Texts().size() - 1], kExists);
}

TEST_F(ToggleEntry, TwoProcessesWithTheSameWindowShareOneEntry) {
  // Two processes with the same caption and class, so both lines give the key "Twin\tTwinFrame".
  snapshot.windows = {{0x500001, false, 601, "Twin", "TwinFrame"}, {0x500002, false, 602, "Twin", "TwinFrame"}};
  StartWith(kBannerText);
  boxes.Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine("601\tTwin\tTwinFrame");
  EXPECT_EQ(Entries(), (std::vector<std::string>{kBannerText, "Twin\tTwinFrame"}));
  EXPECT_EQ(ReadBytes(dataFile), kBannerText + kCRLF + "Twin\tTwinFrame\r\n");

  // The other process's line finds the same entry and offers its deletion.
  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Confirmation, mrNo);
  ClickWindowLine("602\tTwin\tTwinFrame");
  EXPECT_EQ(boxes.Texts().back(), kExists);
  EXPECT_EQ(Entries().size(), 2u);
  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine("601\tTwin\tTwinFrame");
  EXPECT_EQ(boxes.Texts().back(), kExists);
  EXPECT_EQ(Entries(), std::vector<std::string>{kBannerText});
  // After the shared entry is deleted, only the banner remains, still followed by CRLF.
  EXPECT_EQ(ReadBytes(dataFile), kBannerText + kCRLF);
  EXPECT_EQ(boxes.Pending(), 0u);
}

TEST_F(ToggleEntry, TheHintLineGivesAnEmptyEntryFoundAgainNextTime) {
  StartWith(kBannerText);
  boxes.Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine(kHint);
  // The hint line gives an empty key, which sorts first and is saved as a bare CRLF.
  EXPECT_EQ(ReadBytes(dataFile), "\r\n" + kBannerText + kCRLF);
  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Confirmation, mrNo);
  ClickWindowLine(kHint);
  EXPECT_EQ(boxes.Texts().back(), kExists);
  EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(ToggleEntry, ALongLineGivesItsWholeKey) {
  const std::string caption(109, 'c');
  const std::string cls(94, 'k');
  // Process id 2147483648 does not fit a signed 32-bit int and appears in the line as -2147483648.
  snapshot.windows.push_back({0x500000, false, 2147483648u, caption, cls});
  StartWith("");
  const std::string line = "-2147483648\t" + caption + "\t" + cls;
  // 216 = 11 characters of "-2147483648" + 1 tab + 109 caption characters + 1 tab + 94 class
  // characters.
  ASSERT_EQ(line.size(), 216u);
  boxes.Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine(line);
  // The saved key is caption, tab and class, with the process id dropped.
  EXPECT_EQ(ReadBytes(dataFile), caption + "\t" + cls + kCRLF);
}

TEST_F(ToggleEntry, TheListShowsTheWindowLineAndAddsTheWindowKeyThatTheCoreGives) {
  // The service reads a window's key with the list core alone; the list must show that
  // very line and add that very key, cuts and control characters included.
  snapshot.windows = {
      {0x500001, false, 601, std::string(108, 'c') + "\xC3\xA9" + "tail", std::string(93, 'k') + "\xE2\x82\xAC"},
      {0x500002, false, 3000000000u, std::string("Line\r\nbreak\0hidden", 18), "Cls\x01"},
      {0x500003, false, 603, std::string(200, 'x'), std::string(120, 'y')},
  };
  StartWith("");
  std::vector<std::string> lines;
  // Expected lines come from the list core itself, with the hint line last.
  for (const auto& w : snapshot.windows) lines.push_back(windows_list::WindowLineOf(w));
  lines.push_back(kHint);
  EXPECT_EQ(WindowLines(), lines);
  for (size_t i = 0; i < snapshot.windows.size(); ++i) {
    boxes.Expect(BoxKind::Confirmation, mrYes);
    ClickWindowLine(lines[i]);
    const std::optional<std::string> key = windows_list::WindowKeyOf(snapshot.windows[i]);
    ASSERT_TRUE(key);
    const std::vector<std::string> entries = Entries();
    // Each key must be in both the loaded entries and the window's list box.
    EXPECT_NE(std::find(entries.begin(), entries.end(), *key), entries.end()) << lines[i];
    EXPECT_GE(Entries_Kestan->ListBox3->Items->IndexOf(*key), 0);
  }
  EXPECT_EQ(boxes.Pending(), 0u);
}

TEST_F(ToggleEntry, ASaveThatFailsIsToldAndTheOldFileStays) {
  StartWith("Alpha\tA\r\n");
  const std::string moved = data.path() + "-moved";
  // Moving the whole data folder away makes creating the file fail at save time.
  ASSERT_EQ(rename(data.path().c_str(), moved.c_str()), 0);  // the folder vanishes
  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::ExceptionNotice, mrOk);
  ClickWindowLine("508\tInbox\tMailFrame");
  EXPECT_EQ(boxes.Texts().back(), "Cannot create file " + dataFile + ".");
  // The new entry stays in the list even though the save failed.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Alpha\tA", "Inbox\tMailFrame"}));  // the list keeps it
  ASSERT_EQ(rename(moved.c_str(), data.path().c_str()), 0);
  // With the folder back, the file still holds only its old content.
  EXPECT_EQ(ReadBytes(dataFile), "Alpha\tA\r\n");
}

TEST_F(ToggleEntry, AListNeverReadIsNeverSaved) {
  WriteBytes(dataFile, "Alpha\tA\r\nBravo\tB\r\n");
  setenv("VEXLOR_SYSTEM_DIR", data.File("no/such/folder").c_str(), 1);
  ExpectLocated(dataFile);
  // While "Error in ini File" is up the file goes away, so the list cannot be read.
  const std::string moved = dataFile + ".away";
  // The file is moved aside while the notice is up, so the read that follows fails and raises the
  // second box.
  boxes.Expect(BoxKind::Notice, mrOk, {}, [&](const BoxRequest&) { rename(dataFile.c_str(), moved.c_str()); });
  boxes.Expect(BoxKind::ExceptionNotice, mrOk);
  Start();
  rename(moved.c_str(), dataFile.c_str());  // back, as an unreadable moment passes

  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Notice, mrOk);
  ClickWindowLine("508\tInbox\tMailFrame");
  // The add is refused with a notice, and the list is left empty.
  EXPECT_NE(boxes.Texts().back().find("has not been read from " + dataFile), std::string::npos) << boxes.Texts().back();
  EXPECT_TRUE(Entries().empty());
  // The file back in place keeps its two entries: a list that was never read is not written over
  // it.
  EXPECT_EQ(ReadBytes(dataFile), "Alpha\tA\r\nBravo\tB\r\n");
}

TEST_F(ToggleEntry, ACaptionWithALineBreakStaysOneEntry) {
  snapshot.windows.push_back({0x500001, false, 912, "Line one\nLine two", "Notes\r"});
  StartWith(kBannerText);
  // In the window line, the LF in the caption and the CR in the class each show as a space.
  const std::string line = "912\tLine one Line two\tNotes ";
  boxes.Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine(line);
  EXPECT_EQ(ReadBytes(dataFile), kBannerText + kCRLF + "Line one Line two\tNotes \r\n");

  // Read back from the file, it is still the one entry the window's line finds.
  Kestan_Main->activateWindow();
  Settle();
  Entries_Kestan->activateWindow();
  Settle();
  // Read back from the file, the key is still one entry, with its spaces in place.
  EXPECT_EQ(Entries(), (std::vector<std::string>{kBannerText, "Line one Line two\tNotes "}));
  boxes.Expect(BoxKind::Confirmation, mrYes).Expect(BoxKind::Confirmation, mrYes);
  ClickWindowLine(line);
  EXPECT_EQ(boxes.Texts().back(), kExists);
  EXPECT_EQ(ReadBytes(dataFile), kBannerText + kCRLF);
}
