#include "kwin_desktop.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "desktop_user.h"
#include "temp_dir.h"
#include "x_server.h"

namespace testing_support {

namespace {

// The throwaway user: an ordinary account, as a desktop's own user is.
constexpr const char* kUser = "vexlorkwin";
constexpr const char* kSocketName = "wayland-kwin";

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string KWinDesktop::Unavailable() {
  return DesktopUser::Unavailable("to run KWin as an ordinary user", {"kwin_wayland", "dbus-run-session", "dbus-send"});
}

KWinDesktop::KWinDesktop(const std::vector<std::string>& granted) {
  error_ = Unavailable();
  if (!error_.empty()) return;
  user_ = std::make_unique<DesktopUser>(kUser, "kwin");
  state_ = user_->File("state");
  if (!user_->ok() || !user_->MakeFolder(state_)) {
    error_ = user_->error();
    return;
  }
  if (!WriteGrants(granted)) return;

  // /usr/bin/kwin_wayland carries a file capability that these machines refuse to
  // execute; a plain copy has none. Its name must stay: KWin picks its platform by it.
  const std::string bin = user_->File("bin");
  std::error_code ec;
  std::filesystem::create_directory(bin, ec);
  chmod(bin.c_str(), 0755);
  const std::string kwin = bin + "/kwin_wayland";
  const std::string installed = Trimmed(RunCommand("command -v kwin_wayland"));
  if (!std::filesystem::copy_file(installed, kwin, ec)) {
    error_ = "cannot copy " + installed + ": " + ec.message();
    return;
  }
  chmod(kwin.c_str(), 0755);

  log_ = user_->File("kwin.log");
  // The session's shell tells the bus's address and its own PID, which exec makes KWin's.
  const std::string tell = "echo \"$DBUS_SESSION_BUS_ADDRESS\" >\"$0/bus\"; echo $$ >\"$0/kwin.pid\"; exec \"$@\"";
  session_ = std::make_unique<Child>(
      LoggedTo(log_, AsUser({"dbus-run-session", "--", "sh", "-c", tell, state_, kwin, "--virtual", "--socket",
                             kSocketName, "--width", "1280", "--height", "800", "--no-lockscreen",
                             "--no-global-shortcuts", "--no-kactivities"},
                            {{"QT_LOGGING_RULES", "kwin_core.debug=true"}})),
      std::map<std::string, std::string>{}, false, false);

  socket_ = user_->runtime() + "/" + kSocketName;
  const bool ready = WaitUntil(
      [&] {
        if (!Exists(socket_) || !Exists(state_ + "/kwin.pid") || !Exists(state_ + "/bus")) return false;
        kwinPid_ = std::atoi(ReadBytes(state_ + "/kwin.pid").c_str());
        bus_ = Trimmed(ReadBytes(state_ + "/bus"));
        int status = -1;
        Run({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin", "/KWin",
             "org.freedesktop.DBus.Peer.Ping"},
            &status);
        return status == 0;
      },
      15000);
  if (!ready) {
    error_ = "KWin did not start: " + Log();
    return;
  }
  ok_ = true;
}

KWinDesktop::~KWinDesktop() { Stop(); }

const std::string& KWinDesktop::runtimeDir() const {
  static const std::string none;
  return user_ ? user_->runtime() : none;
}

uid_t KWinDesktop::uid() const { return user_ ? user_->uid() : 0; }

gid_t KWinDesktop::gid() const { return user_ ? user_->gid() : 0; }

bool KWinDesktop::WriteGrants(const std::vector<std::string>& granted) {
  const std::string applications = user_->home() + "/.local/share/applications";
  std::error_code ec;
  std::filesystem::create_directories(applications, ec);
  int n = 0;
  for (const std::string& binary : granted) {
    // KWin compares the client's /proc/PID/exe, which names the real file, with Exec.
    const std::string real = std::filesystem::canonical(binary, ec).string();
    if (ec) {
      error_ = "cannot grant " + binary + ": " + ec.message();
      return false;
    }
    const std::string file = applications + "/vexlor-test-grant-" + std::to_string(++n) + ".desktop";
    std::ofstream(file) << "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Granted "
                        << n << "\nExec=" << real
                        << "\nNoDisplay=true\n"
                           "X-KDE-Wayland-Interfaces=org_kde_plasma_window_management\n";
  }
  if (!user_->HandOver(user_->home() + "/.local")) {
    error_ = user_->error();
    return false;
  }
  return true;
}

std::vector<std::string> KWinDesktop::AsUser(const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& env) const {
  std::vector<std::string> vars = {"XDG_DATA_HOME=" + user_->home() + "/.local/share",
                                   "XDG_CONFIG_HOME=" + user_->home() + "/.config"};
  if (!socket_.empty()) vars.push_back(std::string("WAYLAND_DISPLAY=") + kSocketName);
  if (!bus_.empty()) vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  return user_->AsUser(vars, argv);
}

std::unique_ptr<Child> KWinDesktop::Start(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env) const {
  return std::make_unique<Child>(LoggedTo(user_->File("programs.log"), AsUser(argv, env)),
                                 std::map<std::string, std::string>{}, false, false);
}

std::string KWinDesktop::Run(const std::vector<std::string>& argv, int* exitStatus) const {
  std::vector<std::string> full = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
  for (const std::string& a : AsUser(argv, {})) full.push_back(a);
  Child child(full, {}, false, true);
  std::string out = child.ReadAll(10000);
  const int status = child.Wait(10000);
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::unique_ptr<Child> KWinDesktop::OpenWidgetFactory(int timeoutMs) {
  if (!ok_ || !OnPath("gtk4-widget-factory")) return nullptr;
  const int before = ToplevelsSeen();
  auto factory = StartWidgetFactory();
  if (!WaitUntil([&] { return ToplevelsSeen() > before; }, timeoutMs)) return nullptr;
  return factory;
}

std::unique_ptr<Child> KWinDesktop::StartWidgetFactory() const {
  // Without a session bus each demo is a process of its own rather than a second window of
  // the first; and without the accessibility bus it does not wait for one.
  return Start({"gtk4-widget-factory"}, {{"GDK_BACKEND", "wayland"},
                                         {"GTK_A11Y", "none"},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
}

int KWinDesktop::ToplevelsSeen() const {
  // With kwin_core's debug output KWin names each toplevel it manages by its address.
  const std::string log = Log();
  const std::string mark = "XdgToplevelWindow(0x";
  std::set<std::string> seen;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    seen.insert(log.substr(at, log.find(',', at) - at));
  }
  return static_cast<int>(seen.size());
}

std::string KWinDesktop::Log() const { return log_.empty() ? std::string() : ReadBytes(log_); }

void KWinDesktop::Stop(bool crash) {
  if (!session_) return;
  // KWin's end ends the session: dbus-run-session then stops its bus and exits.
  // The PID comes from a file the user could write: signal it only while it is still one
  // of the session's processes.
  if (kwinPid_ > 0 && getpgid(kwinPid_) == session_->pid()) kill(kwinPid_, crash ? SIGKILL : SIGTERM);
  if (session_->Wait(5000) == -1) {
    // The session and everything it started share its process group.
    kill(-session_->pid(), SIGKILL);
    session_->Wait(5000);
  }
  session_.reset();
  kwinPid_ = -1;
}

}  // namespace testing_support
