#pragma once
// The font configuration, read on a thread of its own while the program starts.
#include <thread>

// fontconfig reads its configuration files and font caches the first time anything asks
// for a font: at start, the main window's first label measured to its text, and so
// before the window shows. Begun before the application object, the reading runs while
// Qt connects to the display and to the session bus; the forms then wait only for what
// is left of it. Without a thread, Qt reads it itself when it first needs it.
class FontConfigWarmUp {
 public:
  FontConfigWarmUp();
  ~FontConfigWarmUp();
  FontConfigWarmUp(const FontConfigWarmUp&) = delete;
  FontConfigWarmUp& operator=(const FontConfigWarmUp&) = delete;

  // Returns once the configuration is read.
  void Wait();

 private:
  std::thread thread_;
};
