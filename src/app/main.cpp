#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/startup.h"
#include "platform/desktops/desktop_windows.h"
#include "platform/desktops/gnome/gnome_source.h"
#include "platform/desktops/wayland/wayland_as_user.h"
#include "platform/desktops/x11/x11_windows.h"

int main(int argc, char** argv) {
  // GNOME Shell's windows for Vexlor run as root, reached on the user's session bus by this
  // program again as that user; it needs no display.
  if (argc > 1 && std::strcmp(argv[1], os::kGnomeWindowsAsCommand) == 0) return os::RunGnomeWindowsAs(argc, argv);
  // A user's compositor for Vexlor run as root, read by this program again as that user,
  // whom KWin can tell by its path and so grant its window list.
  if (argc > 1 && std::strcmp(argv[1], os::kWaylandWindowsAsCommand) == 0) return os::RunWaylandWindowsAs(argc, argv);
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
