#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "about/another.h"
#include "app/kestan_main.h"
#include "app/startup.h"
#include "box_script.h"
#include "platform/os/windows.h"
#include "prohibition/entries_floater.h"

using testing_support::BoxScript;

namespace {

int g_argc = 1;
char g_arg0[] = "gui_tests";
char* g_argv[] = {g_arg0, nullptr};

const std::string kHint = "Click on 'pid' Tool button above";

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot.reachable = true;
    snapshot.windows = {
        {0x400001, false, 508, "Inbox", "MailFrame"},
        {0x400002, true, 77, "Gone", "Vanished"},  // destroyed during the fill
        {0x400003, false, 3000000000u, "", "Desk"},
        {0x400004, false, 508, "Compose", "MailFrame"},
    };
    os::SetWindowSourceForTesting([this] { return snapshot; });
  }
  void TearDown() override {
    app::ShutDown();
    QApplication::processEvents();
    os::SetWindowSourceForTesting({});
  }
  static std::vector<std::string> Lines() { return Kestan_Main->ListBox1->Items->All(); }

  os::WindowSnapshot snapshot;
};

}  // namespace

TEST_F(StartUp, CreatesTheWindowsInOrderWithTheListFilledAndTheHintLast) {
  app::StartUp(g_argc, g_argv);
  ASSERT_NE(Kestan_Main, nullptr);
  EXPECT_EQ(Application->Title(), "Kestan");
  EXPECT_EQ(Application->MainForm(), Kestan_Main);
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
  app::StartUp(g_argc, g_argv);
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
  app::StartUp(g_argc, g_argv);
  TKestan_Main* m = Kestan_Main;
  m->ListBox1->SetItemIndex(1);
  m->SpeedButton1->setEnabled(true);
  snapshot.windows.push_back({0x500000, false, 4242, "New One", "Fresh"});

  m->SpeedButton2->click();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"508\tInbox\tMailFrame", "-1294967296\t\tDesk",
                                               "508\tCompose\tMailFrame", "4242\tNew One\tFresh"}));
  EXPECT_FALSE(m->SpeedButton1->isEnabled());
  EXPECT_EQ(m->ListBox1->ItemIndex(), -1);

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
    BoxScript boxes;  // nothing may be asked on the way out
    app::StartUp(g_argc, g_argv);
    exit();
    EXPECT_TRUE(Application->Terminated()) << name;
    Application->Run();  // the loop meets the request and returns
    EXPECT_TRUE(boxes.Seen().empty()) << name;
    app::ShutDown();
  }
}

TEST_F(StartUp, WithoutAWindowServerTheListIsEmptyAndTheUserIsTold) {
  snapshot.reachable = false;
  snapshot.error = "No X display is set (DISPLAY is empty)";
  BoxScript boxes;
  boxes.Expect(BoxKind::Notice, mrOk, {}, [](const BoxRequest& r) {
    EXPECT_EQ(r.caption, "Kestan");
    EXPECT_EQ(Kestan_Main->ListBox1->Items->Count(), 0);
  });
  app::StartUp(g_argc, g_argv);
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"No windows can be listed: No X display is set (DISPLAY is empty)."});
  EXPECT_EQ(Lines(), std::vector<std::string>{kHint});
}
