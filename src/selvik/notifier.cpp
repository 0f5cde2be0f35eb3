#include "selvik/notifier.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QVariantMap>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace selvik {
namespace {

constexpr auto kQuietTime = std::chrono::minutes(1);
// The child's whole life: start, connect, one call. A stuck session bus must not hold up
// enforcement for longer.
constexpr int kChildDeadlineMs = 10000;
constexpr int kNotifyCallTimeoutMs = 5000;
// A caption can be long; a notice is read at a glance, and both parts must fit the socket's
// buffer so that handing them over never blocks.
constexpr qsizetype kMaxProgramChars = 200;
constexpr qsizetype kMaxWhyChars = 1000;
constexpr size_t kMaxMessageBytes = 16384;

void SetError(QString* error, const QString& text) {
  if (error) *error = text;
}

QString ErrnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::optional<Account> AccountOf(std::uint32_t uid, QString* error) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || found == nullptr) {
    SetError(error, QStringLiteral("user %1 is not known to the system").arg(uid));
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
  // Nothing of the service's (its X connections, the system bus) may reach the user.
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
  // By descriptor: the user may not be allowed to walk the folders above the program.
  ::syscall(SYS_execveat, 3, "", argv, envp, AT_EMPTY_PATH);
  fail("cannot start the notice sender: ");
  ::_exit(127);
}

}  // namespace

Notifier::Notifier()
    : clock_([] { return std::chrono::steady_clock::now(); }),
      busAddressOf_([](std::uint32_t uid) { return QStringLiteral("unix:path=/run/user/%1/bus").arg(uid); }) {}

bool Notifier::Notify(std::uint32_t uid, const QString& program, const QString& why, QString* error) {
  if (uid == 0) {
    SetError(error, QStringLiteral("no notice is sent to root"));
    return false;
  }
  const auto now = clock_();
  for (auto it = lastSent_.begin(); it != lastSent_.end();) {
    it = now - it->second >= kQuietTime ? lastSent_.erase(it) : std::next(it);
  }
  const auto key = std::make_pair(uid, program);
  if (lastSent_.count(key) != 0) return true;
  lastSent_[key] = now;

  const auto account = AccountOf(uid, error);
  if (!account) return false;

  const QString summary = QStringLiteral("%1 was closed").arg(program.left(kMaxProgramChars));
  std::string message = summary.toUtf8().toStdString();
  message.push_back('\0');
  message += why.left(kMaxWhyChars).toUtf8().toStdString();
  if (message.size() > kMaxMessageBytes) message.resize(kMaxMessageBytes);

  std::vector<std::string> arguments = {"selvik", kNotifyAsCommand, busAddressOf_(uid).toStdString()};
  std::vector<std::string> environment = {"HOME=" + account->home, "USER=" + account->name, "LOGNAME=" + account->name,
                                          "PATH=/usr/bin:/bin"};
  for (const char* name : {"LANG", "LC_ALL", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd program_fd(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
  if (program_fd.fd < 0) {
    SetError(error, QStringLiteral("cannot find this program to send the notice: %1").arg(ErrnoText(errno)));
    return false;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    SetError(error, QStringLiteral("cannot talk to a notice sender: %1").arg(ErrnoText(errno)));
    return false;
  }
  Fd ours(pair[0]);
  Fd theirs(pair[1]);

  const pid_t child = ::fork();
  if (child < 0) {
    SetError(error, QStringLiteral("cannot start a notice sender: %1").arg(ErrnoText(errno)));
    return false;
  }
  if (child == 0) BecomeUserAndExec(theirs.fd, program_fd.fd, *account, uid, argv.data(), envp.data());
  theirs.Reset();

  // The message fits the socket's buffer, so this does not wait on the child; MSG_NOSIGNAL
  // because a child that died early must not take the service with it.
  (void)!::send(ours.fd, message.data(), message.size(), MSG_NOSIGNAL);
  ::shutdown(ours.fd, SHUT_WR);

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildDeadlineMs);
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{ours.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::recv(ours.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 4096) output.append(buffer, static_cast<size_t>(n));
  }
  // Our own unreaped child: its PID cannot have been taken by another process.
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  // With SIGCHLD ignored the child is reaped unseen, and its outcome is unknown.
  if (waited != child) status = W_EXITCODE(127, 0);
  if (timedOut) {
    SetError(error, QStringLiteral("the notice to %1 took longer than %2 s")
                        .arg(QString::fromStdString(account->name))
                        .arg(kChildDeadlineMs / 1000));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const auto newline = output.rfind('\n');
    const std::string last = newline == std::string::npos ? output : output.substr(newline + 1);
    SetError(error, QStringLiteral("the notice to %1 was not shown: %2")
                        .arg(QString::fromStdString(account->name),
                             last.empty() ? QStringLiteral("the sender failed") : QString::fromLocal8Bit(last)));
    return false;
  }
  return true;
}

int RunNotifyAs(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: notify-as ADDRESS (summary and body on standard input)\n", stderr);
    return 1;
  }
  if (::getuid() == 0 || ::geteuid() == 0) {
    std::fputs("refusing to send a notice as root\n", stderr);
    return 1;
  }
  std::string message;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
    if (message.size() > kMaxMessageBytes) break;
  }
  const auto nul = message.find('\0');
  const QString summary = QString::fromUtf8(message.substr(0, nul));
  const QString body = nul == std::string::npos ? QString() : QString::fromUtf8(message.substr(nul + 1));

  std::unique_ptr<QCoreApplication> app;
  int appArgc = 1;
  if (QCoreApplication::instance() == nullptr) app = std::make_unique<QCoreApplication>(appArgc, argv);

  const QString address = QString::fromLocal8Bit(argv[2]);
  int result = 1;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("selvik-notice"));
    if (!bus.isConnected()) {
      std::fprintf(stderr, "cannot reach the session bus %s: %s\n", argv[2],
                   bus.lastError().message().toLocal8Bit().constData());
    } else {
      QDBusMessage call = QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
          QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
      QVariantMap hints;
      hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
      call.setArguments({QStringLiteral("Selvik"), QVariant::fromValue(uint(0)), QStringLiteral("dialog-warning"),
                         summary, body, QStringList(), hints, QVariant::fromValue(int(-1))});
      const QDBusMessage reply = bus.call(call, QDBus::Block, kNotifyCallTimeoutMs);
      if (reply.type() == QDBusMessage::ReplyMessage) {
        result = 0;
      } else {
        std::fprintf(stderr, "%s: %s\n", reply.errorName().toLocal8Bit().constData(),
                     reply.errorMessage().toLocal8Bit().constData());
      }
    }
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("selvik-notice"));
  return result;
}

}  // namespace selvik
