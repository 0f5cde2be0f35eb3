// The headless KWin of the Wayland tests: it grants its window-management interface to the
// binary that a desktop file names and to no other, shows GTK demo windows, and leaves
// nothing running once stopped.
#include "kwin_desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace {

using testing_support::KWinDesktop;
using testing_support::RunCommand;
using testing_support::TempDir;

constexpr const char* kInterface = "'org_kde_plasma_window_management'";

std::string InstalledWaylandInfo() {
  std::string path = RunCommand("command -v wayland-info");
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

TEST(KWinDesktop, GrantsWindowManagementByDesktopFileAndStopsCleanly) {
  if (const std::string why = KWinDesktop::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string installed = InstalledWaylandInfo();
  if (installed.empty()) GTEST_SKIP() << "wayland-info is not installed";

  // The same program at a path of our own, so that the grant of one copy cannot be the
  // other's.
  TempDir dir;
  const std::string granted = dir.File("wayland-info");
  std::filesystem::copy_file(installed, granted);
  chmod(granted.c_str(), 0755);

  KWinDesktop desktop({granted});
  ASSERT_TRUE(desktop.ok()) << desktop.error();

  int status = -1;
  const std::string seenGranted = desktop.Run({granted}, &status);
  EXPECT_EQ(status, 0) << seenGranted;
  EXPECT_NE(seenGranted.find(kInterface), std::string::npos) << seenGranted;

  const std::string seenPlain = desktop.Run({installed}, &status);
  EXPECT_EQ(status, 0) << seenPlain;
  EXPECT_NE(seenPlain.find("'wl_compositor'"), std::string::npos) << seenPlain;
  EXPECT_EQ(seenPlain.find(kInterface), std::string::npos) << seenPlain;

  if (RunCommand("command -v gtk4-widget-factory").empty()) {
    ADD_FAILURE() << "gtk4-widget-factory is not installed";
  } else {
    const auto first = desktop.OpenWidgetFactory();
    const auto second = desktop.OpenWidgetFactory();
    ASSERT_TRUE(first && second) << desktop.Log();
    EXPECT_NE(first->pid(), second->pid());
    EXPECT_TRUE(first->Running() && second->Running());
  }

  const pid_t kwin = desktop.compositorPid();
  ASSERT_GT(kwin, 0);
  desktop.Stop();
  EXPECT_NE(kill(kwin, 0), 0) << "KWin still runs";
  EXPECT_FALSE(testing_support::Exists(desktop.socket()));
}

}  // namespace
