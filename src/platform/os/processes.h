#pragma once
// Opening a process to end it, and ending it, through a process file descriptor: the
// process opened is the one ended, even if its ID is reused in between.
#include <cstdint>
#include <optional>

#include "platform/os/unique_fd.h"

namespace os {

inline constexpr std::uint32_t PROCESS_TERMINATE = 1;

class ProcessHandle {
 public:
  explicit ProcessHandle(int pidfd, std::int32_t pid = 0) : fd_(pidfd), pid_(pid) {}
  ProcessHandle(ProcessHandle&& other) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ProcessHandle(const ProcessHandle&) = delete;
  int fd() const { return fd_.get(); }
  std::int32_t pid() const { return pid_; }

 private:
  UniqueFd fd_;
  std::int32_t pid_;
};

// Why a process could not be opened, read or signalled, as an errno value in `*error`
// (where one is given): ESRCH when it has ended (collected by its parent or not) or never
// was; EPERM or EACCES when it lives but the caller may not signal or read it, which must
// never be taken for its end; EINVAL for a value that is no single process ID; another
// errno as the kernel gave it.

// A handle to the process with this ID, or nothing when there is no such process (or it
// has ended and only waits to be collected by its parent), the
// ID is not a single positive process ID (0, or what a signed reading makes negative:
// on Linux those would mean process groups or every process), or the caller may not
// signal it. `access` and `inherit` are taken as given; the handle is never inherited.
std::optional<ProcessHandle> OpenProcess(std::uint32_t access, bool inherit, std::uint32_t processId,
                                         int* error = nullptr);

// Now, on the clock that the kernel counts a process's start in (clock ticks since boot,
// as /proc/PID/stat gives them).
std::uint64_t ProcessClockNow();

// Whether the opened process started after `ticks` of that clock. A process whose start
// can no longer be read (it has ended) counts as started after: nothing is sure of it.
bool StartedAfter(const ProcessHandle& process, std::uint64_t ticks);

// Ends the process at once (SIGKILL; the Linux form of the requested exit code) and
// returns without waiting for it to go; false when it has ended meanwhile.
bool TerminateProcess(const ProcessHandle& process, std::uint32_t exitCode);

// Whether the opened process has ended (its descriptor reads as ready), collected by its
// parent or not.
bool ProcessHasEnded(const ProcessHandle& process);

// Sends `signal` to the opened process alone, through its descriptor; false when it has
// ended since it was opened (ESRCH) or the signal could not be sent (EPERM, ...).
bool SignalProcess(const ProcessHandle& process, int signal, int* error = nullptr);

struct ProcessIdentity {
  std::uint32_t uid = 0;           // real user
  std::uint32_t effectiveUid = 0;  // the user whose rights it has now
  std::uint64_t startTicks = 0;    // on ProcessClockNow's clock
};

// Who the opened process runs as and when it started, from /proc/PID. /proc is read by
// ID, so the answer is believed only when the process is still live after the read: an
// ID cannot be taken over while its process lives. Nothing when it has ended (ESRCH) or
// cannot be read (EACCES where /proc hides it, or what reading /proc gave).
std::optional<ProcessIdentity> ReadProcessIdentity(const ProcessHandle& process, int* error = nullptr);

}  // namespace os
