// An X client for the tests: makes top-level windows with the captions, classes and
// process IDs it is told, then obeys commands on its standard input.
//
//   x_test_client 'caption=Alpha;class=alpha,Alpha' 'wmname=Caf\xe9;unmapped' ...
//
// Keys of a window: caption (both _NET_WM_NAME and WM_NAME), netname (_NET_WM_NAME only),
// wmname (WM_NAME only, type STRING), class=instance,Class, pid=N (a false _NET_WM_PID),
// nopid, machine=HOST (WM_CLIENT_MACHINE), unmapped, override (override-redirect). Values
// take \xNN escapes.
// Prints "<index> 0x<window>" per window and then "ready". Commands: "destroy <index>"
// (answers "destroyed" once the server has done it), "rename <index> <caption>" (sets
// both names; answers "renamed"), "quit". End of input quits.
#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
      out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

void SetText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::string& v) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, 8, static_cast<uint32_t>(v.size()), v.data());
}

void Sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x_test_client: cannot connect\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t netWmName = Atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
  const xcb_atom_t netWmPid = Atom(c, "_NET_WM_PID");

  std::vector<xcb_window_t> windows;
  for (int a = 1; a < argc; ++a) {
    std::string caption, netname, wmname, cls, machine;
    bool haveCaption = false, haveNet = false, haveWm = false, haveClass = false;
    bool unmapped = false, override = false, nopid = false;
    long pid = static_cast<long>(getpid());
    std::string spec = argv[a];
    size_t pos = 0;
    while (pos <= spec.size()) {
      size_t end = spec.find(';', pos);
      if (end == std::string::npos) end = spec.size();
      const std::string item = spec.substr(pos, end - pos);
      pos = end + 1;
      const size_t eq = item.find('=');
      const std::string key = item.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : Unescape(item.substr(eq + 1));
      if (key == "caption") { caption = value; haveCaption = true; }
      else if (key == "netname") { netname = value; haveNet = true; }
      else if (key == "wmname") { wmname = value; haveWm = true; }
      else if (key == "class") { cls = value; haveClass = true; }
      else if (key == "pid") pid = std::strtol(value.c_str(), nullptr, 10);
      else if (key == "nopid") nopid = true;
      else if (key == "machine") machine = value;
      else if (key == "unmapped") unmapped = true;
      else if (key == "override") override = true;
    }
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, override ? 1u : 0u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<int16_t>(20 + 10 * a),
                      static_cast<int16_t>(20 + 10 * a), 200, 100, 1, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (haveCaption) {
      SetText(c, w, netWmName, utf8, caption);
      SetText(c, w, XCB_ATOM_WM_NAME, utf8, caption);
    }
    if (haveNet) SetText(c, w, netWmName, utf8, netname);
    if (haveWm) SetText(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, wmname);
    if (haveClass) {
      const size_t comma = cls.find(',');
      std::string v = cls.substr(0, comma);
      v += '\0';
      v += comma == std::string::npos ? std::string() : cls.substr(comma + 1);
      v += '\0';
      SetText(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, v);
    }
    if (!machine.empty()) SetText(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, machine);
    if (!nopid) {
      const uint32_t p = static_cast<uint32_t>(pid);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netWmPid, XCB_ATOM_CARDINAL, 32, 1, &p);
    }
    if (!unmapped) xcb_map_window(c, w);
    windows.push_back(w);
  }
  Sync(c);
  for (size_t i = 0; i < windows.size(); ++i) std::printf("%zu 0x%x\n", i, windows[i]);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("rename ", 0) == 0) {
      char* rest = nullptr;
      const size_t i = std::strtoul(line.c_str() + 7, &rest, 10);
      const std::string caption = rest && *rest == ' ' ? Unescape(rest + 1) : std::string();
      if (i < windows.size()) {
        SetText(c, windows[i], netWmName, utf8, caption);
        SetText(c, windows[i], XCB_ATOM_WM_NAME, utf8, caption);
      }
      Sync(c);
      std::printf("renamed\n");
      std::fflush(stdout);
    }
    if (line.rfind("destroy ", 0) == 0) {
      const size_t i = std::strtoul(line.c_str() + 8, nullptr, 10);
      if (i < windows.size()) xcb_destroy_window(c, windows[i]);
      Sync(c);
      std::printf("destroyed\n");
      std::fflush(stdout);
    }
  }
  xcb_disconnect(c);
  return 0;
}
