/*
 * Runs and watches child processes for the tests. A Child forks, puts the program in a session of
 * its own, and may join its standard input and output to pipes. ReadLine and ReadAll draw on one
 * buffer that ReadMore fills, so a line left over by ReadLine comes back first from ReadAll. Wait
 * reaps once and keeps the status, so Running, later Waits and the destructor agree on whether the
 * child is gone. The free functions build on it or beside it: RunCommand for a shell line,
 * sleeping children, a process's CPU time, and copies of programs every user can run.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testing_support {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool pipeStdin,
             bool pipeStdout) {
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  // Both ends are close-on-exec: dup2 in the child gives descriptors 0 and 1 without that flag, so
  // only those survive exec and the parent's own ends do not leak into the program.
  if (pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipeStdout && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A test that crashes must not leave its X servers behind; and a hang-up sent to the
    // test's process group (Xvfb resets on one, dropping every client) must not reach them.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The child leads a new session and process group whose ID is its PID, so a signal sent to
    // minus that PID reaches everything it starts.
    setsid();
    if (pipeStdin) {
      dup2(inPipe[0], 0);
    } else if (const int null = open("/dev/null", O_RDONLY); null >= 0) {
      dup2(null, 0);
    }
    if (pipeStdout) dup2(outPipe[1], 1);
    for (const auto& [k, v] : env) {
      // An empty value removes the variable rather than setting it to an empty string.
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("exec");
    // 127, the shell's code for a command not found, is how a failed exec shows in the status Wait
    // returns.
    _exit(127);
  }
  if (pipeStdin) {
    close(inPipe[0]);
    in_ = inPipe[1];
  }
  // The parent must close its copy of the write end, or read would never see end of file once the
  // child exits.
  if (pipeStdout) {
    close(outPipe[1]);
    out_ = outPipe[0];
  }
}

Child::~Child() {
  CloseStdin();
  // A child not yet reaped is killed and waited for, so neither a zombie nor the program outlives
  // the object.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool Child::ReadMore(std::chrono::steady_clock::time_point deadline) {
  if (out_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  // A time-out or a poll error leaves out_ open, so a later call may still read more.
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(out_, buf, sizeof buf);
  // End of file or a read error closes the pipe for good; every later call then returns false at
  // once.
  if (n <= 0) {
    close(out_);
    out_ = -1;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string Child::ReadLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!ReadMore(deadline)) return {};
  }
}

void Child::WriteLine(const std::string& line) {
  if (in_ < 0) return;
  const std::string data = line + "\n";
  if (write(in_, data.data(), data.size()) < 0) {
    // The child has gone; the caller's next read tells.
  }
}

void Child::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::Signal(int sig) {
  if (!reaped_ && pid_ > 0) kill(pid_, sig);
}

int Child::Wait(int timeoutMs) {
  if (reaped_) return status_;
  // Woken the moment it ends, not on a polling tick: the benchmarks time these children.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, timeoutMs);
  close(fd);
  // A time-out, or poll failing, gives -1 without reaping; a later Wait can still collect the
  // status.
  if (ready <= 0) return -1;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  // Kept because a PID can be waited for only once; every later Wait returns this same status.
  reaped_ = true;
  status_ = status;
  return status;
}

// A zero time-out makes Wait a check; if the child has ended, this call reaps it.
bool Child::Running() { return !reaped_ && Wait(0) == -1; }

std::string Child::ReadAll(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (ReadMore(deadline)) {
  }
  // This also returns whatever ReadLine had buffered but not yet handed out.
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

long CpuTicks(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string s(buf, n);
  // Fields after the command name, which is in parentheses: utime and stime are 14 and 15.
  const size_t close = s.rfind(')');
  // rfind, since the name may itself hold ')' or spaces: in "42 (a) b) S 1 ..." the rest still
  // starts at "S", field 3.
  if (close == std::string::npos || close + 2 > s.size()) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at 3 for the state field and stops after field 15, so a short line leaves
  // utime or stime at 0.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

std::string RunCommand(const std::string& command, const std::map<std::string, std::string>& env, int* exitStatus) {
  Child child({"/bin/sh", "-c", command}, env, false, true);
  std::string out = child.ReadAll(60000);
  // A command killed by a signal, or still running after a minute, reports -1, since Wait's -1
  // does not pass WIFEXITED.
  const int status = child.Wait(60000);
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string ReachableByAll(const std::string& path) {
  // Removed with the process; the copies are few and small enough to keep until then.
  struct Folder {
    std::string path;
    std::map<std::string, std::string> copies;
    std::mutex lock;
    Folder() {
      char tmpl[] = "/tmp/vexlor-programs-XXXXXX";
      if (mkdtemp(tmpl)) path = tmpl;
      // mkdtemp makes the folder 0700; 0755 lets other users reach the copies inside.
      chmod(path.c_str(), 0755);
    }
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  const std::lock_guard<std::mutex> hold(folder.lock);
  // One copy per source path: a second call for the same program returns the first copy.
  if (const auto it = folder.copies.find(path); it != folder.copies.end()) return it->second;
  const std::string copy = folder.path + "/" + std::filesystem::path(path).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  // On any failure the caller gets the original path back, not an error.
  if (ec || chmod(copy.c_str(), 0755) != 0) return path;
  folder.copies.emplace(path, copy);
  return copy;
}

pid_t ForkSleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

pid_t SleeperOf(uid_t uid) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Supplementary groups are dropped before setuid, while the process still may; a caller that
    // is not root keeps its own user.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setuid(uid) != 0)) _exit(1);
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(1);
  }
  // Up to 500 checks 2 ms apart, about a second; the PID is returned even if /proc never showed
  // the change.
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid && name == "sleep") break;
    usleep(2000);
  }
  return pid;
}

}  // namespace testing_support
