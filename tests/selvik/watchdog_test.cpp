// The service manager's watchdog: told from the service's own loop, twice per timeout,
// only where there is one; a failure to tell it is said once until it is told again.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "list_core/lines.h"
#include "selvik/service.h"
#include "temp_dir.h"

using namespace selvik_test;

namespace {

// Stands in for the service manager: WatchdogUsec hands the service the timeout, and NotifyAlive
// counts every telling, failing with an error while `fail` is set.
class WatchdogOutside final : public selvik::Outside {
 public:
  std::int64_t WatchdogUsec() override { return usec; }
  bool NotifyAlive(std::string* error) override {
    ++told;
    if (fail && error) *error = "nobody listens";
    return !fail;
  }
  std::int64_t usec = 0;
  int told = 0;
  bool fail = false;
};

class SelvikWatchdog : public ::testing::Test {
 protected:
  // The list and the file naming its location are written, and `usec` set, before the service is
  // made and started, so it starts with them.
  void Start(std::int64_t usec) {
    testing_support::WriteBytes(system_.File("list.dat"), prohibition::JoinLines({"Game\tGameClass"}));
    testing_support::WriteBytes(system_.File("Gdata.loc"), system_.File("list.dat"));
    outside_.usec = usec;
    service_ = std::make_unique<selvik::Service>(system_.path(), outside_);
    service_->Start();
  }

  testing_support::TempDir system_;
  WatchdogOutside outside_;
  LogCapture log_;
  std::unique_ptr<selvik::Service> service_;
};

}  // namespace

TEST_F(SelvikWatchdog, ToldTwicePerTimeoutAndAFailureSaidOnce) {
  // A timeout of 400000 µs is 400 ms, and telling twice per timeout gives the 200 ms the log line
  // names.
  Start(400 * 1000);
  EXPECT_TRUE(log_.Has("the service manager's watchdog is told every 200 ms")) << log_.All();
  ASSERT_TRUE(WaitFor([&] { return outside_.told >= 3; }, 20000)) << log_.All();

  outside_.fail = true;
  const int before = outside_.told;
  // Three failed tellings in a row must leave a single log line.
  ASSERT_TRUE(WaitFor([&] { return outside_.told >= before + 3; }, 20000));
  EXPECT_EQ(log_.Count("cannot tell the service manager's watchdog it still runs: \"nobody listens\""), 1)
      << log_.All();
  // Told again, then failing again: said again.
  outside_.fail = false;
  // Two good tellings end the failure, so the next one is said anew.
  ASSERT_TRUE(WaitFor([&] { return outside_.told >= before + 5; }, 20000));
  outside_.fail = true;
  // Three more failures add exactly one more log line, two in all.
  ASSERT_TRUE(WaitFor([&] { return outside_.told >= before + 8; }, 20000));
  EXPECT_EQ(log_.Count("cannot tell the service manager's watchdog"), 2) << log_.All();
}

TEST_F(SelvikWatchdog, WithoutAWatchdogNothingIsTold) {
  // A timeout of zero means no watchdog; in 500 ms nothing may be told, nor any watchdog line
  // logged.
  Start(0);
  QTest_Wait(500);
  EXPECT_EQ(outside_.told, 0);
  EXPECT_FALSE(log_.Has("watchdog")) << log_.All();
}
