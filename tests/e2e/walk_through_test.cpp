// Vexlor used the way a person uses it: started under a window manager, driven only
// with the keyboard and the mouse through its real windows and dialogs, the files
// checked after every step, a picture of every window kept.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/desktops/x11/x11_windows.h"
#include "platform/forms/listbox.h"
#include "process.h"
#include "temp_dir.h"
#include "windows_list/window_list.h"
#include "x_client.h"
#include "x_server.h"

using namespace testing_support;

namespace {

const std::string kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";

using Box = XServer::Geometry;

class WalkThrough : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }

  std::string Wait(const std::string& title, int ms = 15000) {
    const std::string id = server.WaitForWindow(title, ms);
    EXPECT_FALSE(id.empty()) << "no window \"" << title << "\"";
    return id;
  }
  void Keys(const std::string& id, const std::string& keys) {
    server.Run("xdotool windowactivate --sync " + id + " key --clearmodifiers " + keys);
    Pause();
  }
  static void Pause(int ms = 400) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  Box Where(const std::string& id) { return server.WindowGeometry(id); }
  // Clicks at a point of the main window's client area (below its menu bar).
  void ClickMain(int x, int y) {
    const Box b = Where(main);
    const int menuBar = b.height - 445;
    server.Run("xdotool windowactivate --sync " + main + " mousemove " + std::to_string(b.x + x) + " " +
               std::to_string(b.y + menuBar + y) + " click 1");
    Pause();
  }
  void Picture(const std::string& id, const std::string& name) {
    server.Run("import -window " + id + " '" + ArtifactDir() + "/" + name + "' 2>/dev/null");
  }
  // Where a line stands in the window list just filled: the test lists the same
  // display the same way.
  int RowOf(const std::string& line) {
    setenv("DISPLAY", server.display().c_str(), 1);
    os::CloseX11Connection();
    TListBox list(nullptr, "list");
    windows_list::FillWindowList(list);
    os::CloseX11Connection();
    const auto& all = list.Items->All();
    const auto it = std::find(all.begin(), all.end(), line);
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  }
  // Answers the box with this title with a key, once it is there.
  void Answer(const std::string& title, const std::string& key) { Keys(Wait(title), key); }
  // Starts Vexlor on this display with the test's system folder.
  std::unique_ptr<Child> StartVexlor() {
    std::map<std::string, std::string> env = server.Env();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["VEXLOR_SYSTEM_DIR"] = system.path();
    const char* binary = std::getenv("VEXLOR_BINARY");
    return std::make_unique<Child>(std::vector<std::string>{binary ? binary : "vexlor"}, env, true, false);
  }
  // What Vexlor has written: the data file, the locator and the settings file.
  std::vector<std::string> Files(const std::string& list) {
    return {ReadBytes(list), ReadBytes(system.File("Gdata.loc")), ReadBytes(data.File("selvik.ini"))};
  }

  XServer server{true, "1280x1024x24"};
  TempDir system, data;
  std::string main;
};

}  // namespace

TEST_F(WalkThrough, APersonsSession) {
  const std::string list = data.File("blocked.dat");
  const std::unique_ptr<Child> running = StartVexlor();
  Child& vexlor = *running;

  // Start: locate the data file, which does not exist yet, and have it created.
  Answer("Initialise Data File Before Proceeding", "Return");
  const std::string dialog = Wait("Locate DATA File");
  server.Run("xdotool windowactivate --sync " + dialog + " key ctrl+a type --delay 5 '" + data.File("blocked") + "'");
  ASSERT_TRUE(server.AcceptFileDialog(dialog));  // the name without extension gets ".dat"
  Answer("Confirm", "Return");                   // "File Does Not Exist... Create New File?": Yes
  Answer("Kestan", "Return");                    // "New Data File Created... <path>"
  main = Wait("Vexlor");
  const std::string entries = Wait("Current Data");
  Pause(800);
  EXPECT_EQ(ReadBytes(list), kBanner);
  EXPECT_EQ(ReadBytes(system.File("Gdata.loc")), list);
  Picture(entries, "walk-current-data.png");  // the banner, alone

  // A program to prohibit: its window comes after the start, so a refresh lists it on top.
  XClient target(server, {"caption=Walk Target;class=walk,VexWalk"});
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(server.WaitForManaged(target.ids()[0]));
  Keys(main, "alt+f");
  server.Run("xdotool key l");  // "&List Pids..."
  Pause();
  Picture(main, "walk-main.png");
  const int row = RowOf(std::to_string(target.pid()) + "\tWalk Target\tVexWalk");
  ASSERT_GE(row, 0);
  // Down the list with the arrow key, as a person does; every line reached asks.
  ClickMain(8 + 60, 48 + 6);
  for (int i = 0; i < row; ++i) {
    Answer("Confirm", "Escape");
    Keys(main, "Down");
  }
  Answer("Confirm", "Return");  // add it: Yes
  EXPECT_EQ(ReadBytes(list), kBanner + "\r\nWalk Target\tVexWalk\r\n");

  // Delete it again from the list window: its second line, after the banner.
  const Box e = Where(entries);
  server.Run("xdotool windowactivate --sync " + entries + " mousemove " + std::to_string(e.x + 40) + " " +
             std::to_string(e.y + 13 + 6) + " click 1");
  Pause();
  Answer("Confirm", "Return");
  EXPECT_EQ(ReadBytes(list), kBanner + "\r\n");
  // The question belonged to the list window, which has the keyboard again.
  EXPECT_EQ(std::stoul(server.Run("xdotool getactivewindow")), std::stoul(entries, nullptr, 16));

  // The Service Actions panel: messages on, then "Set Actions".
  ClickMain(8 + 6 + 8, 232 + 124 + 8);
  ClickMain(8 + 159 + 37, 232 + 155 + 8);
  const std::string ini = ReadBytes(data.File("selvik.ini"));
  EXPECT_EQ(ini, "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=15\r\n[Update]\r\ndelayt=3600\r\n[MESSAGE]\r\nmessage=1\r\n");

  // End the test client with the kill button: its line is still the one selected.
  ClickMain(38 + 12, 1 + 12);
  Answer("Kestan", "Return");  // "Process successfully terminated!"
  const int status = target.Wait(5000);
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(ReadBytes(list), kBanner + "\r\n");  // asked nothing more of the list

  // Help, then About: they read and write nothing.
  const std::vector<std::string> files = Files(list);
  Keys(main, "alt+h");
  server.Run("xdotool key h");
  const std::string help = Wait("Vexlor Help");
  Pause();
  Picture(help, "walk-help.png");
  server.Run("wmctrl -c 'Vexlor Help'");
  Keys(main, "alt+h");
  server.Run("xdotool key a");
  Answer("Have a Nice Day", "Return");
  const std::string about = Wait("About Kestan");
  Pause();
  Picture(about, "walk-about.png");
  Keys(about, "Return");
  EXPECT_EQ(Files(list), files);

  // Exit: nothing is saved on the way out.
  Keys(main, "alt+f");
  server.Run("xdotool key x");
  const int code = vexlor.Wait(10000);
  if (code == -1) server.Screenshot(ArtifactDir() + "/walk-still-running.png");
  ASSERT_NE(code, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0)
      << "status " << code << (WIFSIGNALED(code) ? " signal " + std::to_string(WTERMSIG(code)) : std::string());
  EXPECT_EQ(Files(list), files);
}

TEST_F(WalkThrough, KillingItsOwnLineEndsVexlorAtOnce) {
  const std::string list = data.File("own.dat");
  WriteBytes(list, kBanner);
  const std::unique_ptr<Child> vexlor = StartVexlor();
  ASSERT_TRUE(server.ChooseExistingFile("Initialise Data File Before Proceeding", "Locate DATA File", list));
  main = Wait("Vexlor");
  Wait("Current Data");
  Pause(800);

  // List anew, so Vexlor's own windows are in the list, and find the first of them.
  Keys(main, "alt+f");
  server.Run("xdotool key l");
  Pause();
  setenv("DISPLAY", server.display().c_str(), 1);
  os::CloseX11Connection();
  TListBox lines(nullptr, "lines");
  windows_list::FillWindowList(lines);
  os::CloseX11Connection();
  int row = -1;
  const std::string own = std::to_string(vexlor->pid()) + "\t";
  for (int r = 0; r < std::min(13, lines.Items->Count()) && row < 0; ++r) {  // the rows shown
    if (lines.Items->Strings(r).rfind(own, 0) == 0) row = r;
  }
  ASSERT_GE(row, 0) << "no line of Vexlor's own among the first shown";
  ClickMain(8 + 60, 48 + 13 * row + 6);
  Answer("Confirm", "Escape");  // not added: No
  ClickMain(38 + 12, 1 + 12);   // the kill button

  const int status = vexlor->Wait(10000);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  EXPECT_EQ(server.WaitForWindow("Kestan", 300), "");  // no notice left behind
  EXPECT_EQ(ReadBytes(list), kBanner);
}
