#include "platform/os/processes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace os {

namespace {
// A process's descriptor becomes readable when it has ended, even while its parent has
// not yet collected it and its ID still answers to signals.
bool HasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}
}  // namespace

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ProcessHandle> OpenProcess(std::uint32_t /*access*/, bool /*inherit*/, std::uint32_t processId) {
  const auto pid = static_cast<std::int32_t>(processId);
  if (pid <= 0) return std::nullopt;
  // pidfd_open gives a close-on-exec descriptor.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::nullopt;
  ProcessHandle handle(fd);
  // Signal 0 asks only whether we may signal it.
  if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 || HasEnded(fd)) return std::nullopt;
  return handle;
}

bool TerminateProcess(const ProcessHandle& process, std::uint32_t /*exitCode*/) {
  // One that ended since it was opened cannot be ended again.
  if (HasEnded(process.fd())) return false;
  return ::syscall(SYS_pidfd_send_signal, process.fd(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace os
