#include "platform/forms/warm_up.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

// Runs `steps` on a thread of its own; a warm-up that waits for a stage that never comes
// fails the test instead of hanging it (the stuck thread is left behind).
bool EndsInTime(const std::function<void()>& steps) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([steps, done] {
    steps();
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

}  // namespace

// Start-up may end before the application object is made (it cannot be made, or making it
// threw): the thread must end without it, however far it got, and without touching Qt's
// fonts, which need the object.
TEST(StartUpWarmUp, EndsWithoutTheApplicationObject) {
  struct Case {
    const char* name;
    std::function<void()> steps;
  } cases[] = {
      {"destroyed at once", [] { StartUpWarmUp w; }},
      {"waited for, then destroyed",
       [] {
         StartUpWarmUp w;
         w.Wait();
         w.Wait();
       }},
      {"told of the object only after the wait",
       [] {
         StartUpWarmUp w;
         w.Wait();
         w.ApplicationMade();
       }},
  };
  for (const Case& c : cases) EXPECT_TRUE(EndsInTime(c.steps)) << c.name;
}
