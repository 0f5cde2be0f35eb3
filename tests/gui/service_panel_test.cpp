// The Service Actions panel: filled from selvik.ini at the first activation, kept in
// step with the settings members by its events, written by "Set Actions".
#include <QLineEdit>
#include <QToolButton>
#include <algorithm>

#include "app_fixture.h"

using namespace testing_support;

namespace {

class ServicePanel : public AppFixture {
 protected:
  std::string Ini() const { return data.File("selvik.ini"); }
  // Starts with selvik.ini holding `ini` (none when empty).
  void StartWithSettings(const std::string& ini) {
    if (!ini.empty()) WriteBytes(Ini(), ini);
    StartWith("x\r\n");
    // Focus moves only within the active window.
    Kestan_Main->activateWindow();
    Settle();
  }
  static std::vector<int> Members() {
    return {Kestan_Main->IdleSeconds, Kestan_Main->ActionIndex, Kestan_Main->UpdateMinutes, Kestan_Main->MessageFlag};
  }
  static void SetActions() { Kestan_Main->Set_Actions->click(); }
  static void Focus(QWidget* w) {
    w->setFocus(Qt::TabFocusReason);
    Settle();
  }
  // The file's lines, whatever their ends.
  std::vector<std::string> IniLines() const {
    std::vector<std::string> lines;
    std::string line;
    for (char c : ReadBytes(Ini())) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else if (c != '\r') {
        line += c;
      }
    }
    return lines;
  }
  bool IniHasLine(const std::string& wanted) const {
    const auto lines = IniLines();
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }

  // Each control's change events, counted from just before the first activation's
  // load until the counts are read.
  struct Changes {
    int trackBar = 0, spinEdit = 0, checkBox = 0, comboBox = 0;
  };
  static void Count(TNotifyEvent& event, int* count) {
    event = [count, program = event](TObject* sender) {
      ++*count;
      if (program) program(sender);
    };
  }
  // Starts with selvik.ini holding `ini` (none when empty); the counting begins while
  // the data file is being chosen, when the controls exist and nothing is loaded yet.
  void StartCountingTheLoad(const std::string& ini) {
    loadChanges = {};
    if (!ini.empty()) WriteBytes(Ini(), ini);
    WriteBytes(dataFile, "x\r\n");
    boxes.Expect(BoxKind::OkCancel, IDOK).Expect(BoxKind::OpenFile, mrOk, dataFile, [this](const BoxRequest&) {
      TKestan_Main* m = Kestan_Main;
      Count(m->ReadIdleTrackBar->OnChange, &loadChanges.trackBar);
      Count(m->CSpinEdit1->OnChange, &loadChanges.spinEdit);
      Count(m->CheckBox1->OnClick, &loadChanges.checkBox);
      Count(m->ActionTypeCB->OnChange, &loadChanges.comboBox);
    });
    Start();
  }
  Changes loadChanges;
};

}  // namespace

TEST_F(ServicePanel, WithoutASettingsFileTheDefaultsShowAndNothingIsCreated) {
  StartWithSettings("");
  TKestan_Main* m = Kestan_Main;
  EXPECT_EQ(m->ReadIdleTrackBar->Position(), 15);
  EXPECT_EQ(m->StaticText1->Caption(), "15");
  EXPECT_EQ(m->CSpinEdit1->Text(), "60");
  EXPECT_EQ(m->ActionTypeCB->Text(), "Close Illegal Program");
  EXPECT_EQ(m->CheckBox1->State(), 0);
  EXPECT_EQ(Members(), (std::vector<int>{15, 1, 60, 0}));
  EXPECT_FALSE(Exists(Ini()));

  SetActions();
  EXPECT_EQ(ReadBytes(Ini()),
            "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=15\r\n[Update]\r\ndelayt=3600\r\n[MESSAGE]\r\nmessage=0\r\n");
}

TEST_F(ServicePanel, StoredValuesAreBroughtIntoTheControlsRanges) {
  struct Case {
    std::string ini;
    int idle;
    std::string minutes;
    std::string action;  // what the action list shows
    int message;         // the check box's state
    std::vector<int> members;
    std::vector<std::string> saved;  // the lines "Set Actions" then writes
  } cases[] = {
      {"[TIME]\ntime=3\n",
       5,
       "60",
       "Close Illegal Program",
       0,
       {5, 1, 60, 0},
       {"action=1", "time=5", "delayt=3600", "message=0"}},
      {"[TIME]\ntime=100\n", 60, "60", "Close Illegal Program", 0, {60, 1, 60, 0}, {"time=60"}},
      {"[TIME]\ntime=17\n", 17, "60", "Close Illegal Program", 0, {17, 1, 60, 0}, {"time=17"}},  // no multiple of 5
      {"[Update]\ndelayt=7200\n", 15, "120", "Close Illegal Program", 0, {15, 1, 120, 0}, {"delayt=7200"}},
      {"[Update]\ndelayt=7259\n", 15, "120", "Close Illegal Program", 0, {15, 1, 120, 0}, {"delayt=7200"}},
      {"[Update]\ndelayt=3599\n", 15, "59", "Close Illegal Program", 0, {15, 1, 59, 0}, {"delayt=3540"}},
      {"[Update]\ndelayt=899\n", 15, "15", "Close Illegal Program", 0, {15, 1, 15, 0}, {"delayt=900"}},
      {"[Update]\ndelayt=-60\n", 15, "360000", "Close Illegal Program", 0, {15, 1, 360000, 0}, {"delayt=21600000"}},
      {"[ACTIONS]\naction=5\n", 15, "60", "Set Action Type", 0, {15, -1, 60, 0}, {"action=-1"}},  // none selected
      {"[ACTIONS]\naction=0\n", 15, "60", "Log Off User", 0, {15, 0, 60, 0}, {"action=0"}},
      {"[MESSAGE]\nmessage=1\n", 15, "60", "Close Illegal Program", 1, {15, 1, 60, 1}, {"message=1"}},
      {"[MESSAGE]\nmessage=2\n", 15, "60", "Close Illegal Program", 2, {15, 1, 60, 2}, {"message=2"}},
      {"[MESSAGE]\nmessage=7\n", 15, "60", "Close Illegal Program", 0, {15, 1, 60, 0}, {"message=0"}},  // no state
  };
  for (const auto& c : cases) {
    StartWithSettings(c.ini);
    EXPECT_EQ(Kestan_Main->ReadIdleTrackBar->Position(), c.idle) << c.ini;
    EXPECT_EQ(Kestan_Main->StaticText1->Caption(), std::to_string(c.idle)) << c.ini;
    EXPECT_EQ(Kestan_Main->CSpinEdit1->Text(), c.minutes) << c.ini;
    EXPECT_EQ(Kestan_Main->ActionTypeCB->Text(), c.action) << c.ini;
    EXPECT_EQ(Kestan_Main->CheckBox1->State(), c.message) << c.ini;
    EXPECT_EQ(Members(), c.members) << c.ini;
    SetActions();
    for (const auto& line : c.saved)
      EXPECT_TRUE(IniHasLine(line)) << c.ini << " should give " << line << ":\n" << ReadBytes(Ini());
    app::ShutDown();
    unlink(Ini().c_str());
  }
}

TEST_F(ServicePanel, TheControlsRaiseChangeEventsOnlyForAChange) {
  // The load sets every control; one already at the value must stay quiet, so the
  // members take only what the load gives them.
  StartWithSettings("");
  TKestan_Main* m = Kestan_Main;
  int changes = 0;
  const TNotifyEvent count = [&](TObject*) { ++changes; };
  m->ReadIdleTrackBar->OnChange = count;
  m->CSpinEdit1->OnChange = count;
  m->CheckBox1->OnClick = count;
  m->ActionTypeCB->OnChange = count;
  m->ReadIdleTrackBar->SetPosition(15);
  m->CSpinEdit1->SetValue(60);
  m->CheckBox1->SetState(0);
  m->ActionTypeCB->SetItemIndex(1);
  EXPECT_EQ(changes, 0);
  m->ReadIdleTrackBar->SetPosition(16);
  m->CSpinEdit1->SetValue(75);
  m->CheckBox1->SetState(1);
  EXPECT_EQ(changes, 3);
  m->ActionTypeCB->SetItemIndex(0);        // a program's selection raises no change event
  m->ReadIdleTrackBar->SetPosition(1000);  // brought to 60: a change
  m->ReadIdleTrackBar->SetPosition(61);    // also 60: none
  EXPECT_EQ(changes, 4);
}

TEST_F(ServicePanel, TheLoadRaisesAChangeEventOnlyForAControlItChanges) {
  struct Case {
    std::string ini;
    Changes expected;
  } cases[] = {
      {"", {}},  // no file: the defaults, which the controls hold already
      {"[ACTIONS]\naction=1\n[TIME]\ntime=15\n[Update]\ndelayt=3600\n[MESSAGE]\nmessage=0\n", {}},
      // Values that come out as what the controls hold.
      {"[Update]\ndelayt=3659\n[MESSAGE]\nmessage=7\n", {}},
      {"[TIME]\ntime=20\n", {1, 0, 0, 0}},
      {"[Update]\ndelayt=900\n", {0, 1, 0, 0}},
      {"[MESSAGE]\nmessage=2\n", {0, 0, 1, 0}},
      {"[TIME]\ntime=3\n[Update]\ndelayt=7200\n[MESSAGE]\nmessage=1\n", {1, 1, 1, 0}},
      {"[ACTIONS]\naction=0\n", {}},  // the program's selection is no change event
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    StartCountingTheLoad(c.ini);
    ASSERT_EQ(boxes.Pending(), 0u);
    const Changes seen = loadChanges;
    EXPECT_EQ(seen.trackBar, c.expected.trackBar);
    EXPECT_EQ(seen.spinEdit, c.expected.spinEdit);
    EXPECT_EQ(seen.checkBox, c.expected.checkBox);
    EXPECT_EQ(seen.comboBox, c.expected.comboBox);
    // The members still come from the program's own handlers.
    EXPECT_EQ(Kestan_Main->StaticText1->Caption(), std::to_string(Kestan_Main->ReadIdleTrackBar->Position()));
    EXPECT_EQ(Kestan_Main->IdleSeconds, Kestan_Main->ReadIdleTrackBar->Position());
    app::ShutDown();
    boxes.Reset();
    unlink(Ini().c_str());
  }
}

TEST_F(ServicePanel, TheActionListShowsWhatIsStoredAndWritesWhatWasChosen) {
  StartWithSettings("[ACTIONS]\naction=-1\n");
  EXPECT_EQ(Kestan_Main->ActionTypeCB->Text(), "Set Action Type");  // untouched
  EXPECT_EQ(Kestan_Main->ActionIndex, -1);
  app::ShutDown();

  StartWithSettings("[ACTIONS]\r\naction=1\r\n");
  TComboBox* cb = Kestan_Main->ActionTypeCB;
  Focus(cb);
  QTest::keyClick(cb, Qt::Key_Up);  // the user picks "Log Off User"
  EXPECT_EQ(cb->Text(), "Log Off User");
  EXPECT_EQ(Kestan_Main->ActionIndex, 0);
  // Typing a text that names no entry selects none and leaves the choice as it was.
  cb->lineEdit()->selectAll();
  QTest::keyClicks(cb->lineEdit(), QStringLiteral("Reboot"));
  EXPECT_EQ(cb->ItemIndex(), -1);
  EXPECT_EQ(Kestan_Main->ActionIndex, 0);
  QTest::keyClick(cb, Qt::Key_Down);
  QTest::keyClick(cb, Qt::Key_Up);
  EXPECT_EQ(cb->Text(), "Log Off User");
  EXPECT_EQ(Kestan_Main->ActionIndex, 0);
  Focus(Kestan_Main->OKBtn);
  Focus(cb);  // entering again reads the stored action back
  EXPECT_EQ(cb->Text(), "Close Illegal Program");
  EXPECT_EQ(Kestan_Main->ActionIndex, 0);
  SetActions();
  EXPECT_TRUE(IniHasLine("action=0"));
  app::ShutDown();

  // Stored with leading zeros: loaded as 1, but the re-read sees only "000".
  WriteBytes(Ini(), "[ACTIONS]\naction=0001\n");
  StartWithSettings("");
  EXPECT_EQ(Kestan_Main->ActionIndex, 1);
  Focus(Kestan_Main->ActionTypeCB);
  EXPECT_EQ(Kestan_Main->ActionTypeCB->Text(), "Log Off User");
  EXPECT_EQ(Kestan_Main->ActionIndex, 1);
}

TEST_F(ServicePanel, TheCheckBoxIsNeverMadeGrayedByClicks) {
  StartWithSettings("[MESSAGE]\nmessage=2\n");
  TCheckBox* box = Kestan_Main->CheckBox1;
  EXPECT_EQ(box->State(), 2);
  std::vector<int> flags;
  for (int i = 0; i < 4; ++i) {
    box->click();
    flags.push_back(Kestan_Main->MessageFlag);
  }
  EXPECT_EQ(flags, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(ServicePanel, TheSpinEditTakesWhatIsTypedUntilItIsLeft) {
  StartWithSettings("");
  TCSpinEdit* spin = Kestan_Main->CSpinEdit1;
  Focus(spin);
  QLineEdit* edit = spin->Edit();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(spin->Text(), "15");  // no number: the minimum at once
  edit->selectAll();
  QTest::keyClicks(edit, QStringLiteral("5"));
  EXPECT_EQ(Kestan_Main->UpdateMinutes, 5);
  Focus(Kestan_Main->OKBtn);
  EXPECT_EQ(spin->Text(), "15");
  EXPECT_EQ(Kestan_Main->UpdateMinutes, 15);
  SetActions();
  EXPECT_TRUE(IniHasLine("delayt=900"));

  Focus(spin);
  edit->selectAll();
  QTest::keyClicks(edit, QStringLiteral("400000"));
  Focus(Kestan_Main->OKBtn);
  EXPECT_EQ(spin->Text(), "360000");
  EXPECT_EQ(Kestan_Main->UpdateMinutes, 360000);

  // The buttons and the arrow keys step by 15 from the value as it stands.
  spin->SetValue(20);
  spin->UpButton()->click();
  EXPECT_EQ(spin->Text(), "35");
  Focus(spin);
  QTest::keyClick(edit, Qt::Key_Up);
  EXPECT_EQ(spin->Text(), "50");
  QTest::keyClick(edit, Qt::Key_Down);
  EXPECT_EQ(spin->Text(), "35");
  spin->SetValue(359990);
  spin->UpButton()->click();
  EXPECT_EQ(spin->Text(), "360000");
  EXPECT_EQ(Kestan_Main->UpdateMinutes, 360000);
}

TEST_F(ServicePanel, TheTrackbarShowsEveryStepAndEnteringItTakesItsPosition) {
  StartWithSettings("");
  TTrackBar* bar = Kestan_Main->ReadIdleTrackBar;
  Focus(bar);
  QTest::keyClick(bar, Qt::Key_Right);
  EXPECT_EQ(Kestan_Main->StaticText1->Caption(), "16");
  QTest::keyClick(bar, Qt::Key_PageUp);
  EXPECT_EQ(Kestan_Main->StaticText1->Caption(), "18");
  EXPECT_EQ(Kestan_Main->IdleSeconds, 18);
  Focus(Kestan_Main->OKBtn);
  {
    const QSignalBlocker quiet(bar);
    bar->setValue(33);  // a position that raised no change event
  }
  Focus(bar);
  EXPECT_EQ(Kestan_Main->IdleSeconds, 33);
  EXPECT_EQ(Kestan_Main->StaticText1->Caption(), "33");
}

TEST_F(ServicePanel, TabVisitsTheControlsInTheirOrder) {
  StartWithSettings("");
  Kestan_Main->activateWindow();
  Settle();
  Focus(Kestan_Main->CSpinEdit1->Edit());
  std::vector<std::string> visited;
  for (int i = 0; i < 5; ++i) {
    QWidget* w = QApplication::focusWidget();
    ASSERT_NE(w, nullptr);
    while (w && w->objectName().isEmpty()) w = w->parentWidget();
    if (w && w->objectName() == QLatin1String("edit")) w = w->parentWidget();
    visited.push_back(w ? w->objectName().toStdString() : "?");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(visited,
            (std::vector<std::string>{"CSpinEdit1", "ReadIdleTrackBar", "ActionTypeCB", "Set_Actions", "CheckBox1"}));
}

TEST_F(ServicePanel, LeavingTheWindowAndComingBackIsNoEnteringOrLeavingAControl) {
  StartWithSettings("[ACTIONS]\r\naction=1\r\n");
  TComboBox* cb = Kestan_Main->ActionTypeCB;
  Focus(cb);
  QTest::keyClick(cb, Qt::Key_Up);
  ASSERT_EQ(cb->Text(), "Log Off User");
  const auto awayAndBack = [] {
    Entries_Kestan->activateWindow();
    Settle();
    ASSERT_EQ(QApplication::activeWindow(), Entries_Kestan);
    Kestan_Main->activateWindow();
    Settle();
    ASSERT_EQ(QApplication::activeWindow(), Kestan_Main);
  };
  awayAndBack();
  EXPECT_EQ(cb->Text(), "Log Off User");  // the user's pick, not the stored action again
  EXPECT_EQ(Kestan_Main->ActionIndex, 0);

  // A number typed out of range stays until the user moves to another control.
  TCSpinEdit* spin = Kestan_Main->CSpinEdit1;
  Focus(spin);
  spin->Edit()->selectAll();
  QTest::keyClicks(spin->Edit(), QStringLiteral("5"));
  awayAndBack();
  EXPECT_EQ(spin->Text(), "5");
  EXPECT_EQ(Kestan_Main->UpdateMinutes, 5);
  Focus(Kestan_Main->OKBtn);
  EXPECT_EQ(spin->Text(), "15");
}

TEST_F(ServicePanel, DraggingTheThumbShowsEverySecondItPasses) {
  StartWithSettings("");
  TTrackBar* bar = Kestan_Main->ReadIdleTrackBar;
  TStaticText* seconds = Kestan_Main->StaticText1;
  QStyleOptionSlider option = bar->StyleOption();
  const QPoint grip = bar->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, bar).center();
  QTest::mousePress(bar, Qt::LeftButton, {}, grip);
  // Right a pixel at a time, past the end, then back past the start.
  std::vector<int> shown{15};
  const auto moveTo = [&](int x) {
    QTest::mouseMove(bar, QPoint(x, grip.y()));
    EXPECT_EQ(seconds->Caption(), std::to_string(bar->Position())) << "at x " << x;
    EXPECT_EQ(Kestan_Main->IdleSeconds, bar->Position()) << "at x " << x;
    if (bar->Position() != shown.back()) shown.push_back(bar->Position());
  };
  for (int x = grip.x() + 1; x <= bar->width() + 10; ++x) moveTo(x);
  EXPECT_EQ(seconds->Caption(), "60");
  for (int x = bar->width() + 9; x >= -10; --x) moveTo(x);
  EXPECT_EQ(seconds->Caption(), "5");
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(-10, grip.y()));
  EXPECT_EQ(bar->Position(), 5);
  EXPECT_EQ(seconds->Caption(), "5");

  // No second was skipped on the way: 15 up to 60, then down to 5.
  std::vector<int> expected;
  for (int v = 15; v <= 60; ++v) expected.push_back(v);
  for (int v = 59; v >= 5; --v) expected.push_back(v);
  EXPECT_EQ(shown, expected);
}
