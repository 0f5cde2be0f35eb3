// What the GNOME Shell source makes of the extension's answers, without a shell.
#include "platform/os/gnome_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

using Notice = os::GnomeShellWindowSource::Notice;

TEST(GnomeWindowLine, ClassFallsBackToTheAppId) {
  struct Case {
    const char* wmClass;
    const char* appId;
    const char* shown;
  } cases[] = {
      {"foot", "org.codeberg.dnkl.foot", "foot"},
      {"", "org.gtk.WidgetFactory4", "org.gtk.WidgetFactory4"},  // a Wayland client that set no class
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const os::GnomeWindow window{0x1'0000'0005, 4242, "Inbox — Mail", c.wmClass, c.appId, false};
    const os::TopLevelWindow line = os::GnomeWindowLine(window, 7);
    EXPECT_EQ(line.className, c.shown) << c.wmClass << " / " << c.appId;
    EXPECT_EQ(line.id, 7u);
    EXPECT_EQ(line.pid, 4242u);
    EXPECT_EQ(line.caption, "Inbox — Mail");
  }
}

TEST(GnomeHandles, GiveEachIdItsOwnHandleAndNeverOneTwice) {
  os::GnomeHandles handles;
  // Ids that agree in their low 32 bits must not share a handle.
  const os::WindowHandle low = handles.HandleOf(5);
  const os::WindowHandle high = handles.HandleOf(0x1'0000'0005);
  EXPECT_NE(low, 0u);
  EXPECT_NE(high, 0u);
  EXPECT_NE(low, high);
  EXPECT_EQ(handles.HandleOf(5), low) << "the same window keeps its handle";
  EXPECT_EQ(handles.IdOf(high), 0x1'0000'0005u);

  handles.Forget(5);
  EXPECT_FALSE(handles.IdOf(low)) << "a handle of a window that is gone names nothing";
  const os::WindowHandle again = handles.HandleOf(5);
  EXPECT_NE(again, low) << "a handle kept from before must not name the window that comes next";
  EXPECT_FALSE(handles.IdOf(0));
}

Notice Make(Notice::Kind kind, os::WindowHandle id, const char* caption = "") {
  return Notice{kind, os::TopLevelWindow{id, kind == Notice::Gone, 0, caption, "C"}};
}

TEST(CoalesceNotices, KeepsTheLatestPerWindowAndDropsWhatCameAndWent) {
  struct Case {
    const char* what;
    std::vector<Notice> raw;
    std::vector<std::pair<Notice::Kind, std::string>> expected;  // kind, caption
  } cases[] = {
      {"appeared, then retitled twice",
       {Make(Notice::Appeared, 1, "a"), Make(Notice::Changed, 1, "b"), Make(Notice::Changed, 1, "c")},
       {{Notice::Appeared, "c"}}},
      {"appeared and went", {Make(Notice::Appeared, 1, "a"), Make(Notice::Changed, 1, "b"), Make(Notice::Gone, 1)}, {}},
      {"retitled, then went", {Make(Notice::Changed, 1, "b"), Make(Notice::Gone, 1)}, {{Notice::Gone, ""}}},
      {"went, and a new window took nothing of it",
       {Make(Notice::Gone, 1), Make(Notice::Appeared, 2, "n")},
       {{Notice::Gone, ""}, {Notice::Appeared, "n"}}},
      {"two windows keep the order they were first named in",
       {Make(Notice::Changed, 2, "x"), Make(Notice::Appeared, 1, "a"), Make(Notice::Changed, 2, "y")},
       {{Notice::Changed, "y"}, {Notice::Appeared, "a"}}},
  };
  for (const auto& c : cases) {
    const auto out = os::CoalesceNotices(c.raw);
    ASSERT_EQ(out.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].kind, c.expected[i].first) << c.what;
      EXPECT_EQ(out[i].window.caption, c.expected[i].second) << c.what;
    }
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GnomeSessionBusAddress, TheSessionsOwnElseTheBusBesideTheWaylandSocket) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  ScopedEnv display("WAYLAND_DISPLAY", "wayland-0");
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/own-bus");
    EXPECT_EQ(os::GnomeSessionBusAddress("wayland-1"), "unix:path=/tmp/own-bus");
    EXPECT_EQ(os::GnomeSessionBusAddress("/run/user/1000/wayland-1"), "unix:path=/tmp/own-bus");
    // Another user's socket, named by root, whose shell has a bus of its own.
    EXPECT_EQ(os::GnomeSessionBusAddress("/run/user/1001/wayland-1"), "unix:path=/run/user/1001/bus");
  }
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EXPECT_EQ(os::GnomeSessionBusAddress("/run/user/1001/wayland-1"), "unix:path=/run/user/1001/bus");
  EXPECT_EQ(os::GnomeSessionBusAddress("wayland-1"), "unix:path=/run/user/1000/bus");
  EXPECT_EQ(os::GnomeSessionBusAddress(""), "unix:path=/run/user/1000/bus");
  EXPECT_EQ(os::WaylandSocketPath(""), "/run/user/1000/wayland-0");
}

}  // namespace
