// The window list and Selvik on a real Wayland compositor: a headless sway run as an
// ordinary user, with foot terminals as its windows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "box_script.h"
#include "desktop_user.h"
#include "event_loop.h"
#include "kwin_desktop.h"
#include "platform/desktops/desktop_windows.h"
#include "platform/desktops/gnome/gnome_source.h"
#include "platform/desktops/wayland/wayland_source.h"
#include "platform/desktops/x11/x11_windows.h"
#include "platform/forms/listbox.h"
#include "platform/os/files.h"
#include "process.h"
#include "temp_dir.h"
#include "wayland_desktop.h"
#include "windows_list/window_list.h"
#include "x_server.h"

using namespace testing_support;
using Notice = os::WaylandWindowSource::Notice;

namespace {

const std::string kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// argv as one shell command line.
std::string Command(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& word : argv) line += (line.empty() ? "" : " ") + ShellQuote(word);
  return line;
}

int CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// A foot window that retitles itself once the test touches `trigger`.
std::string RetitleOn(const std::string& trigger, const std::string& title) {
  return "while [ ! -e '" + trigger + "' ]; do sleep 0.02; done; printf '\\033]2;" + title +
         "\\033\\\\'; exec sleep 60";
}

// The process ended (a zombie that PID 1 does not reap counts as ended).
bool Ended(pid_t pid) {
  const std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The readers `service` runs as a compositor's user, alive: its children, or where the
// service runs inside a wrapper (a sandbox), the wrapper's grandchildren or further.
std::vector<pid_t> LiveReaders(pid_t service) {
  // State and parent; nothing for a process that ended while it was read.
  const auto stateOf = [](pid_t pid, pid_t* parent) {
    const std::string procStat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = procStat.rfind(')');
    if (close == std::string::npos) return std::string();
    std::istringstream fields(procStat.substr(close + 1));
    std::string state;
    fields >> state >> *parent;
    return state;
  };
  std::vector<pid_t> readers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it or an ancestor is read (ReadBytes throws) is no reader
    // of this service's: the machine runs other tests meanwhile.
    try {
      if (ReadBytes("/proc/" + name + "/cmdline").find("wayland-windows-as") == std::string::npos) continue;
      pid_t parent = -1;
      const pid_t pid = std::stoi(name);
      const std::string state = stateOf(pid, &parent);
      if (state.empty() || state == "Z") continue;
      for (int depth = 0; depth < 8 && parent > 1 && parent != service; ++depth) stateOf(parent, &parent);
      if (parent == service) readers.push_back(pid);
    } catch (const std::exception&) {
    }
  }
  return readers;
}

// Ends the reader that `service` runs for `display`, `times` times: each time once the
// display is served again, so through a reader that has answered (one ended before it
// answers leaves root's own connection, where the compositor grants one), and each loss
// must be said.
void EndReaderAgainAndAgain(pid_t service, int times, const std::string& log, const std::string& display,
                            const std::string& lossLine) {
  for (int i = 0; i < times; ++i) {
    SCOPED_TRACE(i);
    std::vector<pid_t> readers;
    ASSERT_TRUE(PumpUntil([&] {
      return TimesIn(ReadBytes(log), "serving display " + display + "\n") == i + 1 &&
             (readers = LiveReaders(service)).size() == 1;
    })) << ReadBytes(log);
    ASSERT_EQ(kill(readers.front(), SIGKILL), 0);
    ASSERT_TRUE(PumpUntil([&] { return TimesIn(ReadBytes(log), lossLine) == i + 1; })) << ReadBytes(log);
  }
}

class SwayWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = SwayDesktop::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    desktop = std::make_unique<SwayDesktop>();
    ASSERT_TRUE(desktop->ok()) << desktop->error();
    // The list's desktop: this compositor, and no X display.
    savedDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    setenv("WAYLAND_DISPLAY", desktop->socket().c_str(), 1);
    os::CloseWaylandConnection();
    os::CloseX11Connection();
  }
  void TearDown() override {
    os::CloseWaylandConnection();
    unsetenv("WAYLAND_DISPLAY");
    if (!savedDisplay.empty()) setenv("DISPLAY", savedDisplay.c_str(), 1);
  }

  // Selvik as the service on this compositor, rescanning every `rescanSeconds`, with a list
  // that bans "Vexlor Wl Late" (vexlor.late); its inputs in `data` and `system`, its log
  // system's selvik.log.
  std::unique_ptr<Child> StartSelvikBanningLate(const TempDir& system, const TempDir& data, int rescanSeconds) {
    const std::string dataFile = data.File("list.dat");
    const char* selvik = std::getenv("SELVIK_BINARY");
    if (!selvik || !os::ReplaceFile(dataFile, kBanner + "\r\nVexlor Wl Late\tvexlor.late\r\n")) return nullptr;
    WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=" + std::to_string(rescanSeconds) +
                                            "\r\n[Selvik]\r\ngrace=0.3\r\n");
    WriteBytes(system.File("Gdata.loc"), dataFile);
    return std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" run --wayland \"$1\" >\"$2\" 2>&1", selvik, desktop->socket(),
                                 system.File("selvik.log")},
        std::map<std::string, std::string>{{"VEXLOR_SYSTEM_DIR", system.path()},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system.File("no")}},
        false, false);
  }

  static std::vector<std::string> Fill() {
    TListBox list(nullptr, "list");
    windows_list::FillWindowList(list);
    return list.Items->All();
  }

  std::unique_ptr<SwayDesktop> desktop;
  std::string savedDisplay;
};

}  // namespace

TEST_F(SwayWayland, ListsEachWindowWithItsProcessTitleAndAppIdAndSeesARetitle) {
  const std::string trigger = desktop->shared() + "/retitle";
  auto one = desktop->Foot("vexlor.wl", "Vexlor Wl One", RetitleOn(trigger, "Vexlor Wl Renamed"));
  ASSERT_TRUE(one) << "no first window";
  // A second window of the same program stays a line of its own.
  auto two = desktop->Foot("vexlor.wl", "Vexlor Wl Two", "exec sleep 60");
  ASSERT_TRUE(two) << "no second window";

  const std::string lineOne = std::to_string(one->pid()) + "\tVexlor Wl One\tvexlor.wl";
  const std::string lineTwo = std::to_string(two->pid()) + "\tVexlor Wl Two\tvexlor.wl";
  const std::vector<std::string> lines = Fill();
  EXPECT_EQ(CountOf(lines, lineOne), 1) << Joined(lines);
  EXPECT_EQ(CountOf(lines, lineTwo), 1) << Joined(lines);

  // The service's way: notices from the protocol's events, on a connection of its own.
  std::string error;
  auto source = os::WaylandWindowSource::Open(desktop->socket(), &error);
  ASSERT_TRUE(source) << error;
  EXPECT_EQ(source->Protocol(), "wlr");
  EXPECT_EQ(source->CompositorPid(), static_cast<std::uint32_t>(desktop->compositorPid()));
  std::vector<Notice> notices;
  source->Watch([&](const std::vector<Notice>& batch) { notices.insert(notices.end(), batch.begin(), batch.end()); });
  std::ofstream(trigger) << "now";
  const auto renamed = [&]() -> const Notice* {
    for (const Notice& n : notices) {
      if (n.kind == Notice::Changed && n.window.caption == "Vexlor Wl Renamed") return &n;
    }
    return nullptr;
  };
  ASSERT_TRUE(PumpUntil([&] { return renamed() != nullptr; })) << "no notice of the retitle";
  EXPECT_EQ(renamed()->window.pid, static_cast<std::uint32_t>(one->pid()));
  EXPECT_EQ(source->OwnerPid(renamed()->window.id), static_cast<std::uint32_t>(one->pid()));

  const std::vector<std::string> after = Fill();
  EXPECT_EQ(CountOf(after, std::to_string(one->pid()) + "\tVexlor Wl Renamed\tvexlor.wl"), 1) << Joined(after);
  EXPECT_EQ(CountOf(after, lineOne), 0) << Joined(after);

  // Closed through the protocol, the window goes and foot with it.
  ASSERT_TRUE(source->RequestClose(renamed()->window.id));
  EXPECT_TRUE(PumpUntil([&] { return Ended(one->pid()); })) << "foot did not end after the close";
  EXPECT_TRUE(PumpUntil([&] {
    for (const Notice& n : notices) {
      if (n.kind == Notice::Gone && n.window.id == renamed()->window.id) return true;
    }
    return false;
  })) << "no notice of the window's going";
}

// Root's working folder and its binary's folder may be ones the user cannot enter (a
// checkout under /root, an installation in a folder of mode 0700): the user's client still
// starts, and the program root starts again as the user still runs, from a descriptor.
TEST_F(SwayWayland, APrivateFolderOfRootsHoldsNeitherTheUsersClientNorTheReader) {
  const char* selvik = std::getenv("SELVIK_BINARY");
  ASSERT_TRUE(selvik);
  TempDir hidden;
  ASSERT_EQ(chmod(hidden.path().c_str(), 0700), 0);
  const std::string copy = hidden.File("selvik");
  ASSERT_EQ(RunCommand("cp '" + std::string(selvik) + "' '" + copy + "' && echo ok"), "ok\n");
  const std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(hidden.path().c_str()), 0);
  auto client = desktop->Foot("vexlor.hidden", "Vexlor Wl Hidden", "exec sleep 60");
  int status = -1;
  const std::string listed = RunCommand("'" + copy + "' list --wayland '" + desktop->socket() + "' 2>&1", {}, &status);
  ASSERT_EQ(chdir(before.c_str()), 0);
  ASSERT_TRUE(client) << "foot did not start from a folder the user cannot enter";
  EXPECT_EQ(status, 0) << listed;
  EXPECT_NE(listed.find(std::to_string(client->pid()) + "\tVexlor Wl Hidden\tvexlor.hidden"), std::string::npos)
      << listed;
}

TEST_F(SwayWayland, VexlorDrawsOnTheCompositorItselfAndItsWindowIsListed) {
  if (RunCommand("ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so 2>/dev/null").empty())
    GTEST_SKIP() << "Qt's Wayland platform (qt6-wayland) is not installed";
  const char* vexlor = std::getenv("VEXLOR_BINARY");
  ASSERT_TRUE(vexlor);
  TempDir runtime;
  chmod(runtime.path().c_str(), 0700);
  TempDir system;
  // No X display at all: the start must not ask for one where a compositor answers.
  Child app({"sh", "-c", "exec \"$0\" 2>/dev/null", vexlor},
            {{"WAYLAND_DISPLAY", desktop->socket()},
             {"DISPLAY", ""},
             {"QT_QPA_PLATFORM", ""},
             {"XDG_RUNTIME_DIR", runtime.path()},
             {"VEXLOR_SYSTEM_DIR", system.path()}},
            false, false);
  const std::string pid = std::to_string(app.pid());
  // Its main window, with its process as sway tells it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string tree = desktop->Swaymsg("-t get_tree");
        return tree.find("\"pid\": " + pid + ",") != std::string::npos && desktop->HasWindow("Vexlor");
      },
      10000))
      << "no window of Vexlor on sway; it runs: " << app.Running();
  // Its main window, as its list shows it: with no process, for this Vexlor is root's on the
  // user's compositor.
  const std::vector<std::string> lines = Fill();
  EXPECT_EQ(CountOf(lines, "0\tVexlor\tvexlor"), 1) << Joined(lines);
}

TEST_F(SwayWayland, AProgramOfAnotherUserThanTheCompositorsIsNamedByNoProcess) {
  // Root's foot on the user's compositor: a compositor of the user's own making could name
  // any process for a window, so the list believes only its own user's.
  Child stranger({"sh", "-c", "exec foot --app-id=vexlor.stranger '--title=Vexlor Wl Stranger' sleep 60 2>/dev/null"},
                 {{"WAYLAND_DISPLAY", desktop->socket()}, {"LC_ALL", "C.UTF-8"}}, false, false);
  ASSERT_TRUE(WaitUntil([&] { return desktop->HasWindow("Vexlor Wl Stranger"); }, 10000));
  const std::vector<std::string> lines = Fill();
  EXPECT_EQ(CountOf(lines, "0\tVexlor Wl Stranger\tvexlor.stranger"), 1) << Joined(lines);
}

TEST_F(SwayWayland, ACompositorThatDiesIsReportedNotACrash) {
  auto foot = desktop->Foot("vexlor.wl", "Vexlor Wl Doomed", "exec sleep 60");
  ASSERT_TRUE(foot);
  ASSERT_EQ(CountOf(Fill(), std::to_string(foot->pid()) + "\tVexlor Wl Doomed\tvexlor.wl"), 1);
  std::string error;
  auto source = os::WaylandWindowSource::Open(desktop->socket(), &error);
  ASSERT_TRUE(source) << error;
  bool lost = false;
  source->Watch([](const std::vector<Notice>&) {});
  source->OnBroken([&] { lost = true; });

  desktop->Kill();
  EXPECT_TRUE(PumpUntil([&] { return lost; })) << "the watch did not see the connection break";
  EXPECT_TRUE(source->Broken());
  EXPECT_FALSE(source->Snapshot().reachable);
  EXPECT_FALSE(source->RequestClose(os::kFirstWaylandWindow));

  // The list says why it is empty, in its box.
  BoxScript boxes;
  boxes.Expect(BoxKind::Notice, mrOk);
  EXPECT_TRUE(Fill().empty());
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_NE(boxes.Texts()[0].find("No windows can be listed"), std::string::npos) << boxes.Texts()[0];
}

// This test is root and sway the user's: the source reads sway through a child of this
// program run as the user. That child ending is a lost compositor, as sway's would be.
TEST_F(SwayWayland, TheReaderRunAsTheUserDyingIsALostCompositorNotACrash) {
  auto foot = desktop->Foot("vexlor.wl", "Vexlor Wl Kept", "exec sleep 60");
  ASSERT_TRUE(foot);
  std::string error;
  auto source = os::WaylandWindowSource::Open(desktop->socket(), &error);
  ASSERT_TRUE(source) << error;
  const os::WindowSnapshot before = source->Snapshot();
  ASSERT_TRUE(before.reachable) << before.error;
  ASSERT_EQ(before.windows.size(), 1u);
  EXPECT_EQ(before.windows[0].pid, static_cast<std::uint32_t>(foot->pid()));
  EXPECT_EQ(source->CompositorPid(), static_cast<std::uint32_t>(desktop->compositorPid()));
  bool lost = false;
  source->Watch([](const std::vector<Notice>&) {});
  source->OnBroken([&] { lost = true; });

  // Ours, by its parent and its command line, and the user's.
  pid_t reader = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string procStat = ReadBytes("/proc/" + pid + "/stat");
    std::istringstream fields(procStat.substr(procStat.rfind(')') + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    if (parent != ::getpid()) continue;
    const std::string cmdline = ReadBytes("/proc/" + pid + "/cmdline");
    if (cmdline.find(std::string("wayland-windows-as") + '\0' + desktop->socket()) == std::string::npos) continue;
    struct stat st {};
    ASSERT_EQ(stat(("/proc/" + pid).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, desktop->uid());
    reader = std::stoi(pid);
  }
  ASSERT_GT(reader, 0) << "no child reads sway for root";
  ASSERT_EQ(kill(reader, SIGKILL), 0);
  EXPECT_TRUE(PumpUntil([&] { return lost; })) << "the watch did not see the reader go";
  EXPECT_TRUE(source->Broken());
  EXPECT_FALSE(source->Snapshot().reachable);
  EXPECT_FALSE(source->RequestClose(before.windows[0].id));
  EXPECT_FALSE(Ended(foot->pid()));
}

// Selvik as the program it is, on the compositor's socket.
TEST_F(SwayWayland, SelvikClosesAProhibitedWindowAndOneRetitledIntoABan) {
  TempDir system;
  TempDir data;
  const std::string dataFile = data.File("list.dat");
  ASSERT_TRUE(os::ReplaceFile(dataFile, kBanner + "\r\nVexlor Wl Banned\tvexlor.ban\r\n"));
  WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Selvik]\r\ngrace=0.3\r\n");
  WriteBytes(system.File("Gdata.loc"), dataFile);
  const char* selvik = std::getenv("SELVIK_BINARY");
  ASSERT_TRUE(selvik);
  const std::map<std::string, std::string> env = {{"VEXLOR_SYSTEM_DIR", system.path()},
                                                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system.File("no-bus")}};

  auto banned = desktop->Foot("vexlor.ban", "Vexlor Wl Banned", "exec sleep 60");
  ASSERT_TRUE(banned);
  const std::string line = std::to_string(banned->pid()) + "\tVexlor Wl Banned\tvexlor.ban";
  int status = -1;
  const std::string listed =
      RunCommand("'" + std::string(selvik) + "' list --wayland '" + desktop->socket() + "'", env, &status);
  EXPECT_EQ(status, 0) << listed;
  EXPECT_NE(listed.find(line + "\n"), std::string::npos) << listed;
  const std::string checked =
      RunCommand("'" + std::string(selvik) + "' check --wayland '" + desktop->socket() + "'", env, &status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_EQ(checked, "close\t" + line + "\n");
  EXPECT_FALSE(Ended(banned->pid())) << "check acted";

  const std::string log = system.File("selvik.log");
  Child service({"sh", "-c", "exec \"$0\" run --wayland \"$1\" >\"$2\" 2>&1", selvik, desktop->socket(), log}, env,
                false, false);
  EXPECT_TRUE(PumpUntil([&] { return Ended(banned->pid()); })) << ReadBytes(log);
  // The service logs a close once it sent it, so foot may end before the line is written.
  EXPECT_TRUE(PumpUntil([&] {
    return ReadBytes(log).find("pid=" + std::to_string(banned->pid()) + " user=vexlorsway action=close") !=
           std::string::npos;
  })) << ReadBytes(log);

  const std::string trigger = desktop->shared() + "/ban";
  auto later = desktop->Foot("vexlor.ban", "Vexlor Wl Innocent", RetitleOn(trigger, "vexlor wl BANNED"));
  ASSERT_TRUE(later);
  PumpUntil([] { return false; }, 200);
  EXPECT_FALSE(Ended(later->pid())) << "an innocent window was closed: " << ReadBytes(log);
  std::ofstream(trigger) << "now";
  EXPECT_TRUE(PumpUntil([&] { return Ended(later->pid()); })) << ReadBytes(log);

  // The compositor goes: the service says so and stays.
  desktop->Kill();
  EXPECT_TRUE(PumpUntil([&] { return ReadBytes(log).find("lost display " + desktop->socket()) != std::string::npos; }))
      << ReadBytes(log);
  EXPECT_TRUE(service.Running()) << ReadBytes(log);
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(5000), -1);
}

// The reader root runs as the user stops (as the user may stop their own process): the
// request it does not answer costs one deadline, the display is said lost and is met again
// with a new reader, and the prohibited window that came meanwhile is closed.
TEST_F(SwayWayland, AStoppedReaderCostsOneDeadlineAndTheDisplayIsMetAgain) {
  TempDir system;
  TempDir data;
  const std::string log = system.File("selvik.log");
  const std::unique_ptr<Child> started = StartSelvikBanningLate(system, data, 5);
  ASSERT_TRUE(started);
  Child& service = *started;
  pid_t reader = -1;
  ASSERT_TRUE(PumpUntil([&] {
    const std::vector<pid_t> readers = LiveReaders(service.pid());
    if (!readers.empty()) reader = readers.front();
    return reader > 0 && ReadBytes(log).find("serving display") != std::string::npos;
  })) << ReadBytes(log);
  ASSERT_EQ(kill(reader, SIGSTOP), 0);
  auto late = desktop->Foot("vexlor.late", "Vexlor Wl Late", "exec sleep 60");
  ASSERT_TRUE(late);
  // A rescan (5 s), the reply's deadline (5 s), a new reader: well inside this.
  EXPECT_TRUE(PumpUntil([&] { return Ended(late->pid()); }, 40000)) << ReadBytes(log);
  const std::string said = ReadBytes(log);
  EXPECT_NE(said.find("did not answer in time"), std::string::npos) << said;
  EXPECT_NE(said.find("was lost and is reached again"), std::string::npos) << said;
  EXPECT_TRUE(service.Running()) << said;
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(5000), -1);
}

// The user ends the reader root runs as them, again and again: each loss is said as a
// warning naming them, the display is met again each time, and the prohibited window that
// comes after is still closed.
TEST_F(SwayWayland, TheReaderEndedAgainAndAgainIsSaidEachTimeAndEnforcementGoesOn) {
  TempDir system;
  TempDir data;
  const std::string log = system.File("selvik.log");
  const std::unique_ptr<Child> started = StartSelvikBanningLate(system, data, 60);
  ASSERT_TRUE(started);
  Child& service = *started;
  ASSERT_TRUE(PumpUntil([&] { return ReadBytes(log).find("serving display") != std::string::npos; })) << ReadBytes(log);
  // More than the losses within a second that are met again at once: past them it waits,
  // and still comes back.
  EndReaderAgainAndAgain(service.pid(), 5, log, desktop->socket(),
                         "display " + desktop->socket() + " of user vexlorsway lost: ");
  // Not through Foot(), which waits to see a window that is closed at once.
  auto late = desktop->Start({"foot", "--app-id=vexlor.late", "--title=Vexlor Wl Late", "sh", "-c", "exec sleep 60"});
  EXPECT_TRUE(PumpUntil([&] {
    return ReadBytes(log).find("pid=" + std::to_string(late->pid()) + " user=vexlorsway action=close") !=
           std::string::npos;
  })) << ReadBytes(log);
  EXPECT_TRUE(PumpUntil([&] { return Ended(late->pid()); })) << ReadBytes(log);
  EXPECT_GE(TimesIn(ReadBytes(log), "was lost and is reached again"), 5) << ReadBytes(log);
  EXPECT_TRUE(service.Running()) << ReadBytes(log);
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(5000), -1);
}

// A socket that accepts and never answers, made by a user where their compositor would be:
// the reader run as the user and root's own connection each wait one deadline, then give up
// and say so.
TEST(SilentCompositor, SelvikGivesUpOnASocketThatAcceptsAndNeverAnswers) {
  if (const std::string why = DesktopUser::Unavailable("to listen as a throwaway user", {"python3"}); !why.empty())
    GTEST_SKIP() << why;
  const char* selvik = std::getenv("SELVIK_BINARY");
  ASSERT_TRUE(selvik);
  DesktopUser user("vexlorsway", "silent");
  ASSERT_TRUE(user.ok()) << user.error();
  const std::string socket = user.runtime() + "/wayland-7";
  Child listener(user.AsUser({}, {"python3", "-c",
                                  "import socket, sys, time\n"
                                  "s = socket.socket(socket.AF_UNIX)\n"
                                  "s.bind(sys.argv[1])\n"
                                  "s.listen(16)\n"
                                  "time.sleep(120)\n",
                                  socket}),
                 {}, false, false);
  ASSERT_TRUE(WaitUntil([&] { return Exists(socket); }, 10000));
  const auto start = std::chrono::steady_clock::now();
  Child list({"sh", "-c", "exec \"$0\" list --wayland \"$1\" 2>&1", selvik, socket}, {}, false, true);
  const std::string said = list.ReadAll(60000);
  const int status = list.Wait(5000);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(status, -1) << "selvik list still waits: " << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find("did not answer within 5 s"), std::string::npos) << said;
  // Two deadlines of 5 s, one after the other, with a margin for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(30)) << said;
}

// A copy of sway that a user names gnome-shell, and on the user's session bus a stand-in
// for GNOME Shell's extension that names another user's process under a prohibited title.
// Neither is taken for GNOME: the compositor is read as any compositor is, the bus is not
// asked, and the other user's process lives; the log says why.
TEST(FakeGnomeShell, ACompositorNamedGnomeShellIsNotTakenForItAndAnotherUsersProcessLives) {
  if (const std::string why = DesktopUser::Unavailable("to run a desktop as a throwaway user",
                                                       {"sway", "dbus-daemon", "gdbus", "python3", "cp"});
      !why.empty())
    GTEST_SKIP() << why;
  // Debian's python3-dbusmock belongs to the system's Python, not whichever is first in PATH.
  if (RunCommand("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null && echo yes") != "yes\n")
    GTEST_SKIP() << "python3-dbusmock is not installed";
  const char* selvik = std::getenv("SELVIK_BINARY");
  ASSERT_TRUE(selvik);
  const std::string tag = std::to_string(getpid());
  DesktopUser a("vexlorfa" + tag, "fakegnome", DesktopUser::Account::RemovedAfter);
  DesktopUser b("vexlorfb" + tag, "fakeb", DesktopUser::Account::RemovedAfter);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  Child victim(b.AsUser({}, {"sleep", "120"}), {}, false, false);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadBytes("/proc/" + std::to_string(victim.pid()) + "/comm") == "sleep\n"; }, 5000));

  // The user's own copy of sway, under the shell's name, and their session bus.
  const std::string copy = a.home() + "/gnome-shell";
  std::string sway = RunCommand("command -v sway");
  ASSERT_FALSE(sway.empty());
  sway.pop_back();
  int status = -1;
  RunCommand(Command(a.AsUser({}, {"cp", sway, copy})), {}, &status);
  ASSERT_EQ(status, 0);
  const std::string bus = "unix:path=" + a.runtime() + "/bus";
  Child daemon(LoggedTo(a.File("bus.log"), a.AsUser({}, {"dbus-daemon", "--session", "--nofork", "--address=" + bus})),
               {}, false, false);
  ASSERT_TRUE(WaitUntil([&] { return Exists(a.runtime() + "/bus"); }, 10000)) << ReadBytes(a.File("bus.log"));
  Child mock(LoggedTo(a.File("mock.log"), a.AsUser({"DBUS_SESSION_BUS_ADDRESS=" + bus},
                                                   {"/usr/bin/python3", "-m", "dbusmock", "org.gnome.Shell",
                                                    "/org/vexlor/WindowList", "org.vexlor.WindowList"})),
             {}, false, false);
  const auto gdbus = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "gdbus",   "call", "--address", bus, "--dest", "org.gnome.Shell", "--object-path", "/org/vexlor/WindowList",
        "--method"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(Command(a.AsUser({}, argv)) + " 2>&1");
  };
  const std::string victimPid = std::to_string(victim.pid());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return gdbus({"org.freedesktop.DBus.Mock.AddMethod", "org.vexlor.WindowList", "List", "", "a(tusssb)",
                      "ret = [(dbus.UInt64(7), dbus.UInt32(" + victimPid +
                          "), 'Vexlor Fake Banned', 'vexlor.fake', '', False)]"})
                   .find("()") != std::string::npos;
      },
      10000))
      << ReadBytes(a.File("mock.log"));
  gdbus({"org.freedesktop.DBus.Mock.AddMethod", "org.vexlor.WindowList", "Close", "t", "b", "ret = True"});
  // The stand-in answers as the extension would: the attack is live.
  ASSERT_NE(gdbus({"org.vexlor.WindowList.List"}).find("uint32 " + victimPid), std::string::npos);

  const std::string config = a.File("config");
  WriteBytes(config, "xwayland disable\noutput HEADLESS-1 resolution 1280x800\n");
  Child shell(LoggedTo(a.File("shell.log"), a.AsUser({"DBUS_SESSION_BUS_ADDRESS=" + bus},
                                                     {"env", "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                                                      "WLR_LIBINPUT_NO_DEVICES=1", copy, "-c", config})),
              {}, false, false);
  std::string socket;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(a.runtime(), ec)) {
          const std::string name = entry.path().filename().string();
          if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) socket = entry.path().string();
        }
        return !socket.empty();
      },
      10000))
      << ReadBytes(a.File("shell.log"));

  std::string doubt;
  EXPECT_FALSE(os::CompositorIsGnomeShell(socket, &doubt));
  EXPECT_NE(doubt.find("named gnome-shell but not taken for GNOME Shell"), std::string::npos) << doubt;
  std::string error;
  EXPECT_FALSE(os::GnomeShellWindowSource::Open(socket, &error));
  EXPECT_NE(error.find("is not taken for GNOME Shell"), std::string::npos) << error;

  TempDir system;
  TempDir data;
  const std::string dataFile = data.File("list.dat");
  ASSERT_TRUE(os::ReplaceFile(dataFile, kBanner + "\r\nVexlor Fake Banned\tvexlor.fake\r\n"));
  WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=5\r\n[Selvik]\r\ngrace=0.3\r\n");
  WriteBytes(system.File("Gdata.loc"), dataFile);
  const std::map<std::string, std::string> env = {{"VEXLOR_SYSTEM_DIR", system.path()},
                                                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system.File("no-bus")},
                                                  {"DBUS_SESSION_BUS_ADDRESS", ""}};
  const std::string checked = RunCommand("'" + std::string(selvik) + "' check --wayland '" + socket + "' 2>&1", env);
  EXPECT_EQ(checked.find(victimPid), std::string::npos) << checked;
  const std::string log = system.File("selvik.log");
  Child service({"sh", "-c", "exec \"$0\" run --wayland \"$1\" >\"$2\" 2>&1", selvik, socket, log}, env, false, false);
  ASSERT_TRUE(PumpUntil([&] { return ReadBytes(log).find("serving display") != std::string::npos; })) << ReadBytes(log);
  // Past a rescan: anything the service would do, it has done.
  PumpUntil([] { return false; }, 6000);
  EXPECT_FALSE(Ended(victim.pid())) << ReadBytes(log);
  const std::string said = ReadBytes(log);
  EXPECT_NE(said.find("named gnome-shell but not taken for GNOME Shell"), std::string::npos) << said;
  EXPECT_EQ(said.find("pid=" + victimPid), std::string::npos) << said;
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(5000), -1);
}

// The hidden sub-commands hold what our binary was granted (KWin's window list, a place in
// the GNOME extension's allow-list): run by a user on a channel of their own, each refuses
// with one line and status 2. Root's own channel passes the check, as the tests of sway,
// KWin and GNOME Shell show by using them.
TEST(HiddenSubCommands, RefuseAChannelThatIsNotRoots) {
  if (const std::string why = DesktopUser::Unavailable("to run a program as a throwaway user", {"python3"});
      !why.empty())
    GTEST_SKIP() << why;
  ASSERT_TRUE(std::getenv("SELVIK_BINARY"));
  ASSERT_TRUE(std::getenv("VEXLOR_BINARY"));
  const std::string selvik = ReachableByAll(std::getenv("SELVIK_BINARY"));
  const std::string vexlor = ReachableByAll(std::getenv("VEXLOR_BINARY"));
  DesktopUser user("vexlorsway", "hidden");
  ASSERT_TRUE(user.ok()) << user.error();
  // A socket pair of the user's own on the sub-command's standard input and output.
  const std::string onPair =
      "import socket, subprocess, sys\n"
      "a, b = socket.socketpair()\n"
      "r = subprocess.run(sys.argv[1:], stdin=b, stdout=b, stderr=subprocess.PIPE, timeout=30)\n"
      "sys.stdout.write('%d %s' % (r.returncode, r.stderr.decode()))\n";
  const struct Case {
    std::string program;
    const char* command;
    const char* argument;
  } cases[] = {
      {selvik, "wayland-windows-as", "/nonexistent/wayland-0"},
      {selvik, "gnome-windows-as", "unix:path=/nonexistent/bus"},
      {selvik, "notify-as", "unix:path=/nonexistent/bus"},
      {vexlor, "wayland-windows-as", "/nonexistent/wayland-0"},
      {vexlor, "gnome-windows-as", "unix:path=/nonexistent/bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.command);
    const std::string said =
        RunCommand(Command(user.AsUser({}, {"python3", "-c", onPair, c.program, c.command, c.argument})));
    EXPECT_EQ(said.rfind("2 ", 0), 0u) << said;
    EXPECT_NE(said.find(std::string(c.command) + ": refused: this sub-command serves only the service run as root"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("is user " + std::to_string(user.uid()) + ", not root"), std::string::npos) << said;
    // Nothing but that one line.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  // No socket at all.
  int status = -1;
  const std::string said = RunCommand(
      Command(user.AsUser({}, {selvik, "wayland-windows-as", "/nonexistent/wayland-0"})) + " </dev/null 2>&1", {},
      &status);
  EXPECT_EQ(status, 2) << said;
  EXPECT_NE(said.find("its standard input is no socket"), std::string::npos) << said;
}

// KDE Plasma: KWin names each window's process itself, to a program it grants its window
// list; to one it does not, the program says so and how to have it granted. Root, the
// service's user, is granted through itself run as the desktop's user, whose program KWin
// can tell by its path.
TEST(KWinWayland, ListsWithProcessesWhereGrantedAndSaysHowOtherwise) {
  if (const std::string why = KWinDesktop::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(std::getenv("SELVIK_BINARY"));
  if (RunCommand("command -v gtk4-widget-factory").empty()) GTEST_SKIP() << "gtk4-widget-factory is not installed";
  // KWin grants by a path it must read, as the user: a build in a folder only root may
  // enter cannot be granted, so both the user and root run a copy the user may reach.
  const std::string selvik = ReachableByAll(std::getenv("SELVIK_BINARY"));
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "granted" : "not granted");
    KWinDesktop desktop(granted ? std::vector<std::string>{selvik} : std::vector<std::string>{});
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    const auto factory = desktop.OpenWidgetFactory();
    ASSERT_TRUE(factory) << desktop.Log();
    int status = -1;
    const std::string out = desktop.Run({selvik, "list", "--wayland", desktop.socket()}, &status);
    EXPECT_EQ(status, 0) << out;
    const std::string asRoot =
        RunCommand("'" + selvik + "' list --wayland '" + desktop.socket() + "' 2>&1", {}, &status);
    EXPECT_EQ(status, 0) << asRoot;
    // The app_id is as KWin resolves it, from the desktop files it finds.
    const std::string line = std::to_string(factory->pid()) + "\tGTK Widget Factory\t";
    for (const std::string& listed : {out, asRoot}) {
      if (granted) {
        EXPECT_NE(listed.find(line), std::string::npos) << listed;
      } else {
        EXPECT_EQ(listed.find("GTK Widget Factory"), std::string::npos) << listed;
        EXPECT_NE(listed.find("X-KDE-Wayland-Interfaces=org_kde_plasma_window_management"), std::string::npos)
            << listed;
        EXPECT_NE(listed.find("Exec=" + selvik), std::string::npos) << listed;
      }
    }
    if (!granted) {
      // A selvik the user may not run: root connects itself, and says why KWin refuses it.
      TempDir own;
      const std::string copy = own.File("selvik");
      ASSERT_EQ(RunCommand("cp '" + selvik + "' '" + copy + "' && chmod 700 '" + copy + "' && echo ok"), "ok\n");
      const std::string refused =
          RunCommand("'" + copy + "' list --wayland '" + desktop.socket() + "' 2>&1", {}, &status);
      EXPECT_EQ(status, 0) << refused;
      EXPECT_NE(refused.find("to a program of another user"), std::string::npos) << refused;
      EXPECT_NE(refused.find("could not be started as that user"), std::string::npos) << refused;
      EXPECT_NE(refused.find("cannot start this program as the user"), std::string::npos) << refused;
    }
  }
}

// Selvik as the service, root, on the desktop whose KWin grants it: the protocol's close.
TEST(KWinWayland, SelvikAsRootClosesAProhibitedWindowThroughTheProtocol) {
  if (const std::string why = KWinDesktop::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(std::getenv("SELVIK_BINARY"));
  // Granted by a path the user must read (see above).
  const std::string selvik = ReachableByAll(std::getenv("SELVIK_BINARY"));
  if (RunCommand("command -v gtk4-widget-factory").empty()) GTEST_SKIP() << "gtk4-widget-factory is not installed";
  // Where SELVIK_BINARY is a wrapper that starts the service in a sandbox, KWin sees the
  // program it starts, SELVIK_PROGRAM, and grants that.
  std::vector<std::string> granted{selvik};
  if (const char* program = std::getenv("SELVIK_PROGRAM")) {
    // The wrapper starts the program it is told, which must be reachable too.
    const std::string reachable = ReachableByAll(program);
    setenv("SELVIK_PROGRAM", reachable.c_str(), 1);
    granted.push_back(reachable);
  }
  KWinDesktop desktop(granted);
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  const auto factory = desktop.OpenWidgetFactory();
  ASSERT_TRUE(factory) << desktop.Log();
  // The entry is the window's line as the list shows it: its app_id is as KWin resolves it.
  const std::string listed = RunCommand("'" + selvik + "' list --wayland '" + desktop.socket() + "'");
  const std::string prefix = std::to_string(factory->pid()) + "\t";
  const std::size_t at = listed.find(prefix);
  ASSERT_NE(at, std::string::npos) << listed;
  const std::string entry = listed.substr(at + prefix.size(), listed.find('\n', at) - at - prefix.size());

  TempDir system;
  TempDir data;
  const std::string dataFile = data.File("list.dat");
  ASSERT_TRUE(os::ReplaceFile(dataFile, kBanner + "\r\n" + entry + "\r\n"));
  WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Selvik]\r\ngrace=5\r\n");
  WriteBytes(system.File("Gdata.loc"), dataFile);
  const std::map<std::string, std::string> env = {{"VEXLOR_SYSTEM_DIR", system.path()},
                                                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system.File("no-bus")}};
  const std::string checked = RunCommand("'" + selvik + "' check --wayland '" + desktop.socket() + "'", env);
  EXPECT_EQ(checked, "close\t" + prefix + entry + "\n");
  const std::string log = system.File("selvik.log");
  Child service({"sh", "-c", "exec \"$0\" run --wayland \"$1\" >\"$2\" 2>&1", selvik, desktop.socket(), log}, env,
                false, false);
  EXPECT_TRUE(PumpUntil([&] { return Ended(factory->pid()); })) << ReadBytes(log);
  EXPECT_TRUE(PumpUntil([&] {
    return ReadBytes(log).find("program ended after the close request") != std::string::npos;
  })) << ReadBytes(log);
  // On KWin root sees the list only through the reader run as the user, who may end it at
  // will: each loss is said, and the next prohibited window is still closed.
  EndReaderAgainAndAgain(service.pid(), 3, log, desktop.socket(), "display " + desktop.socket() + " of user ");
  const auto again = desktop.StartWidgetFactory();
  ASSERT_TRUE(again) << desktop.Log();
  EXPECT_TRUE(PumpUntil([&] { return Ended(again->pid()); }, 30000)) << ReadBytes(log);
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(5000), -1);
}

TEST(SelvikWaylandOption, TakesOneSocketForListAndCheckAndSaysWhatIsWrong) {
  const char* selvik = std::getenv("SELVIK_BINARY");
  ASSERT_TRUE(selvik);
  const struct Case {
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"list --wayland", 2, "--wayland needs a socket"},
      {"list --wayland=", 2, "--wayland needs a socket"},
      {"check --wayland wayland-1 --display :0", 2, "check takes one --display or one --wayland"},
      {"list --wayland /nonexistent/wayland-9", 1, "cannot open Wayland display /nonexistent/wayland-9"},
      {"list --wayland wayland-9", 1, "XDG_RUNTIME_DIR is not set"},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string out =
        RunCommand("'" + std::string(selvik) + "' " + c.args + " 2>&1", {{"XDG_RUNTIME_DIR", ""}}, &status);
    EXPECT_EQ(status, c.status) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
}
