// Selvik against a real X server with a window manager, and clients of an ordinary user
// that obey, ignore or lie: the service started as the program it is, told it is ready
// through a NOTIFY_SOCKET of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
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
  }

  void WriteList(const std::vector<std::string>& entries) {
    std::string bytes = kBanner + "\r\n";
    for (const auto& e : entries) bytes += e + "\r\n";
    ASSERT_TRUE(os::ReplaceFile(dataFile, bytes));
  }

  // Starts the service on the test's display and waits until it says it is ready.
  void StartService() {
    const std::string socketPath = system.File("notify.sock");
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    service = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" run --display \"$1\" >\"$2\" 2>&1", SelvikPath(),
                                 server->display(), logFile()},
        std::map<std::string, std::string>{{"VEXLOR_SYSTEM_DIR", system.path()},
                                           {"NOTIFY_SOCKET", socketPath},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system.File("no-bus")}},
        false, false);
    timeval wait{20, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[256] = {};
    const ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
    close(sock);
    ASSERT_GT(n, 0) << "no readiness; the log:\n" << Log();
    EXPECT_NE(std::string(buf).find("READY=1"), std::string::npos) << buf;
  }
  std::string logFile() const { return system.File("selvik.log"); }
  std::string Log() const { return ReadBytes(logFile()); }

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
