#include "platform/os/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/os/text.h"
#include "platform/os/unix_socket.h"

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

// The account's entry, its strings in `buffer`; false when the system does not know it.
// getpwuid_r: the displays are served from threads of their own.
bool LookUpAccount(std::uint32_t uid, passwd* entry, std::vector<char>* buffer) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer->resize(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, entry, buffer->data(), buffer->size(), &found)) == ERANGE)
    buffer->resize(buffer->size() * 2);
  return rc == 0 && found != nullptr;
}

std::optional<Account> AccountOf(std::uint32_t uid, std::string* error) {
  std::vector<char> buffer;
  passwd entry{};
  if (!LookUpAccount(uid, &entry, &buffer)) {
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
[[noreturn]] void BecomeUserAndExec(int channel, int program, const Account& account, uid_t uid, pid_t parent,
                                    char* const* argv, char* const* envp) {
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
  // A session of its own: started from an administrator's root terminal, the user's process
  // must not share it (nor be able to push input into it).
  if (::setsid() < 0) fail("setsid: ");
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
  // Set after the change of user, which clears it. A parent that died before it was set
  // sends nothing: then this child was adopted already, and goes by itself.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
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
    SetError(error, std::string("cannot find this program: ") + ErrorText(errno));
    return std::nullopt;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    SetError(error, std::string("cannot make a channel to the user's process: ") + ErrorText(errno));
    return std::nullopt;
  }
  UserChild child;
  child.channel.reset(pair[0]);
  UniqueFd theirs(pair[1]);
  const pid_t parent = ::getpid();
  child.pid = ::fork();
  if (child.pid < 0) {
    SetError(error, std::string("cannot start a process as ") + account->name + ": " + ErrorText(errno));
    return std::nullopt;
  }
  if (child.pid == 0) BecomeUserAndExec(theirs.get(), program.get(), *account, uid, parent, argv.data(), envp.data());
  // Our own unreaped child: its PID cannot have been taken by another process.
  child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  return child;
}

std::string UserName(std::uint32_t uid) {
  std::vector<char> buffer;
  passwd entry{};
  return LookUpAccount(uid, &entry, &buffer) && entry.pw_name ? std::string(entry.pw_name) : std::string();
}

namespace {

// Whether the child behind `pidfd` ended within `timeoutMs` (at once without a pidfd: then
// only a reap tells).
bool EndsWithin(int pidfd, int timeoutMs) {
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

bool Reaped(pid_t child) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // ECHILD: already reaped, by a SIGCHLD ignored or by another wait.
  return got == child || (got < 0 && errno == ECHILD);
}

// The children left to be reaped from the event loop, by PID: each thread's own, for a
// notifier serves the thread that made it.
struct Unreaped {
  UniqueFd pidfd;
  std::unique_ptr<QSocketNotifier> notifier;
};
std::map<pid_t, Unreaped>& LeftToReap() {
  thread_local std::map<pid_t, Unreaped> left;
  return left;
}

}  // namespace

void ReapLater(pid_t child, UniqueFd pidfd) {
  if (child <= 0 || Reaped(child)) return;
  if (!pidfd) pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  // Without an event loop (a command that is about to end) or a pidfd, the zombie is left
  // to whoever adopts it.
  if (!pidfd || QCoreApplication::instance() == nullptr) return;
  Unreaped& entry = LeftToReap()[child];
  entry.pidfd = std::move(pidfd);
  entry.notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(entry.pidfd.get()), QSocketNotifier::Read);
  QObject::connect(entry.notifier.get(), &QSocketNotifier::activated, [child] {
    if (!Reaped(child)) return;
    const auto it = LeftToReap().find(child);
    if (it == LeftToReap().end()) return;
    it->second.notifier->setEnabled(false);
    // Not deleted from inside its own signal.
    it->second.notifier.release()->deleteLater();
    LeftToReap().erase(it);
  });
}

void HandOverReaps() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) return;
  for (auto& [child, entry] : LeftToReap()) {
    entry.notifier.reset();
    const int pidfd = entry.pidfd.Release();
    const pid_t pid = child;
    QMetaObject::invokeMethod(
        app, [pid, pidfd] { ReapLater(pid, UniqueFd(pidfd)); }, Qt::QueuedConnection);
  }
  LeftToReap().clear();
}

void EndUserChild(int channel, pid_t child) {
  if (channel >= 0) ::shutdown(channel, SHUT_RDWR);
  if (child <= 0) return;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (!pidfd) {
    // No pidfd (an old kernel): the same second, by polling.
    for (int i = 0; i < 100; ++i) {
      if (Reaped(child)) return;
      ::usleep(10000);
    }
  } else if (EndsWithin(pidfd.get(), 1000) && Reaped(child)) {
    return;
  }
  // Our own unreaped child: its PID cannot have been taken by another process.
  if (!pidfd || ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) ::kill(child, SIGKILL);
  if (EndsWithin(pidfd.get(), 100) && Reaped(child)) return;
  ReapLater(child, std::move(pidfd));
}

int RefuseUnlessServingRoot(const char* command) {
  std::string why;
  struct stat st {};
  std::optional<ucred> peer;
  if (::fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    why = "its standard input is no socket";
  } else if (!(peer = PeerCredentials(0))) {
    why = "the peer of its standard input cannot be told";
  } else if (peer->uid != 0) {
    why = "the peer of its standard input is user " + std::to_string(peer->uid) + ", not root";
  } else {
    return 0;
  }
  std::fprintf(stderr,
               "%s: refused: this sub-command serves only the service run as root, over the channel it starts it "
               "with (%s)\n",
               command, why.c_str());
  return 2;
}

}  // namespace os
