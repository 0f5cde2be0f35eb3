/*
 * Makes or reuses a system account and gives it a temporary folder of the test's, with home and
 * run folders the account owns. It also builds command lines that run programs as that account
 * through setpriv and env. The constructor stops at the first failure, leaving the reason in
 * error_ and any later members empty. The destructor removes the runtime folder, the temporary
 * folder and, only when this object made it, the account. Every name and path put into shell text
 * goes through ShellQuote.
 */
#include "desktop_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "process.h"

namespace testing_support {

bool OnPath(const std::string& program) {
  // The echo runs only when command -v finds the program, so the output is exactly "yes\n" only
  // then.
  return RunCommand("command -v " + ShellQuote(program) + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> LoggedTo(const std::string& log, const std::vector<std::string>& argv) {
  // "sh" fills $0, so the argv appended after it becomes "$@" for exec.
  std::vector<std::string> out = {"/bin/sh", "-c", "exec \"$@\" >>" + ShellQuote(log) + " 2>&1", "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string DesktopUser::Unavailable(const std::string& purpose, const std::vector<std::string>& programs) {
  if (geteuid() != 0) return "needs root, " + purpose;
  std::vector<std::string> needed = programs;
  for (const char* tool : {"setpriv", "useradd", "userdel"}) needed.push_back(tool);
  for (const std::string& program : needed) {
    if (!OnPath(program)) return program + " is not installed";
  }
  return {};
}

DesktopUser::DesktopUser(const std::string& name, const std::string& tag, Account account) : name_(name) {
  if (!getpwnam(name.c_str())) {
    const std::string said =
        RunCommand("useradd -M -U -d /nonexistent -s /usr/sbin/nologin " + ShellQuote(name) + " 2>&1");
    // Set only when the account was created here and RemovedAfter was asked for, so an existing
    // account is never deleted.
    made_ = account == Account::RemovedAfter && getpwnam(name.c_str()) != nullptr;
    if (!getpwnam(name.c_str())) {
      error_ = "cannot create the user " + name + ": " + said;
      return;
    }
  }
  const passwd* pw = getpwnam(name.c_str());
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  // mkdtemp rewrites the XXXXXX in the string's own buffer, so tmpl holds the real name
  // afterwards.
  std::string tmpl = "/tmp/vexlor-" + tag + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    error_ = "cannot make a folder in /tmp";
    return;
  }
  root_ = tmpl;
  // Opened so that the user can pass through to home and run.
  chmod(root_.c_str(), 0755);
  home_ = root_ + "/home";
  runtime_ = root_ + "/run";
  for (const std::string& dir : {home_, runtime_}) {
    if (!MakeFolder(dir)) return;
  }
}

DesktopUser::~DesktopUser() {
  std::error_code ec;
  // Needed only when UseRuntimeFolder moved runtime_ outside root_; otherwise the removal of root_
  // covers it.
  if (ownRuntime_) std::filesystem::remove_all(runtime_, ec);
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  if (made_) RunCommand("userdel " + ShellQuote(name_) + " >/dev/null 2>&1");
}

bool DesktopUser::MakeFolder(const std::string& path) {
  // mkdir's result is ignored, so an existing folder is accepted; a missing one then fails at
  // chown.
  mkdir(path.c_str(), 0700);
  if (chown(path.c_str(), uid_, gid_) != 0) {
    error_ = "cannot hand " + path + " to " + name_;
    return false;
  }
  return true;
}

bool DesktopUser::UseRuntimeFolder(const std::string& path) {
  if (!MakeFolder(path)) return false;
  runtime_ = path;
  ownRuntime_ = true;
  return true;
}

bool DesktopUser::HandOver(const std::string& path) {
  std::error_code ec;
  // lchown changes links themselves, not their targets. The loop stops at the first failed change
  // or iteration error.
  bool handed = lchown(path.c_str(), uid_, gid_) == 0;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       handed && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    handed = lchown(it->path().c_str(), uid_, gid_) == 0;
  }
  if (!handed || ec) error_ = "cannot hand " + path + " to " + name_;
  return handed && !ec;
}

std::vector<std::string> DesktopUser::AsUser(const std::vector<std::string>& env,
                                             const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                  "--clear-groups", "--pdeathsig=TERM", "env", "-i",
                                  // The test's own folder may be one the user cannot enter.
                                  "--chdir=" + home_, "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_,
                                  "XDG_RUNTIME_DIR=" + runtime_, "LC_ALL=C.UTF-8"};
  out.insert(out.end(), env.begin(), env.end());
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace testing_support
