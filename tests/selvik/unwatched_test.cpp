// [Selvik] unwatched: a session whose windows cannot be seen is said once per cause, and
// logged off where the administrator chose so, only once the cause has held and the
// session is past its start.
#include <gtest/gtest.h>

#include <chrono>

#include "fixtures.h"
#include "list_core/lines.h"
#include "selvik/service.h"
#include "temp_dir.h"

using namespace selvik_test;

namespace {

class RecordingOutside final : public selvik::Outside {
 public:
  bool LogindAvailable() override { return true; }
  bool TerminateSession(const std::string& id, std::string* error) override {
    ended.push_back(id);
    if (fail && error) *error = "logind said no";
    return !fail;
  }
  std::vector<std::string> ended;
  bool fail = false;
};

class SelvikUnwatched : public ::testing::Test {
 protected:
  void Configure(const std::string& unwatched) {
    testing_support::WriteBytes(system_.File("list.dat"), prohibition::JoinLines({"Game\tGameClass"}));
    testing_support::WriteBytes(system_.File("selvik.ini"), "[Selvik]\r\nunwatched=" + unwatched + "\r\n");
    testing_support::WriteBytes(system_.File("Gdata.loc"), system_.File("list.dat"));
    service_ = std::make_unique<selvik::Service>(system_.path(), outside_);
    service_->SetUnwatchedTimes(kConfirmMs, 0);
    service_->Start();
  }
  // Serves a display of session 7 of root, begun `ageMs` ago.
  FakeDisplay* Serve(qint64 ageMs) {
    auto display = std::make_unique<FakeDisplay>();
    FakeDisplay* raw = display.get();
    selvik::SessionDisplay session;
    session.id = "7";
    session.uid = 0;
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    session.startedUsec = static_cast<std::uint64_t>(now.count() - ageMs * 1000);
    service_->AddDisplay(std::move(display), {}, true, &session);
    return raw;
  }

  static constexpr int kConfirmMs = 300;
  testing_support::TempDir system_;
  RecordingOutside outside_;
  LogCapture log_;
  std::unique_ptr<selvik::Service> service_;
};

}  // namespace

TEST_F(SelvikUnwatched, LogoffEndsTheSessionOncePerCauseOnceItHolds) {
  Configure("logoff");
  FakeDisplay* display = Serve(3600 * 1000);
  // A moment's cause, gone at the next look, is no cause.
  display->unwatched = "the extension is off";
  service_->RescanAll();
  display->unwatched.clear();
  QTest_Wait(2 * kConfirmMs);
  service_->RescanAll();
  EXPECT_TRUE(outside_.ended.empty());
  EXPECT_FALSE(log_.Has("unwatched=")) << log_.All();

  // One that holds: said and acted on once, at the look the service makes when it has held.
  display->unwatched = "the extension is off";
  service_->RescanAll();
  EXPECT_TRUE(outside_.ended.empty()) << "acted on before the cause held";
  ASSERT_TRUE(WaitFor([&] { return !outside_.ended.empty(); }, 5000)) << log_.All();
  for (int i = 0; i < 3; ++i) service_->RescanAll();
  EXPECT_EQ(outside_.ended, std::vector<std::string>{"7"});
  EXPECT_EQ(log_.Count("display=:fake user=root session=7 unwatched=\"the extension is off\" action=log off "
                       "outcome=session 7 ended"),
            1)
      << log_.All();

  // Another cause is another warning and another log-off; a failed one is said as such.
  outside_.fail = true;
  display->unwatched = "a copy of the user's replaces the extension";
  service_->RescanAll();
  ASSERT_TRUE(WaitFor([&] { return outside_.ended.size() == 2; }, 5000)) << log_.All();
  EXPECT_TRUE(log_.Has("outcome=cannot end session 7: \"logind said no\"")) << log_.All();

  // Seen again: said, and a cause that comes back later counts anew.
  display->unwatched.clear();
  service_->RescanAll();
  EXPECT_EQ(log_.Count("can be watched again"), 1) << log_.All();
  outside_.fail = false;
  display->unwatched = "the extension is off";
  service_->RescanAll();
  ASSERT_TRUE(WaitFor([&] { return outside_.ended.size() == 3; }, 5000)) << log_.All();
}

TEST_F(SelvikUnwatched, LogOnlySaysItAndASessionJustBegunIsGivenItsStart) {
  Configure("log");
  service_->SetUnwatchedTimes(kConfirmMs, 1500);
  FakeDisplay* display = Serve(0);
  display->unwatched = "KWin does not grant its window list";
  QElapsedTimer since;
  since.start();
  service_->RescanAll();
  ASSERT_TRUE(WaitFor([&] { return log_.Has("unwatched="); }, 5000)) << log_.All();
  // Not before the session was as old as the start it is given.
  EXPECT_GE(since.elapsed(), 1400);
  for (int i = 0; i < 3; ++i) service_->RescanAll();
  EXPECT_EQ(log_.Count("display=:fake user=root session=7 unwatched=\"KWin does not grant its window list\" "
                       "action=log outcome=its windows cannot all be seen"),
            1)
      << log_.All();
  EXPECT_TRUE(outside_.ended.empty());
}
