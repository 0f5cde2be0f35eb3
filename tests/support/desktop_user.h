#pragma once
// A throwaway ordinary user for a desktop a test runs (sway refuses root; a desktop's own
// user is never root), with a private folder of the test's whose home and runtime folders
// are that user's. Needs root, to make the user and to take it on.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

bool OnPath(const std::string& program);

// `s` as one word of a POSIX shell's command line.
std::string ShellQuote(const std::string& s);

// argv through a shell that appends its output to `log` and then becomes the program, so
// the child's PID stays the program's.
std::vector<std::string> LoggedTo(const std::string& log, const std::vector<std::string>& argv);

class DesktopUser {
 public:
  // Why a desktop cannot be had here ("" when it can): not root, or one of `programs`, or
  // of the tools this class uses, is not installed. `purpose` says what root is needed for.
  static std::string Unavailable(const std::string& purpose, const std::vector<std::string>& programs);

  enum class Account {
    Kept,          // made once and used by every run after
    RemovedAfter,  // made for this run (a name of its own) and removed with this object
  };
  // Takes on the account `name`, made when missing (an ordinary one, its ID at or above
  // UID_MIN, so the service may act on its programs as on any user's), and makes the
  // folder /tmp/vexlor-TAG-XXXXXX, readable by all, with `home` and `run` in it, the
  // user's alone. The folder goes with this object.
  DesktopUser(const std::string& name, const std::string& tag, Account account = Account::Kept);
  ~DesktopUser();
  DesktopUser(const DesktopUser&) = delete;
  DesktopUser& operator=(const DesktopUser&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& root() const { return root_; }
  std::string File(const std::string& name) const { return root_ + "/" + name; }
  const std::string& home() const { return home_; }
  const std::string& runtime() const { return runtime_; }

  // A folder of the user's (mode 0700); false, with the reason in error(), when it cannot be.
  bool MakeFolder(const std::string& path);
  // Hands `path` and everything in it to the user.
  bool HandOver(const std::string& path);
  // Makes `path` the user's runtime folder instead of the one in the private folder (a
  // session's own, /run/user/UID, where the service looks for compositors): made the
  // user's alone, and removed with this object.
  bool UseRuntimeFolder(const std::string& path);

  // argv as the user: its IDs and no other group, ended when this process ends, in its
  // home, with an environment of its own (PATH, HOME, XDG_RUNTIME_DIR, LC_ALL and `env`,
  // each NAME=VALUE) and nothing of the test's.
  std::vector<std::string> AsUser(const std::vector<std::string>& env, const std::vector<std::string>& argv) const;

 private:
  std::string name_;
  bool made_ = false;  // by this object, to be removed with it
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string root_;
  std::string home_;
  std::string runtime_;
  bool ownRuntime_ = false;  // runtime_ lies outside root_, and is removed on its own
  std::string error_;
};

}  // namespace testing_support
