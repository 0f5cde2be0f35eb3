// What the GNOME Shell source makes of the extension's answers, without a shell.
#include "platform/desktops/gnome/gnome_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "event_loop.h"
#include "platform/os/json_lines.h"
#include "process.h"
#include "socket_speaker.h"
#include "temp_dir.h"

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
    auto source = os::GnomeShellWindowSource::Over(os::UniqueFd(pair[0]), -1, "wayland-test", 65534, &error);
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

// The speaker, as the shell's user would replace it: it says what it will, over a socket.
class FakeSpeaker : public testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ours_ = os::UniqueFd(pair[0]);
    theirs_ = os::UniqueFd(pair[1]);
    shellUid_ = ::geteuid() == 0 ? 65534 : ::geteuid();
  }
  void Say(const std::string& bytes) {
    ASSERT_EQ(::send(theirs_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  static std::string Window(int id, pid_t pid, const char* title) {
    return "{\"id\":\"" + std::to_string(id) + "\",\"pid\":" + std::to_string(pid) + ",\"title\":\"" + title +
           "\",\"class\":\"c\"}";
  }
  // The source over the speaker, which first lists `windows`.
  std::unique_ptr<os::GnomeShellWindowSource> Source(const std::string& windows) {
    Say("{\"shellPid\":4242}\n{\"windows\":[" + windows + "]}\n");
    std::string error;
    auto source = os::GnomeShellWindowSource::Over(std::move(ours_), -1, "wayland-test", shellUid_, &error);
    EXPECT_TRUE(source) << error;
    return source;
  }
  os::UniqueFd ours_, theirs_;
  uid_t shellUid_ = 0;
};

// The extension is the shell's user's to replace: the processes it names are believed only
// where they are that user's, and what is not believed is said, for the log.
TEST_F(FakeSpeaker, AProcessOfAnotherUserThanTheShellsIsNotBelievedAndItIsSaidWhy) {
  const pid_t users = testing_support::SleeperOf(shellUid_);
  // PID 1 is root's; 1 << 22 is past any PID this machine gives.
  auto source = Source(Window(1, 1, "init") + "," + Window(2, users, "own") + "," + Window(3, 1 << 22, "none"));
  ASSERT_TRUE(source);
  Say("{\"windows\":[" + Window(1, 1, "init") + "," + Window(2, users, "own") + "," + Window(3, 1 << 22, "none") +
      "]}\n");
  const os::WindowSnapshot snapshot = source->Snapshot();
  ASSERT_TRUE(snapshot.reachable) << snapshot.error;
  ASSERT_EQ(snapshot.windows.size(), 3u);
  std::map<std::string, os::TopLevelWindow> byTitle;
  for (const auto& w : snapshot.windows) byTitle[w.caption] = w;
  EXPECT_EQ(byTitle["init"].pid, 0u);
  EXPECT_EQ(byTitle["own"].pid, static_cast<std::uint32_t>(users));
  EXPECT_EQ(byTitle["none"].pid, 0u);

  EXPECT_FALSE(source->OwnerPid(byTitle["init"].id));
  const std::string doubt = source->OwnerDoubt(byTitle["init"].id);
  EXPECT_NE(doubt.find("PID 1 is a process of user 0, not of the display server's user " + std::to_string(shellUid_)),
            std::string::npos)
      << doubt;
  EXPECT_TRUE(source->OwnerDoubt(byTitle["own"].id).empty()) << "a doubt is of the window last asked about";
  EXPECT_EQ(source->OwnerPid(byTitle["own"].id), static_cast<std::uint32_t>(users));
  EXPECT_TRUE(source->OwnerDoubt(byTitle["own"].id).empty());
  EXPECT_FALSE(source->OwnerPid(byTitle["none"].id));
  EXPECT_NE(source->OwnerDoubt(byTitle["none"].id).find("is no process"), std::string::npos);
  ::kill(users, SIGKILL);
  ::waitpid(users, nullptr, 0);
}

// A shell that stops answering costs one wait, not one per window: the first request that
// is not answered in time loses it, and it is reached again at the next rescan.
TEST_F(FakeSpeaker, AShellThatStopsAnsweringIsLostOnceNotOncePerWindow) {
  auto source = Source(Window(1, 0, "a") + "," + Window(2, 0, "b") + "," + Window(3, 0, "c") + "," + Window(4, 0, "d"));
  ASSERT_TRUE(source);
  Say("{\"windows\":[" + Window(1, 0, "a") + "," + Window(2, 0, "b") + "," + Window(3, 0, "c") + "," +
      Window(4, 0, "d") + "]}\n");
  const os::WindowSnapshot snapshot = source->Snapshot();
  ASSERT_EQ(snapshot.windows.size(), 4u);
  // Nothing more is said: each close waits for an answer that does not come.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& w : snapshot.windows) EXPECT_FALSE(source->RequestClose(w.id));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(source->Broken());
  // One wait is 6 s; four would be 24 s.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(12));
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->Snapshot().reachable);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
}

// What the speaker sends unasked while a reply is awaited is kept up to a bound; beyond it,
// dropped, and every window looked at again.
TEST_F(FakeSpeaker, AFloodWhileAReplyIsAwaitedIsCappedAndEveryWindowLookedAtAgain) {
  auto source = Source("");
  ASSERT_TRUE(source);
  std::size_t notices = 0;
  std::vector<std::string> resyncs;
  source->OnResync([&](const std::string& why) { resyncs.push_back(why); });
  // The list the subscription asks for: nothing new.
  Say("{\"windows\":[]}\n");
  source->Watch([&](const std::vector<os::GnomeShellWindowSource::Notice>& batch) { notices += batch.size(); });
  std::string flood;
  for (int i = 0; i < 3000; ++i) flood += "{\"event\":\"added\",\"window\":" + Window(100 + i, 0, "flood") + "}\n";
  flood += "{\"windows\":[]}\n";
  std::thread speaker = testing_support::SpeakBeside(theirs_, flood, false);
  EXPECT_TRUE(source->Snapshot().reachable);
  speaker.join();
  EXPECT_TRUE(testing_support::PumpUntil([&] { return !resyncs.empty(); }, 5000)) << "no second look";
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_NE(resyncs[0].find("dropped"), std::string::npos) << resyncs[0];
  EXPECT_LE(notices, 1024u);
  EXPECT_FALSE(source->Broken());
}

// The extension the shell loaded, as root judges it: the system's copy, in a folder only
// root may change, on, and answering; anything else leaves the session's windows unseen.
TEST(GnomeUnwatchedCause, OnlyTheSystemsCopyOnAndAnsweringWatches) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of root's and of another user's";
  testing_support::TempDir tmp;
  const auto extension = [&](const std::string& name) {
    const std::string folder = tmp.File(name);
    ::mkdir(folder.c_str(), 0755);
    testing_support::WriteBytes(folder + "/extension.js", "");
    testing_support::WriteBytes(folder + "/metadata.json", "{}");
    return folder;
  };
  const std::string system = extension("system");
  const std::string writable = extension("writable");
  ::chmod((writable + "/extension.js").c_str(), 0666);
  const std::string users = extension("users");
  ASSERT_EQ(::chown(users.c_str(), 61000, 61000), 0);
  ::mkdir(tmp.File("open").c_str(), 0777);
  ::chmod(tmp.File("open").c_str(), 0777);  // past the umask; not sticky
  const std::string below = tmp.File("open/ext");
  ::mkdir(below.c_str(), 0755);
  testing_support::WriteBytes(below + "/extension.js", "");
  testing_support::WriteBytes(below + "/metadata.json", "{}");
  ASSERT_EQ(::symlink(system.c_str(), tmp.File("link").c_str()), 0);

  const auto info = [](int type, int state, std::string path) {
    os::GnomeExtensionInfo i;
    i.answered = true;
    i.installed = true;
    i.type = type;
    i.state = state;
    i.path = std::move(path);
    return i;
  };
  os::GnomeExtensionInfo unanswered;
  unanswered.error = "Timeout was reached";
  os::GnomeExtensionInfo missing;
  missing.answered = true;
  struct Case {
    const char* what;
    os::GnomeExtensionInfo info;
    bool refused;
    const char* cause;  // a part of it; "" for none
  } cases[] = {
      {"the system's, on", info(1, 1, system), false, ""},
      {"through a link to the system's", info(1, 1, tmp.File("link")), false, ""},
      {"the shell tells nothing", unanswered, false, "does not tell the state of its extensions"},
      {"not installed", missing, false, "is not installed"},
      {"a copy of the user's", info(2, 1, "/home/u/.local/share/gnome-shell/extensions/windowlist@vexlor.org"), false,
       "a copy of the user's replaces"},
      {"a file others may write", info(1, 1, writable), false, "where the user may change it"},
      {"a folder of another user's", info(1, 1, users), false, "where the user may change it"},
      {"below a folder everyone may write", info(1, 1, below), false, "where the user may change it"},
      {"a folder that is not there", info(1, 1, tmp.File("gone")), false, "where the user may change it"},
      {"off", info(1, 2, system), false, "is off"},
      {"not enabled yet", info(1, 6, system), false, "is off"},
      {"failed", info(1, 3, system), false, "failed to load"},
      {"out of date", info(1, 4, system), false, "failed to load"},
      {"refusing", info(1, 1, system), true, "refuses this program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string detail;
    const std::string cause = os::GnomeUnwatchedCause(c.info, c.refused, &detail);
    if (*c.cause == '\0') {
      EXPECT_EQ(cause, "") << detail;
    } else {
      EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
    }
  }
  // The details name what was found: the copy's path, what another user may change.
  std::string detail;
  os::GnomeUnwatchedCause(info(1, 1, writable), false, &detail);
  EXPECT_NE(detail.find(writable + "/extension.js"), std::string::npos) << detail;
}

// Over the speaker's channel: why a list failed, and what the shell says of the extension
// when asked, reach root with the answers.
TEST(GnomeSpeakerChannel, TheRefusalAndTheExtensionsStateReachRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a folder of root's";
  testing_support::TempDir system;
  testing_support::WriteBytes(system.File("extension.js"), "");
  testing_support::WriteBytes(system.File("metadata.json"), "{}");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  os::UniqueFd theirs(pair[1]);
  const auto say = [&](const std::string& bytes) {
    ASSERT_EQ(::send(theirs.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  say("{\"shellPid\":4242}\n{\"windows\":[]}\n");
  std::string error;
  auto source = os::GnomeShellWindowSource::Over(os::UniqueFd(pair[0]), -1, "wayland-test", 65534, &error);
  ASSERT_TRUE(source) << error;

  // A copy in the user's folder answers the list, but not as the system's would.
  say(R"({"windows":[]})"
      "\n"
      R"({"extension":{"answered":true,"installed":true,"type":2,"state":1,"path":"/home/u/x","error":""}})"
      "\n");
  ASSERT_TRUE(source->Snapshot().reachable);
  std::string detail;
  EXPECT_NE(source->Unwatched(false, &detail).find("a copy of the user's"), std::string::npos);
  EXPECT_NE(detail.find("/home/u/x"), std::string::npos) << detail;

  // Refused: the speaker tells so, with the state it found then.
  say(R"({"error":"refused","lost":false,"refused":true,)"
      R"("extension":{"answered":true,"installed":true,"type":1,"state":1,"path":")" +
      system.path() +
      R"(","error":""}})"
      "\n");
  const os::WindowSnapshot refused = source->Snapshot();
  EXPECT_FALSE(refused.reachable);
  const std::string cause = source->Unwatched(true, &detail);
  // The system's copy, on: the refusal is what is left.
  EXPECT_NE(cause.find("refuses this program"), std::string::npos) << cause << " / " << detail;
  EXPECT_FALSE(source->Broken());
}

}  // namespace
