#include <cstdlib>

#include "app/startup.h"

int main(int argc, char** argv) {
  // Vexlor is a tool of the X display: on a Wayland desktop it runs through XWayland, so
  // that its own windows are among those it lists and ends.
  if (std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
  return app::Main(argc, argv);
}
