/*
 * Wraps Linux local stream sockets with steady-clock deadlines. Every socket is non-blocking, and
 * every wait goes through poll with MillisecondsLeft, so interrupted calls are retried and a
 * passed deadline ends a call instead of hanging it. OpenSocketFileNoFollow walks an absolute path
 * one step at a time from an O_PATH handle on "/", and ConnectUnixSocketAt then connects through
 * /proc/self/fd to that very file. SendAll and ReceiveSome report kDone, kClosed for a gone peer
 * or other failure, or kTimedOut.
 */
#include "platform/os/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/os/text.h"

namespace os {

int MillisecondsLeft(SocketDeadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // Clamped to [0, 2^30] so poll's int timeout never goes negative or overflows: a past deadline
  // gives 0, and poll returns at once.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

namespace {

// Whether `fd` became ready for `events` before the deadline; interrupted waits go on.
bool WaitFor(int fd, short events, SocketDeadline deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

UniqueFd ConnectUnixSocket(const std::string& path, SocketDeadline deadline, std::string* error) {
  sockaddr_un address{};
  // Rejects a path that leaves no byte for a terminating NUL; the zeroed address supplies it.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "not a socket path";
    return UniqueFd();
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract name is every byte of the address, so its length must be exact.
  const socklen_t length =
      path.front() == '\0' ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()) : sizeof address;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    *error = ErrorText(errno);
    return UniqueFd();
  }
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    if (errno == EINTR) continue;
    // For a local socket, EAGAIN means a full listen queue; it is retried at most every 10 ms
    // until the deadline.
    if (errno != EAGAIN || MillisecondsLeft(deadline) == 0) break;
    ::poll(nullptr, 0, std::min(10, MillisecondsLeft(deadline)));
  }
  *error = errno == EAGAIN ? "its queue of connections stayed full" : ErrorText(errno);
  return UniqueFd();
}

UniqueFd OpenSocketFileNoFollow(const std::string& path, std::string* error) {
  if (path.empty() || path.front() != '/') {
    *error = "not an absolute path";
    return UniqueFd();
  }
  std::vector<std::string> steps;
  for (std::size_t start = 0; start < path.size();) {
    // A missing slash becomes path.size(), so the last step runs to the end; doubled slashes give
    // empty steps, which are skipped.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string step = path.substr(start, slash - start);
    if (step == "..") {
      *error = "a path with \"..\" is not followed";
      return UniqueFd();
    }
    if (!step.empty() && step != ".") steps.push_back(step);
    start = slash + 1;
  }
  // A path of only slashes and dots names the root folder, which is no socket.
  if (steps.empty()) {
    *error = "it is no socket";
    return UniqueFd();
  }
  // If "/" cannot be opened, the loop never runs and the fstat check below reports errno.
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; at && i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    // O_PATH with O_NOFOLLOW opens a link itself, which O_DIRECTORY then refuses.
    at.reset(::openat(at.get(), steps[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
    // Any other failure, such as a missing step, leaves `at` invalid and ends the loop.
    if (!at && errno == ENOTDIR) {
      *error = steps[i] + " is a link or no folder, and is not followed";
      return UniqueFd();
    }
  }
  struct stat st {};
  if (!at || ::fstat(at.get(), &st) != 0) {
    *error = ErrorText(errno);
    return UniqueFd();
  }
  // The last step is opened without O_DIRECTORY, so a link there opens as the link itself and is
  // caught here.
  if (S_ISLNK(st.st_mode)) {
    *error = "it is a link, which is not followed";
    return UniqueFd();
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = "it is no socket";
    return UniqueFd();
  }
  return at;
}

std::string ProcSelfFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

UniqueFd ConnectUnixSocketAt(int file, SocketDeadline deadline, std::string* error) {
  return ConnectUnixSocket(ProcSelfFdPath(file), deadline, error);
}

std::optional<ucred> PeerCredentials(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer;
}

SocketIo SendAll(int fd, const char* data, std::size_t size, SocketDeadline deadline) {
  while (size > 0) {
    // MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE; the failure ends as kClosed instead.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A wait that fails before the deadline, a poll error, counts as closed, not as timed out.
      if (!WaitFor(fd, POLLOUT, deadline))
        return MillisecondsLeft(deadline) == 0 ? SocketIo::kTimedOut : SocketIo::kClosed;
      continue;
    }
    return SocketIo::kClosed;
  }
  return SocketIo::kDone;
}

SocketIo ReceiveSome(int fd, char* buffer, std::size_t capacity, std::size_t* got, SocketDeadline deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return SocketIo::kDone;
    }
    // recv returning 0 is the peer's orderly shutdown.
    if (n == 0) return SocketIo::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SocketIo::kClosed;
    if (!WaitFor(fd, POLLIN, deadline))
      return MillisecondsLeft(deadline) == 0 ? SocketIo::kTimedOut : SocketIo::kClosed;
  }
}

}  // namespace os
