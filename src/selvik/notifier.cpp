#include "selvik/notifier.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariantMap>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/as_user.h"
#include "platform/os/unique_fd.h"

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

}  // namespace

// One sender under way: its output (the reason, should it fail), its end, its deadline.
struct Notifier::Sender {
  std::uint32_t uid = 0;
  QString program;
  std::string user;
  pid_t pid = -1;
  os::UniqueFd channel;
  os::UniqueFd pidfd;
  std::unique_ptr<QSocketNotifier> output;
  std::unique_ptr<QSocketNotifier> ended;
  QTimer deadline;
  std::string said;
  bool timedOut = false;
  bool finished = false;

  // What the sender wrote so far, kept up to a bound.
  void Read() {
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::recv(channel.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // At its end the socket reads as ready for ever.
        if (n == 0 || errno != EAGAIN) output->setEnabled(false);
        return;
      }
      if (said.size() < 4096) said.append(buffer, static_cast<size_t>(n));
    }
  }
};

Notifier::Notifier()
    : clock_([] { return std::chrono::steady_clock::now(); }),
      busAddressOf_([](std::uint32_t uid) { return QStringLiteral("unix:path=/run/user/%1/bus").arg(uid); }),
      senderDeadline_(kChildDeadlineMs),
      guard_(std::make_unique<QObject>()) {}

Notifier::~Notifier() {
  // Senders still under way are not waited for: killed, and left to be reaped.
  for (auto& [pid, sender] : senders_) {
    sender->output.reset();
    sender->ended.reset();
    if (::syscall(SYS_pidfd_send_signal, sender->pidfd.get(), SIGKILL, nullptr, 0) != 0) ::kill(pid, SIGKILL);
    os::ReapLater(pid, std::move(sender->pidfd));
  }
}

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

  const std::string name = os::UserName(uid);
  if (name.empty()) {
    SetError(error, QStringLiteral("user %1 is not known to the system").arg(uid));
    return false;
  }

  const QString summary = QStringLiteral("%1 was closed").arg(program.left(kMaxProgramChars));
  std::string message = summary.toUtf8().toStdString();
  message.push_back('\0');
  message += why.left(kMaxWhyChars).toUtf8().toStdString();
  if (message.size() > kMaxMessageBytes) message.resize(kMaxMessageBytes);

  std::string failure;
  auto started = os::StartSelfAsUser(uid, {"selvik", kNotifyAsCommand, busAddressOf_(uid).toStdString()}, &failure);
  if (!started) {
    SetError(error, QStringLiteral("cannot start a notice sender: %1").arg(QString::fromStdString(failure)));
    return false;
  }
  auto sender = std::make_unique<Sender>();
  sender->uid = uid;
  sender->program = program;
  sender->user = name;
  sender->pid = started->pid;
  sender->channel = std::move(started->channel);
  sender->pidfd = std::move(started->pidfd);

  // The message fits the socket's buffer, so this does not wait on the child; MSG_NOSIGNAL
  // because a child that died early must not take the service with it.
  (void)!::send(sender->channel.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sender->channel.get(), SHUT_WR);

  Sender* raw = sender.get();
  const pid_t pid = sender->pid;
  sender->output = std::make_unique<QSocketNotifier>(static_cast<qintptr>(raw->channel.get()), QSocketNotifier::Read);
  QObject::connect(raw->output.get(), &QSocketNotifier::activated, [raw] { raw->Read(); });
  if (raw->pidfd) {
    raw->ended = std::make_unique<QSocketNotifier>(static_cast<qintptr>(raw->pidfd.get()), QSocketNotifier::Read);
    QObject::connect(raw->ended.get(), &QSocketNotifier::activated, [this, pid] { Finish(pid); });
  }
  raw->deadline.setSingleShot(true);
  QObject::connect(&raw->deadline, &QTimer::timeout, [this, raw, pid] {
    if (!raw->pidfd) {
      // Without a pidfd (an old kernel) the end is looked for here.
      if (::waitpid(pid, nullptr, WNOHANG) == 0) ::kill(pid, SIGKILL);
      Finish(pid);
      return;
    }
    raw->timedOut = true;
    // Our own unreaped child: the pidfd names no other process. Its end, whenever the
    // kernel lets it go, is met by the pidfd's notifier.
    ::syscall(SYS_pidfd_send_signal, raw->pidfd.get(), SIGKILL, nullptr, 0);
  });
  raw->deadline.start(static_cast<int>(senderDeadline_.count()));
  senders_[pid] = std::move(sender);
  return true;
}

void Notifier::Finish(pid_t pid) {
  const auto it = senders_.find(pid);
  if (it == senders_.end() || it->second->finished) return;
  Sender& sender = *it->second;
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (waited == 0) return;  // not ended yet
  sender.finished = true;
  // With SIGCHLD ignored the child is reaped unseen, and its outcome is unknown.
  if (waited != pid) status = W_EXITCODE(127, 0);
  sender.Read();
  sender.deadline.stop();
  sender.output->setEnabled(false);
  if (sender.ended) sender.ended->setEnabled(false);
  QString failure;
  if (sender.timedOut) {
    failure = QStringLiteral("the notice to %1 took longer than %2 s")
                  .arg(QString::fromStdString(sender.user))
                  .arg(static_cast<double>(senderDeadline_.count()) / 1000.0);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string output = sender.said;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const auto newline = output.rfind('\n');
    const std::string last = newline == std::string::npos ? output : output.substr(newline + 1);
    failure = QStringLiteral("the notice to %1 was not shown: %2")
                  .arg(QString::fromStdString(sender.user),
                       last.empty() ? QStringLiteral("the sender failed") : QString::fromLocal8Bit(last));
  }
  const std::uint32_t uid = sender.uid;
  const QString program = sender.program;
  // Not from inside the notifier's own signal.
  QTimer::singleShot(0, guard_.get(), [this, pid] { senders_.erase(pid); });
  if (!failure.isEmpty() && onFailure_) onFailure_(uid, program, failure);
}

int RunNotifyAs(int argc, char** argv) {
  if (const int refused = os::RefuseUnlessServingRoot(kNotifyAsCommand)) return refused;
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
