#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>

#include "platform/desktops/gnome/gnome_source.h"

int main(int argc, char** argv) {
  // As root the source starts this very program as the session bus's user, as selvik's
  // main would.
  if (argc > 1 && std::strcmp(argv[1], os::kGnomeWindowsAsCommand) == 0) return os::RunGnomeWindowsAs(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
