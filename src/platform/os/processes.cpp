#include "platform/os/processes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace os {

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
  if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0) return std::nullopt;
  return handle;
}

bool TerminateProcess(const ProcessHandle& process, std::uint32_t /*exitCode*/) {
  return ::syscall(SYS_pidfd_send_signal, process.fd(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace os
