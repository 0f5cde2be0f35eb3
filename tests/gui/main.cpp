#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "platform/desktops/wayland/wayland_as_user.h"

int main(int argc, char** argv) {
  // As root on a user's compositor the Wayland source starts this very program as that
  // user, as selvik's and vexlor's main would.
  if (argc > 1 && std::strcmp(argv[1], os::kWaylandWindowsAsCommand) == 0) return os::RunWaylandWindowsAs(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  // The forms run on Qt's offscreen platform; the window list reads whatever X display
  // a test points DISPLAY at.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
