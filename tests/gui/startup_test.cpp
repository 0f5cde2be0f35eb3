/*
 * Checks how the program starts once its data file is located: the windows it creates and which
 * ones show, the window list filled from the fixture's snapshot with the hint line after it, the
 * state of the controls, what refreshing does, how each way out ends the run, and what the user is
 * told when no windows can be listed. Every test starts through StartLocated, so each start finds
 * the data file that SetUp wrote.
 */
#include "app_fixture.h"

using namespace testing_support;

namespace {

class StartUp : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Written before any test starts the program, so each start finds this data file already in
    // place.
    WriteBytes(dataFile, "Inbox\tMailFrame\r\n");
  }
  void StartLocated() {
    // Set before Start, because the start is where the data file gets located.
    ExpectLocated(dataFile);
    Start();
  }
  static std::vector<std::string> Lines() { return WindowLines(); }
};

}  // namespace

TEST_F(StartUp, CreatesTheWindowsInOrderWithTheListFilledAndTheHintLast) {
  StartLocated();
  ASSERT_NE(Kestan_Main, nullptr);
  EXPECT_EQ(Application->Title(), "Kestan");
  EXPECT_EQ(Application->MainForm(), Kestan_Main);
  // The first three lines come from the fixture's snapshot. The hint line kHint follows them only
  // on this first showing.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"508\tInbox\tMailFrame", "-1294967296\t\tDesk",
                                               "508\tCompose\tMailFrame", kHint}));
  EXPECT_TRUE(Kestan_Main->Located);
  EXPECT_EQ(Kestan_Main->Caption(), "Vexlor");
  EXPECT_EQ(Kestan_Main->Client()->size(), QSize(497, 445));
  EXPECT_TRUE(Kestan_Main->Visible());

  ASSERT_NE(About_Kestan, nullptr);
  EXPECT_EQ(About_Kestan->Caption(), "About Kestan");
  EXPECT_FALSE(About_Kestan->Visible());
  ASSERT_NE(Entries_Kestan, nullptr);
  EXPECT_EQ(Entries_Kestan->Caption(), "Current Data");
  EXPECT_TRUE(Entries_Kestan->Visible());
  EXPECT_EQ(Application->ActiveForm(), Entries_Kestan);  // it opens in front of the main window
}

TEST_F(StartUp, ControlStatesAtStart) {
  StartLocated();
  TKestan_Main* m = Kestan_Main;
  EXPECT_FALSE(m->SpeedButton1->isEnabled());  // kill
  EXPECT_TRUE(m->SpeedButton2->isEnabled());   // refresh
  EXPECT_FALSE(m->New->Enabled());
  EXPECT_FALSE(m->Refresh1->Enabled());
  EXPECT_TRUE(m->New1->Enabled());
  EXPECT_TRUE(m->Exit1->Enabled());
  EXPECT_EQ(m->New1->Caption(), "&List Pids...");
  EXPECT_EQ(m->StatusBar1->SimpleText(), "Select a process to ADD or DELETE from Data File");
  EXPECT_EQ(m->SpeedButton2->toolTip().toStdString(), "Refresh  WIndow");
  EXPECT_EQ(m->SpeedButton1->toolTip().toStdString(), "Kill Selected PID");
  EXPECT_EQ(m->ListBox1->ItemIndex(), -1);
}

TEST_F(StartUp, RefreshRebuildsTheListWithoutTheHintAndDisablesKill) {
  StartLocated();
  TKestan_Main* m = Kestan_Main;
  // A selected line and an enabled kill button are set by hand, so the refresh can be seen to
  // clear both.
  m->ListBox1->SetItemIndex(1);
  m->SpeedButton1->setEnabled(true);
  // A window added after the start shows that the refresh reads the source again rather than
  // keeping the first list.
  snapshot.windows.push_back({0x500000, false, 4242, "New One", "Fresh"});

  m->SpeedButton2->click();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"508\tInbox\tMailFrame", "-1294967296\t\tDesk",
                                               "508\tCompose\tMailFrame", "4242\tNew One\tFresh"}));
  EXPECT_FALSE(m->SpeedButton1->isEnabled());
  EXPECT_EQ(m->ListBox1->ItemIndex(), -1);

  // Cutting the snapshot to one window shows that the menu command rebuilds the list rather than
  // adding to it.
  snapshot.windows.resize(1);
  m->New1->Action()->trigger();  // "&List Pids..." does the same
  EXPECT_EQ(Lines(), std::vector<std::string>{"508\tInbox\tMailFrame"});

  // The hint line belongs to the first show only.
  m->SetVisible(false);
  m->SetVisible(true);
  EXPECT_EQ(Lines(), std::vector<std::string>{"508\tInbox\tMailFrame"});
}

TEST_F(StartUp, EveryExitEndsTheProgramAtOnce) {
  const std::vector<std::pair<std::string, std::function<void()>>> exits = {
      {"E&xit", [] { Kestan_Main->Exit1->Action()->trigger(); }},
      {"Close", [] { Kestan_Main->OKBtn->click(); }},
      {"title bar", [] { Kestan_Main->close(); }},
  };
  for (const auto& [name, exit] : exits) {
    StartLocated();
    // Counted before the exit, so any box raised on the way out shows up as a difference.
    const size_t asked = boxes.Seen().size();
    exit();
    EXPECT_TRUE(Application->Terminated()) << name;
    Application->Run();  // the loop meets the request and returns
    EXPECT_EQ(boxes.Seen().size(), asked) << name << ": nothing may be asked on the way out";
    // Shutting down lets the next case start the program again from nothing.
    app::ShutDown();
  }
}

TEST_F(StartUp, WithoutAWindowServerTheListIsEmptyAndTheUserIsTold) {
  snapshot.reachable = false;
  snapshot.error = "No X display is set (DISPLAY is empty)";
  // The callback runs while the notice is up and checks that the list holds nothing at that
  // moment.
  boxes.Expect(BoxKind::Notice, mrOk, {}, [](const BoxRequest& r) {
    EXPECT_EQ(r.caption, "Kestan");
    EXPECT_EQ(Kestan_Main->ListBox1->Items->Count(), 0);
  });
  StartLocated();
  // The snapshot's error follows a fixed prefix and ends with a full stop.
  EXPECT_EQ(boxes.Texts().front(), "No windows can be listed: No X display is set (DISPLAY is empty).");
  // Only the hint line remains, because no window could be listed.
  EXPECT_EQ(Lines(), std::vector<std::string>{kHint});
}
