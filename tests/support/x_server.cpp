/*
 * Starts a private Xvfb in one of three ways: locally, with the server choosing its display; on
 * TCP inside a network namespace of its own; or run by an ordinary user with a cookie file. It can
 * also start openbox, and it waits until each process is actually usable. The window helpers run
 * shell tools (wmctrl, xdotool, xprop, xwininfo) through Run() with Env() and poll their output
 * with WaitUntil. On any startup failure, error_ is set and ok_ stays false. The destructor stops
 * openbox before Xvfb.
 */
#include "x_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

namespace testing_support {

bool WriteCookieFile(const std::string& path, const std::string& cookie) {
  // Each field is a two-byte big-endian length followed by the bytes. For example,
  // "MIT-MAGIC-COOKIE-1" (18 bytes) is written as 0x00 0x12 and then the name.
  const auto field = [](const std::string& bytes) {
    return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xFF)} + bytes;
  };
  // The family comes first, then an empty address and an empty display number, then the protocol
  // name and the cookie.
  const std::string entry =
      std::string("\xFF\xFF", 2) + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field(cookie);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(entry.data(), 1, entry.size(), f) == entry.size();
  // fclose is checked as well, because buffered data may only fail to reach the file when it is
  // flushed.
  return std::fclose(f) == 0 && written;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // done is asked once more after the deadline, so a condition that became true during the last
  // sleep still counts. A zero or negative timeout asks exactly once.
  return done();
}

namespace {
// Whether the window manager takes on a window mapped now (gives it WM_STATE). It
// announces itself some time before it does, and windows mapped in between are never
// managed.
bool ManagesNewWindows(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    // A failed connection must still be disconnected to free it.
    xcb_disconnect(c);
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_map_window(c, probe);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 8, "WM_STATE"), nullptr);
  const xcb_atom_t wmState = atom ? atom->atom : XCB_NONE;
  std::free(atom);
  // A zero-length read returns only the property's type; a type other than NONE means WM_STATE is
  // present.
  const bool managed = WaitUntil(
      [&] {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, probe, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
        const bool has = r && r->type != XCB_NONE;
        std::free(r);
        return has;
      },
      1000);
  // The probe is removed whatever the outcome, so it never stays behind as a managed window.
  xcb_destroy_window(c, probe);
  xcb_disconnect(c);
  return managed;
}

// Starts Xvfb listening on TCP as well. It cannot be told which address to listen on; a
// network of its own with nothing but loopback keeps its port off every other. Local
// clients still reach it through its socket in /tmp/.X11-unix, which belongs to no
// network. The display is chosen here: in a network of its own the server would take
// the number of one that listens in ours, since the abstract sockets it checks are
// per network, and replace that one's socket file.
std::unique_ptr<Child> StartOverTcp(const std::string& screen, std::string* display) {
  // Only displays 100 to 199 are tried. A number is skipped when its socket or lock file already
  // exists in /tmp.
  for (int n = 100; n < 200; ++n) {
    const std::string number = std::to_string(n);
    struct stat st {};
    if (stat(("/tmp/.X11-unix/X" + number).c_str(), &st) == 0 ||
        stat(("/tmp/.X" + number + "-lock").c_str(), &st) == 0) {
      continue;
    }
    // exec keeps the child inside the new network, which RemotePrefix later enters through
    // /proc/PID/ns/net.
    auto xvfb = std::make_unique<Child>(std::vector<std::string>{"unshare", "--net", "sh", "-c",
                                                                 "ip link set lo up && exec Xvfb :" + number +
                                                                     " -listen tcp -ac -noreset -screen 0 " + screen},
                                        std::map<std::string, std::string>{}, false, false);
    *display = ":" + number;
    const bool up = WaitUntil(
        [&] {
          xcb_connection_t* c = xcb_connect(display->c_str(), nullptr);
          const bool reached = !xcb_connection_has_error(c);
          xcb_disconnect(c);
          // The wait ends early once Xvfb has exited, so a number that failed does not cost the
          // full 20 s.
          return reached || !xvfb->Running();
        },
        20000);
    // A server that exited is dropped here and the next number is tried. After all 100 numbers
    // fail, the result is nullptr.
    if (up && xvfb->Running()) return xvfb;
  }
  return nullptr;
}

}  // namespace

XServer::XServer(bool withWindowManager, const std::string& screen, bool overTcp) {
  if (overTcp) {
    xvfb_ = StartOverTcp(screen, &display_);
    if (!xvfb_) {
      error_ = "Xvfb did not start on TCP";
      return;
    }
  } else {
    // -displayfd makes the server pick a free display and tell us which.
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screen},
        std::map<std::string, std::string>{}, false, true);
    // With -displayfd 1, Xvfb prints its display number on standard output once it is listening.
    // An empty line means no number came within 20 s.
    const std::string number = xvfb_->ReadLine(20000);
    if (number.empty()) {
      error_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + number;
  }
  if (withWindowManager) {
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, Env(), false, false);
    // Each probe itself waits up to 1 s for WM_STATE, so the 20 s outer loop retries until openbox
    // really manages new windows.
    const bool managed = WaitUntil([&] { return ManagesNewWindows(display_); }, 20000);
    if (!managed) {
      error_ = "openbox did not start on " + display_;
      return;
    }
  }
  ok_ = true;
}

// Storing authFile_ makes Env() add XAUTHORITY, so clients started through it present the cookie.
XServer::XServer(const std::vector<std::string>& asUser, const std::string& authFile) : authFile_(authFile) {
  std::vector<std::string> argv = asUser;
  for (const char* arg : {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-auth"}) argv.push_back(arg);
  argv.push_back(authFile);
  for (const char* arg : {"-screen", "0", "1280x1024x24"}) argv.push_back(arg);
  xvfb_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, false, true);
  const std::string number = xvfb_->ReadLine(20000);
  if (number.empty()) {
    error_ = "Xvfb did not start as the user";
    return;
  }
  display_ = ":" + number;
  ok_ = true;
}

XServer::~XServer() {
  if (wm_) {
    wm_->Signal(SIGTERM);
    // Each process gets SIGTERM and then SIGKILL if it has not ended within 3 s.
    if (wm_->Wait(3000) == -1) wm_->Signal(SIGKILL);
  }
  if (xvfb_) {
    xvfb_->Signal(SIGTERM);
    if (xvfb_->Wait(3000) == -1) xvfb_->Signal(SIGKILL);
  }
}

std::vector<std::string> XServer::RemotePrefix() const {
  // This dereferences xvfb_, so it needs a started server, and it is only meaningful for one
  // started overTcp.
  return {"nsenter", "--net=/proc/" + std::to_string(xvfb_->pid()) + "/ns/net"};
}

XServer::Geometry XServer::WindowGeometry(const std::string& id) const {
  std::istringstream out(Run("xwininfo -id " + id));
  Geometry g;
  std::string line;
  const auto field = [&](const std::string& name, int& v) {
    const auto at = line.find(name);
    // The number after the label is parsed, so "  Width: 200" gives 200. A label that never
    // appears leaves its field at 0.
    if (at != std::string::npos) v = std::atoi(line.c_str() + at + name.size());
  };
  while (std::getline(out, line)) {
    field("Absolute upper-left X:", g.x);
    field("Absolute upper-left Y:", g.y);
    field("Width:", g.width);
    field("Height:", g.height);
  }
  return g;
}

std::string XServer::Run(const std::string& command, int* exitStatus) const {
  return RunCommand(command, Env(), exitStatus);
}

std::string XServer::WaitForWindow(const std::string& title, int timeoutMs) const {
  std::string id;
  WaitUntil(
      [&] {
        std::istringstream lines(Run("wmctrl -l 2>/dev/null"));
        std::string line;
        while (std::getline(lines, line)) {
          // id desktop host title...
          std::istringstream fields(line);
          std::string wid, desk, host;
          fields >> wid >> desk >> host;
          std::string rest;
          std::getline(fields, rest);
          // After the three fields, getline leaves the separating space in front of the title. For
          // example, "0x00a00003  0 host Alpha" becomes "Alpha" once that space is removed. The
          // match must be exact, and the first matching window wins.
          if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
          if (rest == title) {
            id = wid;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  // Stays empty when no window matched before the time ran out.
  return id;
}

bool XServer::WaitForWindowGone(const std::string& id, int timeoutMs) const {
  return WaitUntil(
      [&] {
        std::istringstream lines(Run("wmctrl -l 2>/dev/null"));
        std::string line;
        while (std::getline(lines, line)) {
          // The trailing space keeps an id such as 0x1 from matching a line for 0x10.
          if (line.rfind(id + " ", 0) == 0) return false;
        }
        return true;
      },
      timeoutMs);
}

bool XServer::AcceptFileDialog(const std::string& id) const {
  // Up to five presses, each followed by a 2 s wait for the dialog to close, so this gives up
  // after about 10 s.
  for (int press = 0; press < 5; ++press) {
    Run("xdotool windowactivate --sync " + id + " key Return 2>/dev/null");
    if (WaitForWindowGone(id, 2000)) return true;
  }
  return false;
}

bool XServer::ChooseExistingFile(const std::string& box, const std::string& title, const std::string& path) const {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string ask = WaitForWindow(box, 20000);
    if (ask.empty()) return false;
    Run("xdotool windowactivate --sync " + ask + " key Return");
    const std::string dialog = WaitForWindow(title, 10000);
    if (dialog.empty()) return false;
    // ctrl+a selects whatever name is already in the field, so the typed path replaces it instead
    // of adding to it.
    Run("xdotool windowactivate --sync " + dialog + " key ctrl+a type --delay 5 '" + path + "'");
    if (!AcceptFileDialog(dialog)) return false;
    // Under load the dialog's completer may garble the typed name; the program then offers to
    // create that other file. Declining brings its box back, and the name is typed again.
    const std::string question = WaitForWindow("Confirm", 1500);
    // No confirmation within 1.5 s means the file was accepted as typed.
    if (question.empty()) return true;
    Run("xdotool windowactivate --sync " + question + " key Escape");
    if (!WaitForWindowGone(question, 5000)) return false;
  }
  return false;
}

bool XServer::WaitForManaged(const std::string& id, int timeoutMs) const {
  return WaitUntil(
      [&] { return Run("xprop -id " + id + " WM_STATE 2>/dev/null").find("window state") != std::string::npos; },
      timeoutMs);
}

// ImageMagick's import captures the root window, and its errors are discarded.
void XServer::Screenshot(const std::string& pngPath) const { Run("import -window root '" + pngPath + "' 2>/dev/null"); }

std::string ArtifactDir() {
  const char* dir = std::getenv("VEXLOR_ARTIFACT_DIR");
  // The environment variable is used only when it is set and non-empty. The mkdir result is
  // ignored, so a folder that already exists is fine.
  std::string path = dir && *dir ? dir : "test-artifacts";
  mkdir(path.c_str(), 0755);
  return path;
}

}  // namespace testing_support
