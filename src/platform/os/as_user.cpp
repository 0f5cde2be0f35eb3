#include "platform/os/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace os {
namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::optional<Account> AccountOf(std::uint32_t uid, std::string* error) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || found == nullptr) {
    SetError(error, "user " + std::to_string(uid) + " is not known to the system");
    return std::nullopt;
  }
  Account account{entry.pw_name, entry.pw_dir ? entry.pw_dir : "/", entry.pw_gid, {}};
  int count = 32;
  for (;;) {
    account.groups.resize(static_cast<size_t>(count));
    int got = count;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &got) >= 0) {
      account.groups.resize(static_cast<size_t>(got));
      break;
    }
    if (got <= count) got = count * 2;
    count = got;
  }
  return account;
}

// Everything the child needs is made before fork(): after it, in a threaded program, only
// async-signal-safe calls are allowed.
[[noreturn]] void BecomeUserAndExec(int channel, int program, const Account& account, uid_t uid, char* const* argv,
                                    char* const* envp) {
  // strerror() is not async-signal-safe; the parent shows the number.
  auto fail = [](const char* what) {
    char number[16];
    int length = 0;
    for (unsigned value = static_cast<unsigned>(errno); length == 0 || value != 0; value /= 10)
      number[length++] = static_cast<char>('0' + value % 10);
    (void)!::write(2, what, std::strlen(what));
    (void)!::write(2, "errno ", 6);
    while (length > 0) (void)!::write(2, &number[--length], 1);
    (void)!::write(2, "\n", 1);
    ::_exit(127);
  };
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(channel, 0) < 0 || ::dup2(channel, 1) < 0 || ::dup2(channel, 2) < 0) ::_exit(127);
  if (::dup2(program, 3) < 0) fail("cannot keep the program open: ");
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  // Nothing of the parent's (its X connections, the system bus) may reach the user.
  if (::close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  if (::setgroups(account.groups.size(), account.groups.data()) != 0) fail("setgroups: ");
  if (::setresgid(account.gid, account.gid, account.gid) != 0) fail("setresgid: ");
  if (::setresuid(uid, uid, uid) != 0) fail("setresuid: ");
  if (uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) {
    errno = EPERM;
    fail("root could be taken back: ");
  }
  // Set after the change of user, which clears it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Our own working folder may be one the user cannot enter (a build under /root), and a
  // folder of root's is nothing the user's process should hold.
  if (::chdir(account.home.c_str()) != 0 && ::chdir("/") != 0) fail("cannot enter a working folder: ");
  // By descriptor: the user may not be allowed to walk the folders above the program.
  ::syscall(SYS_execveat, 3, "", argv, envp, AT_EMPTY_PATH);
  fail("cannot start this program as the user: ");
  ::_exit(127);
}

}  // namespace

std::optional<UserChild> StartSelfAsUser(std::uint32_t uid, const std::vector<std::string>& arguments,
                                         std::string* error) {
  const auto account = AccountOf(uid, error);
  if (!account) return std::nullopt;

  std::vector<std::string> argumentsCopy = arguments;
  std::vector<std::string> environment = {"HOME=" + account->home, "USER=" + account->name, "LOGNAME=" + account->name,
                                          "PATH=/usr/bin:/bin"};
  for (const char* name : {"LANG", "LC_ALL", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv;
  for (auto& a : argumentsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd program(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
  if (!program) {
    SetError(error, std::string("cannot find this program: ") + std::strerror(errno));
    return std::nullopt;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    SetError(error, std::string("cannot make a channel to the user's process: ") + std::strerror(errno));
    return std::nullopt;
  }
  UserChild child;
  child.channel.reset(pair[0]);
  UniqueFd theirs(pair[1]);
  child.pid = ::fork();
  if (child.pid < 0) {
    SetError(error, std::string("cannot start a process as ") + account->name + ": " + std::strerror(errno));
    return std::nullopt;
  }
  if (child.pid == 0) BecomeUserAndExec(theirs.get(), program.get(), *account, uid, argv.data(), envp.data());
  return child;
}

std::string UserName(std::uint32_t uid) {
  const auto account = AccountOf(uid, nullptr);
  return account ? account->name : std::string();
}

void EndUserChild(int channel, pid_t child) {
  if (channel >= 0) ::shutdown(channel, SHUT_RDWR);
  if (child <= 0) return;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(child, nullptr, WNOHANG) == child) return;
    ::usleep(10000);
  }
  // Our own unreaped child: its PID cannot have been taken by another process.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace os
