// The window list against a real X server with a window manager and real clients,
// cross-checked with what xprop and wmctrl report.
#include "platform/desktops/x11/x11_windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include "box_script.h"
#include "platform/forms/listbox.h"
#include "windows_list/process_kill.h"
#include "windows_list/window_list.h"
#include "x_client.h"
#include "x_server.h"
#include "x_suite.h"

using namespace testing_support;

namespace {

class X11Windows : public XServerSuite {
 protected:
  void SetUp() override {
    XServerSuite::SetUp();
    if (HasFatalFailure()) return;
    setenv("DISPLAY", server->display().c_str(), 1);
    os::CloseX11Connection();
  }
  void TearDown() override {
    os::SetSnapshotHookForTesting({});
    os::CloseX11Connection();
  }

  static std::vector<std::string> Fill() {
    TListBox list(nullptr, "list");
    windows_list::FillWindowList(list);
    return list.Items->All();
  }
  static int CountOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  static int IndexOf(const std::vector<std::string>& lines, const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

}  // namespace

TEST_F(X11Windows, ListsEveryTopLevelWindowWithItsTrueProcessCaptionAndClass) {
  const std::string longCaption = std::string(108, 'L') + "\\xc3\\xa9" + std::string(40, 'l');
  const std::string longClass = std::string(120, 'K');
  XClient client(*server, {
                              "caption=Vexlor Test Alpha;class=alpha,VexAlpha",
                              "caption=Vexlor Test Hidden;class=hidden,VexHidden;unmapped",
                              "caption=Vexlor Test Popup;class=popup,VexPopup;override",
                              "caption=Vexlor Test Liar;class=liar,VexLiar;pid=424242",
                              "wmname=Vexlor Caf\\xe9;class=latin,VexLatin",
                              "class=blank,VexBlank;unmapped",
                              "caption=" + longCaption + ";class=long," + longClass + ";unmapped",
                              "caption=Vexlor Test NoPid;class=nopid,VexNoPid;nopid;unmapped",
                              "caption=Vexlor Line one\\x0aLine two\\x0d;class=break,VexBreak;unmapped",
                          });
  ASSERT_TRUE(client.ok());
  for (size_t managed : {0u, 3u, 4u}) ASSERT_TRUE(server->WaitForManaged(client.ids()[managed])) << managed;
  const std::string pid = std::to_string(client.pid());
  const std::vector<std::string> lines = Fill();
  const std::vector<std::string> expected = {
      pid + "\tVexlor Test Alpha\tVexAlpha",
      pid + "\tVexlor Test Hidden\tVexHidden",
      pid + "\tVexlor Test Popup\tVexPopup",
      pid + "\tVexlor Test Liar\tVexLiar",     // the true process, not the claimed 424242
      pid + "\tVexlor Caf\xC3\xA9\tVexLatin",  // WM_NAME in Latin-1, listed as UTF-8
      pid + "\t\tVexBlank",
      pid + "\t" + std::string(108, 'L') + "\t" + std::string(94, 'K'),  // cuts, é not split
      pid + "\tVexlor Test NoPid\tVexNoPid",
      pid + "\tVexlor Line one Line two \tVexBreak",  // one line, whatever breaks the caption holds
  };
  for (const auto& line : expected) EXPECT_EQ(CountOf(lines, line), 1) << line << "\nin\n" << Joined(lines);
  for (const auto& line : lines) EXPECT_EQ(line.find("424242"), std::string::npos) << line;

  // One line for every window at the top of the tree, as xwininfo counts them.
  const std::string tree = server->Run("xwininfo -root -children");
  const auto counted = tree.find(" children:");
  ASSERT_NE(counted, std::string::npos) << tree;
  const size_t start = tree.rfind('\n', counted) + 1;
  EXPECT_EQ(lines.size(), static_cast<size_t>(std::atoi(tree.c_str() + start))) << tree << Joined(lines);

  // Cross-check with xprop: the class of every test window as xprop reads it, and the
  // process that a truthful one names.
  for (size_t i : {0u, 1u, 2u, 4u, 5u}) {
    EXPECT_NE(server->Run("xprop -id " + client.ids()[i] + " _NET_WM_PID").find("= " + pid), std::string::npos) << i;
  }
  const std::vector<std::string> classes = {"VexAlpha", "VexHidden", "VexPopup", "VexLiar", "VexLatin", "VexBlank"};
  for (size_t i = 0; i < classes.size(); ++i) {
    const std::string out = server->Run("xprop -id " + client.ids()[i] + " WM_CLASS");
    EXPECT_NE(out.find("\"" + classes[i] + "\""), std::string::npos) << out;
  }

  // Cross-check with wmctrl: every window it sees is listed with the PID it reports,
  // but for the one that lies about its PID.
  std::istringstream wm(server->Run("wmctrl -lp"));
  std::string row;
  int seen = 0;
  while (std::getline(wm, row)) {
    std::istringstream f(row);
    std::string id, desk, wpid, host, title;
    f >> id >> desk >> wpid >> host;
    std::getline(f, title);
    title.erase(0, title.find_first_not_of(' '));
    if (title.rfind("Vexlor", 0) != 0) continue;
    ++seen;
    const int at = IndexOf(lines, "\t" + title + "\t");
    ASSERT_GE(at, 0) << title;
    const std::string listedPid = lines[static_cast<size_t>(at)].substr(0, lines[static_cast<size_t>(at)].find('\t'));
    if (title == "Vexlor Test Liar") {
      EXPECT_EQ(wpid, "424242");
      EXPECT_EQ(listedPid, pid);
    } else {
      EXPECT_EQ(listedPid, wpid) << title;
    }
  }
  // wmctrl shows only Alpha and Liar by title: it prints "N/A" for a Latin-1 WM_NAME,
  // which xprop reads as the list does.
  EXPECT_EQ(seen, 2);
  EXPECT_NE(server->Run("xprop -id " + client.ids()[4] + " WM_NAME").find("\"Vexlor Caf\xC3\xA9\""), std::string::npos);
}

TEST_F(X11Windows, TopmostFirstAndOneLinePerWindowOfAProcess) {
  XClient client(*server,
                 {"caption=Vexlor Under;class=u,VexStack;unmapped", "caption=Vexlor Over;class=o,VexStack;unmapped"});
  ASSERT_TRUE(client.ok());
  const std::vector<std::string> lines = Fill();
  const int over = IndexOf(lines, "\tVexlor Over\t");
  const int under = IndexOf(lines, "\tVexlor Under\t");
  ASSERT_GE(over, 0);
  ASSERT_GE(under, 0);
  EXPECT_LT(over, under);  // made later, so it stands above
}

TEST_F(X11Windows, AWindowDestroyedDuringTheFillIsSkippedAndTheRestListed) {
  // Known from an earlier refresh, its end comes as an event; never seen before, the
  // server's answers about it come back as errors.
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "known" : "new");
    XClient client(*server,
                   {"caption=Vexlor Bottom;class=b,VexGone;unmapped", "caption=Vexlor Doomed;class=d,VexGone;unmapped",
                    "caption=Vexlor Top;class=t,VexGone;unmapped"});
    ASSERT_TRUE(client.ok());
    if (known) {
      ASSERT_GE(IndexOf(Fill(), "\tVexlor Doomed\t"), 0);
    } else {
      os::CloseX11Connection();
    }
    bool destroyed = false;
    os::SetSnapshotHookForTesting([&] { destroyed = client.Destroy(1); });
    const std::vector<std::string> lines = Fill();
    os::SetSnapshotHookForTesting({});
    ASSERT_TRUE(destroyed);
    EXPECT_GE(IndexOf(lines, "\tVexlor Top\t"), 0) << Joined(lines);
    EXPECT_EQ(IndexOf(lines, "\tVexlor Doomed\t"), -1) << Joined(lines);
    EXPECT_GE(IndexOf(lines, "\tVexlor Bottom\t"), 0) << Joined(lines);  // listed after the gone one
  }
}

TEST_F(X11Windows, RefreshesFollowWindowsComingAndGoing) {
  auto first = std::make_unique<XClient>(*server, std::vector<std::string>{"caption=Vexlor Early;class=e,VexCome"});
  ASSERT_TRUE(first->ok());
  ASSERT_TRUE(server->WaitForManaged(first->ids()[0]));
  std::vector<std::string> lines = Fill();
  EXPECT_GE(IndexOf(lines, "\tVexlor Early\t"), 0) << Joined(lines);

  // A window managed after the last refresh is found inside its new frame.
  XClient second(*server, {"caption=Vexlor Late;class=l,VexCome"});
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(server->WaitForManaged(second.ids()[0]));
  lines = Fill();
  EXPECT_EQ(CountOf(lines, std::to_string(second.pid()) + "\tVexlor Late\tVexCome"), 1) << Joined(lines);
  EXPECT_GE(IndexOf(lines, "\tVexlor Early\t"), 0);

  // A caption changed since the last refresh is listed as it is now.
  ASSERT_TRUE(second.Rename(0, "Vexlor Renamed"));
  lines = Fill();
  EXPECT_EQ(IndexOf(lines, "\tVexlor Late\t"), -1) << Joined(lines);
  EXPECT_EQ(CountOf(lines, std::to_string(second.pid()) + "\tVexlor Renamed\tVexCome"), 1) << Joined(lines);

  // And one whose program ended is gone.
  first.reset();
  for (int i = 0; i < 100 && IndexOf(Fill(), "\tVexlor Early\t") >= 0; ++i) QApplication::processEvents();
  lines = Fill();
  EXPECT_EQ(IndexOf(lines, "\tVexlor Early\t"), -1) << Joined(lines);
  EXPECT_GE(IndexOf(lines, "\tVexlor Renamed\t"), 0);
}

TEST_F(X11Windows, AClientFromElsewhereNamesNoProcessOfOurs) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give the server a network of its own";
  XServer tcpServer(false, "1280x1024x24", true);
  ASSERT_TRUE(tcpServer.ok()) << tcpServer.error();
  setenv("DISPLAY", tcpServer.display().c_str(), 1);
  os::CloseX11Connection();
  Child bystander({"sleep", "600"}, {}, false, false);
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string pid = std::to_string(bystander.pid());
  // Over TCP the server cannot tell the client's process, so only the window's own claim
  // is left; it counts where the window says it runs here.
  XClient remote = XClient::OverTcp(
      tcpServer, {"caption=Vexlor From Afar;class=far,VexFar;machine=elsewhere.example;pid=" + pid,
                  "caption=Vexlor Unnamed;class=anon,VexAnon;pid=" + pid,
                  "caption=Vexlor From Here;class=here,VexHere;machine=" + std::string(host) + ";pid=" + pid});
  ASSERT_TRUE(remote.ok());

  TListBox list(nullptr, "list");
  windows_list::FillWindowList(list);
  const std::vector<std::string> lines = list.Items->All();
  EXPECT_EQ(CountOf(lines, "0\tVexlor From Afar\tVexFar"), 1) << Joined(lines);
  EXPECT_EQ(CountOf(lines, "0\tVexlor Unnamed\tVexAnon"), 1) << Joined(lines);
  EXPECT_EQ(CountOf(lines, pid + "\tVexlor From Here\tVexHere"), 1) << Joined(lines);

  BoxScript boxes;
  boxes.Expect(BoxKind::Notice, mrOk);
  list.SetItemIndex(IndexOf(lines, "\tVexlor From Afar\t"));
  ASSERT_EQ(list.ItemIndex(), IndexOf(lines, "\tVexlor From Afar\t"));
  windows_list::KillSelectedProcess(list);
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Could not open process requested!"});
  EXPECT_TRUE(bystander.Running());

  os::CloseX11Connection();
  setenv("DISPLAY", server->display().c_str(), 1);
}

TEST_F(X11Windows, NoReachableDisplayLeavesTheListEmptyAndSaysWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "No windows can be listed: No X display is set (DISPLAY is empty)."},
      {":4711", "No windows can be listed: Cannot reach the X display \":4711\"."},
  };
  for (const auto& [display, message] : cases) {
    if (display.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display.c_str(), 1);
    }
    os::CloseX11Connection();
    BoxScript boxes;
    boxes.Expect(BoxKind::Notice, mrOk);
    EXPECT_TRUE(Fill().empty());
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{message});
  }
  setenv("DISPLAY", server->display().c_str(), 1);
}
