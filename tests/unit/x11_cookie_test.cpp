// The X cookie root reads out of a file a session's user names: which entry is the
// display's, and which files are refused before anything is read from them.
#include "platform/desktops/x11/x11_cookie.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

using os::x11::FindCookie;
using os::x11::ReadCookieFile;

// One Xauthority entry: a family, then four fields each led by its 16-bit length.
std::string Entry(std::uint16_t family, const std::string& address, const std::string& number, const std::string& name,
                  const std::string& data) {
  // Writes the low 16 bits of n with the high byte first, so kMit's length 18 becomes the bytes
  // 0x00 0x12; anything above 65535 keeps only its low 16 bits.
  const auto be16 = [](std::size_t n) {
    return std::string{static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
  };
  // For example, Entry(kLocal, "kiosk", "7", kMit, "seven") is 2 + (2+5) + (2+1) + (2+18) + (2+5)
  // = 39 bytes.
  return be16(family) + be16(address.size()) + address + be16(number.size()) + number + be16(name.size()) + name +
         be16(data.size()) + data;
}

// Family codes for Entry: kLocal and kWild are the kinds the cases below expect to match, and
// kInternet is a network kind they expect never to match.
constexpr std::uint16_t kLocal = 256;
constexpr std::uint16_t kWild = 65535;
constexpr std::uint16_t kInternet = 0;
const std::string kMit = "MIT-MAGIC-COOKIE-1";

// Fails the test, and ends the program, when the guarded code does not return in time: a
// hang must show as a failure, not as a suite that never ends.
class HangGuard {
 public:
  // The watcher thread starts at once and waits up to limit for finished_. If the wait times out,
  // the guarded call is still blocked on the main thread, so std::_Exit ends the process without
  // running destructors or returning.
  HangGuard(const std::string& what, std::chrono::seconds limit)
      : watcher_([this, what, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "hung: %s\n", what.c_str());
            std::_Exit(1);
          }
        }) {}
  // finished_ is set under the lock, so the watcher's predicate sees it even if the watcher had
  // not yet begun to wait. The join keeps the thread from outliving the members its lambda uses.
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    watcher_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  // Declared last, so the mutex, condition and flag it uses exist before the constructor starts
  // the thread.
  std::thread watcher_;
};

}  // namespace

// FindCookie is given the file's bytes, the display number "7" and the host name, and returns the
// chosen entry's name and data, or nothing when no entry fits.
TEST(XCookie, TheDisplaysEntryIsFoundAsLibXauWouldPickIt) {
  const std::string host = "kiosk";
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> cookie;  // the data found for display 7 from `host`
  };
  // An entry for display 3, which never fits display 7 on its own.
  const std::string other = Entry(kLocal, host, "3", kMit, "three");
  // In "the entry before a cut one", the nine kept bytes hold the family, the address length and
  // "kiosk", then stop before the number's length. In "a field longer than the file", the bytes 01
  // 00 ff ff give family 256 and an address length of 65535, far more than remains.
  const std::vector<Case> cases = {
      {"this host's entry for the display", Entry(kLocal, host, "7", kMit, "seven"), "seven"},
      {"after another display's", other + Entry(kLocal, host, "7", kMit, "seven"), "seven"},
      {"only another display's", other, std::nullopt},
      {"another host's", Entry(kLocal, "elsewhere", "7", kMit, "seven"), std::nullopt},
      {"a network family's", Entry(kInternet, "\x7f\0\0\1", "7", kMit, "seven"), std::nullopt},
      {"FamilyWild for the display", Entry(kWild, "", "7", kMit, "wild"), "wild"},
      {"FamilyWild for every display", Entry(kWild, "", "", kMit, "wild"), "wild"},
      {"an entry for every display of this host", Entry(kLocal, host, "", kMit, "any"), "any"},
      {"the first of two that fit", Entry(kWild, "", "", kMit, "first") + Entry(kLocal, host, "7", kMit, "second"),
       "first"},
      {"another protocol's", Entry(kLocal, host, "7", "XDM-AUTHORIZATION-1", "xdm"), std::nullopt},
      {"another protocol's, then the cookie",
       Entry(kLocal, host, "7", "XDM-AUTHORIZATION-1", "xdm") + Entry(kLocal, host, "7", kMit, "seven"), "seven"},
      {"empty", "", std::nullopt},
      {"cut in its family", std::string(1, '\x01'), std::nullopt},
      {"cut in its data", Entry(kLocal, host, "7", kMit, "seven").substr(0, 30), std::nullopt},
      {"the entry before a cut one",
       Entry(kLocal, host, "7", kMit, "seven") + Entry(kLocal, host, "7", kMit, "x").substr(0, 9), "seven"},
      // A length that runs past the end: nothing is read beyond it, nothing after it.
      {"a field longer than the file",
       std::string("\x01\x00\xff\xff", 4) + host + Entry(kLocal, host, "7", kMit, "seven"), std::nullopt},
      {"an oversized cookie", Entry(kLocal, host, "7", kMit, std::string(65535, 'c')), std::string(65535, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<os::x11::Cookie> found = FindCookie(c.file, "7", host);
    // The assertion checks presence first, so a missing entry never leads to dereferencing an
    // empty optional.
    ASSERT_EQ(found.has_value(), c.cookie.has_value());
    if (found) {
      EXPECT_EQ(found->name, kMit);
      EXPECT_EQ(found->data, *c.cookie);
    }
  }
}

// chown to another user needs root, so the test is skipped otherwise.
TEST(XCookie, OnlyASmallRegularFileOfTheSessionsUserIsReadAndNothingWaits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the files belong to a user other than the reader";
  constexpr std::uint32_t kUser = 4242;  // the session's user: no account is needed to own a file
  testing_support::TempDir dir;
  const std::string good = dir.File("Xauthority");
  const std::string entry = Entry(kWild, "", "", kMit, "0123456789abcdef");
  testing_support::WriteBytes(good, entry);
  // The file belongs to kUser, not to the reader, matching what a session's file looks like.
  ASSERT_EQ(chown(good.c_str(), kUser, kUser), 0);
  const std::string huge = dir.File("huge");
  {
    const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // This sets the size without writing any blocks; the expected message quotes this size,
    // 1073741824, against the 65536 limit.
    ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);  // 1 GiB, sparse
    close(fd);
  }
  ASSERT_EQ(chown(huge.c_str(), kUser, kUser), 0);
  const std::string fifo = dir.File("fifo");
  // Opening a FIFO for reading blocks until a writer appears, which is the wait the HangGuard
  // turns into a failure.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chown(fifo.c_str(), kUser, kUser), 0);
  const std::string zero = dir.File("zero");
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  // lchown changes the owner of the link itself, so ownership cannot be what refuses it.
  ASSERT_EQ(lchown(zero.c_str(), kUser, kUser), 0);
  const std::string linkToGood = dir.File("link");
  // This link points at the good file, so its refusal shows that links are refused by kind,
  // whatever their target.
  ASSERT_EQ(symlink(good.c_str(), linkToGood.c_str()), 0);
  ASSERT_EQ(lchown(linkToGood.c_str(), kUser, kUser), 0);
  const std::string others = dir.File("others");
  testing_support::WriteBytes(others, entry);
  // The owner is kUser + 1, that is 4243, as quoted in the expected message.
  ASSERT_EQ(chown(others.c_str(), kUser + 1, kUser + 1), 0);

  struct Case {
    std::string path;
    const char* refusedFor;  // nullptr: read
  };
  const std::vector<Case> cases = {
      {good, nullptr},
      {huge, "it holds 1073741824 bytes, more than 65536"},
      {fifo, "a FIFO"},
      {zero, "a symbolic link"},
      {linkToGood, "a symbolic link"},
      {"/dev/zero", "a device"},
      {others, "it belongs to user 4243, not to the session's user 4242"},
      {dir.path(), "a folder"},
      {dir.File("missing"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Generous for a loaded machine: a refusal reads nothing, and takes microseconds.
    const HangGuard guard(c.path, std::chrono::seconds(20));
    std::string error;
    const std::optional<std::string> bytes = ReadCookieFile(c.path, kUser, &error);
    if (!c.refusedFor) {
      ASSERT_TRUE(bytes) << error;
      EXPECT_EQ(*bytes, entry);
    } else {
      EXPECT_FALSE(bytes);
      // The refusal text only has to appear somewhere after "is refused: " in the error.
      EXPECT_NE(error.find("is refused: " + std::string(c.refusedFor)), std::string::npos) << error;
    }
  }
}

// AuthFileOf parses command-line bytes in the form of /proc/<pid>/cmdline, with each argument
// ending in a NUL.
TEST(XCookie, TheServersCookieFileIsTheLastAuthOnItsCommandLine) {
  const auto cmdline = [](const std::vector<std::string>& args) {
    std::string bytes;
    for (const std::string& arg : args) bytes += arg + '\0';
    return bytes;
  };
  struct Case {
    const char* what;
    std::string cmdline;
    std::optional<std::string> file;
  };
  // The bytes for "without the last NUL" are "Xvfb\0-auth\0/file\0", which is 17 bytes; keeping 16
  // drops only the final NUL. In "the program itself named -auth", the first argument is the
  // program and is not read as an option.
  const std::vector<Case> cases = {
      {"xvfb-run's",
       cmdline({"Xvfb", ":99", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-auth",
                "/tmp/xvfb-run.abc/Xauthority"}),
       "/tmp/xvfb-run.abc/Xauthority"},
      {"XWayland's, from mutter",
       cmdline({"/usr/bin/Xwayland", ":0", "-rootless", "-auth", "/run/user/1000/.mutter-Xwaylandauth.Q1W2E3",
                "-listenfd", "4"}),
       "/run/user/1000/.mutter-Xwaylandauth.Q1W2E3"},
      {"a relative path", cmdline({"Xephyr", ":2", "-auth", "cookie"}), "cookie"},
      {"several: the last is the server's", cmdline({"Xorg", "-auth", "/first", ":0", "-auth", "/second"}), "/second"},
      {"none", cmdline({"Xvfb", ":3", "-ac"}), std::nullopt},
      {"-auth=FILE is no option of the server's", cmdline({"Xvfb", ":3", "-auth=/file"}), std::nullopt},
      {"-auth without a value", cmdline({"Xvfb", ":3", "-auth"}), std::nullopt},
      {"an empty value", cmdline({"Xvfb", ":3", "-auth", ""}), std::nullopt},
      {"the program itself named -auth", cmdline({"-auth", "/file"}), std::nullopt},
      {"a command line rewritten without NULs", "Xvfb :3 -auth /file", std::nullopt},
      {"without the last NUL", cmdline({"Xvfb", "-auth", "/file"}).substr(0, 16), "/file"},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(os::x11::AuthFileOf(c.cmdline), c.file);
  }
}

TEST(XCookie, AServerHandedItsSocketIsFoundAsTheChildOfTheProgramThatListens) {
  // A compositor listens on XWayland's socket and starts it with -listenfd: the socket's
  // peer is the compositor, whose own command line names no cookie; its child that names
  // the display does. Here this test stands for the compositor.
  const std::string display = ":" + std::to_string(900 + getpid() % 100);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The words after the script become the shell's $0, $1 and $2, so they appear in its command
    // line. The trailing ":" means sleep is not the shell's last command, so the shell keeps its
    // own process and arguments.
    execlp("sh", "sh", "-c", "sleep 30; :", display.c_str(), "-auth", "/run/the-cookie", static_cast<char*>(nullptr));
    // If exec fails, _exit leaves the forked child without running any of the test's cleanup.
    _exit(127);
  }
  const std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
  // This polls for at most 500 × 10 ms, about 5 seconds, until the child's command line shows
  // -auth instead of the test binary's.
  for (int i = 0; i < 500 && testing_support::ReadBytes(cmdline).find("-auth") == std::string::npos; ++i) usleep(10000);
  std::string error;
  // Each query is made before the child is killed. A display one higher is named by no child, and
  // the user one higher is not this process's user.
  const int number = std::stoi(display.substr(1));
  const std::optional<os::x11::ServerAuth> found = os::x11::ServerAuthOf(getpid(), geteuid(), number, &error);
  const std::optional<os::x11::ServerAuth> other = os::x11::ServerAuthOf(getpid(), geteuid(), number + 1, &error);
  // Not believed for another user: the listening socket's user is the server's.
  const std::optional<os::x11::ServerAuth> stranger = os::x11::ServerAuthOf(getpid(), geteuid() + 1, number, &error);
  // The child is killed and reaped before any assertion, because a failing ASSERT returns early
  // and would otherwise leave it running.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(found) << error;
  EXPECT_EQ(found->path, "/run/the-cookie");
  EXPECT_FALSE(other);
  EXPECT_FALSE(stranger);
  // The three calls share error; this check expects the stranger call's refusal text in it.
  EXPECT_NE(error.find("does not run as its user"), std::string::npos) << error;
}

TEST(XCookie, TheServersFileIsLookedUpAsTheServerSeesItAndNeverThroughALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the files belong to a user other than the reader";
  constexpr std::uint32_t kUser = 4242;  // the server's user
  testing_support::TempDir dir;
  const std::string entry = Entry(kWild, "", "", kMit, "0123456789abcdef");
  const std::string good = dir.File("Xauthority");
  testing_support::WriteBytes(good, entry);
  ASSERT_EQ(chown(good.c_str(), kUser, kUser), 0);
  const std::string others = dir.File("others");
  testing_support::WriteBytes(others, entry);
  ASSERT_EQ(chown(others.c_str(), kUser + 1, kUser + 1), 0);
  const std::string link = dir.File("link");
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), kUser, kUser), 0);
  const std::string linkedFolder = dir.File("folder");
  // The link points at the folder itself, so "folder/Xauthority" reaches the good file with a link
  // partway along the path.
  ASSERT_EQ(symlink(dir.path().c_str(), linkedFolder.c_str()), 0);

  struct Case {
    std::string path;
    const char* refusedFor;  // nullptr: read
  };
  // The climbing case prefixes the absolute path of good with eight "..", which the reader must
  // refuse as leaving the working folder.
  const std::vector<Case> cases = {
      {good, nullptr},
      {link, "a symbolic link"},
      {linkedFolder + "/Xauthority", "a symbolic link on its way, which is not followed"},
      {others, "it belongs to user 4243, not to the X server's user 4242"},
      {dir.File("missing"), "No such file or directory"},
      // Relative to the server's working folder, and never above it.
      {"../../../../../../../.." + good, "it lies outside the X server's working folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // This process stands for the server: the file is found in its view of the files.
    os::x11::ServerAuth server{os::UniqueFd(open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC)), c.path};
    std::string error;
    const std::optional<std::string> bytes = os::x11::ReadServersCookieFile(server, kUser, &error);
    if (!c.refusedFor) {
      ASSERT_TRUE(bytes) << error;
      EXPECT_EQ(*bytes, entry);
    } else {
      EXPECT_FALSE(bytes);
      EXPECT_NE(error.find("is refused: " + std::string(c.refusedFor)), std::string::npos) << error;
    }
  }
}
