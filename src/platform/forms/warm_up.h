#pragma once
// Fonts read on a thread of their own while the program starts.
#include <condition_variable>
#include <mutex>
#include <thread>

// The main window measures its labels before it first shows, and the first measurement
// waits for fontconfig to parse its configuration and for Qt to list every installed
// font. Begun on a thread of its own, fontconfig's reading runs while Qt connects to the
// display and the session bus, and Qt's listing while the main thread builds the
// window's controls; the first measurement then waits only for what is left.
class StartUpWarmUp {
 public:
  // Starts reading the font configuration.
  StartUpWarmUp();
  // Waits for the thread: the application object must outlive it.
  ~StartUpWarmUp();
  StartUpWarmUp(const StartUpWarmUp&) = delete;
  StartUpWarmUp& operator=(const StartUpWarmUp&) = delete;

  // The application object is made: Qt's font list can be filled. Returns once the font
  // configuration is read, so that Qt never reads it a second time beside the thread.
  void ApplicationMade();
  // Returns once the thread is done; without ApplicationMade it ends after fontconfig.
  void Wait();

 private:
  enum class Stage { Configuring, Configured, ApplicationMade, Abandoned };
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Stage::Configuring;
  std::thread thread_;
};
