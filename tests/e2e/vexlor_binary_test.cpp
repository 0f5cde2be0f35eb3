// Vexlor itself, started as a user starts it, under a window manager.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "process.h"
#include "temp_dir.h"
#include "x_server.h"
#include "x_suite.h"

using namespace testing_support;

namespace {

// Uses the program named by VEXLOR_BINARY, or else "vexlor" as the shell's PATH finds it.
std::string VexlorPath() {
  const char* p = std::getenv("VEXLOR_BINARY");
  return p ? p : "vexlor";
}

// Each test gets fresh system and data folders. The X server comes from the suite and is static,
// so captureless lambdas and static helpers can reach it.
class VexlorBinary : public testing_support::XServerSuite {
 protected:
  // QT_QPA_PLATFORM is forced to xcb so the program draws on the suite's X server.
  // VEXLOR_SYSTEM_DIR points it at this test's system folder, where Gdata.loc is later checked.
  std::unique_ptr<Child> Start() {
    std::map<std::string, std::string> env = server->Env();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["VEXLOR_SYSTEM_DIR"] = system.path();
    return std::make_unique<Child>(std::vector<std::string>{VexlorPath()}, env, true, false);
  }

  // Answers the start's questions as a person does: OK, then the file's path typed into
  // the dialog.
  static void LocateExisting(const std::string& path) {
    // ASSERT returns only from this helper, so after a failure the caller goes on and fails at its
    // own next check.
    ASSERT_TRUE(server->ChooseExistingFile("Initialise Data File Before Proceeding", "Locate DATA File", path))
        << "no OK/Cancel box, no open-file dialog, or it stayed";
  }

  TempDir system;
  TempDir data;
};

}  // namespace

TEST_F(VexlorBinary, EveryExitEndsTheProgramWithCodeZero) {
  // Each exit gets the main window's id; the title-bar close finds the window by title instead.
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> exits = {
      {"title-bar close", [](const std::string&) { server->Run("wmctrl -c Vexlor"); }},
      {"File > Exit",
       [](const std::string& id) {
         // The 300 ms pause lets the File menu open before the key x reaches it.
         server->Run("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+f");
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         server->Run("xdotool key x");
       }},
      {"Close button",
       [](const std::string& id) {
         const XServer::Geometry g = server->WindowGeometry(id);
         // The click is offset from the window's corner. With a height of 470, menuBar is 25 and
         // the click lands at x+324, y+365.
         const int menuBar = g.height - 445;  // the client area lies below the menu bar
         server->Run("xdotool mousemove " + std::to_string(g.x + 280 + 44) + " " +
                     std::to_string(g.y + menuBar + 328 + 12) + " click 1");
       }},
  };
  // The process check and the screenshot are done on the first of the three starts only.
  bool firstRun = true;
  const std::string list = data.File("list.dat");
  WriteBytes(list, "Inbox\tMailFrame\r\n");
  for (const auto& [name, exit] : exits) {
    auto vexlor = Start();
    LocateExisting(list);
    const std::string id = server->WaitForWindow("Vexlor", 20000);
    ASSERT_FALSE(id.empty()) << name << ": no main window";
    ASSERT_FALSE(server->WaitForWindow("Current Data", 10000).empty()) << name;
    if (firstRun) {
      // The window manager sees the true process behind the main window.
      std::istringstream wm(server->Run("wmctrl -lp"));
      std::string row;
      bool found = false;
      // wmctrl -lp rows start with the window id and show the pid between spaces. The last row
      // that matches both the id and the title decides found.
      while (std::getline(wm, row)) {
        if (row.find(" Vexlor") != std::string::npos && row.rfind(id, 0) == 0) {
          found = row.find(" " + std::to_string(vexlor->pid()) + " ") != std::string::npos;
        }
      }
      EXPECT_TRUE(found) << server->Run("wmctrl -lp");
      server->Screenshot(ArtifactDir() + "/vexlor-start.png");
      firstRun = false;
    }
    exit(id);
    // -1 means the program still ran after 15 s.
    const int status = vexlor->Wait(15000);
    ASSERT_NE(status, -1) << name << ": still running";
    EXPECT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << name;
    // After every exit, Gdata.loc holds exactly the path typed into the dialog.
    EXPECT_EQ(ReadBytes(system.File("Gdata.loc")), list) << name;
  }
}

TEST_F(VexlorBinary, EscapeAtTheFirstQuestionEndsTheProgramWithNothingWritten) {
  auto vexlor = Start();
  const std::string box = server->WaitForWindow("Initialise Data File Before Proceeding", 20000);
  ASSERT_FALSE(box.empty());
  server->Screenshot(ArtifactDir() + "/vexlor-locate-box.png");
  server->Run("xdotool windowactivate --sync " + box + " key Escape");
  const int status = vexlor->Wait(15000);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Refusing the first question must leave no Gdata.loc behind.
  EXPECT_FALSE(Exists(system.File("Gdata.loc")));
  EXPECT_EQ(server->WaitForWindow("Current Data", 500), "");  // nothing left on the screen
}

// Runs without the suite's X server: ":4711" names a display nobody serves, and "" leaves DISPLAY
// empty.
TEST(VexlorWithoutDisplay, SaysSoAndHowToStartItInsteadOfAborting) {
  struct Case {
    std::string display;
    std::string says;
  } cases[] = {
      {":4711", "Vexlor: Cannot reach the X display \":4711\"."},
      {"", "Vexlor: No X display is set (DISPLAY is empty)."},
  };
  for (const auto& c : cases) {
    int status = -2;
    // Standard error is merged into out. WAYLAND_DISPLAY and QT_QPA_PLATFORM are emptied so only
    // DISPLAY decides.
    const std::string out =
        RunCommand("'" + VexlorPath() + "' 2>&1",
                   {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, &status);
    EXPECT_EQ(status, 1) << c.display << ": " << out;  // ended, not aborted by a signal
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    // Besides the reason, the message must show how to start a display with Xvfb.
    EXPECT_NE(out.find("Xvfb :99"), std::string::npos) << out;
  }
}
