// Selvik in service mode against displays no session names: a user's own Xvfb (its cookie
// in their home, or under /tmp as xvfb-run puts it) and their own headless sway in
// /run/user/UID, found by their sockets; and cookie files put in the way. Each test has
// /tmp/.X11-unix and /run/user of its own (a mount namespace), so the service finds its
// displays alone while other tests run theirs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "as_user.h"
#include "desktop_user.h"
#include "platform/os/files.h"
#include "private_display_folders.h"
#include "process.h"
#include "temp_dir.h"
#include "wayland_desktop.h"
#include "x_client.h"
#include "x_server.h"

using namespace testing_support;

namespace {

const std::string kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";
const std::string kCookie = "0123456789abcdef";
using Clock = std::chrono::steady_clock;

std::string SelvikPath() {
  const char* p = std::getenv("SELVIK_BINARY");
  return p ? p : "selvik";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class SelvikDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = DesktopUser::Unavailable("to run X servers as an ordinary user", {"Xvfb", "unshare"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    folders_ = std::make_unique<PrivateDisplayFolders>();
    ASSERT_TRUE(folders_->ok()) << folders_->error();
    user_ = std::make_unique<DesktopUser>("vexlor-e2e-disc", "disc", DesktopUser::Account::RemovedAfter);
    ASSERT_TRUE(user_->ok()) << user_->error();
    const std::string dataFile = data_.File("list.dat");
    ASSERT_TRUE(os::ReplaceFile(dataFile, kBanner + "\r\nVexlor Banned\tVexBan\r\n"));
    WriteBytes(data_.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Selvik]\r\ngrace=0.3\r\n");
    WriteBytes(system_.File("Gdata.loc"), dataFile);
  }
  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      if (service_->Wait(5000) == -1) service_->Signal(SIGKILL);
    }
    // Every process started in the test's namespace ends before it is left.
    service_.reset();
  }

  // A cookie file of the user's, mode 0600, at `path`.
  void UsersCookie(const std::string& path) {
    ASSERT_TRUE(WriteCookieFile(path, kCookie));
    ASSERT_EQ(chown(path.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }

  // Starts `selvik run` with no display named, as the unit does, and waits until it says it
  // is ready. `prefix` comes before it (a namespace of the service's own). No logind
  // answers, and no DISPLAY is set: only what it finds is served.
  void StartService(const std::vector<std::string>& prefix = {}) {
    const std::string socketPath = system_.File("notify.sock");
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::string> argv = prefix;
    for (const std::string& arg :
         {std::string("sh"), std::string("-c"), std::string("log=$1; shift; exec \"$0\" \"$@\" >\"$log\" 2>&1"),
          SelvikPath(), logFile(), std::string("run")}) {
      argv.push_back(arg);
    }
    service_ = std::make_unique<Child>(argv,
                                       std::map<std::string, std::string>{
                                           {"VEXLOR_SYSTEM_DIR", system_.path()},
                                           {"NOTIFY_SOCKET", socketPath},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system_.File("no-bus")},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                       },
                                       false, false);
    timeval wait{20, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[256] = {};
    const ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
    close(sock);
    ASSERT_GT(n, 0) << "no readiness; the log:\n" << Log();
  }
  std::string logFile() const { return system_.File("selvik.log"); }
  std::string Log() const { return ReadBytes(logFile()); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  int TimesLogged(const std::string& text) const { return TimesIn(Log(), text); }

  // A banned window of the user's on `server`; the time from its server's start to its
  // close, or nothing when it is not closed.
  std::optional<double> BannedWindowClosed(const XServer& server, Clock::time_point since) {
    XClient client = XClient::AsUser(server, user_->uid(), user_->gid(), {"--obey-close"},
                                     {"caption=Vexlor Banned;class=b,VexBan;protocols"});
    if (!client.ok() || !client.WaitClosed(0, 20000)) return std::nullopt;
    return Seconds(Clock::now() - since);
  }

  // Declared first: left last, once every process started in it has ended.
  std::unique_ptr<PrivateDisplayFolders> folders_;
  std::unique_ptr<DesktopUser> user_;
  TempDir system_;
  TempDir data_;
  std::unique_ptr<Child> service_;
};

// How long a display may take from its socket to its banned window's close here: found
// within 2 s of its socket (a look at the folder 0.1 s after it changes), connected to and
// read at once. Five times that, for a CI machine of two cores running tests two at a time.
constexpr double kFoundWithinSeconds = 10.0;

}  // namespace

TEST_F(SelvikDiscovery, AUsersOwnXvfbAndSwayNoSessionNamesAreFoundAndEnforced) {
  // The user's Xvfb with its cookie in their home, there before the service starts.
  const std::string homeCookie = user_->home() + "/Xauthority";
  UsersCookie(homeCookie);
  auto home = std::make_unique<XServer>(user_->AsUser({}, {}), homeCookie);
  ASSERT_TRUE(home->ok()) << home->error();

  // A cookie under /tmp, as xvfb-run makes it, which the service, with a /tmp of its own
  // (PrivateTmp=yes), does not see at that path: here a folder mounted over it hides it.
  std::string runTmpl = "/tmp/xvfb-run.XXXXXX";
  ASSERT_NE(mkdtemp(runTmpl.data()), nullptr);
  const std::string xvfbRun = runTmpl;
  ASSERT_EQ(chown(xvfbRun.c_str(), user_->uid(), user_->gid()), 0);
  const std::string tmpCookie = xvfbRun + "/Xauthority";
  UsersCookie(tmpCookie);
  StartService({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs tmpfs \"$0\" && exec \"$@\"", xvfbRun});
  ASSERT_FALSE(HasFatalFailure());

  // The first, found at the start.
  const Clock::time_point first = Clock::now();
  std::optional<double> closed = BannedWindowClosed(*home, first);
  EXPECT_TRUE(closed.has_value()) << Log();
  EXPECT_TRUE(Logged("serving display " + home->display() + "\n")) << Log();
  // The server is the user's word: another user it admits is named by it, but not
  // believed, and that program shrugs off SIGTERM to show no signal reached it.
  DesktopUser guest("vexlor-e2e-disc3", "disc3", DesktopUser::Account::RemovedAfter);
  ASSERT_TRUE(guest.ok()) << guest.error();
  XClient admitter(*home, {});
  ASSERT_TRUE(admitter.ok());
  ASSERT_TRUE(admitter.Admit(guest.name()));
  XClient stranger = XClient::AsUser(*home, guest.uid(), guest.gid(), {"--ignore-term", "--obey-close"},
                                     {"caption=Vexlor Banned;class=b,VexBan;protocols"});
  ASSERT_TRUE(stranger.ok());
  EXPECT_TRUE(stranger.WaitClosed(0, 20000)) << Log();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Logged("named process " + std::to_string(stranger.pid()) + " of " + guest.name() + ": not believed");
      },
      20000))
      << Log();
  EXPECT_FALSE(Logged("pid=" + std::to_string(stranger.pid()) + " ")) << Log();

  // The second, started after the service: found once its socket is there. xvfb-run's
  // server is reached with the cookie on its command line, read in its own view of /tmp.
  const Clock::time_point started = Clock::now();
  XServer tmp(user_->AsUser({}, {}), tmpCookie);
  ASSERT_TRUE(tmp.ok()) << tmp.error();
  closed = BannedWindowClosed(tmp, started);
  ASSERT_TRUE(closed.has_value()) << Log();
  std::printf("[ figures  ] Xvfb started after the service: its banned window closed %.2f s after the server's start\n",
              *closed);
  EXPECT_LT(*closed, kFoundWithinSeconds) << Log();
  EXPECT_FALSE(Logged("is refused")) << Log();

  // The user's headless sway in their own /run/user/UID, started after the service.
  const std::string noSway = SwayDesktop::Unavailable();
  if (noSway.empty()) {
    const Clock::time_point swayStart = Clock::now();
    SwayDesktop sway(SwayDesktop::Runtime::RunUser);
    ASSERT_TRUE(sway.ok()) << sway.error();
    ASSERT_EQ(sway.socket().rfind("/run/user/" + std::to_string(sway.uid()) + "/", 0), 0u) << sway.socket();
    std::unique_ptr<Child> foot = sway.Start({"foot", "--app-id=VexBan", "--title=Vexlor Banned", "sleep", "60"});
    const int status = foot->Wait(20000);
    ASSERT_NE(status, -1) << "the banned window on sway was not closed; the log:\n" << Log();
    std::printf("[ figures  ] sway started after the service: its banned window closed %.2f s after sway's start\n",
                Seconds(Clock::now() - swayStart));
    EXPECT_LT(Seconds(Clock::now() - swayStart), kFoundWithinSeconds + 5.0) << Log();
    EXPECT_TRUE(Logged("serving display " + sway.socket())) << Log();
    // The line is written once the request is sent, which foot may beat in ending.
    EXPECT_TRUE(WaitUntil([&] { return Logged("display=" + sway.socket() + " window="); }, 10000)) << Log();
    // Its lock, its IPC socket and anything else there is no display.
    EXPECT_FALSE(Logged("serving display /run/user/" + std::to_string(sway.uid()) + "/sway-ipc")) << Log();
  } else {
    std::printf("[ skipped  ] sway: %s\n", noSway.c_str());
  }

  // A server that ends takes its socket with it: the display is let go.
  const std::string display = home->display();
  home.reset();
  EXPECT_TRUE(WaitUntil([&] { return Logged("no longer serving display " + display + ": its socket is gone"); }, 20000))
      << Log();
  std::filesystem::remove_all(xvfbRun);
}

TEST_F(SelvikDiscovery, ACookiePathPutInTheWayIsNotUsedAndSaidOnce) {
  // The user names, on their own server's command line, a link to their cookie, and a
  // file of another user's that they may read: root reads neither.
  const std::string real = user_->home() + "/real";
  UsersCookie(real);
  const std::string link = user_->home() + "/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), user_->uid(), user_->gid()), 0);
  DesktopUser other("vexlor-e2e-disc2", "disc2", DesktopUser::Account::RemovedAfter);
  ASSERT_TRUE(other.ok()) << other.error();
  const std::string others = data_.File("others-cookie");
  ASSERT_TRUE(WriteCookieFile(others, kCookie));
  ASSERT_EQ(chown(others.c_str(), other.uid(), other.gid()), 0);
  ASSERT_EQ(chmod(others.c_str(), 0644), 0);
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  XServer linked(user_->AsUser({}, {}), link);
  ASSERT_TRUE(linked.ok()) << linked.error();
  const std::string linkRefused = "cannot serve display " + linked.display() + ": ";
  EXPECT_TRUE(WaitUntil([&] { return Logged(linkRefused); }, 20000)) << Log();
  EXPECT_TRUE(Logged("the cookie file \\\"" + link + "\\\" is refused: a symbolic link")) << Log();

  // Another server's socket changes the folder: the first is looked at again, and not said
  // again.
  XServer foreign(user_->AsUser({}, {}), others);
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  const std::string foreignRefused = "cannot serve display " + foreign.display() + ": ";
  EXPECT_TRUE(WaitUntil([&] { return Logged(foreignRefused); }, 20000)) << Log();
  EXPECT_TRUE(Logged("is refused: it belongs to user " + std::to_string(other.uid()) + ", not to the X server's user " +
                     std::to_string(user_->uid())))
      << Log();
  // Neither was connected to with the file's cookie: each server refused root.
  EXPECT_FALSE(Logged("serving display " + linked.display() + "\n")) << Log();
  EXPECT_FALSE(Logged("serving display " + foreign.display() + "\n")) << Log();
  WaitUntil([] { return false; }, 1000);
  EXPECT_EQ(TimesLogged(linkRefused), 1) << Log();
  EXPECT_EQ(TimesLogged(foreignRefused), 1) << Log();
}
