#include "wayland_desktop.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "x_server.h"

namespace testing_support {

namespace {

// The throwaway user: an ordinary account (its ID at or above UID_MIN), so the service
// may act on its programs as on any user's.
constexpr const char* kUser = "vexlorsway";

bool OnPath(const std::string& program) {
  return RunCommand("command -v " + program + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string SwayDesktop::Unavailable() {
  if (geteuid() != 0) return "needs root, to run sway as an ordinary user";
  for (const char* program : {"sway", "swaymsg", "foot", "setpriv", "useradd"}) {
    if (!OnPath(program)) return std::string(program) + " is not installed";
  }
  return {};
}

SwayDesktop::SwayDesktop() {
  error_ = Unavailable();
  if (!error_.empty()) return;
  if (!getpwnam(kUser)) RunCommand(std::string("useradd -M -d /nonexistent -s /usr/sbin/nologin ") + kUser + " 2>&1");
  const passwd* pw = getpwnam(kUser);
  if (!pw) {
    error_ = std::string("cannot create the user ") + kUser;
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  char tmpl[] = "/tmp/vexlor-sway-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "cannot make a folder in /tmp";
    return;
  }
  root_ = tmpl;
  chmod(root_.c_str(), 0755);
  runtime_ = root_ + "/run";
  shared_ = root_ + "/shared";
  const std::string home = root_ + "/home";
  for (const std::string& dir : {runtime_, shared_, home}) {
    mkdir(dir.c_str(), 0700);
    if (chown(dir.c_str(), uid_, gid_) != 0) {
      error_ = "cannot hand " + dir + " to " + kUser;
      return;
    }
  }
  chmod(shared_.c_str(), 0755);
  const std::string config = root_ + "/config";
  std::ofstream(config) << "xwayland disable\n"
                           "output HEADLESS-1 resolution 1280x800\n";
  log_ = root_ + "/sway.log";
  // The shell is replaced by setpriv, env and sway in turn: the child's PID is sway's.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >>" + Quote(log_) + " 2>&1", "sh"};
  for (const std::string& a : AsUser(
           {"env", "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c", config}))
    argv.push_back(a);
  sway_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, false, false);
  const bool ready = WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_, ec)) {
          const std::string name = entry.path().filename().string();
          if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos)
            socket_ = entry.path().string();
          if (name.rfind("sway-ipc.", 0) == 0) ipcSocket_ = entry.path().string();
        }
        return !socket_.empty() && !ipcSocket_.empty() && Swaymsg("-t get_version").find("sway") != std::string::npos;
      },
      10000);
  if (!ready) {
    std::ifstream in(log_);
    error_ = "sway did not start: " + std::string(std::istreambuf_iterator<char>(in), {});
    return;
  }
  ok_ = true;
}

SwayDesktop::~SwayDesktop() {
  sway_.reset();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::vector<std::string> SwayDesktop::AsUser(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"setpriv",
                                  "--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(gid_),
                                  "--clear-groups",
                                  "--pdeathsig=TERM",
                                  "env",
                                  "-i",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + root_ + "/home",
                                  "XDG_RUNTIME_DIR=" + runtime_,
                                  "LC_ALL=C.UTF-8"};
  if (!socket_.empty()) out.push_back("WAYLAND_DISPLAY=" + std::filesystem::path(socket_).filename().string());
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::unique_ptr<Child> SwayDesktop::Start(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"/bin/sh", "-c", "exec \"$@\" >>" + Quote(log_) + " 2>&1", "sh"};
  for (const std::string& a : AsUser(argv)) full.push_back(a);
  return std::make_unique<Child>(full, std::map<std::string, std::string>{}, false, false);
}

std::unique_ptr<Child> SwayDesktop::Foot(const std::string& appId, const std::string& title, const std::string& script,
                                         int timeoutMs) {
  auto foot = Start({"foot", "--app-id=" + appId, "--title=" + title, "sh", "-c", script});
  if (!WaitUntil([&] { return HasWindow(title); }, timeoutMs)) return nullptr;
  return foot;
}

std::string SwayDesktop::Swaymsg(const std::string& args) const {
  return RunCommand("swaymsg -s " + Quote(ipcSocket_) + " " + args + " 2>&1");
}

bool SwayDesktop::HasWindow(const std::string& title) const {
  // swaymsg prints the tree as JSON, the title as "name": "TITLE".
  return Swaymsg("-t get_tree").find("\"name\": \"" + title + "\"") != std::string::npos;
}

void SwayDesktop::Kill() {
  if (sway_) {
    sway_->Signal(SIGKILL);
    sway_->Wait(5000);
  }
}

}  // namespace testing_support
