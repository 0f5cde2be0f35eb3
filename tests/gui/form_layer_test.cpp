#include <gtest/gtest.h>

#include <QApplication>
#include <QMenuBar>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "box_script.h"
#include "platform/forms/application.h"
#include "platform/forms/controls.h"
#include "platform/forms/dialogs.h"
#include "platform/forms/exception.h"
#include "platform/forms/form.h"
#include "platform/forms/listbox.h"
#include "platform/forms/pictures.h"

using testing_support::BoxScript;

namespace {

int g_argc = 1;
char g_arg0[] = "gui_tests";
char* g_argv[] = {g_arg0, nullptr};

std::vector<std::string>* g_log = nullptr;
std::string g_nextName;

// A plain form whose events are logged with its name.
class TTestForm : public TForm {
 public:
  TTestForm() : TForm(g_nextName), name_(g_nextName) {
    SetBorder(TBorderStyle::bsSizeable, true, true);
    SetDesignVisible(true);
    List = new TListBox(Client(), "List");
    SetBounds(List, 0, 0, 200, 150);
    SetTabOrder(List, 0);
    Button = new TButton(Client(), "Button", "Go");
    SetBounds(Button, 0, 160, 80, 25);
    SetTabOrder(Button, 1);
    SetClientSize(220, 200);
    OnCreate = [this](TObject*) { g_log->push_back("create " + name_); };
    OnShow = [this](TObject*) { g_log->push_back("show " + name_); };
    OnActivate = [this](TObject*) { g_log->push_back("activate " + name_); };
  }
  TListBox* List;
  TButton* Button;

 private:
  std::string name_;
};

class FormLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log;
    app = new TApplication(g_argc, g_argv);
  }
  void TearDown() override {
    delete app;
    QApplication::processEvents();
    g_log = nullptr;
  }
  void Create(const std::string& name, TTestForm*& ref) {
    g_nextName = name;
    app->CreateForm(ref);
  }
  static void Settle() {
    for (int i = 0; i < 5; ++i) {
      QApplication::processEvents();
      QTest::qWait(10);
    }
  }

  TApplication* app = nullptr;
  TTestForm* first = nullptr;
  TTestForm* second = nullptr;
  std::vector<std::string> log;
};

}  // namespace

TEST_F(FormLayer, FirstShowActivatesSynchronouslyInsideCreation) {
  Create("first", first);
  EXPECT_EQ(log, (std::vector<std::string>{"create first", "show first", "activate first"}));
  EXPECT_EQ(app->ActiveForm(), first);
  EXPECT_EQ(app->MainForm(), first);
  Create("second", second);
  EXPECT_EQ(app->ActiveForm(), second);
  Settle();  // the window system's own reports of these activations are no further ones
  EXPECT_EQ(log.size(), 6u);
}

TEST_F(FormLayer, MovingBetweenFormsActivatesButReturningFromABoxDoesNot) {
  Create("first", first);
  Create("second", second);
  Settle();
  log.clear();

  first->activateWindow();
  Settle();
  EXPECT_EQ(log, std::vector<std::string>{"activate first"});

  log.clear();
  {
    BoxScript boxes;
    boxes.Expect(BoxKind::Confirmation, mrYes, {}, [&](const BoxRequest&) {
      second->activateWindow();  // focus moving while the box is up is no activation
      Settle();
    });
    EXPECT_EQ(ConfirmationDialog("Sure?"), mrYes);
  }
  first->activateWindow();
  Settle();
  EXPECT_TRUE(log.empty()) << log.front();

  second->activateWindow();
  Settle();
  EXPECT_EQ(log, std::vector<std::string>{"activate second"});
}

TEST_F(FormLayer, ShowingAHiddenFormActivatesItOnceAndAShownOneIsLeftAlone) {
  Create("first", first);
  Create("second", second);
  Settle();
  second->SetVisible(false);
  Settle();
  log.clear();
  second->SetVisible(true);
  EXPECT_EQ(log, (std::vector<std::string>{"show second", "activate second"}));
  Settle();
  second->SetVisible(true);
  Settle();
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(FormLayer, TerminateClosesBoxesAndEndsTheLoop) {
  Create("first", first);
  {
    BoxScript boxes;
    // A box up when the request comes gives its close result.
    boxes.Expect(BoxKind::Confirmation, mrYes, {}, [&](const BoxRequest&) { app->Terminate(); });
    EXPECT_EQ(ConfirmationDialog("Go on?"), mrCancel);
    // Boxes asked for afterwards do not open at all.
    EXPECT_EQ(app->MessageBox("LOCATE", "Caption", MB_OKCANCEL), IDCANCEL);
    NoticeBox("never shown");
    EXPECT_EQ(boxes.Seen().size(), 1u);
  }
  EXPECT_TRUE(app->Terminated());
  app->Run();  // returns at once
  SUCCEED();
}

TEST_F(FormLayer, TerminateFromInsideTheLoopStopsIt) {
  Create("first", first);
  QTimer::singleShot(0, [&] { app->Terminate(); });
  app->Run();
  EXPECT_TRUE(app->Terminated());
}

TEST_F(FormLayer, ClosingTheMainFormTerminatesAndOtherFormsOnlyHide) {
  Create("first", first);
  Create("second", second);
  second->close();
  EXPECT_FALSE(second->Visible());
  EXPECT_FALSE(app->Terminated());
  first->close();
  EXPECT_TRUE(app->Terminated());
}

TEST_F(FormLayer, AnExceptionInAHandlerBecomesTheNoticeAndTheProgramGoesOn) {
  Create("first", first);
  app->SetTitle("Kestan");
  int after = 0;
  first->Button->OnClick = [&](TObject* sender) {
    EXPECT_EQ(sender, first->Button);
    throw Exception("Cannot create file /nowhere/list.dat");
  };
  BoxScript boxes;
  boxes.Expect(BoxKind::ExceptionNotice, mrOk);
  first->Button->click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].text, "Cannot create file /nowhere/list.dat.");
  EXPECT_EQ(boxes.Seen()[0].caption, "Kestan");
  first->Button->OnClick = [&](TObject*) { ++after; };
  first->Button->click();
  EXPECT_EQ(after, 1);
}

TEST_F(FormLayer, ListClickIsAUserSelectionAndNothingElse) {
  Create("first", first);
  TListBox* list = first->List;
  for (const char* s : {"one", "two", "three"}) list->Items->Add(s);
  std::vector<int> clicks;
  list->OnClick = [&](TObject*) { clicks.push_back(list->ItemIndex()); };
  Settle();

  // Focus alone sets Qt's current index but is no click, nor is a change by the program.
  first->Button->setFocus();
  list->setFocus();
  Settle();
  list->SetItemIndex(2);
  list->Items->Clear();
  for (const char* s : {"one", "two", "three"}) list->Items->Add(s);
  EXPECT_TRUE(clicks.empty());
  EXPECT_EQ(list->ItemIndex(), -1);

  // Keyboard: the first arrow selects the first line, then each step is a click.
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);  // at the end: the selection does not change
  EXPECT_EQ(clicks, (std::vector<int>{0, 1, 2}));

  // Mouse: every click on a line counts, the same line again included.
  clicks.clear();
  const QPoint row1 = list->visualRect(list->model()->index(1, 0)).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row1);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row1);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, row1);  // no toggling off
  EXPECT_EQ(clicks, (std::vector<int>{1, 1, 1}));
  // Below the last line there is nothing to click.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(5, 140));
  EXPECT_EQ(clicks.size(), 3u);
  EXPECT_EQ(list->ItemIndex(), 1);

  // Only the left button chooses a line: the others, pressed once or twice, leave the
  // selection where the user last put it.
  const QPoint row2 = list->visualRect(list->model()->index(2, 0)).center();
  for (const Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton, Qt::BackButton, Qt::ForwardButton}) {
    SCOPED_TRACE(static_cast<int>(button));
    QTest::mouseClick(list->viewport(), button, {}, row2);
    QTest::mouseDClick(list->viewport(), button, {}, row2);
    QTest::mousePress(list->viewport(), button, {}, row2);
    QTest::mouseMove(list->viewport(), list->visualRect(list->model()->index(0, 0)).center());
    QTest::mouseRelease(list->viewport(), button, {}, row2);
    EXPECT_EQ(list->ItemIndex(), 1);
    EXPECT_EQ(list->currentIndex().row(), 1);
    EXPECT_EQ(clicks.size(), 3u);
  }
}

TEST_F(FormLayer, ABoxLeftByAnExceptionEndsItsModalState) {
  Create("first", first);
  BoxScript boxes;
  boxes.Expect(BoxKind::Notice, mrOk, {}, [&](const BoxRequest&) {
    EXPECT_EQ(app->ModalDepth(), 1);
    throw Exception("the box failed");
  });
  EXPECT_THROW(NoticeBox("text"), Exception);
  // Left modal, every later window activation would be ignored as if a box were up.
  EXPECT_EQ(app->ModalDepth(), 0);
}

TEST_F(FormLayer, TextAfterANulIsShownNotDropped) {
  Create("first", first);
  const std::string text("Kill\0 Inbox \xC3\xA9", 14);
  const QString shown = QStringLiteral("Kill") + QChar(u'\0') + QStringLiteral(" Inbox ") + QChar(0xE9);
  TLabel label(first->Client(), "Label", text);
  EXPECT_EQ(label.text(), shown);
  label.SetCaption(text);
  EXPECT_EQ(label.text(), shown);
  first->SetCaption(text);
  EXPECT_EQ(first->windowTitle(), shown);
}

TEST_F(FormLayer, SelectedTestChecksTheIndex) {
  Create("first", first);
  first->List->Items->Add("a");
  first->List->SetItemIndex(0);
  EXPECT_TRUE(first->List->Selected(0));
  try {
    first->List->Selected(1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (1)");
  }
}

TEST_F(FormLayer, OpenDialogGivesAFullPathWithTheDefaultExtension) {
  Create("first", first);
  TOpenDialog dialog(first, "OpenDialog");
  dialog.DefaultExt = "dat";
  dialog.FileName = "gglobaldata.dat";
  BoxScript boxes;
  boxes.Expect(BoxKind::OpenFile, mrOk, "/srv/lists/blocked")
      .Expect(BoxKind::OpenFile, mrOk, "/srv/lists/blocked.txt")
      .Expect(BoxKind::OpenFile, mrCancel);
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(dialog.FileName, "/srv/lists/blocked.dat");
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(dialog.FileName, "/srv/lists/blocked.txt");
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(dialog.FileName, "/srv/lists/blocked.txt");  // Cancel keeps the name
  EXPECT_EQ(boxes.Seen()[0].fileName, "gglobaldata.dat");
  EXPECT_EQ(CompleteFileName("rel", "dat").front(), '/');
}

// The extension buttons' arrows are read only when first drawn; what is drawn then must
// be what the style would have given at once, in either direction, at any size.
TEST_F(FormLayer, ExtensionButtonsShowTheStylesOwnArrows) {
  auto* style = dynamic_cast<QProxyStyle*>(QApplication::style());
  ASSERT_NE(style, nullptr);
  QStyle* own = style->baseStyle();
  const auto painted = [](const QIcon& icon, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    icon.paint(&painter, image.rect());
    return image;
  };
  for (QStyle::StandardPixmap which :
       {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
    for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
      SCOPED_TRACE(testing::Message() << "arrow " << which << ", direction " << direction);
      QStyleOption option;
      option.direction = direction;
      const QIcon deferred = style->standardIcon(which, &option);
      const QIcon expected = own->standardIcon(which, &option);
      ASSERT_FALSE(expected.isNull());
      EXPECT_FALSE(deferred.isNull());
      EXPECT_EQ(deferred.availableSizes(), expected.availableSizes());
      for (QSize size : {QSize(8, 8), QSize(16, 16), QSize(20, 20), QSize(32, 32)}) {
        EXPECT_EQ(deferred.actualSize(size), expected.actualSize(size)) << size.width();
        EXPECT_EQ(deferred.pixmap(size).toImage(), expected.pixmap(size).toImage()) << size.width();
        EXPECT_EQ(deferred.pixmap(size, 2.0).toImage(), expected.pixmap(size, 2.0).toImage()) << size.width();
        EXPECT_EQ(painted(deferred, size), painted(expected, size)) << size.width();
      }
    }
  }
  // The button a menu bar makes follows the application's direction.
  QMenuBar bar;
  auto* button = bar.findChild<QToolButton*>(QStringLiteral("qt_menubar_ext_button"));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->icon().pixmap(16).toImage(),
            own->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton).pixmap(16).toImage());
}

// A picture is copied from the build's drawing at the sizes the windows show at start,
// and drawn through Qt's SVG image plugin at any other: either way it must be the SVG
// drawn to the whole size on a transparent ground.
TEST(Pictures, CopiedOrDrawnTheyAreTheSvgAtTheirSize) {
  const struct {
    const char* name;
    QSize size;
  } cases[] = {
      {"vexlor", {16, 16}}, {"vexlor", {64, 64}},  {"vexlor", {20, 20}},       {"kill", {24, 24}},
      {"kill", {40, 30}},   {"refresh", {48, 48}}, {"decoration", {130, 122}}, {"decoration", {65, 61}},
  };
  for (const auto& c : cases) {
    const QString path = QStringLiteral(":/pictures/%1.svg").arg(QLatin1String(c.name));
    QImage expected(c.size, QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    {
      QSvgRenderer renderer(path);
      ASSERT_TRUE(renderer.isValid()) << c.name;
      QPainter painter(&expected);
      renderer.render(&painter);
    }
    const QImage got = RenderPicture(path, c.size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(got, expected) << c.name << " " << c.size.width() << "x" << c.size.height();
  }
  // Not a picture: an empty one of the size, as before.
  const QPixmap none = RenderPicture(QStringLiteral(":/pictures/missing.svg"), QSize(16, 16));
  EXPECT_EQ(none.size(), QSize(16, 16));
  EXPECT_EQ(none.toImage().convertToFormat(QImage::Format_ARGB32).pixel(8, 8), 0u);
}
