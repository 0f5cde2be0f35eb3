#include "platform/os/processes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "platform/os/files.h"
#include "platform/os/proc_text.h"

namespace os {

namespace {
// A process's descriptor becomes readable when it has ended, even while its parent has
// not yet collected it and its ID still answers to signals.
bool HasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}
}  // namespace

std::optional<ProcessHandle> OpenProcess(std::uint32_t /*access*/, bool /*inherit*/, std::uint32_t processId) {
  const auto pid = static_cast<std::int32_t>(processId);
  if (pid <= 0) return std::nullopt;
  // pidfd_open gives a close-on-exec descriptor.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::nullopt;
  ProcessHandle handle(fd, pid);
  // Signal 0 asks only whether we may signal it.
  if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 || HasEnded(fd)) return std::nullopt;
  return handle;
}

std::uint64_t ProcessClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

bool StartedAfter(const ProcessHandle& process, std::uint64_t ticks) {
  const std::optional<std::string> stat = ReadWholeFile("/proc/" + std::to_string(process.pid()) + "/stat");
  // Read by ID, so it tells of the opened process only while that one still lives.
  if (!stat || HasEnded(process.fd())) return true;
  const std::optional<std::uint64_t> started = StartTicksOf(*stat);
  return !started || *started > ticks;
}

bool ProcessHasEnded(const ProcessHandle& process) { return HasEnded(process.fd()); }

bool SignalProcess(const ProcessHandle& process, int signal) {
  if (HasEnded(process.fd())) return false;
  return ::syscall(SYS_pidfd_send_signal, process.fd(), signal, nullptr, 0) == 0;
}

std::optional<ProcessIdentity> ReadProcessIdentity(const ProcessHandle& process) {
  const std::string dir = "/proc/" + std::to_string(process.pid());
  const std::optional<std::string> stat = ReadWholeFile(dir + "/stat");
  const std::optional<std::string> status = ReadWholeFile(dir + "/status");
  if (!stat || !status || HasEnded(process.fd())) return std::nullopt;
  const std::optional<std::uint64_t> started = StartTicksOf(*stat);
  const auto uids = UidsOf(*status);
  if (!started || !uids) return std::nullopt;
  return ProcessIdentity{uids->first, uids->second, *started};
}

bool TerminateProcess(const ProcessHandle& process, std::uint32_t /*exitCode*/) {
  // One that ended since it was opened cannot be ended again.
  if (HasEnded(process.fd())) return false;
  return ::syscall(SYS_pidfd_send_signal, process.fd(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace os
