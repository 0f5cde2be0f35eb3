#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/startup.h"
#include "platform/os/desktop_windows.h"
#include "platform/os/x11_windows.h"

int main(int argc, char** argv) {
  // Where a compositor answers, Vexlor draws through it (XWayland where Qt's Wayland
  // platform is not installed) and lists its windows beside those of XWayland. Without any
  // display the toolkit would abort; the user is told what to do instead.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!platform || !*platform) {
    std::string error;
    std::string waylandError;
    if (os::WaylandDisplayReachable(&waylandError)) {
      setenv("QT_QPA_PLATFORM", "wayland;xcb", 1);
    } else if (os::XDisplayReachable(&error)) {
      setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
      if (!waylandError.empty()) error = waylandError + "; " + error;
      std::fprintf(stderr,
                   "Vexlor: %s.\n"
                   "Start it from a desktop session, or under a virtual X server:\n"
                   "    Xvfb :99 & DISPLAY=:99 openbox & DISPLAY=:99 vexlor\n",
                   error.c_str());
      return 1;
    }
  }
  return app::Main(argc, argv);
}
