// The Service Actions panel: filled from selvik.ini at the first activation, kept in
// step with the settings members by its events, written by "Set Actions".
#include <QLineEdit>
#include <QToolButton>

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
  EXPECT_EQ(ReadBytes(Ini()), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=15\r\n[Update]\r\ndelayt=3600\r\n[MESSAGE]\r\nmessage=0\r\n");
}

TEST_F(ServicePanel, StoredValuesAreBroughtIntoTheControlsRanges) {
  struct Case {
    std::string ini;
    int idle;
    std::string idleText;
    std::string minutes;
    std::vector<int> members;
    std::string saved;  // a fragment "Set Actions" then writes
  } cases[] = {
      {"[TIME]\ntime=3\n", 5, "5", "60", {5, 1, 60, 0}, "time=5"},
      {"[TIME]\ntime=100\n", 60, "60", "60", {60, 1, 60, 0}, "time=60"},
      {"[TIME]\ntime=17\n", 17, "17", "60", {17, 1, 60, 0}, "time=17"},  // no multiple of 5 needed
      {"[Update]\ndelayt=7200\n", 15, "15", "120", {15, 1, 120, 0}, "delayt=7200"},
      {"[Update]\ndelayt=7259\n", 15, "15", "120", {15, 1, 120, 0}, "delayt=7200"},
      {"[Update]\ndelayt=3599\n", 15, "15", "59", {15, 1, 59, 0}, "delayt=3540"},
      {"[Update]\ndelayt=899\n", 15, "15", "15", {15, 1, 15, 0}, "delayt=900"},
      {"[Update]\ndelayt=-60\n", 15, "15", "360000", {15, 1, 360000, 0}, "delayt=21600000"},
      {"[ACTIONS]\naction=5\n", 15, "15", "60", {15, -1, 60, 0}, "action=-1"},
      {"[MESSAGE]\nmessage=2\n", 15, "15", "60", {15, 1, 60, 2}, "message=2"},
      {"[MESSAGE]\nmessage=7\n", 15, "15", "60", {15, 1, 60, 0}, "message=0"},  // no state of the box
  };
  for (const auto& c : cases) {
    StartWithSettings(c.ini);
    EXPECT_EQ(Kestan_Main->ReadIdleTrackBar->Position(), c.idle) << c.ini;
    EXPECT_EQ(Kestan_Main->StaticText1->Caption(), c.idleText) << c.ini;
    EXPECT_EQ(Kestan_Main->CSpinEdit1->Text(), c.minutes) << c.ini;
    EXPECT_EQ(Members(), c.members) << c.ini;
    SetActions();
    EXPECT_NE(ReadBytes(Ini()).find(c.saved), std::string::npos) << c.ini << "\n" << ReadBytes(Ini());
    app::ShutDown();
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
  cb->setCurrentIndex(0);
  Q_EMIT cb->activated(0);  // the user picks "Log Off User"
  EXPECT_EQ(Kestan_Main->ActionIndex, 0);
  Focus(Kestan_Main->OKBtn);
  Focus(cb);  // entering again reads the stored action back
  EXPECT_EQ(cb->Text(), "Close Illegal Program");
  EXPECT_EQ(Kestan_Main->ActionIndex, 0);
  SetActions();
  EXPECT_NE(ReadBytes(Ini()).find("action=0"), std::string::npos);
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
  EXPECT_NE(ReadBytes(Ini()).find("delayt=900"), std::string::npos);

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
  EXPECT_EQ(visited, (std::vector<std::string>{"CSpinEdit1", "ReadIdleTrackBar", "ActionTypeCB", "Set_Actions", "CheckBox1"}));
}
