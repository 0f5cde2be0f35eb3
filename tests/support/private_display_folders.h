#pragma once
// Display folders of a test's own over the machine's: from its making to its end, the
// calling thread, and every process it starts meanwhile, see an empty /tmp/.X11-unix and
// /run/user of their own (a mount namespace), so that a service that looks there for every
// display of the machine finds this test's alone, though other tests run X servers and
// compositors beside it. Needs root.
//
// Abstract sockets belong to a network, not to a mount namespace: a server started here
// still listens on its abstract name beside the others'. Its number is still its own, for
// the locks X servers take in /tmp (/tmp/.XN-lock) are shared.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testing_support {

class PrivateDisplayFolders {
 public:
  PrivateDisplayFolders() {
    ::mkdir("/tmp/.X11-unix", 01777);
    ::mkdir("/run/user", 0755);
    original_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (original_ < 0 || cwd_ < 0) {
      error_ = std::string("cannot keep this thread's mount namespace: ") + std::strerror(errno);
      return;
    }
    // This thread alone: other threads of the test program stay where they were.
    if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    // Nothing mounted here may reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    for (const auto& [path, mode] : {std::pair<const char*, const char*>{"/tmp/.X11-unix", "mode=1777"},
                                     std::pair<const char*, const char*>{"/run/user", "mode=755"}}) {
      if (::mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, mode) != 0) {
        error_ = std::string("cannot mount a folder of its own over ") + path + ": " + std::strerror(errno);
        return;
      }
    }
  }
  ~PrivateDisplayFolders() {
    // Back where the thread was; the namespace, and its folders, go with the last process
    // in it. Joining a mount namespace sets the working folder to its root: it is restored.
    if (entered_) {
      ::setns(original_, CLONE_NEWNS);
      const int restored = ::fchdir(cwd_);
      (void)restored;
    }
    if (original_ >= 0) ::close(original_);
    if (cwd_ >= 0) ::close(cwd_);
  }
  PrivateDisplayFolders(const PrivateDisplayFolders&) = delete;
  PrivateDisplayFolders& operator=(const PrivateDisplayFolders&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  int original_ = -1;
  int cwd_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace testing_support
