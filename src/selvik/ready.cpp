/*
 * Tells the service manager of the service's state by sending one datagram per call to the socket
 * in $NOTIFY_SOCKET. NotifyReady and NotifyWatchdog both go through NotifyServiceManager, which
 * opens and closes its own socket on each call, so nothing is kept between calls. WatchdogUsec
 * only reads the environment.
 */
#include "selvik/ready.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/text.h"

namespace selvik {
namespace {

void SetError(QString* error, const QString& text) {
  if (error) *error = text;
}

}  // namespace

bool NotifyServiceManager(std::string_view state, QString* error) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return true;
  const std::string target = name;
  if (target[0] != '/' && target[0] != '@') {
    SetError(
        error,
        QStringLiteral("NOTIFY_SOCKET is neither a path nor an abstract name: %1").arg(QString::fromLocal8Bit(target)));
    return false;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name is not NUL-terminated: its length is part of the name, so the address
  // length must cover exactly the bytes given.
  if (target.size() > sizeof address.sun_path - (target[0] == '/' ? 1 : 0)) {
    SetError(error, QStringLiteral("NOTIFY_SOCKET is too long"));
    return false;
  }
  std::memcpy(address.sun_path, target.data(), target.size());
  // The '@' becomes a leading NUL, which puts the name in the abstract namespace.
  if (target[0] == '@') address.sun_path[0] = '\0';
  // Only a path's length counts its NUL: "/run/n" (6 bytes) gives the offset of sun_path plus 7.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + (target[0] == '/' ? 1 : 0));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(
        error,
        QStringLiteral("cannot make a socket for NOTIFY_SOCKET: %1").arg(QString::fromStdString(os::ErrorText(errno))));
    return false;
  }
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // errno is saved before close() can overwrite it.
  const int sendError = errno;
  ::close(fd);
  // A datagram sent only in part is reported as EMSGSIZE.
  if (sent < 0 || static_cast<size_t>(sent) != state.size()) {
    SetError(error, QStringLiteral("cannot tell the service manager through %1: %2")
                        .arg(QString::fromLocal8Bit(target),
                             QString::fromStdString(os::ErrorText(sent < 0 ? sendError : EMSGSIZE))));
    return false;
  }
  return true;
}

bool NotifyReady(QString* error) { return NotifyServiceManager("READY=1", error); }

std::int64_t WatchdogUsec() {
  // As sd_watchdog_enabled() reads them: both whole decimal numbers, or no watchdog.
  const auto number = [](const char* text) -> std::int64_t {
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // A value of 0, a trailing character or an overflow (ERANGE) all mean no watchdog.
    return errno == 0 && *end == '\0' && value > 0 ? static_cast<std::int64_t>(value) : 0;
  };
  const char* pid = std::getenv("WATCHDOG_PID");
  // A set but unreadable WATCHDOG_PID reads as 0, which no getpid() returns, so it also means no
  // watchdog.
  if (pid != nullptr && number(pid) != static_cast<std::int64_t>(::getpid())) return 0;
  return number(std::getenv("WATCHDOG_USEC"));
}

bool NotifyWatchdog(QString* error) { return NotifyServiceManager("WATCHDOG=1", error); }

}  // namespace selvik
