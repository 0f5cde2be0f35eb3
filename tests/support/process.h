#pragma once
// A child process with pipes to its standard input and output.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class Child {
 public:
  // Starts `argv` with `env` added to this process's environment.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}, bool pipeStdin = true,
        bool pipeStdout = true);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // A line of its output without the line end; empty on end of output or time-out.
  std::string ReadLine(int timeoutMs = 10000);
  // All of its output until it closes it (or the time is up).
  std::string ReadAll(int timeoutMs = 30000);
  void WriteLine(const std::string& line);
  void CloseStdin();
  void Signal(int sig);
  // Waits for it to end; returns the wait status, or -1 on time-out.
  int Wait(int timeoutMs = 10000);
  bool Running();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  // Appends what its output has by the deadline; false at its end or on time-out.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
};

// Processor time the process has used so far (user and system), in clock ticks; -1 when
// it cannot be read.
long CpuTicks(pid_t pid);

// Runs a shell command with `env` added; returns its standard output.
// A child of this process that sleeps until a signal ends it; the caller reaps it.
pid_t ForkSleeper();

// A child of this process that runs `sleep 60` as `uid` (this process's own user where it is
// not root), once /proc shows it as that user's; the caller ends and reaps it. It runs a
// program of its own, as a user's processes do: one that only changed its user is not
// dumpable, and /proc shows it as root's.
pid_t SleeperOf(uid_t uid);

// A copy of the program at `path` that every user may run, in a folder of this process's
// that goes when it ends: the build may lie in a folder only root may enter. One copy per
// program, made at the first call.
std::string ReachableByAll(const std::string& path);

std::string RunCommand(const std::string& command, const std::map<std::string, std::string>& env = {},
                       int* exitStatus = nullptr);

}  // namespace testing_support
