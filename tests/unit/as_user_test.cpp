// What root does in a user's folders and with the children it starts as a user: no link is
// followed on the way to a socket, and a child has a session of its own, no descriptor but
// its channel, and ends with its reap bounded.
#include "platform/os/as_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "platform/os/unix_socket.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using testing_support::TempDir;

// What a child started as a user finds itself to be, on its channel: its descriptors,
// session, parent, user, working folder and whether it serves root. The child is this test
// program again, `unit_tests report-as-user`: it reports before main() and ends.
int ReportAsUser() {
  const int refused = os::RefuseUnlessServingRoot("report-as-user");
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
      fds += (fds.empty() ? "" : ",") + std::string(entry->d_name);
    }
    ::closedir(dir);
  }
  char cwd[4096] = "?";
  if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "?");
  std::printf("fds=%s sid=%d pid=%d ppid=%d uid=%u cwd=%s refused=%d\n", fds.c_str(), ::getsid(0), ::getpid(),
              ::getppid(), ::getuid(), cwd, refused);
  std::fflush(stdout);
  return 0;
}

const bool kReported = [] {
  const std::string cmdline = testing_support::ReadBytes("/proc/self/cmdline");
  const std::string command = std::string("report-as-user") + '\0';
  const auto first = cmdline.find('\0');
  if (first != std::string::npos && cmdline.compare(first + 1, command.size(), command) == 0) ::_exit(ReportAsUser());
  return false;
}();

os::UniqueFd Listen(const std::string& path) {
  os::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0)
    return os::UniqueFd();
  return listener;
}

bool Accepts(int listener) {
  const os::UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  return accepted.valid();
}

std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// A user owns their runtime folder and may put a link anywhere in it: to the system bus's
// socket, to another user's compositor. Root opens the socket file step by step, and
// connects to the very file it opened.
TEST(UserSocket, NoLinkIsFollowedOnTheWayAndTheFileOpenedIsTheOneConnectedTo) {
  TempDir folder;
  const std::string real = folder.File("real");
  const os::UniqueFd listener = Listen(real);
  ASSERT_TRUE(listener);
  ASSERT_EQ(::mkdir(folder.File("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), folder.File("link").c_str()), 0);
  ASSERT_EQ(::symlink(folder.path().c_str(), folder.File("linked-folder").c_str()), 0);
  testing_support::WriteBytes(folder.File("plain"), "x");
  const struct Case {
    std::string path;
    const char* says;  // "" when it is opened
  } cases[] = {
      {real, ""},
      {folder.path() + "//./real", ""},
      {folder.File("link"), "link"},
      {folder.File("linked-folder") + "/real", "link"},
      {folder.File("sub") + "/../real", "\"..\""},
      {folder.File("plain"), "no socket"},
      {folder.File("missing"), "No such file"},
      {"real", "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    const os::UniqueFd file = os::OpenSocketFileNoFollow(c.path, &error);
    EXPECT_EQ(file.valid(), *c.says == '\0');
    if (*c.says != '\0') {
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
  }

  // Opened, then another socket is renamed over its name: the connection still reaches the
  // socket that was checked.
  std::string error;
  const os::UniqueFd file = os::OpenSocketFileNoFollow(real, &error);
  ASSERT_TRUE(file) << error;
  const os::UniqueFd other = Listen(folder.File("other"));
  ASSERT_TRUE(other);
  ASSERT_EQ(::rename(folder.File("other").c_str(), real.c_str()), 0);
  const os::UniqueFd connected = os::ConnectUnixSocketAt(file.get(), Soon(), &error);
  ASSERT_TRUE(connected) << error;
  EXPECT_TRUE(Accepts(listener.get()));
  EXPECT_FALSE(Accepts(other.get()));
}

// The child's report (ReportAsUser), as fields.
std::map<std::string, std::string> Report(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    const auto equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

// Started from an administrator's root terminal, the user's process must share neither the
// terminal nor anything else of root's; and it serves root's channel, where its check passes.
TEST(UserChild, LeadsASessionHoldsOnlyItsChannelAndKnowsItServesRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  // A descriptor of root's left open without close-on-exec: the child must not get it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  std::string error;
  auto child = os::StartSelfAsUser(65534, {"unit_tests", "report-as-user"}, &error);
  ::close(leaked);
  ASSERT_TRUE(child) << error;
  EXPECT_TRUE(child->pidfd.valid());
  std::string said;
  char buffer[4096];
  for (;;) {
    std::size_t got = 0;
    const os::SocketIo read = os::ReceiveSome(child->channel.get(), buffer, sizeof buffer, &got, Soon());
    if (read != os::SocketIo::kDone) break;
    said.append(buffer, got);
  }
  os::EndUserChild(child->channel.get(), child->pid);
  const auto fields = Report(said);
  ASSERT_TRUE(fields.count("pid")) << said;
  EXPECT_EQ(fields.at("fds"), "0,1,2") << said;
  EXPECT_EQ(fields.at("sid"), fields.at("pid")) << said;
  EXPECT_EQ(fields.at("ppid"), std::to_string(::getpid())) << said;
  EXPECT_EQ(fields.at("uid"), "65534") << said;
  EXPECT_EQ(fields.at("refused"), "0") << said;
  // nobody's home does not exist: the root of the tree, not root's folder.
  EXPECT_EQ(fields.at("cwd"), "/") << said;
}

// A child that neither ends at its channel's end nor runs (stopped, as a user may stop
// their own process): ended and reaped within a bound.
TEST(UserChild, OneThatIsStoppedIsEndedAndReapedWithinABound) {
  const pid_t child = testing_support::ForkSleeper();
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  os::EndUserChild(-1, child);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  errno = 0;
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the child was not reaped";
}

}  // namespace
