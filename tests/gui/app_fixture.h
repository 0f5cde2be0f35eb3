#pragma once
// The whole program started in the test's process on Qt's offscreen platform: a window
// source with known windows, a system folder and a data folder of the test's own, and a
// script that answers every box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstdlib>

#include "about/another.h"
#include "app/kestan_main.h"
#include "app/startup.h"
#include "box_script.h"
#include "platform/desktops/windows.h"
#include "prohibition/data_file.h"
#include "prohibition/entries_floater.h"
#include "temp_dir.h"

namespace testing_support {

inline const std::string kHint = "Click on 'pid' Tool button above";
inline const std::string kBannerText(prohibition::kBanner);

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot.reachable = true;
    snapshot.windows = {
        {0x400001, false, 508, "Inbox", "MailFrame"},
        {0x400002, true, 77, "Gone", "Vanished"},  // destroyed during the fill
        {0x400003, false, 3000000000u, "", "Desk"},
        {0x400004, false, 508, "Compose", "MailFrame"},
    };
    os::SetWindowSourceForTesting([this] { return snapshot; });
    setenv("VEXLOR_SYSTEM_DIR", system.path().c_str(), 1);
    dataFile = data.File("list.dat");
  }
  void TearDown() override {
    app::ShutDown();
    QApplication::processEvents();
    os::SetWindowSourceForTesting({});
    unsetenv("VEXLOR_SYSTEM_DIR");
  }

  // The first activation's questions, answered by choosing `path`, which exists.
  void ExpectLocated(const std::string& path) {
    boxes.Expect(BoxKind::OkCancel, IDOK).Expect(BoxKind::OpenFile, mrOk, path);
  }
  // Starts with `dataFile` holding `contents`.
  void StartWith(const std::string& contents) {
    WriteBytes(dataFile, contents);
    ExpectLocated(dataFile);
    Start();
  }
  void Start() {
    static int argc = 1;
    static char arg0[] = "gui_tests";
    static char* argv[] = {arg0, nullptr};
    app::StartUp(argc, argv);
    Settle();
  }
  static void Settle() {
    for (int i = 0; i < 5; ++i) {
      QApplication::processEvents();
      QTest::qWait(5);
    }
  }
  static std::vector<std::string> WindowLines() { return Kestan_Main->ListBox1->Items->All(); }
  static std::vector<std::string> Entries() { return Entries_Kestan->ListBox3->Items->All(); }
  std::string Locator() const { return ReadBytes(system.File("Gdata.loc")); }

  // A user's click on a line of a list, as the mouse gives it.
  static void ClickLine(TListBox* list, int row) {
    list->scrollTo(list->model()->index(row, 0));
    const QPoint at = list->visualRect(list->model()->index(row, 0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
  }
  // Clicks the window line whose text is `line`.
  static void ClickWindowLine(const std::string& line) {
    const auto& all = Kestan_Main->ListBox1->Items->All();
    const auto it = std::find(all.begin(), all.end(), line);
    ASSERT_NE(it, all.end()) << line;
    ClickLine(Kestan_Main->ListBox1, static_cast<int>(it - all.begin()));
  }

  os::WindowSnapshot snapshot;
  TempDir system;
  TempDir data;
  std::string dataFile;
  BoxScript boxes;
};

}  // namespace testing_support
