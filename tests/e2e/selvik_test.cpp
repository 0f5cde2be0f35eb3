// Selvik against a real X server with a window manager, and clients of an ordinary user
// that obey, ignore or lie: the service started as the program it is, told it is ready
// through a NOTIFY_SOCKET of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "as_user.h"
#include "desktop_user.h"
#include "journal_socket.h"
#include "platform/os/files.h"
#include "process.h"
#include "temp_dir.h"
#include "x_client.h"
#include "x_server.h"

using namespace testing_support;

namespace {

constexpr const char* kUser = "vexlor-e2e";
const std::string kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";

std::string SelvikPath() {
  const char* p = std::getenv("SELVIK_BINARY");
  return p ? p : "selvik";
}

class SelvikService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (getuid() != 0) return;
    // A throwaway ordinary user for the clients; removed again if this suite made it.
    if (!LookUpUser(kUser)) {
      int status = -1;
      RunCommand(std::string("useradd -M -U -s /usr/sbin/nologin ") + kUser, {}, &status);
      madeUser = status == 0;
    }
    server = new XServer(true);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    if (madeUser) RunCommand(std::string("userdel ") + kUser + " 2>/dev/null");
  }

  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root: the clients run as an ordinary user";
    ASSERT_TRUE(server && server->ok()) << (server ? server->error() : "no server");
    const auto user = LookUpUser(kUser);
    ASSERT_TRUE(user.has_value()) << "could not make the user " << kUser;
    ids = *user;
    // The service reads the folders as root; the user may reach nothing of them.
    dataFile = data.File("list.dat");
    WriteList({"Vexlor Banned\tVexBan"});
    WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Selvik]\r\ngrace=0.3\r\n");
    WriteBytes(system.File("Gdata.loc"), dataFile);
  }
  void TearDown() override {
    if (service) {
      service->Signal(SIGTERM);
      if (service->Wait(5000) == -1) service->Signal(SIGKILL);
    }
    if (notify >= 0) close(notify);
  }

  void WriteList(const std::vector<std::string>& entries) {
    std::string bytes = kBanner + "\r\n";
    for (const auto& e : entries) bytes += e + "\r\n";
    ASSERT_TRUE(os::ReplaceFile(dataFile, bytes));
  }

  // Starts the service on `displays` (the test's display when none) with `env` added, and
  // waits until it says it is ready. `more` goes on the command line after them, unwaited
  // for; `prefix` before the program (setpriv, say). With a `run` folder, in a mount
  // namespace of its own where that folder is /run, and with standard error named as the
  // journal's stream.
  void StartService(std::vector<std::string> displays = {}, const std::map<std::string, std::string>& env = {},
                    const std::vector<std::string>& more = {}, const std::string& run = {},
                    const std::vector<std::string>& prefix = {}) {
    if (displays.empty()) displays.push_back(server->display());
    const std::string socketPath = system.File("notify.sock");
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::string> argv{"sh", "-c", "log=$1; shift; exec \"$0\" \"$@\" >\"$log\" 2>&1"};
    if (prefix.empty()) {
      argv.insert(argv.end(), {SelvikPath(), logFile()});
    } else {
      argv.insert(argv.end(), {prefix.front(), logFile()});
      argv.insert(argv.end(), prefix.begin() + 1, prefix.end());
      argv.push_back(SelvikPath());
    }
    argv.push_back("run");
    if (!run.empty()) {
      // As systemd sets it for a service whose output it hands the journal: the device and
      // inode of that output.
      argv = {"unshare",
              "--mount",
              "--propagation",
              "private",
              "sh",
              "-c",
              "log=$1; run=$2; shift 2; mount --bind \"$run\" /run || exit 1; exec >\"$log\" 2>&1; "
              "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
              SelvikPath(),
              logFile(),
              run,
              "run"};
    }
    for (const std::string& display : displays) {
      argv.push_back("--display");
      argv.push_back(display);
    }
    argv.insert(argv.end(), more.begin(), more.end());
    std::map<std::string, std::string> vars{{"VEXLOR_SYSTEM_DIR", system.path()},
                                            {"NOTIFY_SOCKET", socketPath},
                                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system.File("no-bus")}};
    vars.insert(env.begin(), env.end());
    service = std::make_unique<Child>(argv, vars, false, false);
    timeval wait{20, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    notify = sock;
    const std::string said = Notified();
    ASSERT_FALSE(said.empty()) << "no readiness; the log:\n" << Log();
    EXPECT_NE(said.find("READY=1"), std::string::npos) << said;
    // Each display is reached by a thread of its own, which the service does not wait for.
    // (Where the journal is there, the line is the journal's.)
    if (!run.empty()) return;
    for (const std::string& display : displays)
      ASSERT_TRUE(WaitUntil([&] { return Logged("serving display " + display + "\n"); }, 20000)) << Log();
  }
  // The next datagram to the notify socket; empty when none came within 20 s.
  std::string Notified() {
    char buf[256] = {};
    const ssize_t n = recv(notify, buf, sizeof buf - 1, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::string logFile() const { return system.File("selvik.log"); }
  std::string Log() const { return ReadBytes(logFile()); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  int TimesLogged(const std::string& text) const { return TimesIn(Log(), text); }

  XClient UserClient(const std::vector<std::string>& options, const std::vector<std::string>& specs) {
    return XClient::AsUser(*server, ids.uid, ids.gid, options, specs);
  }

  static XServer* server;
  static bool madeUser;
  UserIds ids{};
  TempDir system;
  TempDir data;
  std::string dataFile;
  std::unique_ptr<Child> service;
  int notify = -1;  // the service manager's socket, as the test plays it
};
XServer* SelvikService::server = nullptr;
bool SelvikService::madeUser = false;

}  // namespace

TEST_F(SelvikService, ClosesAProhibitedWindowAndOneRetitledIntoABan) {
  StartService();
  XClient banned = UserClient({"--obey-close"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(banned.ok());
  EXPECT_TRUE(banned.WaitClosed(0)) << Log();
  EXPECT_NE(banned.Wait(5000), -1) << "the client did not end after its close";

  XClient later = UserClient({"--obey-close"}, {"caption=Vexlor Innocent;class=b,VexBan;protocols"});
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(server->WaitForManaged(later.ids()[0]));
  ASSERT_TRUE(later.Rename(0, "vexlor BANNED"));  // the list ignores case
  EXPECT_TRUE(later.WaitClosed(0)) << Log();
  // The service logs what it did once the request is sent, so the client may hear first.
  EXPECT_TRUE(WaitUntil([&] { return Log().find("caption=\"vexlor BANNED\"") != std::string::npos; }, 5000)) << Log();
}

TEST_F(SelvikService, AProgramThatIgnoresCloseAndTermEndsByKill) {
  StartService();
  XClient stubborn = UserClient({"--ignore-term"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(stubborn.ok());
  EXPECT_TRUE(stubborn.WaitClosed(0)) << Log();
  const int status = stubborn.Wait(10000);
  ASSERT_NE(status, -1) << Log();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Without CAP_KILL the service may not signal another user's process: it says so and
// leaves the process running, and never calls a live process ended.
TEST_F(SelvikService, AProcessItMayNotSignalIsSaidToRunNotToHaveEnded) {
  StartService({}, {}, {}, {}, {"setpriv", "--bounding-set=-kill", "--inh-caps=-kill", "--"});
  XClient banned = UserClient({"--ignore-term"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(banned.ok());
  const std::string pid = "pid=" + std::to_string(banned.pid());
  EXPECT_TRUE(WaitUntil([&] { return Logged(pid); }, 10000)) << Log();
  EXPECT_TRUE(Logged(pid +
                     " user=\"?\" action=none outcome=left alone: its process cannot be opened: the service is not "
                     "permitted to signal it (EPERM); it still runs"))
      << Log();
  EXPECT_FALSE(Logged("has ended")) << Log();
  EXPECT_TRUE(banned.Running());
}

// With a watchdog, the service tells it while it serves, and still decides meanwhile.
TEST_F(SelvikService, TellsTheWatchdogWhileItDecides) {
  StartService({}, {{"WATCHDOG_USEC", "2000000"}});
  EXPECT_EQ(Notified(), "WATCHDOG=1") << Log();
  XClient banned = UserClient({"--obey-close"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(banned.ok());
  EXPECT_TRUE(banned.WaitClosed(0)) << Log();
  EXPECT_EQ(Notified(), "WATCHDOG=1") << Log();
  EXPECT_TRUE(Logged("the service manager's watchdog is told every 1000 ms")) << Log();
}

TEST_F(SelvikService, AClaimedProcessIsNeverTheOneSignalled) {
  StartService();
  // The bystander belongs to the same user: only the false claim points at it.
  Child bystander({"setpriv", "--reuid=" + std::to_string(ids.uid), "--regid=" + std::to_string(ids.gid),
                   "--clear-groups", "sleep", "600"},
                  {}, false, false);
  XClient liar = UserClient({"--ignore-term"},
                            {"caption=Vexlor Banned;class=b,VexBan;protocols;pid=" + std::to_string(bystander.pid())});
  ASSERT_TRUE(liar.ok());
  const int status = liar.Wait(10000);
  ASSERT_NE(status, -1) << Log();
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_TRUE(bystander.Running());
}

TEST_F(SelvikService, AWindowOfRootIsLeftAloneAndSaidSo) {
  StartService();
  XClient root(*server, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(root.ok());
  // A user's window with the same key, made after root's, is acted on: by then root's has
  // been decided on too.
  XClient user = UserClient({"--obey-close"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(user.ok());
  EXPECT_TRUE(user.WaitClosed(0)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Log().find("user=root") != std::string::npos; }, 5000)) << Log();
  EXPECT_EQ(root.NextLine(1000), "");  // no close request reached it
  EXPECT_TRUE(root.Running());
}

TEST_F(SelvikService, AListSavedByRenameTakesEffectWithoutARestart) {
  StartService();
  XClient client = UserClient({"--obey-close"}, {"caption=Vexlor Later;class=l,VexLater;protocols"});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(server->WaitForManaged(client.ids()[0]));
  WriteList({"Vexlor Banned\tVexBan", "Vexlor Later\tVexLater"});
  EXPECT_TRUE(client.WaitClosed(0, 15000)) << Log();
}

TEST_F(SelvikService, AFloodOfShortLivedWindowsLeavesItResponsive) {
  StartService();
  XClient flooder = UserClient({}, {"caption=Vexlor Flooder;class=f,VexFlooder"});
  ASSERT_TRUE(flooder.ok());
  ASSERT_FALSE(flooder.Flood(5000, "Vexlor Flood Survivor").empty());
  // Among the last of the flood, a prohibited window is still found at once.
  XClient banned = UserClient({"--obey-close"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(banned.ok());
  EXPECT_TRUE(banned.WaitClosed(0)) << Log();
}

TEST_F(SelvikService, AProgramStartedAgainIsClosedAgain) {
  StartService();
  // Each new client gets the IDs the one before it left: the same window ID with the same
  // key, and yet another program.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    XClient again = UserClient({"--obey-close"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.WaitClosed(0)) << Log();
    EXPECT_NE(again.Wait(5000), -1);
  }
}

TEST_F(SelvikService, ANulInACaptionIsOneQuotedLineOfTheLog) {
  StartService();
  // The caption is the user's to write: after a NUL and a line end, journald would read a
  // new record with a priority of the user's choosing.
  XClient forger = UserClient({"--obey-close"}, {"caption=Vexlor Banned\\x00\\x0a<3>display=:9 window=0x1 "
                                                 "outcome=SIGKILL sent\\x1b[2J;class=b,VexBan;protocols"});
  ASSERT_TRUE(forger.ok());
  EXPECT_TRUE(forger.WaitClosed(0)) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Log().find("close request sent") != std::string::npos; }, 5000)) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find('\0'), std::string::npos) << "a NUL reached the log";
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "an escape reached the log";
  EXPECT_EQ(log.find("\n<3>display=:9"), std::string::npos) << log;
  EXPECT_NE(log.find("caption=\"Vexlor Banned\\x00\\n<3>display=:9 window=0x1 outcome=SIGKILL sent\\x1b[2J\" "
                     "class=\"VexBan\""),
            std::string::npos)
      << log;
}

TEST_F(SelvikService, AGrabbedDisplayIsLostOnceHoldsNoOtherAndIsServedAgainOnceLetGo) {
  // Rescans every 5 s: the lost display is connected to again at the first after the grab.
  WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=5\r\n[Selvik]\r\ngrace=0.3\r\n");
  XServer other(true);
  ASSERT_TRUE(other.ok()) << other.error();
  StartService({server->display(), other.display()});
  XClient grabber = UserClient({"--obey-close"}, {"caption=Vexlor Innocent;class=b,VexBan;protocols"});
  ASSERT_TRUE(grabber.ok());
  ASSERT_TRUE(server->WaitForManaged(grabber.ids()[0]));

  // While it holds the server, the grabbing client alone is served: the service, told of
  // the new caption, cannot read it.
  ASSERT_TRUE(grabber.Grab());
  const auto grabbed = std::chrono::steady_clock::now();
  ASSERT_TRUE(grabber.Rename(0, "Vexlor Banned"));
  const std::string lost = "display " + server->display() + " lost: the X server did not answer within 3 s";
  EXPECT_TRUE(WaitUntil([&] { return Logged(lost); }, 20000)) << Log();
  // Given up on within its budget of 3 s, with a generous margin for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - grabbed, std::chrono::seconds(12));
  // The other display is served meanwhile: its banned window is closed while the grab holds.
  XClient elsewhere =
      XClient::AsUser(other, ids.uid, ids.gid, {"--obey-close"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_TRUE(elsewhere.WaitClosed(0, 20000)) << Log();
  // A rescan that finds the display still held tries it again, and fails within its budget too.
  EXPECT_TRUE(WaitUntil([&] { return Logged("lost display " + server->display() + ": "); }, 20000)) << Log();

  ASSERT_TRUE(grabber.Ungrab());
  // Let go, the display is reached again at the next rescan, and the banned window closed.
  EXPECT_TRUE(grabber.WaitClosed(0, 20000)) << Log();
  EXPECT_TRUE(Logged("display " + server->display() + " was lost and is reached again")) << Log();
  EXPECT_EQ(TimesLogged(lost), 1) << Log();
}

TEST_F(SelvikService, AnXServerOfAUsersOwnIsBelievedOnlyOnItsUsersProcesses) {
  // The X server is a user's own, and admits a second user by name (as xhost +SI:localuser:
  // does), as a user may let a colleague in; the service is given its cookie.
  DesktopUser owner("vexlor-e2e-xown", "xown", DesktopUser::Account::RemovedAfter);
  ASSERT_TRUE(owner.ok()) << owner.error();
  const std::string cookie = owner.home() + "/Xauthority";
  ASSERT_TRUE(WriteCookieFile(cookie, "0123456789abcdef"));
  ASSERT_EQ(chown(cookie.c_str(), owner.uid(), owner.gid()), 0);
  ASSERT_EQ(chmod(cookie.c_str(), 0600), 0);
  XServer own(owner.AsUser({}, {}), cookie);
  ASSERT_TRUE(own.ok()) << own.error();
  XClient admitter(own, {});
  ASSERT_TRUE(admitter.ok());
  ASSERT_TRUE(admitter.Admit(kUser));
  StartService({own.display()}, {{"XAUTHORITY", cookie}});

  // The second user's program shrugs off SIGTERM: the server names it, but it is not the
  // server's user's, so no signal reaches it; its window is closed and its connection cut.
  XClient stranger =
      XClient::AsUser(own, ids.uid, ids.gid, {"--ignore-term"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(stranger.ok());
  EXPECT_TRUE(stranger.WaitClosed(0)) << Log();
  int status = stranger.Wait(10000);
  ASSERT_NE(status, -1) << Log();
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_TRUE(Logged("the X server of vexlor-e2e-xown named process " + std::to_string(stranger.pid()) + " of " +
                     kUser + ": not believed"))
      << Log();
  EXPECT_TRUE(Logged("client's connection killed")) << Log();
  EXPECT_FALSE(Logged("pid=" + std::to_string(stranger.pid()))) << Log();

  // The owner's own program is believed, and ended as any other.
  XClient owners = XClient::AsUser(own, owner.uid(), owner.gid(), {"--ignore-term"},
                                   {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(owners.ok());
  status = owners.Wait(10000);
  ASSERT_NE(status, -1) << Log();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << Log();
}

TEST_F(SelvikService, WhereTheJournalIsThereADecisionGoesThereWithItsFieldsAndNothingToStandardError) {
  // journald's socket as the service finds it in its own mount namespace: a folder of the
  // test's is its /run.
  TempDir run;
  ASSERT_EQ(mkdir(run.File("systemd").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(run.File("systemd/journal").c_str(), 0755), 0);
  JournalSocket journal(run.File("systemd/journal/socket"));
  ASSERT_TRUE(journal.ok());
  StartService({}, {}, {}, run.path());

  // A line end and a NUL in the caption: the window key reads them as a space and an end,
  // the journal's field keeps them as they are.
  XClient banned = UserClient({"--obey-close"}, {"caption=Vexlor\\x0aBanned\\x00!;class=b,VexBan;protocols"});
  ASSERT_TRUE(banned.ok());
  EXPECT_TRUE(banned.WaitClosed(0)) << Log();
  std::vector<JournalRecord> seen;
  const auto closed = journal.Until(
      [](const JournalRecord& r) { return FieldOf(r, "SELVIK_OUTCOME").rfind("program ended after", 0) == 0; }, 15000,
      &seen);
  std::string all;
  for (const JournalRecord& r : seen) all += FieldOf(r, "MESSAGE") + "\n";
  ASSERT_TRUE(closed.has_value()) << "records:\n" << all << "standard error:\n" << Log();

  const std::string caption("Vexlor\nBanned\0!", 15);
  const std::map<std::string, std::string> want{
      {"MESSAGE_ID", "676013992ed2427f842924e5fb54c30c"},
      {"PRIORITY", "6"},
      {"SELVIK_DISPLAY", server->display()},
      {"SELVIK_WINDOW", banned.ids()[0]},
      {"SELVIK_CAPTION", caption},
      {"SELVIK_CLASS", "VexBan"},
      {"SELVIK_PID", std::to_string(banned.pid())},
      {"SELVIK_USER", kUser},
      {"SELVIK_ACTION", "close"},
      {"SELVIK_OUTCOME", "program ended after the close request"},
      {"MESSAGE", "display=" + server->display() + " window=" + banned.ids()[0] +
                      " caption=\"Vexlor\\nBanned\\x00!\" class=\"VexBan\" pid=" + std::to_string(banned.pid()) +
                      " user=" + kUser + " action=close outcome=program ended after the close request"}};
  for (const auto& [field, value] : want) {
    EXPECT_EQ(closed->count(field) ? closed->at(field).size() : 0u, 1u) << field;
    EXPECT_EQ(FieldOf(*closed, field), value) << field;
  }
  // The close request before it was a step of the close, with an id of its own; the
  // service's other words went to the journal too.
  bool requested = false, serving = false;
  for (const JournalRecord& r : seen) {
    if (FieldOf(r, "SELVIK_OUTCOME") == "close request sent")
      requested = FieldOf(r, "MESSAGE_ID") == "88003f98888449668245a90ae125c71a";
    if (FieldOf(r, "MESSAGE") == "serving display " + server->display())
      serving = FieldOf(r, "PRIORITY") == "6" && !r.count("MESSAGE_ID");
  }
  EXPECT_TRUE(requested) << all;
  EXPECT_TRUE(serving) << all;
  EXPECT_EQ(Log(), "") << "standard error is not to repeat what the journal has";
}

// A user stops the X server of a display of theirs (as they may any X server they run):
// its thread waits its deadlines over and over, and the other display is served meanwhile.
// On one thread for every display, each of these windows lived seconds.
TEST_F(SelvikService, AStoppedXServerHoldsUpNoOtherDisplay) {
  // Rescans every 5 s: the stopped display is asked, and waited on, again and again.
  WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=5\r\n[Selvik]\r\ngrace=0.3\r\n");
  XServer other(true);
  ASSERT_TRUE(other.ok()) << other.error();
  StartService({server->display(), other.display()});
  ASSERT_EQ(kill(other.serverPid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{other.serverPid()};
  // Its thread has waited out a rescan, and now waits in attempts to reach it again.
  ASSERT_TRUE(WaitUntil([&] { return Logged("display " + other.display() + " lost: "); }, 30000)) << Log();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    XClient banned = UserClient({"--obey-close"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
    ASSERT_TRUE(banned.ok());
    // At once, with a margin for a loaded machine: far below the stopped display's 3 s.
    EXPECT_TRUE(banned.WaitClosed(0, 2000)) << Log();
    EXPECT_NE(banned.Wait(5000), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  kill(other.serverPid(), SIGCONT);
  // Going on, it is reached again by its own thread, without a rescan waiting for it.
  EXPECT_TRUE(WaitUntil([&] { return Logged("display " + other.display() + " was lost and is reached again"); }, 20000))
      << Log();
  XClient there =
      XClient::AsUser(other, ids.uid, ids.gid, {"--obey-close"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(there.ok());
  EXPECT_TRUE(there.WaitClosed(0)) << Log();
}

// With notices on, the user stops their session bus (their own dbus-daemon): each notice
// waits on it until its sender is given up on, and no close waits for any notice.
TEST_F(SelvikService, AStoppedSessionBusHoldsUpNoClose) {
  if (!OnPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  WriteList({"Vexlor Banned\tVexBan", "Vexlor Other\tVexOther"});
  WriteBytes(data.File("selvik.ini"),
             "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[MESSAGE]\r\nmessage=1\r\n[Selvik]\r\ngrace=0.3\r\n");
  // The bus where a notice for this user is sent: /run/user/UID/bus.
  const std::string runtime = "/run/user/" + std::to_string(ids.uid);
  struct stat st {};
  const bool madeRuntime = stat(runtime.c_str(), &st) != 0;
  if (madeRuntime) {
    mkdir("/run/user", 0755);
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(chown(runtime.c_str(), ids.uid, ids.gid), 0);
  }
  struct Cleanup {
    std::string runtime;
    bool made;
    ~Cleanup() {
      if (made) RunCommand("rm -rf " + ShellQuote(runtime));
    }
  } cleanup{runtime, madeRuntime};
  Child bus({"setpriv", "--reuid=" + std::to_string(ids.uid), "--regid=" + std::to_string(ids.gid), "--clear-groups",
             "dbus-daemon", "--session", "--nofork", "--address=unix:path=" + runtime + "/bus"},
            {}, false, false);
  ASSERT_TRUE(WaitUntil([&] { return stat((runtime + "/bus").c_str(), &st) == 0; }, 10000));
  ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{bus.pid()};
  StartService();

  // Each program ends, and the notice of it goes to the stopped bus.
  for (const char* spec :
       {"caption=Vexlor Banned;class=b,VexBan;protocols", "caption=Vexlor Other;class=o,VexOther;protocols"}) {
    SCOPED_TRACE(spec);
    XClient banned = UserClient({"--obey-close"}, {spec});
    ASSERT_TRUE(banned.ok());
    EXPECT_TRUE(banned.WaitClosed(0, 2000)) << Log();
    EXPECT_NE(banned.Wait(5000), -1);
  }
  // The senders are given up on at their deadline, and that is said.
  EXPECT_TRUE(WaitUntil(
      [&] { return TimesLogged("the notice to " + std::string(kUser) + " took longer than 10 s") == 2; }, 30000))
      << Log();
  kill(bus.pid(), SIGCONT);
  bus.Signal(SIGTERM);
}

// A compositor of the user's own that takes every request and answers none (the slowest a
// compositor may be), served beside an X display: its reader and root's own connection
// each wait out their deadlines on its thread, and the X display's prohibited windows are
// closed at once meanwhile.
TEST_F(SelvikService, ACompositorThatNeverAnswersHoldsUpOnlyItsOwnDisplay) {
  // Not the one PATH finds: root's PATH may lead where the user cannot go.
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  TempDir place;
  ASSERT_EQ(chown(place.path().c_str(), ids.uid, ids.gid), 0);
  const std::string socket = place.File("wayland-9");
  Child compositor({"setpriv", "--reuid=" + std::to_string(ids.uid), "--regid=" + std::to_string(ids.gid),
                    "--clear-groups", "/usr/bin/python3", "-c",
                    "import socket, sys, threading, time\n"
                    "s = socket.socket(socket.AF_UNIX)\n"
                    "s.bind(sys.argv[1])\n"
                    "s.listen(16)\n"
                    "held = []\n"
                    "while True:\n"
                    "    c, _ = s.accept()\n"
                    "    held.append(c)\n",
                    socket},
                   {}, false, false);
  ASSERT_TRUE(WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, 10000));
  // Rescans every 5 s: on one thread each would wait on the compositor again.
  WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=5\r\n[Selvik]\r\ngrace=0.3\r\n");
  StartService({server->display()}, {}, {"--wayland", socket});
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    XClient banned = UserClient({"--obey-close"}, {"caption=Vexlor Banned;class=b,VexBan;protocols"});
    ASSERT_TRUE(banned.ok());
    EXPECT_TRUE(banned.WaitClosed(0, 2000)) << Log();
    EXPECT_NE(banned.Wait(5000), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  // Said once, not as a crash.
  EXPECT_TRUE(WaitUntil([&] { return Logged("cannot serve display " + socket); }, 30000)) << Log();
  EXPECT_TRUE(service->Running()) << Log();
}
