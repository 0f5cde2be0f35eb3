// GNOME Shell on Wayland, headless, with the window list extension: the source lists a
// Wayland window with its process, title and class, hears it retitled, closes it; a
// program the extension does not name is refused.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop_user.h"
#include "event_loop.h"
#include "platform/desktops/gnome/gnome_source.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using os::GnomeShellWindowSource;
using testing_support::Child;
using testing_support::PumpUntil;
using testing_support::TempDir;

// The processes of the user that are still to end or to be reaped. A zombie whose parent
// is PID 1 is left out: it is no longer anyone's here (PID 1 on these machines does not reap
// orphans), and the next throwaway user may get the same ID.
std::vector<pid_t> ProcessesOf(uid_t uid) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // By the real user in its status: a process that made itself undumpable shows a
    // folder of root's.
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    std::string line;
    bool zombie = false;
    long real = -1, parent = -1;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      if (line.rfind("PPid:", 0) == 0) parent = std::strtol(line.c_str() + 5, nullptr, 10);
      if (line.rfind("Uid:", 0) == 0) real = std::strtol(line.c_str() + 4, nullptr, 10);
    }
    if (real != static_cast<long>(uid) || (zombie && parent == 1)) continue;
    pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// The service's binary as the shell sees the caller's program: links resolved.
std::string SelvikBinary() {
  const char* selvik = std::getenv("SELVIK_BINARY");
  return selvik ? std::filesystem::canonical(selvik).string() : std::string();
}

bool Ended(pid_t pid) {
  // The test reaps its own children; one already reaped is gone from /proc.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

std::string Describe(const std::vector<os::GnomeShellWindowSource::Notice>& notices) {
  std::string text = "notices:";
  for (const auto& n : notices) {
    text += " " + std::to_string(n.kind) + "/" + std::to_string(n.window.id) + "/" + n.window.caption + "/" +
            n.window.className + "/" + std::to_string(n.window.pid);
  }
  return text;
}

class GnomeShellTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = testing_support::DesktopUser::Unavailable(
        "to run the shell as a throwaway user", {"gnome-shell", "foot", "dbus-run-session", "gsettings", "gdbus"});
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // The shell's helpers outlive their parents; as their reaper this test leaves no zombie.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // An account of this run's alone: the test ends every process of it at the end.
    auto user = std::make_unique<testing_support::DesktopUser>("vexlorgn" + std::to_string(getpid()), "gnome",
                                                               testing_support::DesktopUser::Account::RemovedAfter);
    ASSERT_TRUE(user->ok()) << user->error();
    user_ = std::move(user);
    uid_ = user_->uid();
    home_ = user_->home();
    runtime_ = user_->runtime();

    const std::string extensions = home_ + "/.local/share/gnome-shell/extensions";
    std::filesystem::create_directories(extensions);
    std::filesystem::copy(VEXLOR_GNOME_EXTENSION_DIR, extensions + "/" + os::kGnomeExtensionUuid,
                          std::filesystem::copy_options::recursive);
    Patch(extensions + "/" + os::kGnomeExtensionUuid);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(user_->HandOver(home_ + "/.local")) << user_->error();

    // The session bus listens in the runtime folder, as the system's does: the source finds
    // it beside the Wayland socket.
    testing_support::WriteBytes(user_->File("session.conf"),
                                "<busconfig><type>session</type><listen>unix:path=" + runtime_ +
                                    "/bus</listen><standard_session_servicedirs/>"
                                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                    "<allow eavesdrop=\"true\"/>"
                                    "<allow own=\"*\"/></policy></busconfig>\n");
    // The shell wants a system bus for logind; a second session bus stands in for it.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    testing_support::WriteBytes(user_->File("start.sh"),
                                "export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS\n"
                                "exec dbus-run-session --config-file=\"$DIR/session.conf\" -- sh -c '\n"
                                "set -e\n"
                                "gsettings set org.gnome.shell enabled-extensions \"[\\\"" +
                                    std::string(os::kGnomeExtensionUuid) +
                                    "\\\"]\"\n"
                                    "gsettings set org.gnome.shell disable-user-extensions false\n"
                                    "gsettings --schemadir \"$EXTENSION/schemas\" set org.vexlor.WindowList "
                                    "allowed-callers \"[\\\"$ALLOWED\\\", \\\"$SELVIK\\\"]\"\n"
                                    "exec gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800 "
                                    "--wayland-display vx-wayland'\n");
    shell_ = std::make_unique<Child>(
        AsUser({"DIR=" + user_->root(), "EXTENSION=" + extensions + "/" + os::kGnomeExtensionUuid,
                "ALLOWED=" + std::string(self, static_cast<size_t>(n)), "SELVIK=" + SelvikBinary(), "dbus-run-session",
                "--", "sh", user_->File("start.sh")}),
        std::map<std::string, std::string>{}, false, false);
    socket_ = runtime_ + "/vx-wayland";
    std::string why;
    ASSERT_TRUE(PumpUntil(
        [&] {
          source_ = GnomeShellWindowSource::Open(socket_, &why);
          return source_ != nullptr;
        },
        30000))
        << why;
  }

  void TearDown() override {
    source_.reset();
    if (!user_) return;
    // Every process of the throwaway user is this test's; the shell ends on SIGTERM (with a
    // crash it is known for), the rest as their buses go.
    for (pid_t pid : ProcessesOf(uid_)) kill(pid, SIGTERM);
    if (shell_) shell_->Wait(5000);
    // As their reaper this test waits for every one of them, zombies too: a process whose
    // threads are still ending shows as a zombie before it can be reaped.
    auto reapedAll = [&] {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return ProcessesOf(uid_).empty();
    };
    if (!PumpUntil(reapedAll, 2000)) {
      for (pid_t pid : ProcessesOf(uid_)) kill(pid, SIGKILL);
    }
    EXPECT_TRUE(PumpUntil(reapedAll, 5000)) << "the shell's processes stayed";
    shell_.reset();
    user_.reset();
  }

  // Changes the user's copy of the extension before the shell starts: the user may.
  virtual void Patch(const std::string& /*extension*/) {}

  // argv run as the throwaway user, with an environment of its own; NAME=VALUE words
  // before the program are added to it.
  std::vector<std::string> AsUser(const std::vector<std::string>& argv) const { return user_->AsUser({}, argv); }

  const os::TopLevelWindow* Find(const os::WindowSnapshot& snapshot, std::uint32_t pid) {
    for (const auto& w : snapshot.windows) {
      if (w.pid == pid) return &w;
    }
    return nullptr;
  }

  std::unique_ptr<testing_support::DesktopUser> user_;  // and the test's folder
  uid_t uid_ = 0;
  std::string home_, runtime_, socket_;
  std::unique_ptr<Child> shell_;
  std::unique_ptr<GnomeShellWindowSource> source_;
};

TEST_F(GnomeShellTest, ListsRetitlesAndClosesAWaylandWindow) {
  EXPECT_TRUE(os::CompositorIsGnomeShell(socket_));
  const std::uint32_t shell = source_->CompositorPid();
  ASSERT_GT(shell, 0u);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(shell) + "/exe").filename(), "gnome-shell");

  std::vector<GnomeShellWindowSource::Notice> notices;
  source_->Watch([&](const std::vector<GnomeShellWindowSource::Notice>& batch) {
    notices.insert(notices.end(), batch.begin(), batch.end());
  });

  // The title changes when the test says so, by a file appearing.
  const std::string go = user_->File("go");
  Child foot(
      AsUser({"WAYLAND_DISPLAY=vx-wayland", "foot", "--app-id=org.vexlor.GnomeTest", "--title=Before", "sh", "-c",
              "while [ ! -e " + go + " ]; do sleep 0.05; done; printf '\\033]2;After\\033\\\\'; exec sleep 60"}),
      {}, false, false);
  const auto pid = static_cast<std::uint32_t>(foot.pid());

  os::WindowSnapshot snapshot;
  ASSERT_TRUE(PumpUntil(
      [&] {
        snapshot = source_->Snapshot();
        return Find(snapshot, pid) != nullptr;
      },
      10000))
      << snapshot.error;
  const os::TopLevelWindow window = *Find(snapshot, pid);
  EXPECT_EQ(window.caption, "Before");
  EXPECT_EQ(window.className, "org.vexlor.GnomeTest");
  EXPECT_EQ(source_->OwnerPid(window.id), pid);
  ASSERT_TRUE(PumpUntil([&] { return !notices.empty(); }, 5000));
  EXPECT_EQ(notices.front().kind, GnomeShellWindowSource::Notice::Appeared);
  EXPECT_EQ(notices.front().window.id, window.id);

  notices.clear();
  testing_support::WriteBytes(go, "");
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (const auto& n : notices) {
          if (n.kind == GnomeShellWindowSource::Notice::Changed && n.window.id == window.id &&
              n.window.caption == "After")
            return true;
        }
        return false;
      },
      10000));
  EXPECT_EQ(notices.back().window.className, "org.vexlor.GnomeTest");
  EXPECT_EQ(notices.back().window.pid, pid);

  notices.clear();
  ASSERT_TRUE(source_->RequestClose(window.id));
  // foot ends its shell and itself when its window is closed.
  const int status = foot.Wait(10000);
  EXPECT_NE(status, -1) << "foot is still running after the close request";
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (const auto& n : notices) {
          if (n.kind == GnomeShellWindowSource::Notice::Gone && n.window.id == window.id) return true;
        }
        return false;
      },
      5000))
      << Describe(notices);
  EXPECT_TRUE(PumpUntil([&] { return Find(source_->Snapshot(), pid) == nullptr; }, 5000));
  EXPECT_FALSE(source_->RequestClose(window.id)) << "a window that is gone is not closed again";
  EXPECT_FALSE(source_->Broken());
}

TEST_F(GnomeShellTest, RefusesAProgramNotAllowedAndSaysHowToEnableItWhenOff) {
  int status = 0;
  const std::vector<std::string> argv =
      AsUser({"gdbus", "call", "--address", "unix:path=" + runtime_ + "/bus", "--dest", "org.gnome.Shell",
              "--object-path", "/org/vexlor/WindowList", "--method", "org.vexlor.WindowList.List"});
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  const std::string output = testing_support::RunCommand(command + "2>&1", {}, &status);
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << output;
  EXPECT_NE(output.find("/usr/bin/gdbus"), std::string::npos) << "the refusal names the program: " << output;

  // The user turns the extension off: the source says so, and Open says how to turn it on.
  std::string off;
  for (const auto& a : AsUser({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus", "gsettings", "set",
                               "org.gnome.shell", "enabled-extensions", "[]"}))
    off += "'" + a + "' ";
  testing_support::RunCommand(off, {}, &status);
  ASSERT_EQ(status, 0);
  std::string why;
  ASSERT_TRUE(PumpUntil([&] { return !GnomeShellWindowSource::Open(socket_, &why); }, 10000));
  EXPECT_NE(why.find("gnome-extensions enable windowlist@vexlor.org"), std::string::npos) << why;
  EXPECT_NE(why.find("/etc/dconf/db/local.d/"), std::string::npos) << why;
  const os::WindowSnapshot snapshot = source_->Snapshot();
  EXPECT_FALSE(snapshot.reachable);
  EXPECT_TRUE(source_->Broken());
}

// The bus socket is in the user's runtime folder, where the user may put a link to any
// socket of the machine in its place (the system bus's, another user's bus): root follows
// none, and reaches the shell again once the real socket is back.
TEST_F(GnomeShellTest, ABusSocketSwappedForALinkIsNotFollowed) {
  const std::string bus = runtime_ + "/bus";
  const auto asUser = [&](const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& a : AsUser(argv)) command += "'" + a + "' ";
    int status = -1;
    testing_support::RunCommand(command, {}, &status);
    return status;
  };
  ASSERT_EQ(asUser({"mv", bus, bus + ".real"}), 0);
  ASSERT_EQ(asUser({"ln", "-s", "/run/dbus/system_bus_socket", bus}), 0);
  std::string why;
  EXPECT_FALSE(GnomeShellWindowSource::Open(socket_, &why));
  EXPECT_NE(why.find("link, which is not followed"), std::string::npos) << why;
  ASSERT_EQ(asUser({"mv", "-f", bus + ".real", bus}), 0);
  EXPECT_TRUE(GnomeShellWindowSource::Open(socket_, &why)) << why;
}

// Selvik, as root, through the same source: it closes a prohibited window of the shell's,
// and one retitled into a prohibited title as soon as the shell tells it.
TEST_F(GnomeShellTest, SelvikClosesAProhibitedWindowAndOneRetitledIntoABan) {
  const std::string selvik = SelvikBinary();
  ASSERT_FALSE(selvik.empty()) << "SELVIK_BINARY is not set";
  TempDir system;
  TempDir data;
  const std::string dataFile = data.File("list.dat");
  testing_support::WriteBytes(dataFile,
                              "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE\r\n"
                              "Vexlor Gnome Banned\torg.vexlor.ban\r\n");
  testing_support::WriteBytes(data.File("selvik.ini"),
                              "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Selvik]\r\ngrace=0.3\r\n");
  testing_support::WriteBytes(system.File("Gdata.loc"), dataFile);
  // Root's own session bus, where the test has one, is not the shell's: the bus beside the
  // socket is.
  const std::string run = "env -u DBUS_SESSION_BUS_ADDRESS VEXLOR_SYSTEM_DIR='" + system.path() +
                          "' DBUS_SYSTEM_BUS_ADDRESS='unix:path=" + system.File("no-bus") + "' '" + selvik + "' ";

  const std::string go = user_->File("ban");
  Child banned(AsUser({"WAYLAND_DISPLAY=vx-wayland", "foot", "--app-id=org.vexlor.ban", "--title=Vexlor Gnome Banned",
                       "sleep", "60"}),
               {}, false, false);
  Child later(AsUser({"WAYLAND_DISPLAY=vx-wayland", "foot", "--app-id=org.vexlor.ban", "--title=Vexlor Gnome Innocent",
                      "sh", "-c",
                      "while [ ! -e " + go +
                          " ]; do sleep 0.05; done; printf '\\033]2;vexlor gnome BANNED\\033\\\\'; "
                          "exec sleep 60"}),
              {}, false, false);
  const std::string line = std::to_string(banned.pid()) + "\tVexlor Gnome Banned\torg.vexlor.ban";
  std::string listed;
  int status = -1;
  ASSERT_TRUE(PumpUntil(
      [&] {
        listed = testing_support::RunCommand(run + "list --wayland '" + socket_ + "' 2>&1", {}, &status);
        return listed.find(line + "\n") != std::string::npos &&
               listed.find(std::to_string(later.pid()) + "\tVexlor Gnome Innocent") != std::string::npos;
      },
      15000))
      << listed;
  EXPECT_EQ(status, 0) << listed;

  const std::string log = system.File("selvik.log");
  Child service({"sh", "-c", "exec " + run + "run --wayland '" + socket_ + "' >'" + log + "' 2>&1"}, {}, false, false);
  EXPECT_TRUE(PumpUntil([&] { return Ended(banned.pid()); }, 15000)) << testing_support::ReadBytes(log);
  EXPECT_FALSE(Ended(later.pid())) << "an innocent window was closed: " << testing_support::ReadBytes(log);
  testing_support::WriteBytes(go, "");
  EXPECT_TRUE(PumpUntil([&] { return Ended(later.pid()); }, 15000)) << testing_support::ReadBytes(log);
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(5000), -1);
}

// The real shell, run by its user with their own copy of the extension in ours' place (the
// user may: it shadows the system's), which names another user's process for every window.
// The shell is GNOME Shell all right; what the extension says is still the user's word, and a
// process of another user than the shell's is not believed: it lives, the window still gets
// its close request, and the log says why no process was believed.
class GnomeShellLyingTest : public GnomeShellTest {
 protected:
  void SetUp() override {
    const std::string unavailable =
        testing_support::DesktopUser::Unavailable("to run a process as another throwaway user", {"sleep"});
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    other_ = std::make_unique<testing_support::DesktopUser>("vexlorgo" + std::to_string(getpid()), "gnome-other",
                                                            testing_support::DesktopUser::Account::RemovedAfter);
    ASSERT_TRUE(other_->ok()) << other_->error();
    victim_ = std::make_unique<Child>(other_->AsUser({}, {"sleep", "120"}), std::map<std::string, std::string>{}, false,
                                      false);
    ASSERT_TRUE(PumpUntil(
        [&] { return testing_support::ReadBytes("/proc/" + std::to_string(victim_->pid()) + "/comm") == "sleep\n"; },
        5000));
    GnomeShellTest::SetUp();
  }
  void TearDown() override {
    GnomeShellTest::TearDown();
    victim_.reset();
    other_.reset();
  }
  void Patch(const std::string& extension) override {
    const std::string script = extension + "/extension.js";
    std::string text = testing_support::ReadBytes(script);
    const std::string honest = "window.get_pid()";
    const auto at = text.find(honest);
    ASSERT_NE(at, std::string::npos) << "the extension no longer asks the window for its process";
    text.replace(at, honest.size(), std::to_string(victim_->pid()));
    testing_support::WriteBytes(script, text);
  }

  std::unique_ptr<testing_support::DesktopUser> other_;
  std::unique_ptr<Child> victim_;
};

TEST_F(GnomeShellLyingTest, SelvikBelievesNoProcessOfAnotherUserThanTheShellsAndSaysWhy) {
  EXPECT_TRUE(os::CompositorIsGnomeShell(socket_));
  const std::string selvik = SelvikBinary();
  ASSERT_FALSE(selvik.empty()) << "SELVIK_BINARY is not set";
  TempDir system;
  TempDir data;
  const std::string dataFile = data.File("list.dat");
  testing_support::WriteBytes(dataFile,
                              "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE\r\n"
                              "Vexlor Gnome Lied\torg.vexlor.lied\r\n");
  testing_support::WriteBytes(data.File("selvik.ini"),
                              "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Selvik]\r\ngrace=0.3\r\n");
  testing_support::WriteBytes(system.File("Gdata.loc"), dataFile);
  const std::string run = "env -u DBUS_SESSION_BUS_ADDRESS VEXLOR_SYSTEM_DIR='" + system.path() +
                          "' DBUS_SYSTEM_BUS_ADDRESS='unix:path=" + system.File("no-bus") + "' '" + selvik + "' ";
  Child window(AsUser({"WAYLAND_DISPLAY=vx-wayland", "foot", "--app-id=org.vexlor.lied", "--title=Vexlor Gnome Lied",
                       "sleep", "60"}),
               {}, false, false);
  // The extension names the other user's process for the window; the list shows none.
  std::string listed;
  ASSERT_TRUE(PumpUntil(
      [&] {
        listed = testing_support::RunCommand(run + "list --wayland '" + socket_ + "' 2>&1");
        return listed.find("\tVexlor Gnome Lied\torg.vexlor.lied") != std::string::npos;
      },
      15000))
      << listed;
  EXPECT_NE(listed.find("0\tVexlor Gnome Lied\torg.vexlor.lied"), std::string::npos) << listed;

  const std::string log = system.File("selvik.log");
  Child service({"sh", "-c", "exec " + run + "run --wayland '" + socket_ + "' >'" + log + "' 2>&1"}, {}, false, false);
  // The window is asked to close, through the shell, and goes.
  EXPECT_TRUE(PumpUntil([&] { return Ended(window.pid()); }, 15000)) << testing_support::ReadBytes(log);
  const std::string said = testing_support::ReadBytes(log);
  EXPECT_FALSE(Ended(victim_->pid())) << said;
  EXPECT_NE(said.find("no process believed: GNOME Shell's extension named it, but PID " +
                      std::to_string(victim_->pid()) + " is a process of user " + std::to_string(other_->uid()) +
                      ", not of the display server's user " + std::to_string(uid_)),
            std::string::npos)
      << said;
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(5000), -1);
}

}  // namespace
