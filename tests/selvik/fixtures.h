#pragma once
// What Selvik's tests share: a display to script, a throwaway ordinary user, child
// processes run as a given user, and the lines the service logs.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "selvik/display.h"
#include "selvik/log.h"

namespace selvik_test {

// A display whose windows and X-Resource answers the test sets, and which records the
// requests made of it.
class FakeDisplay final : public selvik::DisplayWindows {
 public:
  std::map<os::WindowHandle, os::TopLevelWindow> windows;
  std::map<os::WindowHandle, std::uint32_t> owners;  // what X-Resource tells; absent: nothing
  // Why the process X-Resource names for a window is not believed (then not in `owners`).
  std::map<os::WindowHandle, std::string> unbelieved;
  std::vector<os::WindowHandle> closeRequests;
  std::vector<os::WindowHandle> killedClients;
  std::function<void(os::WindowHandle)> onCloseRequest;  // what the client does with one
  std::uint32_t serverPid = 0;
  std::uint32_t windowManagerPid = 0;
  std::string unwatched;  // what its snapshots say keeps windows unseen
  std::string notice;     // what they tell the user
  std::string error;      // when set, they fail with it

  void Show(os::WindowHandle id, std::string caption, std::string className, std::uint32_t claimedPid,
            std::optional<std::uint32_t> owner) {
    os::TopLevelWindow w{id, false, claimedPid, std::move(caption), std::move(className)};
    const bool known = windows.count(id) != 0;
    windows[id] = w;
    if (owner)
      owners[id] = *owner;
    else
      owners.erase(id);
    Tell(known ? Notice::Changed : Notice::Appeared, w);
  }
  void Destroy(os::WindowHandle id) {
    const auto it = windows.find(id);
    if (it == windows.end()) return;
    const os::TopLevelWindow w = it->second;
    windows.erase(it);
    owners.erase(id);
    Tell(Notice::Gone, w);
  }

  os::WindowSnapshot Snapshot() override {
    os::WindowSnapshot s;
    s.reachable = error.empty();
    s.error = error;
    s.notice = notice;
    s.unwatched = unwatched;
    for (const auto& [id, w] : windows) s.windows.push_back(w);
    return s;
  }
  void Watch(std::function<void(const std::vector<Notice>&)> onNotices) override { notices_ = std::move(onNotices); }
  bool Broken() const override { return false; }
  os::WindowOwner OwnerPid(os::WindowHandle w) override {
    if (const auto it = unbelieved.find(w); it != unbelieved.end()) return {0, it->second};
    const auto it = owners.find(w);
    if (it == owners.end()) return {};
    return {it->second, {}};
  }
  bool RequestClose(os::WindowHandle w) override {
    closeRequests.push_back(w);
    if (onCloseRequest) onCloseRequest(w);
    return true;
  }
  bool KillClient(os::WindowHandle w) override {
    killedClients.push_back(w);
    Destroy(w);
    return true;
  }
  std::uint32_t ServerPid() const override { return serverPid; }
  std::uint32_t WindowManagerPid() override { return windowManagerPid; }
  const std::string& DisplayName() const override { return name_; }

 private:
  void Tell(Notice::Kind kind, const os::TopLevelWindow& w) {
    if (notices_) notices_({Notice{kind, w}});
  }
  std::function<void(const std::vector<Notice>&)> notices_;
  std::string name_ = ":fake";
};

// Everything logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    selvik::SetLogSinkForTesting([this](selvik::Priority p, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({p, line});
    });
  }
  ~LogCapture() { selvik::SetLogSinkForTesting({}); }
  // The lines holding `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [p, line] : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& [p, line] : lines_) all += "<" + std::to_string(static_cast<int>(p)) + ">" + line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<selvik::Priority, std::string>> lines_;
};

// Runs the event loop until `done` holds or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(2000);
  }
  return true;
}

// An ordinary account made for the test run (CI runs as root), removed at its end.
class ThrowawayUser {
 public:
  static ThrowawayUser& Get() {
    static ThrowawayUser user;
    return user;
  }
  bool Ok() const { return ok_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  ~ThrowawayUser() {
    if (made_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }

 private:
  ThrowawayUser() {
    if (geteuid() != 0) return;
    name_ = "selvikt" + std::to_string(getpid());
    made_ = std::system(("useradd -M -U -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1").c_str()) == 0;
    const passwd* pw = made_ ? getpwnam(name_.c_str()) : nullptr;
    if (!pw) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ok_ = uid_ >= 1000;
  }
  std::string name_;
  bool made_ = false;
  bool ok_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A child that waits to be ended, as `uid`/`gid` (0: stays root); with `ignoreTerm` it
// shrugs off SIGTERM as a hung program does.
inline pid_t StartProgram(uid_t uid, gid_t gid, bool ignoreTerm) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(90);
    if (ignoreTerm) signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  return pid;
}

// The real user of a process, as /proc tells it; -1 when it cannot be read.
inline long UidOf(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long uid = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Uid:", 4) == 0) uid = std::strtol(line + 4, nullptr, 10);
  }
  std::fclose(f);
  return uid;
}

// Runs the event loop for this long.
inline void QTest_Wait(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(2000);
  }
}

// How the child ended: the signal, 0 for a normal exit, -1 while it runs on.
inline int EndingSignal(pid_t pid, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (timer.elapsed() > timeoutMs) return -1;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(2000);
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace selvik_test
