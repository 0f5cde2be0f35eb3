/*
 * Runs sway headless as a throwaway ordinary user and lets tests start programs, such as foot
 * terminals, on it. The constructor writes a config and starts sway through the user's AsUser
 * wrapper. It then waits until sway's Wayland and IPC sockets both show in the runtime folder and
 * swaymsg answers; only then is ok_ set. Later programs get WAYLAND_DISPLAY from the socket found
 * there, and window checks ask swaymsg over the IPC socket.
 */
#include "wayland_desktop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop_user.h"
#include "x_server.h"

namespace testing_support {

namespace {

// The throwaway user: an ordinary account, so the service may act on its programs as on
// any user's.
constexpr const char* kUser = "vexlorsway";

}  // namespace

std::string SwayDesktop::Unavailable() {
  return DesktopUser::Unavailable("to run sway as an ordinary user", {"sway", "swaymsg", "foot"});
}

SwayDesktop::SwayDesktop(Runtime runtime) {
  error_ = Unavailable();
  if (!error_.empty()) return;
  user_ = std::make_unique<DesktopUser>(kUser, "sway");
  shared_ = user_->File("shared");
  // With RunUser the runtime folder is /run/user/UID, and that folder is where sway's sockets are
  // then looked for.
  if (user_->ok() && runtime == Runtime::RunUser) user_->UseRuntimeFolder("/run/user/" + std::to_string(user_->uid()));
  if (!user_->ok() || !user_->MakeFolder(shared_)) {
    error_ = user_->error();
    return;
  }
  chmod(shared_.c_str(), 0755);
  const std::string config = user_->File("config");
  // No Xwayland, and a single headless output of 1280x800.
  std::ofstream(config) << "xwayland disable\n"
                           "output HEADLESS-1 resolution 1280x800\n";
  log_ = user_->File("sway.log");
  // The shell is replaced by setpriv, env and sway in turn: the child's PID is sway's.
  sway_ = std::make_unique<Child>(LoggedTo(log_, AsUser({"env", "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                                                         "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c", config})),
                                  std::map<std::string, std::string>{}, false, false);
  const bool ready = WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(runtimeDir(), ec)) {
          const std::string name = entry.path().filename().string();
          // The display socket is a "wayland-" entry other than its ".lock" file; the IPC socket
          // starts with "sway-ipc.".
          if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos)
            socket_ = entry.path().string();
          if (name.rfind("sway-ipc.", 0) == 0) ipcSocket_ = entry.path().string();
        }
        // Sockets on disk are not enough: swaymsg must answer with a version before sway counts as
        // ready.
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

// Child's destructor kills and reaps sway unless Kill already reaped it.
SwayDesktop::~SwayDesktop() { sway_.reset(); }

const std::string& SwayDesktop::runtimeDir() const {
  static const std::string none;
  return user_ ? user_->runtime() : none;
}

uid_t SwayDesktop::uid() const { return user_ ? user_->uid() : 0; }

gid_t SwayDesktop::gid() const { return user_ ? user_->gid() : 0; }

std::vector<std::string> SwayDesktop::AsUser(const std::vector<std::string>& argv) const {
  std::vector<std::string> env;
  // Empty until the constructor finds the socket, so sway's own command carries no
  // WAYLAND_DISPLAY; afterwards the name alone is passed, which Wayland clients look for in their
  // runtime folder.
  if (!socket_.empty()) env.push_back("WAYLAND_DISPLAY=" + std::filesystem::path(socket_).filename().string());
  return user_->AsUser(env, argv);
}

std::unique_ptr<Child> SwayDesktop::Start(const std::vector<std::string>& argv) const {
  // Programs write into the same log as sway.
  return std::make_unique<Child>(LoggedTo(log_, AsUser(argv)), std::map<std::string, std::string>{}, false, false);
}

std::unique_ptr<Child> SwayDesktop::Foot(const std::string& appId, const std::string& title, const std::string& script,
                                         int timeoutMs) {
  auto foot = Start({"foot", "--app-id=" + appId, "--title=" + title, "sh", "-c", script});
  // On time-out the local foot goes out of scope, and Child's destructor kills it.
  if (!WaitUntil([&] { return HasWindow(title); }, timeoutMs)) return nullptr;
  return foot;
}

std::string SwayDesktop::Swaymsg(const std::string& args) const {
  // Only the socket path is quoted; args reaches the shell as written, and 2>&1 puts swaymsg's
  // errors into the result.
  return RunCommand("swaymsg -s " + ShellQuote(ipcSocket_) + " " + args + " 2>&1");
}

bool SwayDesktop::HasWindow(const std::string& title) const {
  // swaymsg prints the tree as JSON, the title as "name": "TITLE".
  return Swaymsg("-t get_tree").find("\"name\": \"" + title + "\"") != std::string::npos;
}

void SwayDesktop::Kill() {
  if (sway_) {
    sway_->Signal(SIGKILL);
    // The wait reaps sway within 5 s, so the destructor then has nothing left to kill.
    sway_->Wait(5000);
  }
}

}  // namespace testing_support
