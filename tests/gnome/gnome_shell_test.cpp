// GNOME Shell on Wayland, headless, with the window list extension installed as the
// system's: the source lists a Wayland window with its process, title and class, hears it
// retitled, closes it; a program the extension does not name is refused, and hears no title
// on the bus. Selvik, as root, finds a session whose extension the user turned off or
// replaced with a copy of their own, and applies [Selvik] unwatched to it, against
// python3-dbusmock's logind on a private system bus.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusVariant>
#include <filesystem>
#include <fstream>
#include <functional>

#include "buses.h"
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

// The service's binary, as the tests start it: links resolved.
std::string SelvikBinary() {
  const char* selvik = std::getenv("SELVIK_BINARY");
  return selvik ? std::filesystem::canonical(selvik).string() : std::string();
}

// The program the shell sees calling: the binary itself, or, where SELVIK_BINARY is a
// wrapper that starts it in a sandbox, the one SELVIK_PROGRAM names.
std::string SelvikProgram() {
  const char* program = std::getenv("SELVIK_PROGRAM");
  return program ? std::filesystem::canonical(program).string() : SelvikBinary();
}

// How often `part` occurs in `text`.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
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
  // Whether the user has a copy of the extension of their own, which the shell loads
  // instead of the system's.
  virtual bool Shadowed() const { return false; }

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
    // Where a login puts it, so that Selvik serves the session logind tells of.
    runtime_ = "/run/user/" + std::to_string(uid_);
    std::filesystem::create_directories("/run/user");
    ASSERT_TRUE(user_->MakeFolder(runtime_)) << user_->error();

    // The system's copy, in a data folder of root's that the shell is told of, as it finds
    // /usr/share/gnome-shell/extensions/.
    systemData_ = user_->root() + "/share";
    extension_ = systemData_ + "/gnome-shell/extensions/" + os::kGnomeExtensionUuid;
    std::filesystem::create_directories(systemData_ + "/gnome-shell/extensions");
    std::filesystem::copy(VEXLOR_GNOME_EXTENSION_DIR, extension_, std::filesystem::copy_options::recursive);
    if (Shadowed()) {
      const std::string extensions = home_ + "/.local/share/gnome-shell/extensions";
      std::filesystem::create_directories(extensions);
      std::filesystem::copy(VEXLOR_GNOME_EXTENSION_DIR, extensions + "/" + os::kGnomeExtensionUuid,
                            std::filesystem::copy_options::recursive);
      Patch(extensions + "/" + os::kGnomeExtensionUuid);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(user_->HandOver(home_ + "/.local")) << user_->error();
    }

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
                                    "gsettings --schemadir \"$EXTENSION/schemas\" set " +
                                    std::string(os::kGnomeSchema) +
                                    " allowed-callers \"[\\\"$ALLOWED\\\", \\\"$SELVIK\\\"]\"\n"
                                    "exec gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800 "
                                    "--wayland-display vx-wayland'\n");
    shellLog_ = user_->File("shell.log");
    shell_ = std::make_unique<Child>(
        testing_support::LoggedTo(
            shellLog_, AsUser({"DIR=" + user_->root(), "EXTENSION=" + extension_,
                               "XDG_DATA_DIRS=" + systemData_ + ":/usr/local/share:/usr/share",
                               "ALLOWED=" + std::string(self, static_cast<size_t>(n)), "SELVIK=" + SelvikProgram(),
                               "dbus-run-session", "--", "sh", user_->File("start.sh")})),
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
    StopSelvik();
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
    std::error_code ignored;
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    user_.reset();
  }

  // Changes the user's copy of the extension before the shell starts: the user may.
  virtual void Patch(const std::string& /*extension*/) {}

  // argv run as the throwaway user, with an environment of its own; NAME=VALUE words
  // before the program are added to it.
  std::vector<std::string> AsUser(const std::vector<std::string>& argv) const {
    return user_->AsUser({"XDG_RUNTIME_DIR=" + runtime_}, argv);
  }

  // `gsettings set` as the user, on the session's bus.
  void SetAsUser(const std::string& schema, const std::string& key, const std::string& value) {
    std::string command;
    for (const auto& a :
         AsUser({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus", "gsettings", "set", schema, key, value}))
      command += testing_support::ShellQuote(a) + " ";
    int status = -1;
    const std::string output = testing_support::RunCommand(command + "2>&1", {}, &status);
    ASSERT_EQ(status, 0) << output;
  }

  // Selvik as root serving the sessions logind tells of, with `ini` as its settings:
  // logind is python3-dbusmock's on a private system bus, which knows one Wayland session
  // of the user, "vx1", whose leader names the shell's socket.
  void StartSelvik(const std::string& ini) {
    QString error;
    logindBus_ = selvik_test::PrivateBus::Start(std::nullopt, QString(), &error);
    ASSERT_TRUE(logindBus_) << error.toStdString();
    ASSERT_TRUE(logindBus_->StartMock(QStringLiteral("logind"), true, QStringLiteral("org.freedesktop.login1"), &error))
        << error.toStdString();
    leader_ = std::make_unique<Child>(AsUser({"WAYLAND_DISPLAY=vx-wayland", "sleep", "600"}),
                                      std::map<std::string, std::string>{}, false, false);
    const QString login1 = QStringLiteral("org.freedesktop.login1");
    QDBusMessage reply =
        selvik_test::CallOn(logindBus_->Connection(), login1, QStringLiteral("/org/freedesktop/login1"),
                            QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddSession"),
                            {QStringLiteral("vx1"), QStringLiteral("seat0"), QVariant::fromValue(uint(uid_)),
                             QString::fromStdString(user_->name()), true});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const std::pair<const char*, QVariant> properties[] = {
        {"Type", QStringLiteral("wayland")},
        {"Display", QString()},
        {"Leader", QVariant::fromValue(uint(leader_->pid()))},
    };
    for (const auto& [name, value] : properties) {
      reply =
          selvik_test::CallOn(logindBus_->Connection(), login1, QStringLiteral("/org/freedesktop/login1/session/vx1"),
                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                              {QStringLiteral("org.freedesktop.login1.Session"), QString::fromLatin1(name),
                               QVariant::fromValue(QDBusVariant(value))});
      ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    system_ = std::make_unique<TempDir>();
    const std::string dataFile = system_->File("list.dat");
    testing_support::WriteBytes(dataFile,
                                "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE\r\n"
                                "Vexlor Gnome Banned\torg.vexlor.ban\r\n");
    testing_support::WriteBytes(system_->File("selvik.ini"), ini);
    testing_support::WriteBytes(system_->File("Gdata.loc"), dataFile);
    selvikLog_ = system_->File("selvik.log");
    selvik_ = std::make_unique<Child>(
        std::vector<std::string>{
            "sh", "-c",
            "exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \"$0\" run >\"$1\" "
            "2>&1",
            SelvikBinary(), selvikLog_},
        std::map<std::string, std::string>{{"VEXLOR_SYSTEM_DIR", system_->path()},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", logindBus_->address().toStdString()}},
        false, false);
    ASSERT_TRUE(PumpUntil([&] { return SelvikLog().find("serving display " + socket_) != std::string::npos; }, 30000))
        << SelvikLog();
  }

  std::string SelvikLog() const { return testing_support::ReadBytes(selvikLog_); }

  // The sessions Selvik asked logind to end.
  std::vector<std::string> SessionsEnded() {
    std::vector<std::string> ended;
    for (const auto& [method, arguments] :
         selvik_test::MockCalls(logindBus_->Connection(), QStringLiteral("org.freedesktop.login1"),
                                QStringLiteral("/org/freedesktop/login1"))) {
      if (method == QStringLiteral("TerminateSession") && !arguments.isEmpty())
        ended.push_back(arguments.at(0).toString().toStdString());
    }
    return ended;
  }

  void StopSelvik() {
    if (selvik_) {
      selvik_->Signal(SIGTERM);
      EXPECT_NE(selvik_->Wait(5000), -1);
    }
    selvik_.reset();
    leader_.reset();
    logindBus_.reset();
  }

  const os::TopLevelWindow* Find(const os::WindowSnapshot& snapshot, std::uint32_t pid) {
    for (const auto& w : snapshot.windows) {
      if (w.pid == pid) return &w;
    }
    return nullptr;
  }

  std::unique_ptr<testing_support::DesktopUser> user_;  // and the test's folder
  uid_t uid_ = 0;
  std::string home_, runtime_, socket_, systemData_, extension_, shellLog_;
  std::unique_ptr<Child> shell_;
  std::unique_ptr<GnomeShellWindowSource> source_;
  std::unique_ptr<selvik_test::PrivateBus> logindBus_;
  std::unique_ptr<Child> leader_;
  std::unique_ptr<TempDir> system_;
  std::string selvikLog_;
  std::unique_ptr<Child> selvik_;
};

class GnomeShellShadowedTest : public GnomeShellTest {
 protected:
  bool Shadowed() const override { return true; }
};

TEST_F(GnomeShellTest, ListsRetitlesAndClosesAWaylandWindow) {
  EXPECT_TRUE(os::CompositorIsGnomeShell(socket_));
  // The system's copy, on, answering: nothing is unseen.
  std::string detail;
  EXPECT_EQ(source_->Unwatched(false, &detail), "") << detail;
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
  std::string command;
  for (const char* method : {"List", "Get", "Close"}) {
    std::vector<std::string> argv =
        AsUser({"gdbus", "call", "--address", "unix:path=" + runtime_ + "/bus", "--dest", "org.gnome.Shell",
                "--object-path", "/org/vexlor/WindowList", "--method", std::string("org.vexlor.WindowList.") + method});
    if (std::string(method) != "List") argv.push_back("1");
    command = "";
    for (const auto& a : argv) command += "'" + a + "' ";
    const std::string output = testing_support::RunCommand(command + "2>&1", {}, &status);
    SCOPED_TRACE(method);
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << output;
    EXPECT_NE(output.find("/usr/bin/gdbus is not among the allowed-callers of " + std::string(os::kGnomeSchema)),
              std::string::npos)
        << "the refusal names the program and the schema: " << output;
  }
  // Three refusals of one program, one line in the shell's log: any client may call, and
  // the journal is not its to fill.
  EXPECT_EQ(Count(testing_support::ReadBytes(shellLog_), "windowlist: refused"), 1)
      << testing_support::ReadBytes(shellLog_);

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
  bool Shadowed() const override { return true; }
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
  // The decision is logged once the request is sent, so the window may go before the line.
  const std::string why = "no process believed: GNOME Shell's extension named it, but PID " +
                          std::to_string(victim_->pid()) + " is a process of user " + std::to_string(other_->uid()) +
                          ", not of the display server's user " + std::to_string(uid_);
  EXPECT_TRUE(PumpUntil([&] { return testing_support::ReadBytes(log).find(why) != std::string::npos; }))
      << testing_support::ReadBytes(log);
  const std::string said = testing_support::ReadBytes(log);
  EXPECT_FALSE(Ended(victim_->pid())) << said;
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(5000), -1);
}

// A program of the user's that listens on the session bus hears that windows come and
// change, never what they are: the signals carry a window's id alone, and what it is goes
// only to the programs the extension allows, which ask for it.
TEST_F(GnomeShellTest, ARefusedMonitorHearsNoTitle) {
  const std::string heard = user_->File("monitor.log");
  Child monitor(
      testing_support::LoggedTo(heard, AsUser({"gdbus", "monitor", "--address", "unix:path=" + runtime_ + "/bus",
                                               "--dest", "org.gnome.Shell"})),
      {}, false, false);
  ASSERT_TRUE(
      PumpUntil([&] { return testing_support::ReadBytes(heard).find("is owned by") != std::string::npos; }, 10000))
      << testing_support::ReadBytes(heard);

  std::vector<GnomeShellWindowSource::Notice> notices;
  source_->Watch([&](const std::vector<GnomeShellWindowSource::Notice>& batch) {
    notices.insert(notices.end(), batch.begin(), batch.end());
  });
  const auto told = [&](const std::string& caption) {
    for (const auto& n : notices) {
      if (n.window.caption == caption) return true;
    }
    return false;
  };
  const std::string go = user_->File("go");
  Child foot(AsUser({"WAYLAND_DISPLAY=vx-wayland", "foot", "--app-id=org.vexlor.Secret", "--title=Vexlor Secret Before",
                     "sh", "-c",
                     "while [ ! -e " + go +
                         " ]; do sleep 0.05; done; printf '\\033]2;Vexlor Secret After\\033\\\\'; exec sleep 60"}),
             {}, false, false);
  // The allowed program is told the title, through Get after each signal.
  ASSERT_TRUE(PumpUntil([&] { return told("Vexlor Secret Before"); }, 10000));
  testing_support::WriteBytes(go, "");
  ASSERT_TRUE(PumpUntil([&] { return told("Vexlor Secret After"); }, 10000));
  ASSERT_TRUE(
      PumpUntil([&] { return testing_support::ReadBytes(heard).find("WindowRetitled") != std::string::npos; }, 5000))
      << testing_support::ReadBytes(heard);
  monitor.Signal(SIGTERM);
  EXPECT_NE(monitor.Wait(5000), -1);
  const std::string all = testing_support::ReadBytes(heard);
  EXPECT_NE(all.find("WindowAdded"), std::string::npos) << all;
  EXPECT_EQ(all.find("Vexlor Secret"), std::string::npos) << "the monitor heard a title:\n" << all;
  EXPECT_EQ(all.find("org.vexlor.Secret"), std::string::npos) << "the monitor heard a class:\n" << all;
  EXPECT_EQ(all.find(std::to_string(foot.pid())), std::string::npos) << "the monitor heard the process:\n" << all;
}

// The user turns the extension off for themselves (disabled-extensions wins over
// enabled-extensions): Selvik, told to log off a session it cannot watch, ends theirs,
// once.
TEST_F(GnomeShellTest, SelvikLogsOffASessionWhoseUserTurnsTheExtensionOff) {
  StartSelvik("[TIME]\r\ntime=5\r\n[Selvik]\r\nunwatched=logoff\r\n");
  // Watched, it is left alone.
  PumpUntil([] { return false; }, 3000);
  EXPECT_TRUE(SessionsEnded().empty()) << SelvikLog();
  EXPECT_EQ(SelvikLog().find("unwatched="), std::string::npos) << SelvikLog();

  SetAsUser("org.gnome.shell", "disabled-extensions", "['windowlist@vexlor.org']");
  ASSERT_TRUE(PumpUntil([&] { return !SessionsEnded().empty(); }, 30000)) << SelvikLog();
  PumpUntil([] { return false; }, 6000);  // a rescan and a confirming look later
  EXPECT_EQ(SessionsEnded(), std::vector<std::string>{"vx1"}) << SelvikLog();
  EXPECT_EQ(Count(SelvikLog(), "user=" + user_->name() +
                                   " session=vx1 unwatched=\"the GNOME Shell extension windowlist@vexlor.org is off\" "
                                   "action=log off outcome=session vx1 ended"),
            1)
      << SelvikLog();
}

// A copy of the user's own in ~/.local/share/gnome-shell/extensions/ is what the shell
// loads, and answers as the user wrote it: Selvik says so once, naming the user, and (as
// told, unwatched=log) leaves the session be.
TEST_F(GnomeShellShadowedTest, SelvikSaysOnceThatTheUsersCopyReplacesTheExtension) {
  std::string detail;
  EXPECT_NE(source_->Unwatched(false, &detail).find("a copy of the user's"), std::string::npos) << detail;
  EXPECT_NE(detail.find(home_ + "/.local/share/gnome-shell/extensions/"), std::string::npos) << detail;

  StartSelvik("[TIME]\r\ntime=5\r\n[Selvik]\r\nunwatched=log\r\n");
  const std::string line = "user=" + user_->name() +
                           " session=vx1 unwatched=\"a copy of the user's replaces the GNOME Shell extension "
                           "windowlist@vexlor.org\" action=log";
  ASSERT_TRUE(PumpUntil([&] { return SelvikLog().find(line) != std::string::npos; }, 30000)) << SelvikLog();
  PumpUntil([] { return false; }, 7000);  // a rescan later
  EXPECT_EQ(Count(SelvikLog(), line), 1) << SelvikLog();
  EXPECT_TRUE(SessionsEnded().empty()) << SelvikLog();

  // selvik check says the same of the display, and what the service would do.
  int status = -1;
  const std::string checked = testing_support::RunCommand(
      "env -u DBUS_SESSION_BUS_ADDRESS '" + SelvikBinary() + "' check --wayland '" + socket_ + "' 2>&1",
      {{"VEXLOR_SYSTEM_DIR", system_->path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system_->File("no-bus")}},
      &status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_NE(checked.find("cannot all be seen: a copy of the user's replaces the GNOME Shell extension "
                         "windowlist@vexlor.org; the service would only log it ([Selvik] unwatched=log)"),
            std::string::npos)
      << checked;
}

}  // namespace
