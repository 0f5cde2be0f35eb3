// The list of a Wayland session: the compositor's windows beside XWayland's, each once, and
// what the compositor withholds told once a run.
#include <gtest/gtest.h>

#include "box_script.h"
#include "list_core/window_line.h"
#include "platform/desktops/desktop_windows.h"
#include "platform/desktops/wayland/wayland_source.h"
#include "platform/desktops/windows.h"
#include "platform/forms/listbox.h"
#include "windows_list/window_list.h"

using namespace testing_support;

namespace {

// Builds a snapshot of a source that answered, with its windows in the given order and the notice
// left empty unless one is passed.
os::WindowSnapshot Reached(std::vector<os::TopLevelWindow> windows, std::string notice = {}) {
  os::WindowSnapshot s;
  s.reachable = true;
  s.windows = std::move(windows);
  s.notice = std::move(notice);
  return s;
}

// Builds a snapshot of a source that could not be reached. Only the error is set; reachable and
// windows keep their defaults.
os::WindowSnapshot Unreached(std::string error) {
  os::WindowSnapshot s;
  s.error = std::move(error);
  return s;
}

// Turns each window into the text the list would show, so the cases compare lines rather than
// structs.
std::vector<std::string> Lines(const os::WindowSnapshot& s) {
  std::vector<std::string> out;
  for (const os::TopLevelWindow& w : s.windows) out.push_back(windows_list::WindowLineOf(w));
  return out;
}

}  // namespace

TEST(WaylandList, MergesTheCompositorsWindowsWithXWaylandsListingEachOnce) {
  // unknown has process 0, and that 0 still appears in its line instead of the window being
  // dropped.
  const os::TopLevelWindow native{os::kFirstWaylandWindow, false, 700, "Editor", "org.example.Editor"};
  const os::TopLevelWindow unknown{os::kFirstWaylandWindow + 1, false, 0, "Game", "org.example.Game"};
  // KWin names the process of an XWayland window too, with the X window's caption.
  const os::TopLevelWindow twice{os::kFirstWaylandWindow + 2, false, 800, "xterm", "XTerm"};
  // This is the same window as twice, with the same process and caption. The merge lists it once,
  // with the class xterm from this entry rather than XTerm.
  const os::TopLevelWindow onX{0x400001, false, 800, "xterm", "xterm"};
  // This window shares native's process but has its own caption, so it stays as a separate line.
  const os::TopLevelWindow otherOnX{0x400002, false, 700, "Editor dialog", "Editor"};
  const struct Case {
    const char* what;
    os::WindowSnapshot wayland, x11;
    bool reachable;
    std::vector<std::string> lines;
    std::string error, notice;
  } cases[] = {
      {"both, one window reported by both",
       Reached({native, unknown, twice}, "KWin ..."),
       Reached({onX, otherOnX}),
       true,
       {"700\tEditor\torg.example.Editor", "0\tGame\torg.example.Game", "800\txterm\txterm",
        "700\tEditor dialog\tEditor"},
       "",
       "KWin ..."},
      {"no X display",
       Reached({native}),
       Unreached("No X display is set"),
       true,
       {"700\tEditor\torg.example.Editor"},
       "",
       ""},
      {"compositor gone, X display there",
       Unreached("Cannot reach the Wayland display"),
       Reached({onX}),
       true,
       {"800\txterm\txterm"},
       "",
       ""},
      {"neither",
       Unreached("Cannot reach the Wayland display \"w\""),
       Unreached("No X display is set"),
       false,
       {},
       "Cannot reach the Wayland display \"w\"; No X display is set",
       ""},
  };
  // Across the cases, the merge is reachable when either source answered. The errors are joined
  // with "; " only when both fail, and the compositor's notice is passed on as it is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const os::WindowSnapshot merged = os::MergeDesktop(c.wayland, c.x11);
    EXPECT_EQ(merged.reachable, c.reachable);
    EXPECT_EQ(Lines(merged), c.lines);
    EXPECT_EQ(merged.error, c.error);
    EXPECT_EQ(merged.notice, c.notice);
  }
}

TEST(WaylandList, TellsWhatTheCompositorWithholdsOnceARunNotAtEveryRefresh) {
  os::WindowSnapshot snapshot =
      Reached({{0x400001, false, 508, "Inbox", "MailFrame"}}, "Vexlor test: the compositor withholds its windows");
  // Makes FillWindowList read this snapshot through the replaced source. The source is cleared
  // again at the end.
  os::SetWindowSourceForTesting([&] { return snapshot; });
  TListBox list(nullptr, "list");
  {
    BoxScript boxes;
    // Two fills with the same notice must show it just once, as the check on Texts below confirms.
    boxes.Expect(BoxKind::Notice, mrOk);
    windows_list::FillWindowList(list);
    windows_list::FillWindowList(list);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{snapshot.notice});
    EXPECT_EQ(list.Items->All(), std::vector<std::string>{"508\tInbox\tMailFrame"});
  }
  {
    // Another reason is news.
    snapshot.notice = "Vexlor test: another reason";
    // A fresh script sees only the boxes raised by this fill.
    BoxScript boxes;
    boxes.Expect(BoxKind::Notice, mrOk);
    windows_list::FillWindowList(list);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{snapshot.notice});
  }
  // Clearing the source keeps later tests from reading this snapshot.
  os::SetWindowSourceForTesting({});
}
