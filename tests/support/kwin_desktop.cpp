#include "kwin_desktop.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "temp_dir.h"
#include "x_server.h"

namespace testing_support {

namespace {

// The throwaway user: an ordinary account, as a desktop's own user is.
constexpr const char* kUser = "vexlorkwin";
constexpr const char* kSocketName = "wayland-kwin";

bool OnPath(const std::string& program) {
  return RunCommand("command -v " + program + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// argv run through a shell that sends its output to `log` and then becomes the program,
// so the child's PID stays the program's.
std::vector<std::string> LoggedTo(const std::string& log, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"/bin/sh", "-c", "exec \"$@\" >>" + Quote(log) + " 2>&1", "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

std::string KWinDesktop::Unavailable() {
  if (geteuid() != 0) return "needs root, to run KWin as an ordinary user";
  for (const char* program : {"kwin_wayland", "dbus-run-session", "dbus-send", "setpriv", "useradd"}) {
    if (!OnPath(program)) return std::string(program) + " is not installed";
  }
  return {};
}

KWinDesktop::KWinDesktop(const std::vector<std::string>& granted) {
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
  char tmpl[] = "/tmp/vexlor-kwin-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "cannot make a folder in /tmp";
    return;
  }
  root_ = tmpl;
  chmod(root_.c_str(), 0755);
  home_ = root_ + "/home";
  runtime_ = root_ + "/run";
  state_ = root_ + "/state";
  for (const std::string& dir : {home_, runtime_, state_}) {
    mkdir(dir.c_str(), 0700);
    if (chown(dir.c_str(), uid_, gid_) != 0) {
      error_ = "cannot hand " + dir + " to " + kUser;
      return;
    }
  }
  if (!WriteGrants(granted)) return;

  // /usr/bin/kwin_wayland carries a file capability that these machines refuse to
  // execute; a plain copy has none. Its name must stay: KWin picks its platform by it.
  const std::string bin = root_ + "/bin";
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

  log_ = root_ + "/kwin.log";
  // The session's shell tells the bus's address and its own PID, which exec makes KWin's.
  const std::string tell = "echo \"$DBUS_SESSION_BUS_ADDRESS\" >\"$0/bus\"; echo $$ >\"$0/kwin.pid\"; exec \"$@\"";
  session_ = std::make_unique<Child>(
      LoggedTo(log_, AsUser({"dbus-run-session", "--", "sh", "-c", tell, state_, kwin, "--virtual", "--socket",
                             kSocketName, "--width", "1280", "--height", "800", "--no-lockscreen",
                             "--no-global-shortcuts", "--no-kactivities"},
                            {{"QT_LOGGING_RULES", "kwin_core.debug=true"}})),
      std::map<std::string, std::string>{}, false, false);

  socket_ = runtime_ + "/" + kSocketName;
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

KWinDesktop::~KWinDesktop() {
  Stop();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

bool KWinDesktop::WriteGrants(const std::vector<std::string>& granted) {
  const std::string data = home_ + "/.local/share";
  const std::string applications = data + "/applications";
  std::error_code ec;
  std::filesystem::create_directories(applications, ec);
  for (const std::string& dir : {home_ + "/.local", data, applications}) {
    if (chown(dir.c_str(), uid_, gid_) != 0) {
      error_ = "cannot hand " + dir + " to " + kUser;
      return false;
    }
  }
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
    if (chown(file.c_str(), uid_, gid_) != 0) {
      error_ = "cannot hand " + file + " to " + kUser;
      return false;
    }
  }
  return true;
}

std::vector<std::string> KWinDesktop::AsUser(const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& env) const {
  std::vector<std::string> out = {"setpriv",
                                  "--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(gid_),
                                  "--clear-groups",
                                  "--pdeathsig=TERM",
                                  "env",
                                  "-i",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + home_,
                                  "XDG_RUNTIME_DIR=" + runtime_,
                                  "XDG_DATA_HOME=" + home_ + "/.local/share",
                                  "XDG_CONFIG_HOME=" + home_ + "/.config",
                                  "LC_ALL=C.UTF-8"};
  if (!socket_.empty()) out.push_back(std::string("WAYLAND_DISPLAY=") + kSocketName);
  if (!bus_.empty()) out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::unique_ptr<Child> KWinDesktop::Start(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env) const {
  return std::make_unique<Child>(LoggedTo(root_ + "/programs.log", AsUser(argv, env)),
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
  // Without a session bus each demo is a process of its own rather than a second window of
  // the first; and without the accessibility bus it does not wait for one.
  auto factory = Start({"gtk4-widget-factory"}, {{"GDK_BACKEND", "wayland"},
                                                 {"GTK_A11Y", "none"},
                                                 {"NO_AT_BRIDGE", "1"},
                                                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  if (!WaitUntil([&] { return ToplevelsSeen() > before; }, timeoutMs)) return nullptr;
  return factory;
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
