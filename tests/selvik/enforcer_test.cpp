// The enforcer's sequences against a scripted display and real processes.
#include "selvik/enforcer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>

#include "fixtures.h"
#include "list_core/collation.h"
#include "list_core/lines.h"

using namespace selvik_test;

using prohibition::ItemCollation;
using prohibition::JoinLines;

namespace {

// Grace in seconds that the enforcer waits between steps. It is kept short so that a close
// request, then SIGTERM, then SIGKILL takes at least 2 × 0.1 s = 200 ms, the bound the SIGKILL
// test checks.
constexpr double kGrace = 0.1;

// Each test gets a fresh enforcer over a FakeDisplay and the default Outside. Its rules key
// "Game"/"GameClass" and "Other"/"Thing", its action is Close, and every child forked through
// Program is ended at teardown.
class SelvikEnforcer : public ::testing::Test {
 protected:
  // Tests are skipped unless a throwaway ordinary user exists. The rules and settings are built
  // before the enforcer, and SetPolicy comes before Start, so the enforcer has a policy before it
  // sees any window.
  void SetUp() override {
    if (!ThrowawayUser::Get().Ok()) GTEST_SKIP() << "needs root and useradd for an ordinary user's processes";
    std::string why;
    rules_ = selvik::Rules::FromDataFile(JoinLines({"Game\tGameClass", "Other\tThing"}), &why);
    settings_.action = selvik::Action::Close;
    settings_.graceSeconds = kGrace;
    enforcer_ = std::make_unique<selvik::Enforcer>(display_, outside_);
    enforcer_->SetPolicy(rules_, settings_, 1000);
    enforcer_->Start();
  }
  // Kills and reaps every child forked in the test, whether or not the test already saw it end, so
  // no paused process or zombie outlives the test.
  void TearDown() override {
    for (const pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Records the child for TearDown. With uid 0 the child stays root, so /proc shows the right user
  // at once and the wait ends on its first check.
  pid_t Program(uid_t uid, gid_t gid, bool ignoreTerm) {
    const pid_t pid = StartProgram(uid, gid, ignoreTerm);
    children_.push_back(pid);
    // Until the child has taken on its user, /proc would still show the parent's.
    WaitFor([&] { return selvik_test::UidOf(pid) == uid; }, 2000);
    return pid;
  }
  pid_t UserProgram(bool ignoreTerm) {
    return Program(ThrowawayUser::Get().uid(), ThrowawayUser::Get().gid(), ignoreTerm);
  }
  // Windows and plans take PIDs as std::uint32_t; this only converts the type.
  static std::uint32_t U(pid_t pid) { return static_cast<std::uint32_t>(pid); }

  // Declared first, so it is destroyed last: its sink is removed only after the enforcer and
  // display are gone, and every line logged until then is captured.
  LogCapture log_;
  FakeDisplay display_;
  selvik::Outside outside_;
  std::shared_ptr<const selvik::Rules> rules_;
  selvik::Settings settings_;
  // Holds references to display_ and outside_; declared after them, it is destroyed before them.
  std::unique_ptr<selvik::Enforcer> enforcer_;
  std::vector<pid_t> children_;
};

}  // namespace

TEST_F(SelvikEnforcer, AProgramThatObeysTheCloseRequestIsNeitherSignalledNorLeftRunning) {
  // With ignoreTerm false, SIGTERM would end this child. The test instead expects it to end by the
  // SIGUSR1 its close handler sends.
  const pid_t program = UserProgram(false);
  // The client quits by itself on the request, as a well-behaved one does.
  display_.onCloseRequest = [&](os::WindowHandle w) {
    kill(program, SIGUSR1);
    display_.Destroy(w);
  };
  // Neither caption nor class matches a rule pair here, so nothing is requested.
  display_.Show(10, "Harmless", "GameClass", U(program), U(program));
  EXPECT_TRUE(display_.closeRequests.empty());
  // Retitled into a prohibited key: acted on at once, without a rescan.
  display_.Show(10, "game", "gameclass", U(program), U(program));
  EXPECT_EQ(display_.closeRequests, std::vector<os::WindowHandle>{10});
  // SIGUSR1's default action ends the process, so this ending tells the client's own exit apart
  // from one caused by the enforcer's SIGTERM or SIGKILL.
  EXPECT_EQ(EndingSignal(program), SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return log_.Has("program ended after the close request"); })) << log_.All();
  EXPECT_FALSE(log_.Has("SIGTERM sent")) << log_.All();
  // window=0xa is handle 10 written in hex, as every window field in the log is.
  EXPECT_TRUE(log_.Has("display=:fake window=0xa caption=\"game\" class=\"gameclass\" pid=" + std::to_string(program) +
                       " user=" + ThrowawayUser::Get().name() + " action=close"))
      << log_.All();
  EXPECT_TRUE(WaitFor([&] { return enforcer_->SequencesUnderWay() == 0; }));
}

// The child ignores SIGTERM and no close handler is set, so the window stays and only SIGKILL can
// end it.
TEST_F(SelvikEnforcer, AProgramThatIgnoresCloseAndSigtermEndsBySigkillAfterTheGrace) {
  const pid_t program = UserProgram(true);
  QElapsedTimer since;
  since.start();
  display_.Show(20, "Game", "GameClass", U(program), U(program));
  // A second window of the same process is not a second sequence.
  display_.Show(21, "Other", "Thing", U(program), U(program));
  EXPECT_EQ(display_.closeRequests, std::vector<os::WindowHandle>{20});
  EXPECT_EQ(enforcer_->SequencesUnderWay(), 1u);
  EXPECT_EQ(EndingSignal(program), SIGKILL);
  EXPECT_GE(since.elapsed(), static_cast<qint64>(2 * kGrace * 1000));
  ASSERT_TRUE(WaitFor([&] { return log_.Has("program ended after SIGKILL"); })) << log_.All();
  EXPECT_EQ(log_.Count("SIGTERM sent"), 1) << log_.All();
  EXPECT_EQ(log_.Count("SIGKILL sent"), 1) << log_.All();
  // The owner was believed, so the process is signalled and no client connection is cut.
  EXPECT_TRUE(display_.killedClients.empty());
}

TEST_F(SelvikEnforcer, RootAndSystemProcessesAreOnlyLogged) {
  // uid 0 is root; uid 100 is logged below as a system account. Each child gets a gid equal to its
  // uid.
  for (const uid_t uid : {0u, 100u}) {
    SCOPED_TRACE(uid);
    const pid_t program = Program(uid, uid, false);
    // Handles 30 and 130 are logged as 0x1e and 0x82.
    const os::WindowHandle window = 30 + uid;
    display_.Show(window, "Game", "GameClass", U(program), U(program));
    // The rescan decides it once: no second line for the same window and key.
    enforcer_->Rescan();
    QTest_Wait(static_cast<int>(3 * kGrace * 1000));
    EXPECT_TRUE(display_.closeRequests.empty());
    // A timeout of 0 checks the child only briefly; -1 means it is still running.
    EXPECT_EQ(EndingSignal(program, 0), -1) << "the process was ended";
    // The trailing space keeps 0x1e from matching a longer handle that starts the same way.
    EXPECT_EQ(log_.Count("window=0x" + QString::number(window, 16).toStdString() + " "), 1) << log_.All();
  }
  EXPECT_EQ(log_.Count("left alone: a process of root"), 1) << log_.All();
  EXPECT_EQ(log_.Count("left alone: a process of a system account"), 1) << log_.All();
}

TEST_F(SelvikEnforcer, AClaimedPidIsNeverSignalled) {
  // The window claims an ordinary user's live process; the server knows no owner.
  const pid_t bystander = UserProgram(false);
  // No owner is given, so only the claimed PID points at the bystander. The enforcer must fall
  // back to a close request and then KillClient.
  display_.Show(40, "Game", "GameClass", U(bystander), std::nullopt);
  EXPECT_EQ(display_.closeRequests, std::vector<os::WindowHandle>{40});
  ASSERT_TRUE(WaitFor([&] { return !display_.killedClients.empty(); })) << log_.All();
  EXPECT_EQ(display_.killedClients, std::vector<os::WindowHandle>{40});
  // Waits twice the grace, long enough for any signal the sequence would send.
  EXPECT_EQ(EndingSignal(bystander, static_cast<int>(2 * kGrace * 1000)), -1) << "the claimed process was ended";
  EXPECT_TRUE(log_.Has("client's connection killed")) << log_.All();
}

TEST_F(SelvikEnforcer, AnOwnerThatChangesBeforeTheSignalIsLeftAlone) {
  const pid_t program = UserProgram(true);
  const pid_t other = UserProgram(false);
  display_.Show(50, "Game", "GameClass", U(program), U(program));
  // The window now answers for another process: the one opened must not be signalled.
  display_.owners[50] = U(other);
  ASSERT_TRUE(WaitFor([&] { return log_.Has("left alone: the window's owner is now PID"); })) << log_.All();
  EXPECT_FALSE(log_.Has("SIGTERM sent"));
  EXPECT_EQ(EndingSignal(program, 0), -1);
  EXPECT_EQ(EndingSignal(other, 0), -1);
}

TEST_F(SelvikEnforcer, LogOnlyAndLogOffWithoutLogindAsTheSettingsSay) {
  const pid_t program = UserProgram(true);
  // SetPolicy replaces the policy the fixture's enforcer already runs.
  settings_.action = selvik::Action::LogOnly;
  enforcer_->SetPolicy(rules_, settings_, 1000);
  display_.Show(60, "Game", "GameClass", U(program), U(program));
  EXPECT_TRUE(display_.closeRequests.empty());
  EXPECT_TRUE(log_.Has("action=log only outcome=would close")) << log_.All();
  // Plan is asked for a window already shown; windows[60] is the stored copy.
  EXPECT_EQ(enforcer_->Plan(display_.windows[60]), "log only: would close");

  // Log off where logind is not there: the program is closed instead.
  settings_.action = selvik::Action::LogOff;
  enforcer_->SetPolicy(rules_, settings_, 1000);
  // The default Outside reports that logind is absent, so LogOff degrades to Close.
  EXPECT_EQ(enforcer_->Plan(display_.windows[60]), "close (logind is not there to log off)");
  // The Rescan makes the new policy act on the window that is already shown. The child ignores
  // SIGTERM, so it ends by SIGKILL.
  enforcer_->Rescan();
  EXPECT_TRUE(log_.Has("logind is not there: closing the program instead")) << log_.All();
  EXPECT_EQ(EndingSignal(program), SIGKILL);
}

TEST_F(SelvikEnforcer, WhatADisplaySaysIsQuotedOnOneLine) {
  // A reader run as the user says whatever it likes: a JSON \u0000 is a NUL here.
  const std::string forged = std::string("no list\0", 8) + "\n<3>display=:1 window=0x1 outcome=SIGKILL sent";
  display_.notice = forged;
  enforcer_->Rescan();
  // The notice is cleared before the error is set, so each Rescan carries exactly one of the two
  // texts.
  display_.notice.clear();
  display_.error = forged;
  enforcer_->Rescan();
  const std::string quoted = "\"no list\\x00\\n<3>display=:1 window=0x1 outcome=SIGKILL sent\"";
  EXPECT_TRUE(log_.Has("display :fake: " + quoted)) << log_.All();
  EXPECT_TRUE(log_.Has("display :fake cannot be reached: " + quoted)) << log_.All();
  const std::string all = log_.All();
  EXPECT_EQ(all.find('\0'), std::string::npos);
  EXPECT_EQ(all.find("\n<3>display=:1"), std::string::npos) << all;
}

namespace {
// logind as the enforcer asks it: every question kept, every session ended on request.
class RecordingLogind : public selvik::Outside {
 public:
  // Reports logind as present, answers every session lookup with "c1", and ends every session
  // asked for, recording each call.
  bool LogindAvailable() override { return true; }
  std::optional<std::string> SessionOfPid(std::uint32_t pid, std::uint32_t uid, std::string* /*error*/) override {
    asked.emplace_back(pid, uid);
    return "c1";
  }
  bool TerminateSession(const std::string& id, std::string* /*error*/) override {
    ended.push_back(id);
    return true;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;  // (pid, uid)
  std::vector<std::string> ended;
};
}  // namespace

TEST_F(SelvikEnforcer, AProcessTheServerIsNotBelievedOnIsNeitherSignalledNorLoggedOff) {
  RecordingLogind logind;
  // A second enforcer over the same display, so that its logind questions land in the recording
  // Outside.
  selvik::Enforcer enforcer(display_, logind);
  const pid_t named = UserProgram(false);
  const std::string why = "the X server of alice named process " + std::to_string(named) + " of bob: not believed";
  // Both actions run against one enforcer. The LogOff window is 0x46 and the Close window is 0x47.
  for (const selvik::Action action : {selvik::Action::LogOff, selvik::Action::Close}) {
    SCOPED_TRACE(static_cast<int>(action));
    settings_.action = action;
    enforcer.SetPolicy(rules_, settings_, 1000);
    enforcer.Start();
    const os::WindowHandle window = action == selvik::Action::LogOff ? 70 : 71;
    // With a reason recorded, OwnerPid returns PID 0 and that reason.
    display_.unbelieved[window] = why;
    // Braced like Show's window: handle, false, claimed PID, caption, class.
    EXPECT_EQ(enforcer.Plan({window, false, U(named), "Game", "GameClass"}),
              action == selvik::Action::LogOff ? "close, then kill client (no PID to find its session by) (" + why + ")"
                                               : "close, then kill client (" + why + ")");
    display_.Show(window, "Game", "GameClass", U(named), std::nullopt);
    // Closed as a window whose process is unknown: the request, then its client cut off.
    ASSERT_TRUE(WaitFor([&] { return display_.killedClients.size() == (action == selvik::Action::LogOff ? 1u : 2u); }))
        << log_.All();
    EXPECT_EQ(display_.closeRequests.back(), window);
  }
  // No session was looked for by the process the server named, none ended, and it lives.
  EXPECT_TRUE(logind.asked.empty());
  EXPECT_TRUE(logind.ended.empty());
  EXPECT_EQ(EndingSignal(named, static_cast<int>(2 * kGrace * 1000)), -1) << "the named process was ended";
  // Every line of both windows says why no process was believed.
  EXPECT_EQ(log_.Count(why), log_.Count("window=0x46 ") + log_.Count("window=0x47 ")) << log_.All();
  EXPECT_GE(log_.Count(why), 2) << log_.All();
}

TEST_F(SelvikEnforcer, LogOffAsksForTheSessionOfTheOwnersOwnUser) {
  RecordingLogind logind;
  settings_.action = selvik::Action::LogOff;
  selvik::Enforcer enforcer(display_, logind);
  enforcer.SetPolicy(rules_, settings_, 1000);
  enforcer.Start();
  const pid_t program = UserProgram(false);
  display_.Show(80, "Game", "GameClass", U(program), U(program));
  ASSERT_EQ(logind.asked.size(), 1u) << log_.All();
  // The session is looked for by the believed owner, and must be its user's.
  EXPECT_EQ(logind.asked[0], std::make_pair(U(program), static_cast<std::uint32_t>(ThrowawayUser::Get().uid())));
  EXPECT_EQ(logind.ended, std::vector<std::string>{"c1"});
  EXPECT_TRUE(log_.Has("session c1 ended")) << log_.All();
}

TEST_F(SelvikEnforcer, EachDecisionCarriesItsKindAndItsFactsRaw) {
  struct Said {
    std::string line;
    selvik::Decision decision;
  };
  // Guards said for both the sink and kindOf.
  std::mutex mutex;
  std::vector<Said> said;
  selvik::SetDecisionSinkForTesting([&](selvik::Priority, const std::string& line, const selvik::Decision& d) {
    std::lock_guard<std::mutex> lock(mutex);
    said.push_back({line, d});
  });
  // Returns the kind of the first decision whose line names the window, with its trailing space,
  // and holds the outcome text; nullopt if none does.
  const auto kindOf = [&](const std::string& window,
                          const std::string& outcome) -> std::optional<selvik::DecisionKind> {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Said& s : said) {
      if (s.line.find("window=" + window + " ") != std::string::npos &&
          s.line.find("outcome=" + outcome) != std::string::npos)
        return s.decision.kind;
    }
    return std::nullopt;
  };

  // Window 90 (0x5a) belongs to a root process, so it is only spared.
  const pid_t root = Program(0, 0, false);
  display_.Show(90, "Game", "GameClass", U(root), U(root));
  const pid_t program = UserProgram(false);
  // Only window 91 answers its close request; 92 leaves its request unanswered, so its client is
  // killed.
  display_.onCloseRequest = [&](os::WindowHandle w) {
    if (w != 91) return;
    kill(program, SIGUSR1);
    display_.Destroy(w);
  };
  // The window key ends at the NUL; the field keeps what the window said.
  const std::string caption("Game\0 tail", 10);
  display_.Show(91, caption, "GameClass", U(program), U(program));
  ASSERT_TRUE(WaitFor([&] { return kindOf("0x5b", "program ended").has_value(); })) << log_.All();
  // Window 92 (0x5c) claims PID 0 and has no owner, so it takes the close-then-kill-client path.
  display_.Show(92, "Other", "Thing", 0, std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return kindOf("0x5c", "client's connection killed").has_value(); })) << log_.All();
  settings_.action = selvik::Action::LogOnly;
  enforcer_->SetPolicy(rules_, settings_, 1000);
  // Under LogOnly, window 93 (0x5d) is only logged as "would close".
  display_.Show(93, "Game", "GameClass", U(root), std::nullopt);
  // Removing the sink stops said from growing, so the find_if below reads it without the lock.
  selvik::SetDecisionSinkForTesting({});

  using K = selvik::DecisionKind;
  // A window can log several decisions, such as Closing then Closed, so each row pairs a window
  // with one outcome.
  const std::tuple<std::string, std::string, K> cases[] = {
      {"0x5a", "left alone: a process of root", K::Spared},
      {"0x5b", "close request sent", K::Closing},
      {"0x5b", "program ended after the close request", K::Closed},
      {"0x5c", "close request sent", K::Closing},
      {"0x5c", "client's connection killed", K::Closed},
      {"0x5d", "would close", K::LoggedOnly},
  };
  for (const auto& [window, outcome, kind] : cases) {
    SCOPED_TRACE(window + " " + outcome);
    EXPECT_EQ(kindOf(window, outcome), kind) << log_.All();
  }
  const auto closed = std::find_if(said.begin(), said.end(), [](const Said& s) {
    return s.line.find("program ended after the close request") != std::string::npos;
  });
  ASSERT_NE(closed, said.end());
  // The fields hold raw values, including the caption's NUL and tail and the PID in decimal. Only
  // the log line escapes them, as the last check shows with \x00.
  const std::vector<std::pair<std::string, std::string>> want{
      {"SELVIK_DISPLAY", ":fake"},
      {"SELVIK_WINDOW", "0x5b"},
      {"SELVIK_CAPTION", caption},
      {"SELVIK_CLASS", "GameClass"},
      {"SELVIK_PID", std::to_string(program)},
      {"SELVIK_USER", ThrowawayUser::Get().name()},
      {"SELVIK_ACTION", "close"},
      {"SELVIK_OUTCOME", "program ended after the close request"}};
  EXPECT_EQ(closed->decision.fields, want);
  EXPECT_NE(closed->line.find("caption=\"Game\\x00 tail\""), std::string::npos) << closed->line;
}
