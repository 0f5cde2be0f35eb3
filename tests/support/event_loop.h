#pragma once
// Waiting in a test whose objects hear of changes through the Qt event loop (socket
// notifiers, timers, D-Bus signals). Header only: the X helpers beside it link no Qt.
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Runs the event loop and asks `done` every 20 ms until it says yes or the time is up, as
// WaitUntil (x_server.h) does without the loop; its last answer.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  QCoreApplication::processEvents();
  return done();
}

}  // namespace testing_support
