#include "platform/os/processes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

void SetError(int* error, int value) {
  if (error) *error = value;
}

// What a failed call on a live or ended process means. Its end is known from its
// descriptor, not from the call's errno: a process may end between the call and the look.
int FailureOf(int pidfd, int callError) { return HasEnded(pidfd) ? ESRCH : callError; }
}  // namespace

std::optional<ProcessHandle> OpenProcess(std::uint32_t /*access*/, bool /*inherit*/, std::uint32_t processId,
                                         int* error) {
  const auto pid = static_cast<std::int32_t>(processId);
  if (pid <= 0) {
    SetError(error, EINVAL);
    return std::nullopt;
  }
  // pidfd_open gives a close-on-exec descriptor; it fails only for a process that is not
  // there (any caller may open any process's).
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  ProcessHandle handle(fd, pid);
  // Signal 0 asks only whether we may signal it: EPERM says it lives and we may not.
  if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0) {
    SetError(error, FailureOf(fd, errno));
    return std::nullopt;
  }
  if (HasEnded(fd)) {
    SetError(error, ESRCH);
    return std::nullopt;
  }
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

bool SignalProcess(const ProcessHandle& process, int signal, int* error) {
  if (HasEnded(process.fd())) {
    SetError(error, ESRCH);
    return false;
  }
  if (::syscall(SYS_pidfd_send_signal, process.fd(), signal, nullptr, 0) == 0) return true;
  SetError(error, FailureOf(process.fd(), errno));
  return false;
}

std::optional<ProcessIdentity> ReadProcessIdentity(const ProcessHandle& process, int* error) {
  const std::string dir = "/proc/" + std::to_string(process.pid());
  errno = 0;
  std::optional<std::string> stat = ReadWholeFile(dir + "/stat");
  std::optional<std::string> status;
  if (stat) status = ReadWholeFile(dir + "/status");
  const int readError = errno;
  if (HasEnded(process.fd())) {
    SetError(error, ESRCH);
    return std::nullopt;
  }
  if (!stat || !status) {
    // A live process whose folder is not there is hidden from us (/proc mounted with
    // hidepid=invisible, as systemd's ProtectProc= does): refused, not ended.
    SetError(error, readError == ENOENT || readError == 0 ? EACCES : readError);
    return std::nullopt;
  }
  const std::optional<std::uint64_t> started = StartTicksOf(*stat);
  const auto uids = UidsOf(*status);
  if (!started || !uids) {
    SetError(error, EBADMSG);
    return std::nullopt;
  }
  return ProcessIdentity{uids->first, uids->second, *started};
}

bool TerminateProcess(const ProcessHandle& process, std::uint32_t /*exitCode*/) {
  // One that ended since it was opened cannot be ended again.
  if (HasEnded(process.fd())) return false;
  return ::syscall(SYS_pidfd_send_signal, process.fd(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace os
