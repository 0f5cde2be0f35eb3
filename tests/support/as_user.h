#pragma once
// Parts of a test run as an unprivileged user. CI runs as root, who reads, writes and
// signals anything; these let a test meet what a real user meets.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace testing_support {

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// The user's IDs, copied out of the one buffer getpwnam hands out to every caller.
inline std::optional<UserIds> LookUpUser(const char* name) {
  const passwd* pw = getpwnam(name);
  if (!pw) return std::nullopt;
  return UserIds{pw->pw_uid, pw->pw_gid};
}

// Takes on the user for good: no supplementary groups, its group, its ID.
inline bool BecomeUser(const UserIds& user) {
  return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

// Runs `body` in a child process: as `user` when this runs as root (nullptr: as this
// process's user), with an optional limit on the size of the files it writes. Returns
// what `body` returned; 90 when the user could not be taken on, 99 when the child did
// not end normally.
inline int RunAsUser(const std::function<int()>& body, rlim_t fileSizeLimit = RLIM_INFINITY,
                     const char* user = "nobody") {
  const pid_t pid = fork();
  if (pid == 0) {
    if (user && getuid() == 0) {
      const std::optional<UserIds> ids = LookUpUser(user);
      if (!ids || !BecomeUser(*ids)) _exit(90);
    }
    if (fileSizeLimit != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace testing_support
