// Each display on a thread of its own: a display whose server stops holds up no other, a
// program on two displays is closed once at a time, a lost display is reached again at once
// and waited for only when it keeps breaking, and each display's thread shows when it last
// turned.
#include <gtest/gtest.h>

#include <QThread>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "fixtures.h"
#include "list_core/lines.h"
#include "selvik/served_display.h"
#include "selvik/service.h"
#include "temp_dir.h"

using namespace selvik_test;
using namespace std::chrono_literals;

namespace {

class Scripted;

// What the test shares with a display it scripts, whichever of the display's threads
// opened it: whether its server is stopped, and what was asked of it.
struct Script {
  std::mutex mutex;
  std::condition_variable thawed;
  bool frozen = false;
  int opened = 0;
  Scripted* live = nullptr;  // the display opened last, while it lives
  std::vector<os::WindowHandle> closeRequests;
  std::vector<Qt::HANDLE> threads;  // each opening's

  // As a stopped server makes a source wait: until it goes on, or the source's deadline.
  void WaitWhileFrozen() {
    std::unique_lock<std::mutex> lock(mutex);
    thawed.wait_for(lock, 10s, [this] { return !frozen; });
  }
  void Freeze(bool stopped) {
    const std::lock_guard<std::mutex> lock(mutex);
    frozen = stopped;
    thawed.notify_all();
  }
  int Opened() {
    const std::lock_guard<std::mutex> lock(mutex);
    return opened;
  }
  std::size_t CloseRequests() {
    const std::lock_guard<std::mutex> lock(mutex);
    return closeRequests.size();
  }
  // Runs `call` on the thread of the display opened last.
  bool Post(std::function<void(Scripted&)> call);
};

// A display opened on its own thread by the service, told there what appears.
class Scripted final : public selvik::DisplayWindows {
 public:
  Scripted(std::string name, Script& script) : name_(std::move(name)), script_(script) {
    const std::lock_guard<std::mutex> lock(script_.mutex);
    ++script_.opened;
    script_.live = this;
    script_.threads.push_back(QThread::currentThreadId());
  }
  ~Scripted() override {
    const std::lock_guard<std::mutex> lock(script_.mutex);
    if (script_.live == this) script_.live = nullptr;
  }

  // On the display's thread.
  void Appear(os::WindowHandle id, std::uint32_t owner) {
    const os::TopLevelWindow w{id, false, 0, "Game", "GameClass"};
    {
      const std::lock_guard<std::mutex> lock(script_.mutex);
      windows_[id] = w;
      if (owner) owners_[id] = owner;
    }
    if (notices_) notices_({Notice{Notice::Appeared, w}});
  }
  void Break() {
    broken_ = true;
    if (onBroken_) onBroken_();
  }

  os::WindowSnapshot Snapshot() override {
    script_.WaitWhileFrozen();
    const std::lock_guard<std::mutex> lock(script_.mutex);
    os::WindowSnapshot s;
    s.reachable = true;
    for (const auto& [id, w] : windows_) s.windows.push_back(w);
    return s;
  }
  void Watch(std::function<void(const std::vector<Notice>&)> onNotices) override { notices_ = std::move(onNotices); }
  bool Broken() const override { return broken_; }
  void OnBroken(std::function<void()> lost) override { onBroken_ = std::move(lost); }
  os::WindowOwner OwnerPid(os::WindowHandle w) override {
    script_.WaitWhileFrozen();
    const std::lock_guard<std::mutex> lock(script_.mutex);
    const auto it = owners_.find(w);
    return it == owners_.end() ? os::WindowOwner{} : os::WindowOwner{it->second, {}};
  }
  bool RequestClose(os::WindowHandle w) override {
    script_.WaitWhileFrozen();
    const std::lock_guard<std::mutex> lock(script_.mutex);
    script_.closeRequests.push_back(w);
    return true;
  }
  bool KillClient(os::WindowHandle /*w*/) override { return true; }
  std::uint32_t ServerPid() const override { return 0; }
  std::uint32_t WindowManagerPid() override { return 0; }
  const std::string& DisplayName() const override { return name_; }

  QObject context;  // made on the display's thread, where what is posted to it runs

 private:
  std::string name_;
  Script& script_;
  std::map<os::WindowHandle, os::TopLevelWindow> windows_;
  std::map<os::WindowHandle, std::uint32_t> owners_;
  std::function<void(const std::vector<Notice>&)> notices_;
  std::function<void()> onBroken_;
  bool broken_ = false;
};

bool Script::Post(std::function<void(Scripted&)> call) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (!live) return false;
  Scripted* display = live;
  QMetaObject::invokeMethod(&display->context, [display, call = std::move(call)] { call(*display); });
  return true;
}

class SelvikThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::WriteBytes(system_.File("list.dat"), prohibition::JoinLines({"Game\tGameClass"}));
    testing_support::WriteBytes(system_.File("selvik.ini"), "[TIME]\r\ntime=60\r\n");
    testing_support::WriteBytes(system_.File("Gdata.loc"), system_.File("list.dat"));
    service_ = std::make_unique<selvik::Service>(system_.path(), outside_);
    service_->Start();
  }
  void Serve(const std::string& name, Script& script) {
    service_->ServeDisplay(
        name, [name, &script](std::string*, std::string*) { return std::make_unique<Scripted>(name, script); });
  }

  // The displays' scripts outlive the service, whose displays speak to them to the end.
  Script& NewScript() { return scripts_.emplace_back(); }

  testing_support::TempDir system_;
  selvik::Outside outside_;
  LogCapture log_;
  std::deque<Script> scripts_;
  std::unique_ptr<selvik::Service> service_;
};

}  // namespace

TEST(SelvikReconnect, AtOnceUntilLossesComeFastThenDoublingUpToTheRescan) {
  selvik::Reconnect reconnect;
  reconnect.SetLongest(1000ms);
  const auto t0 = selvik::Reconnect::Clock::now();
  // Three losses within a second are each met again at once; then the waits double.
  const struct {
    std::chrono::milliseconds at;
    std::chrono::milliseconds wait;
  } losses[] = {{0ms, 0ms},     {100ms, 0ms},   {200ms, 0ms},    {300ms, 100ms},
                {450ms, 200ms}, {700ms, 400ms}, {1150ms, 800ms}, {2000ms, 0ms}};
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.at.count());
    EXPECT_EQ(reconnect.Lost(t0 + loss.at), loss.wait);
  }
  // Failed attempts double from the first wait up to the longest, and count anew once reached.
  EXPECT_EQ(reconnect.Failed(), 200ms);
  EXPECT_EQ(reconnect.Failed(), 400ms);
  EXPECT_EQ(reconnect.Failed(), 800ms);
  EXPECT_EQ(reconnect.Failed(), 1000ms);
  EXPECT_EQ(reconnect.Failed(), 1000ms);
  reconnect.Reached();
  EXPECT_EQ(reconnect.Failed(), 200ms);
}

TEST_F(SelvikThreads, AStoppedDisplayHoldsUpNoOtherAndItsOwnOnlyWhileItIsStopped) {
  Script& stopped = NewScript();
  Script& other = NewScript();
  Serve(":stopped", stopped);
  Serve(":other", other);
  ASSERT_TRUE(WaitFor([&] { return stopped.Opened() == 1 && other.Opened() == 1; })) << log_.All();
  {
    const std::lock_guard<std::mutex> lock(stopped.mutex);
    ASSERT_NE(stopped.threads.front(), other.threads.front()) << "both displays on one thread";
    ASSERT_NE(stopped.threads.front(), QThread::currentThreadId()) << "a display on the service's thread";
  }

  // The stopped display's thread waits in its rescan, as on an X server a user stopped.
  stopped.Freeze(true);
  service_->RescanAll();
  ASSERT_TRUE(stopped.Post([](Scripted& d) { d.Appear(0x100, 0); }));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.Post([](Scripted& d) { d.Appear(0x200, 0); }));
  // The other display is served meanwhile: far inside the stopped one's 10 s.
  EXPECT_TRUE(WaitFor([&] { return other.CloseRequests() == 1; }, 5000)) << log_.All();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // The service's own thread goes on too: each display's thread turns, but the stopped one's.
  const auto pinged = std::chrono::steady_clock::now();
  service_->PingDisplays();
  EXPECT_TRUE(WaitFor([&] { return service_->LastTurns().at(":other") >= pinged; }, 5000));
  EXPECT_LT(service_->LastTurns().at(":stopped"), pinged);
  EXPECT_EQ(stopped.CloseRequests(), 0u);

  // Let go, its own window is closed as soon as it answers.
  stopped.Freeze(false);
  EXPECT_TRUE(WaitFor([&] { return stopped.CloseRequests() == 1; }, 5000)) << log_.All();
  EXPECT_TRUE(WaitFor([&] { return service_->LastTurns().at(":stopped") >= pinged; }, 5000));
}

TEST_F(SelvikThreads, AProgramOnTwoDisplaysIsClosedOnceAtATime) {
  ThrowawayUser& user = ThrowawayUser::Get();
  if (!user.Ok()) GTEST_SKIP() << "needs root, to run a program as an ordinary user";
  const pid_t program = StartProgram(user.uid(), user.gid(), false);
  ASSERT_TRUE(WaitFor([&] { return UidOf(program) == static_cast<long>(user.uid()); }));
  Script& first = NewScript();
  Script& second = NewScript();
  Serve(":first", first);
  Serve(":second", second);
  ASSERT_TRUE(WaitFor([&] { return first.Opened() == 1 && second.Opened() == 1; })) << log_.All();
  // Both threads hear of it at once; the close takes a grace (3 s) before its next step.
  const auto pid = static_cast<std::uint32_t>(program);
  ASSERT_TRUE(first.Post([pid](Scripted& d) { d.Appear(0x100, pid); }));
  ASSERT_TRUE(second.Post([pid](Scripted& d) { d.Appear(0x200, pid); }));
  EXPECT_TRUE(WaitFor([&] { return first.CloseRequests() + second.CloseRequests() >= 1; })) << log_.All();
  QTest_Wait(500);
  EXPECT_EQ(first.CloseRequests() + second.CloseRequests(), 1u) << log_.All();
  kill(program, SIGKILL);
  EXPECT_EQ(EndingSignal(program), SIGKILL);
}

TEST_F(SelvikThreads, ALostDisplayIsReachedAgainAtOnceEachTime) {
  Script& script = NewScript();
  Serve(":lost", script);
  ASSERT_TRUE(WaitFor([&] { return script.Opened() == 1; })) << log_.All();
  // Lost three times, the way a user ends the reader root runs as them: each time opened
  // again at once (the bound is a loaded machine's, far from any wait of the backoff).
  for (int loss = 1; loss <= 3; ++loss) {
    SCOPED_TRACE(loss);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(script.Post([](Scripted& d) { d.Break(); }));
    ASSERT_TRUE(WaitFor([&] { return script.Opened() == loss + 1; })) << log_.All();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  }
  EXPECT_EQ(log_.Count("display :lost was lost and is reached again"), 3) << log_.All();
  // A window that appears on the display reached again is closed as before.
  ASSERT_TRUE(script.Post([](Scripted& d) { d.Appear(0x300, 0); }));
  EXPECT_TRUE(WaitFor([&] { return script.CloseRequests() == 1; })) << log_.All();
}
