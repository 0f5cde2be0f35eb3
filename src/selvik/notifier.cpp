#include "selvik/notifier.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
  const pid_t child = started->pid;
  os::UniqueFd ours = std::move(started->channel);

  // The message fits the socket's buffer, so this does not wait on the child; MSG_NOSIGNAL
  // because a child that died early must not take the service with it.
  (void)!::send(ours.get(), message.data(), message.size(), MSG_NOSIGNAL);
  ::shutdown(ours.get(), SHUT_WR);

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
    pollfd p{ours.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::recv(ours.get(), buffer, sizeof buffer, 0);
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
                        .arg(QString::fromStdString(name))
                        .arg(kChildDeadlineMs / 1000));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const auto newline = output.rfind('\n');
    const std::string last = newline == std::string::npos ? output : output.substr(newline + 1);
    SetError(error, QStringLiteral("the notice to %1 was not shown: %2")
                        .arg(QString::fromStdString(name),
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
