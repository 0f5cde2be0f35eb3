// The kill button against real processes, and the Help menu, the greeting, the About
// box and F1.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <memory>

#include "app_fixture.h"
#include "as_user.h"
#include "platform/forms/application.h"
#include "platform/forms/help_viewer.h"
#include "platform/os/files.h"
#include "platform/os/help.h"
#include "process.h"

using namespace testing_support;

namespace {

// Keeps every child it forks in `children`, so that TearDown can signal any child that a test left
// running; the tests put those children's PIDs into the window snapshot and end them through the
// main window's kill button.
class KillButton : public AppFixture {
 protected:
  void TearDown() override {
    // Each child gets SIGKILL before the base teardown shuts the program down. The WNOHANG wait
    // reaps a child that has already ended without stalling on one that has not.
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, WNOHANG);
    }
    AppFixture::TearDown();
  }
  // The PID is recorded before it is returned, so the child is still ended in TearDown if an
  // assertion stops the test midway.
  pid_t Child() {
    children.push_back(ForkSleeper());
    return children.back();
  }
  // Selects the line as the user does (answering No to the add question) and kills.
  void KillLine(const std::string& line) {
    // Both answers are queued before the click because each box opens during it. The first is No
    // to the add question that a click on a window line asks, so the list is not changed; the
    // second takes the kill's result notice, which the tests read from `boxes.Texts().back()`.
    boxes.Expect(BoxKind::Confirmation, mrNo);
    ClickWindowLine(line);
    boxes.Expect(BoxKind::Notice, mrOk);
    Kestan_Main->SpeedButton1->click();
  }
  std::vector<pid_t> children;
};

// The line as the window list shows it, fields split by tabs: Line(508, "Inbox", "MailFrame")
// gives "508\tInbox\tMailFrame".
std::string Line(pid_t pid, const std::string& caption, const std::string& cls) {
  return std::to_string(pid) + "\t" + caption + "\t" + cls;
}

}  // namespace

TEST_F(KillButton, EndsTheProcessOfTheSelectedLineAndLeavesTheListAsItWas) {
  const pid_t victim = Child();
  // Two windows of one process give two lines with the same PID. Killing through the second line
  // must leave both lines and keep row 1 selected.
  snapshot.windows = {{1, false, static_cast<std::uint32_t>(victim), "Victim One", "VexKill"},
                      {2, false, static_cast<std::uint32_t>(victim), "Victim Two", "VexKill"}};
  StartWith("");
  const std::vector<std::string> before = WindowLines();
  KillLine(Line(victim, "Victim Two", "VexKill"));
  EXPECT_EQ(boxes.Texts().back(), "Process successfully terminated!");
  int status = 0;
  // The test process is the child's parent, so a blocking waitpid gets its status and can show
  // that SIGKILL ended it.
  ASSERT_EQ(waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(WindowLines(), before);  // both lines of the process stay
  EXPECT_EQ(Kestan_Main->ListBox1->ItemIndex(), 1);
  EXPECT_TRUE(Kestan_Main->SpeedButton1->isEnabled());

  // The same line again: the process is gone now.
  boxes.Expect(BoxKind::Notice, mrOk);
  // No new click: the second line is still selected. Its process has been reaped by now, so the
  // same request cannot open it.
  Kestan_Main->SpeedButton1->click();
  EXPECT_EQ(boxes.Texts().back(), "Could not open process requested!");
}

TEST_F(KillButton, AProcessThatStartedAfterTheFillIsNotTheOneListed) {
  const pid_t listed = Child();
  snapshot.windows = {{1, false, static_cast<std::uint32_t>(listed), "Listed", "VexOld"}};
  StartWith("");
  // Past the clock's next tick, a process started now is younger than the list: what a
  // process that took over a listed ID looks like to the kill.
  usleep(30000);
  const pid_t newcomer = Child();
  // The newcomer's line is added by hand and no refresh runs. Its PID is real, but the process
  // started after the list was filled, so the kill refuses it and it keeps running.
  Kestan_Main->ListBox1->Items->Add(Line(newcomer, "Listed", "VexOld"));
  KillLine(Line(newcomer, "Listed", "VexOld"));
  EXPECT_EQ(boxes.Texts().back(), "Could not open process requested!");
  EXPECT_EQ(waitpid(newcomer, nullptr, WNOHANG), 0);  // still running

  // The process that was listed is ended as ever, and after a refresh so is the newcomer.
  KillLine(Line(listed, "Listed", "VexOld"));
  EXPECT_EQ(boxes.Texts().back(), "Process successfully terminated!");
  snapshot.windows = {{2, false, static_cast<std::uint32_t>(newcomer), "Newer", "VexNew"}};
  // The refresh refills the list from the new snapshot, so the newcomer is now older than the fill
  // and its line may end it.
  Kestan_Main->SpeedButton2->click();
  KillLine(Line(newcomer, "Newer", "VexNew"));
  EXPECT_EQ(boxes.Texts().back(), "Process successfully terminated!");
}

TEST_F(KillButton, LinesThatNameNoProcessItMayEnd) {
  const pid_t gone = Child();
  kill(gone, SIGKILL);
  waitpid(gone, nullptr, 0);
  const pid_t witness = Child();  // nothing else may die
  // The IDs are stored unsigned but the lines show them signed. 4294967295 appears as -1, which
  // kill() would send to every process it may signal. 2147483648 appears as -2147483648, and 0
  // would mean the caller's own process group.
  snapshot.windows = {{1, false, static_cast<std::uint32_t>(gone), "Gone", "VexKill"},
                      {2, false, 4294967295u, "Minus One", "VexKill"},  // "-1": every process
                      {3, false, 2147483648u, "Most Negative", "VexKill"},
                      {4, false, 0, "No Process", "VexKill"}};
  StartWith("");
  // kHint, the list's instruction line, is included: it names no process at all and must get the
  // same refusal as the other lines.
  for (const std::string& line :
       {Line(gone, "Gone", "VexKill"), std::string("-1\tMinus One\tVexKill"),
        std::string("-2147483648\tMost Negative\tVexKill"), std::string("0\tNo Process\tVexKill"), kHint}) {
    KillLine(line);
    EXPECT_EQ(boxes.Texts().back(), "Could not open process requested!") << line;
  }
  // The witness still running shows that none of these lines reached any other process.
  EXPECT_EQ(waitpid(witness, nullptr, WNOHANG), 0);  // still running
}

TEST_F(KillButton, AProcessOfAnotherUserCannotBeOpened) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::optional<UserIds> owner = LookUpUser("daemon");
  const std::optional<UserIds> user = LookUpUser("nobody");
  ASSERT_TRUE(owner && user);
  const pid_t other = fork();
  // The child takes on the owner's IDs and waits in pause() until TearDown's SIGKILL ends it. Exit
  // code 90 marks a failed change of user.
  if (other == 0) {
    if (!BecomeUser(*owner)) _exit(90);
    pause();
    _exit(0);
  }
  children.push_back(other);
  snapshot.windows = {{1, false, static_cast<std::uint32_t>(other), "Not Mine", "VexKill"}};
  StartWith("");
  // The tool as an ordinary user, who may signal only processes of their own.
  ASSERT_EQ(seteuid(user->uid), 0);
  // Only the effective user ID changes, and that is the ID the signal permission check uses. Root
  // is restored right after the kill, before the expectations and the teardown run.
  KillLine(Line(other, "Not Mine", "VexKill"));
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_EQ(boxes.Texts().back(), "Could not open process requested!");
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);  // still running
}

TEST_F(KillButton, TwoProcessesWithTheSameWindowAreEachEndedByTheirOwnLine) {
  // Either order: a kill that went by the caption and class would end the wrong one.
  for (const bool firstLineFirst : {true, false}) {
    SCOPED_TRACE(firstLineFirst ? "first line first" : "second line first");
    using Process = testing_support::Child;
    // Fresh twins are made on each pass. Both have the same caption and class, so only the PID
    // tells their lines apart.
    std::unique_ptr<Process> twins[2];
    for (auto& twin : twins)
      twin = std::make_unique<Process>(std::vector<std::string>{"sleep", "600"}, std::map<std::string, std::string>{},
                                       false, false);
    snapshot.windows = {{1, false, static_cast<std::uint32_t>(twins[0]->pid()), "Twin", "VexKill"},
                        {2, false, static_cast<std::uint32_t>(twins[1]->pid()), "Twin", "VexKill"}};
    StartWith("");
    Process& killedFirst = *twins[firstLineFirst ? 0 : 1];
    Process& killedSecond = *twins[firstLineFirst ? 1 : 0];

    KillLine(Line(killedFirst.pid(), "Twin", "VexKill"));
    EXPECT_EQ(boxes.Texts().back(), "Process successfully terminated!");
    // Wait takes a limit of 5000; a result of -1 is taken to mean the process has not ended.
    const int status = killedFirst.Wait(5000);
    ASSERT_NE(status, -1) << "not ended";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The twin whose line was not chosen must still be alive, whichever order the lines are killed
    // in.
    EXPECT_TRUE(killedSecond.Running());

    KillLine(Line(killedSecond.pid(), "Twin", "VexKill"));
    EXPECT_EQ(boxes.Texts().back(), "Process successfully terminated!");
    const int other = killedSecond.Wait(5000);
    ASSERT_NE(other, -1) << "not ended";
    EXPECT_TRUE(WIFSIGNALED(other) && WTERMSIG(other) == SIGKILL);
    // Each pass starts the program again through StartWith, so the program is shut down and the
    // box script emptied before the next pass queues its own answers.
    app::ShutDown();
    boxes.Reset();
  }
}

// As long as a line of a running process gets: 216 characters would take an 11-character
// PID text, which only a process ID that reads as negative has.
TEST_F(KillButton, ALongLineEndsTheRightProcessAndNoSelectionIsTold) {
  const pid_t victim = Child();
  // With its two tabs the line is 205 characters plus the PID's digits. A 7-digit PID makes 212,
  // short of the 216 that would need an 11-character PID such as -2147483648.
  const std::string caption(109, 'c'), cls(94, 'k');
  snapshot.windows = {{1, false, static_cast<std::uint32_t>(victim), caption, cls}};
  StartWith("");
  boxes.Expect(BoxKind::Notice, mrOk);
  // Enabled by hand so that a click reaches the kill with no line selected, which must ask for a
  // selection.
  Kestan_Main->SpeedButton1->setEnabled(true);
  Kestan_Main->SpeedButton1->click();
  EXPECT_EQ(boxes.Texts().back(), "Please select a PID");

  KillLine(Line(victim, caption, cls));
  EXPECT_EQ(boxes.Texts().back(), "Process successfully terminated!");
  int status = 0;
  ASSERT_EQ(waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WIFSIGNALED(status));
}

namespace {

class HelpAndAbout : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Records each help request and reports success, so no viewer opens and each test can check
    // what was asked.
    SetHelpHandlerForTesting([this](const os::HelpRequest& r, std::string*) {
      requests.push_back(r);
      return true;
    });
  }
  void TearDown() override {
    SetHelpHandlerForTesting({});
    AppFixture::TearDown();
  }
  // Focus comes first because F1's topic follows the focused control.
  static void F1(QWidget* w) {
    w->setFocus();
    QTest::keyClick(w, Qt::Key_F1);
  }
  std::vector<os::HelpRequest> requests;
};

}  // namespace

TEST_F(HelpAndAbout, TheGreetingComesFirstAndBlocksNothing) {
  StartWith("");
  const std::string user = getpwuid(geteuid())->pw_name;
  std::vector<BoxRequest> seen;
  bool looked = false;
  // The greeting is the real box: while it is up, the main window works.
  SetBoxHandlerForTesting([&](const BoxRequest& r) -> BoxReply {
    seen.push_back(r);
    if (r.kind == BoxKind::ModalForm) {
      EXPECT_EQ(r.caption, "About Kestan");
      return {mrOk, {}};
    }
    EXPECT_EQ(r.kind, BoxKind::SystemMessage);
    // A zero-delay timer runs inside the real box's own event loop, so these checks run while the
    // greeting is still up.
    QTimer::singleShot(0, Kestan_Main, [&] {
      QMessageBox* box = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
      }
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->parentWidget(), nullptr);  // no owner
      EXPECT_EQ(box->text().toStdString(), user);
      EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
      EXPECT_TRUE(Kestan_Main->isEnabled());
      EXPECT_FALSE(About_Kestan->Visible());
      // A window added to the snapshot and shown at the list's end after a refresh proves the main
      // window still answers input during the greeting.
      snapshot.windows.push_back({0x400009, false, 99, "Arrived", "Later"});
      Kestan_Main->SpeedButton2->click();
      EXPECT_EQ(WindowLines().back(), "99\tArrived\tLater");
      looked = true;
      box->close();
    });
    return ShowRealBox(r);
  });
  Kestan_Main->About1->Action()->trigger();
  // Puts the fixture's box script back in place of the handler set above.
  boxes.Reinstall();
  EXPECT_TRUE(looked);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, user);
  EXPECT_EQ(seen[0].caption, "Have a Nice Day");
  EXPECT_EQ(seen[1].kind, BoxKind::ModalForm);  // only once the greeting is closed
}

TEST_F(HelpAndAbout, AUserWithoutANameIsToldSo) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to take on a user ID that has no name";
  constexpr uid_t kNameless = 54321;
  ASSERT_EQ(getpwuid(kNameless), nullptr);
  StartWith("");
  boxes.Expect(BoxKind::SystemMessage, mrOk).Expect(BoxKind::ModalForm, mrOk);
  ASSERT_EQ(seteuid(kNameless), 0);
  Kestan_Main->About1->Action()->trigger();
  ASSERT_EQ(seteuid(0), 0);
  // Texts() holds every box seen since start. StartWith's two location questions are entries 0 and
  // 1, so the greeting for the nameless user is entry 2.
  EXPECT_EQ(boxes.Texts()[2], "Your user name cannot be read.");
}

TEST_F(HelpAndAbout, HelpOpensTheWindowsOwnFileAtItsContents) {
  StartWith("");
  Kestan_Main->activateWindow();
  Settle();
  Kestan_Main->Help2->Action()->trigger();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, os::HELP_CONTENTS);
  // The request takes the main window's own help file, resolved from "../help/kestan.hlp", while
  // the application's file stays the bare "kestan.hlp".
  EXPECT_EQ(requests[0].file, os::ResolveHelpFile("../help/kestan.hlp"));
  EXPECT_NE(requests[0].file, os::ResolveHelpFile("kestan.hlp"));
  EXPECT_EQ(Application->HelpFile(), "kestan.hlp");
}

TEST_F(HelpAndAbout, F1AsksForTheTopicOfTheFocusedControlOrItsContainer) {
  StartWith("");
  Kestan_Main->activateWindow();
  Settle();
  struct Case {
    QWidget* control;
    long topic;
  } cases[] = {
      {Kestan_Main->ListBox1, 3},           {Kestan_Main->CheckBox1, 4},  // none of its own: the panel's
      {Kestan_Main->CSpinEdit1->Edit(), 4}, {Kestan_Main->OKBtn, 1},     {Kestan_Main->Button1, 1},
      {Entries_Kestan->ListBox3, 1},
  };
  for (const auto& c : cases) {
    requests.clear();
    F1(c.control);
    ASSERT_EQ(requests.size(), 1u) << c.control->objectName().toStdString();
    EXPECT_EQ(requests[0].command, os::HELP_CONTEXT);
    EXPECT_EQ(requests[0].data, c.topic) << c.control->objectName().toStdString();
    EXPECT_EQ(requests[0].file, os::ResolveHelpFile("../help/kestan.hlp"));
  }
  // In the About box nothing has a topic.
  requests.clear();
  // The scripted answer presses F1 on the About box's button while the box is modal, so the
  // request would have to come from inside it.
  boxes.Expect(BoxKind::ModalForm, mrOk, {}, [](const BoxRequest&) { F1(About_Kestan->Button1); });
  About_Kestan->ShowModal();
  EXPECT_TRUE(requests.empty());
}

TEST_F(HelpAndAbout, AHelpFileThatCannotBeFoundIsTold) {
  // The recording handler is removed, so the real help path runs and reports a file it cannot
  // find.
  SetHelpHandlerForTesting({});
  StartWith("");
  Kestan_Main->activateWindow();
  Settle();
  Kestan_Main->SetHelpFile("../nowhere/kestan.hlp");
  boxes.Expect(BoxKind::Notice, mrOk);
  Kestan_Main->Help2->Action()->trigger();
  EXPECT_EQ(boxes.Texts().back(),
            "The help file " + os::ResolveHelpFile("../nowhere/kestan.hlp") + " cannot be found.");
}

TEST(HelpFile, OursHasTheContentsAndTheFourTopics) {
  const std::optional<std::string> bytes = os::ReadWholeFile(VEXLOR_SOURCE_DIR "/help/kestan.hlp");
  ASSERT_TRUE(bytes);
  const std::optional<os::HelpDocument> doc = os::ParseHelpFile(*bytes);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contents.title.empty());
  for (int topic : {1, 2, 3, 4}) {
    ASSERT_TRUE(doc->topics.count(topic)) << topic;
    EXPECT_GT(doc->topics.at(topic).text.size(), 200u) << topic;
  }
  // Topic 0 is the contents page, which must link to each topic as "topic:N".
  const std::string contents = os::TopicHtml(*doc, 0);
  for (int topic : {1, 2, 3, 4})
    EXPECT_NE(contents.find("href=\"topic:" + std::to_string(topic) + "\""), std::string::npos);
  const std::string windowList = os::TopicHtml(*doc, 3);
  EXPECT_NE(windowList.find("<h2>The window list</h2>"), std::string::npos);
  // A list item that runs over several lines stays one item.
  EXPECT_NE(
      windowList.find(
          "<li>If the program is on the list already, in any letter case, Vexlor offers to delete it instead.</li>"),
      std::string::npos)
      << windowList;
  // A topic number the file lacks gives a page saying there is no help, not an error.
  EXPECT_NE(os::TopicHtml(*doc, 9).find("no help"), std::string::npos);
  EXPECT_FALSE(os::ParseHelpFile("not a help file"));

  // The viewer, the application's, opens at the topic asked for.
  int argc = 1;
  char arg0[] = "gui_tests";
  char* argv[] = {arg0, nullptr};
  // A TApplication of its own, because this plain TEST has no fixture to start the program.
  TApplication application(argc, argv);
  std::string error;
  EXPECT_TRUE(application.ShowHelp({VEXLOR_SOURCE_DIR "/help/kestan.hlp", os::HELP_CONTEXT, 4}, &error)) << error;
  bool shown = false;
  // The viewer counts as shown only if a visible top-level window carries its title.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == QLatin1String("Vexlor Help") && w->isVisible()) shown = true;
  }
  EXPECT_TRUE(shown);
  // The viewer is closed before the application object goes out of scope.
  application.CloseHelpViewer();
}
