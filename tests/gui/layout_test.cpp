// Every control of the three windows against the layout they are designed with: place,
// size, text, tab order, help context and state; and no text clipped by its face.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <algorithm>

#include "app_fixture.h"
#include "platform/forms/form.h"

using namespace testing_support;

namespace {

// How a control may differ from its designed box: labels grow to their text.
enum class Fit { Exact, Grows, GrowsLeft };

struct Row {
  const char* name;
  int left, top, width, height;
  const char* text;  // nullptr: none to check
  int tabOrder;      // -1: none
  int helpContext;
  bool enabled;
  Fit fit = Fit::Exact;
};

QWidget* Find(QWidget* window, const char* name) { return window->findChild<QWidget*>(QString::fromLatin1(name)); }

std::string TextOf(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title().toStdString();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
  if (auto* s = dynamic_cast<TCSpinEdit*>(w)) return s->Text();
  return {};
}

void Check(QWidget* window, const Row& r) {
  SCOPED_TRACE(r.name);
  QWidget* w = Find(window, r.name);
  ASSERT_NE(w, nullptr);
  const QRect g = w->geometry();
  switch (r.fit) {
    case Fit::Exact:
      EXPECT_EQ(g, QRect(r.left, r.top, r.width, r.height));
      break;
    case Fit::Grows:  // a label sized to its caption, from where it stands
      EXPECT_EQ(g, QRect(r.left, r.top, std::max(r.width, w->sizeHint().width()), r.height));
      break;
    case Fit::GrowsLeft:
      EXPECT_EQ(g.right(), r.left + r.width - 1);
      EXPECT_EQ(g.width(), std::max(r.width, w->sizeHint().width()));
      EXPECT_EQ(g.top(), r.top);
      break;
  }
  // A label that grew to its text stays within its parent.
  if (r.fit != Fit::Exact) {
    EXPECT_TRUE(w->parentWidget()->rect().contains(g)) << "outside its parent";
  }
  if (r.text) {
    EXPECT_EQ(TextOf(w), r.text);
  }
  EXPECT_EQ(TabOrderOf(w), r.tabOrder);
  EXPECT_EQ(HelpContextOf(w), r.helpContext);
  EXPECT_EQ(w->isEnabled(), r.enabled);
  // Legible: the text fits the box at the given pixel height.
  const auto* label = qobject_cast<QLabel*>(w);
  const bool picture = dynamic_cast<TImage*>(w) != nullptr;
  if ((label && !label->wordWrap() && !picture) || qobject_cast<QCheckBox*>(w)) {
    EXPECT_LE(w->sizeHint().width(), w->width()) << "clipped: " << TextOf(w);
  } else if (qobject_cast<QPushButton*>(w)) {
    EXPECT_LE(w->fontMetrics().horizontalAdvance(QString::fromStdString(TextOf(w)).remove(QLatin1Char('&'))) + 6,
              w->width());
  }
}

using Layout = AppFixture;

QRect ThumbAt(const TTrackBar* bar, int position) {
  QStyleOptionSlider option = bar->StyleOption();
  option.sliderPosition = position;
  return bar->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, bar);
}

// The columns of the channel's middle row painted in the selection colour, left to
// right, leaving out those the thumb covers.
std::vector<int> BandColumns(TTrackBar* bar) {
  const QImage image = bar->grab().toImage();
  const QStyleOptionSlider option = bar->StyleOption();
  const QRect channel = bar->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, bar);
  const QRect thumb = ThumbAt(bar, bar->Position());
  const QColor selection = bar->palette().color(QPalette::Highlight);
  std::vector<int> columns;
  for (int x = 0; x < image.width(); ++x) {
    if (x >= thumb.left() && x <= thumb.right()) continue;
    if (image.pixelColor(x, channel.center().y()) == selection) columns.push_back(x);
  }
  return columns;
}

// Every column from `from` to `to` but those of the thumb.
std::vector<int> ColumnsBetween(TTrackBar* bar, int from, int to) {
  const QRect thumb = ThumbAt(bar, bar->Position());
  std::vector<int> columns;
  for (int x = from; x <= to; ++x) {
    if (x < thumb.left() || x > thumb.right()) columns.push_back(x);
  }
  return columns;
}

}  // namespace

TEST_F(Layout, TheMainWindow) {
  StartWith("");
  TKestan_Main* m = Kestan_Main;
  EXPECT_EQ(m->Client()->size(), QSize(497, 445));
  EXPECT_EQ(m->Caption(), "Vexlor");
  EXPECT_EQ(m->font().pixelSize(), 11);
  EXPECT_EQ(m->ListBox1->font().pixelSize(), 8);
  EXPECT_EQ(m->ListBox1->palette().color(QPalette::Text), QColor(Qt::blue));
  EXPECT_EQ(m->ListBox1->sizeHintForRow(0), 13);
  EXPECT_FALSE(m->windowIcon().isNull());
  EXPECT_EQ(m->HelpFile(), "../help/kestan.hlp");
  EXPECT_EQ(m->minimumSize(), m->maximumSize());  // a frame that cannot be resized
  EXPECT_TRUE(m->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(m->windowFlags() & Qt::WindowMaximizeButtonHint);
  const Row rows[] = {
      {"Panel1", 0, 0, 497, 25, nullptr, 0, 2, true},
      {"SpeedButton2", 6, 1, 25, 25, nullptr, -1, 0, true},
      {"SpeedButton1", 38, 1, 25, 25, nullptr, -1, 0, false},
      {"Bevel1", 0, 25, 497, 9, nullptr, -1, 0, true},
      {"Label2", 8, 36, 18, 13, "PID", -1, 0, true, Fit::Grows},
      {"Label4", 192, 36, 90, 13, "Caption of Window", -1, 0, true, Fit::Grows},
      {"Label3", 382, 36, 98, 13, "Window Class Name", -1, 0, true, Fit::Grows},
      {"ListBox1", 8, 48, 481, 177, nullptr, 1, 3, true},
      {"GroupBox1", 8, 232, 241, 183, "Service Actions", 2, 4, true},
      {"Button1", 264, 288, 121, 25, "Data File Contents", 3, 1, true},
      {"OKBtn", 280, 328, 89, 25, "Close", 5, 1, true},
      {"Image1", 400, 288, 73, 73, nullptr, -1, 0, true},
      {"Label1", 392, 368, 85, 13, "vexlor.test", -1, 0, true},
      {"StatusBar1", 0, 426, 497, 19, "Select a process to ADD or DELETE from Data File", -1, 0, true},
      // The Service Actions panel, within the group box.
      {"Label5", 8, 16, 194, 13, "Update Datafile from source every ? mins", -1, 0, true, Fit::Grows},
      {"CSpinEdit1", 8, 32, 81, 22, "60", 2, 4, true},
      {"Service_Idle_Secs", 80, 64, 87, 17, "Service Idle Secs", 1, 0, true, Fit::GrowsLeft},
      {"ReadIdleTrackBar", 3, 80, 158, 25, nullptr, 3, 4, true},
      {"StaticText1", 168, 80, 33, 17, "15", 0, 4, true},
      {"CheckBox1", 6, 124, 97, 17, "Enable messages", 6, 0, true, Fit::Grows},
      {"ActionTypeCB", 6, 152, 145, 21, "Close Illegal Program", 4, 4, true},
      {"Set_Actions", 159, 155, 75, 17, "Set Actions", 5, 4, true},
  };
  for (const Row& r : rows) Check(m, r);
  EXPECT_EQ(m->SpeedButton2->toolTip().toStdString(), "Refresh  WIndow");
  EXPECT_EQ(m->SpeedButton1->toolTip().toStdString(), "Kill Selected PID");
  EXPECT_EQ(m->StaticText1->font().pixelSize(), 13);
  EXPECT_TRUE(m->StaticText1->font().bold());
  EXPECT_EQ(m->ReadIdleTrackBar->minimum(), 5);
  EXPECT_EQ(m->ReadIdleTrackBar->maximum(), 60);
  EXPECT_EQ(m->ReadIdleTrackBar->tickInterval(), 5);
  EXPECT_EQ(m->ReadIdleTrackBar->pageStep(), 2);
  EXPECT_EQ(m->ReadIdleTrackBar->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  EXPECT_EQ(m->StaticText1->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(m->Service_Idle_Secs->focusPolicy(), Qt::NoFocus);

  struct Item {
    TMenuItem* item;
    const char* caption;
    bool enabled;
  } menu[] = {
      {m->File1, "&File", true},        {m->New, "New", false},
      {m->New1, "&List Pids...", true}, {m->Refresh1, "&Refresh List", false},
      {m->Exit1, "E&xit", true},        {m->Help1, "&Help", true},
      {m->Help2, "&Help", true},        {m->About1, "&About...", true},
  };
  for (const Item& i : menu) {
    EXPECT_EQ(i.item->Caption(), i.caption);
    EXPECT_EQ(i.item->Enabled(), i.enabled) << i.caption;
  }
  EXPECT_TRUE(m->N1->Action()->isSeparator());
  const QList<QAction*> file = m->File1->Menu()->actions();
  ASSERT_EQ(file.size(), 5);
  EXPECT_EQ(file[0], m->New->Action());
  EXPECT_EQ(file[1], m->New1->Action());
  EXPECT_EQ(file[2], m->Refresh1->Action());
  EXPECT_EQ(file[4], m->Exit1->Action());

  // Tab goes round the window in the tab order.
  m->activateWindow();
  Settle();
  m->ListBox1->setFocus(Qt::TabFocusReason);
  Settle();
  std::vector<std::string> visited;
  for (int i = 0; i < 8; ++i) {
    QWidget* w = QApplication::focusWidget();
    while (w && (w->objectName().isEmpty() || w->objectName() == QLatin1String("edit") ||
                 w->objectName() == QLatin1String("qt_scrollarea_viewport"))) {
      w = w->parentWidget();
    }
    visited.push_back(w ? w->objectName().toStdString() : "?");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"ListBox1", "CSpinEdit1", "ReadIdleTrackBar", "ActionTypeCB",
                                               "Set_Actions", "CheckBox1", "Button1", "OKBtn"}));
}

TEST_F(Layout, TheDataFileContentsWindowAndTheAboutBox) {
  StartWith("");
  TEntries_Kestan* e = Entries_Kestan;
  EXPECT_EQ(e->Caption(), "Current Data");
  EXPECT_EQ(e->Client()->size(), QSize(419, 534));
  EXPECT_EQ(e->pos(), QPoint(200, 120));  // where designed, not centred
  EXPECT_EQ(e->font().pixelSize(), 11);
  EXPECT_EQ(e->ListBox3->geometry(), QRect(0, 0, 419, 534));  // fills the client area
  EXPECT_EQ(HelpContextOf(e), 2);
  EXPECT_EQ(HelpContextOf(e->ListBox3), 1);
  EXPECT_EQ(TabOrderOf(e->ListBox3), 0);
  EXPECT_EQ(e->ListBox3->TabStopPixels(), 0);  // the tab of a key is no column
  EXPECT_TRUE(e->ListBox3->Items->Sorted());
  EXPECT_EQ(e->HelpFile(), "../help/kestan.hlp");
  EXPECT_LT(e->minimumSize().width(), e->maximumSize().width());  // sizeable
  e->resize(600, 700);
  Settle();
  EXPECT_EQ(e->ListBox3->size(), e->Client()->size());  // follows the window's size

  TAbout_Kestan* a = About_Kestan;
  EXPECT_EQ(a->Caption(), "About Kestan");
  EXPECT_EQ(a->Client()->size(), QSize(237, 179));
  EXPECT_EQ(a->font().pixelSize(), 11);
  EXPECT_EQ(a->Web->font().pixelSize(), 13);
  EXPECT_FALSE(a->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));  // a dialog frame
  EXPECT_EQ(a->Client()->minimumSize(), a->Client()->maximumSize());                               // fixed size
  EXPECT_EQ(a->Title->font().pixelSize(), 16);
  EXPECT_TRUE(a->Title->font().bold());
  const Row rows[] = {
      {"Title", 59, 8, 133, 19, "Vexlor", -1, 0, true},
      {"Image1", 8, 32, 89, 81, nullptr, -1, 0, true},
      {"Button1", 70, 120, 97, 25, "O&K", 0, 0, true},
      {"Maker", 152, 32, 46, 26, "Vexlor team", -1, 0, true},
      {"Rights", 136, 64, 83, 13, "All rights kept", -1, 0, true},
      {"Mail", 120, 80, 105, 13, "help@vexlor.test", -1, 0, true},
      {"Web", 112, 96, 102, 16, "vexlor.test", -1, 0, true},
      {"Phone", 8, 160, 225, 17, "Phone +1 555 0100", -1, 0, true},
  };
  for (const Row& r : rows) Check(a, r);
  // The one control that takes the focus, and Esc and Return close the box.
  for (QWidget* w : a->findChildren<QWidget*>()) {
    if (w != a->Button1 && w->focusPolicy() != Qt::NoFocus) {
      EXPECT_FALSE(qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)) << w->objectName().toStdString();
    }
  }
  // Shown for real: Esc closes it as Cancel, Return presses the focused "O&K".
  SetBoxHandlerForTesting({});
  QTimer::singleShot(50, a, [a] {
    EXPECT_TRUE(QTest::qWaitForWindowActive(a));
    QTest::keyClick(a->Button1, Qt::Key_Escape);
  });
  EXPECT_EQ(a->ShowModal(), mrCancel);
  QTimer::singleShot(50, a, [a] {
    EXPECT_TRUE(QTest::qWaitForWindowActive(a));
    a->Button1->setFocus();
    QTest::keyClick(a->Button1, Qt::Key_Return);
  });
  EXPECT_EQ(a->ShowModal(), mrOk);
  EXPECT_FALSE(a->Visible());
  boxes.Reinstall();
}

TEST_F(Layout, TheTrackBarShowsItsRangeAsASelectionAndTheActionListHasShortRows) {
  StartWith("");
  TTrackBar* bar = Kestan_Main->ReadIdleTrackBar;
  // A picture of the panel to look at, enlarged so single pixels can be told apart.
  if (const char* dir = std::getenv("VEXLOR_ARTIFACT_DIR")) {
    const QImage panel = Kestan_Main->GroupBox1->grab().toImage();
    panel.scaled(panel.size() * 4).save(QString::fromLocal8Bit(dir) + QStringLiteral("/service-panel.png"));
  }
  EXPECT_EQ(bar->SelStart(), 5);
  EXPECT_EQ(bar->SelEnd(), 60);
  EXPECT_EQ(bar->ThumbLength(), 12);
  EXPECT_EQ(bar->BorderWidth(), 2);
  // A common-controls thumb: its length across the channel, about half that along it.
  const QRect thumb = ThumbAt(bar, bar->Position());
  EXPECT_EQ(thumb.height(), 12);
  EXPECT_EQ(thumb.width(), 7);
  // The mouse goes by the same thumb that is drawn.
  const QStyleOptionSlider option = bar->StyleOption();
  EXPECT_EQ(bar->style()->hitTestComplexControl(QStyle::CC_Slider, &option, thumb.center(), bar),
            QStyle::SC_SliderHandle);

  // Nothing is drawn in the border: its ring is all one colour.
  const QImage image = bar->grab().toImage();
  ASSERT_EQ(image.size(), bar->size());
  const QColor ring = image.pixelColor(0, 0);
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      const bool inBorder = x < 2 || y < 2 || x >= image.width() - 2 || y >= image.height() - 2;
      if (inBorder) {
        ASSERT_EQ(image.pixelColor(x, y), ring) << x << "," << y;
      }
    }
  }
  // ...while the channel and the thumb are drawn just inside it.
  EXPECT_TRUE(bar->rect().adjusted(2, 2, -2, -2).contains(thumb));
  EXPECT_NE(image.pixelColor(thumb.center()), ring);

  // The band runs from the thumb's middle at 5 to its middle at 60.
  const int at5 = ThumbAt(bar, 5).center().x();
  const int at60 = ThumbAt(bar, 60).center().x();
  EXPECT_GT(at60 - at5, 100);
  EXPECT_EQ(BandColumns(bar), ColumnsBetween(bar, at5, at60));

  TComboBox* cb = Kestan_Main->ActionTypeCB;
  EXPECT_EQ(cb->ItemHeight(), 13);
  cb->showPopup();
  Settle();
  ASSERT_TRUE(cb->view()->isVisible());
  for (int row = 0; row < cb->count(); ++row) {
    EXPECT_EQ(cb->view()->visualRect(cb->model()->index(row, 0)).height(), 13) << row;
  }
  cb->hidePopup();
}

TEST(TrackBarSelection, TheBandFollowsSelStartAndSelEnd) {
  QWidget holder;
  auto* bar = new TTrackBar(&holder, "bar");
  bar->setGeometry(3, 80, 158, 25);
  bar->setRange(5, 60);
  bar->SetThumbLength(12);
  bar->SetBorderWidth(2);
  const auto middle = [bar](int position) { return ThumbAt(bar, position).center().x(); };
  struct Case {
    int selStart, selEnd, position;
    int from, to;  // the selected positions the band spans; equal: no band
  } cases[] = {
      {20, 40, 5, 20, 40},  {20, 40, 30, 20, 40},  // the thumb inside the band
      {40, 20, 60, 20, 40},                        // given the other way round
      {30, 30, 5, 0, 0},    {0, 100, 30, 5, 60},   // held to the range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selStart << ".." << c.selEnd << " at " << c.position);
    bar->SetSelStart(c.selStart);
    bar->SetSelEnd(c.selEnd);
    bar->setValue(c.position);
    const std::vector<int> expected =
        c.from == c.to ? std::vector<int>{} : ColumnsBetween(bar, middle(c.from), middle(c.to));
    EXPECT_EQ(BandColumns(bar), expected);
  }
}
