// What the GNOME Shell source makes of the extension's answers, without a shell.
#include "platform/desktops/gnome/gnome_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "platform/os/json_lines.h"
#include "socket_speaker.h"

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

// Root's end of the channel to the speaker run as the bus's user, who may replace it; the
// speaker's standard error shares the channel. Here a socket plays the speaker.
TEST(GnomeSpeakerChannel, AWarningIsPassedOverButALinePastTheBoundOrTheEndLosesTheShell) {
  struct Case {
    const char* what;
    std::string says;  // what comes instead of the list
    bool hangUp;
  } cases[] = {
      {"a line past the bound, without a newline", std::string(os::kMaxJsonLineBytes + 65536, 'x'), false},
      {"the end", "", true},
  };
  const std::string list = R"({"windows":[{"id":"4294967301","pid":4242,"title":"Inbox","class":"mail"}]})"
                           "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    os::UniqueFd theirs(pair[1]);
    const auto say = [&](const std::string& bytes) {
      ASSERT_EQ(::send(theirs.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    };
    // Its first word and the answer to the first list, a library's warning before each.
    say("(vexlor-gnome:4243): GLib-GIO-WARNING **: no session bus for accessibility\n{\"shellPid\":4242}\n"
        "==4243==WARNING: a sanitizer's note\n" +
        list);
    std::string error;
    auto source = os::GnomeShellWindowSource::Over(os::UniqueFd(pair[0]), -1, "wayland-test", &error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->CompositorPid(), 4242u);
    say("warning without a newline, then\n" + list);
    const os::WindowSnapshot listed = source->Snapshot();
    ASSERT_TRUE(listed.reachable) << listed.error;
    ASSERT_EQ(listed.windows.size(), 1u);
    EXPECT_EQ(listed.windows[0].caption, "Inbox");
    EXPECT_FALSE(source->Broken());

    // More than the socket holds: written beside the read.
    std::thread speaker = testing_support::SpeakBeside(theirs, c.says, c.hangUp);
    const os::WindowSnapshot after = source->Snapshot();
    EXPECT_FALSE(after.reachable);
    EXPECT_FALSE(after.error.empty());
    EXPECT_TRUE(source->Broken());
    source.reset();  // ends the channel, so a writer still at it stops
    speaker.join();
  }
}

}  // namespace
