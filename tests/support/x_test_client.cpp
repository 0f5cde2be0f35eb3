// An X client for the tests: makes top-level windows with the captions, classes and
// process IDs it is told, then obeys commands on its standard input.
//
//   x_test_client 'caption=Alpha;class=alpha,Alpha' 'wmname=Caf\xe9;unmapped' ...
//
// Keys of a window: caption (both _NET_WM_NAME and WM_NAME), netname (_NET_WM_NAME only),
// wmname (WM_NAME only, type STRING), class=instance,Class, pid=N (a false _NET_WM_PID),
// nopid, machine=HOST (WM_CLIENT_MACHINE), unmapped, override (override-redirect),
// protocols (WM_PROTOCOLS with WM_DELETE_WINDOW, after N other atoms with protocols=N),
// longinstance=N (WM_CLASS's instance name N bytes long, before class's Class). Values
// take \xNN escapes.
// Prints "<index> 0x<window>" per window and then "ready". Commands: "destroy <index>"
// (answers "destroyed" once the server has done it), "rename <index> <caption>" (sets
// both names; answers "renamed"), "reclass <index> <instance,Class>" (answers
// "reclassed"), "flood <count> <caption>" (makes a mapped window, then <count> unmapped
// ones in bursts, retitling each and the first, and destroys the bursts; the first keeps
// <caption> at last; answers "flooded 0x<first>"), "grab" and "ungrab" (XGrabServer and
// its end; answer "grabbed", "ungrabbed"), "rootclients <count>" (sets the root's
// _NET_CLIENT_LIST to <count> entries of the first window; answers "set"), "admit <user>"
// (lets the local user in, as xhost +SI:localuser:<user> does; answers "admitted" or
// "refused"), "quit". End of input quits.
// A WM_DELETE_WINDOW message for a window prints "closed <index>".
// Options before the specs: --obey-close (end at the first WM_DELETE_WINDOW, as a program
// whose window is closed does), --ignore-term (ignore SIGTERM), --stamp (follow "ready"
// and "closed <index>" with the CLOCK_MONOTONIC time in nanoseconds, and print "mapped
// <index> <time>" when a window is really mapped; for the benchmarks).
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

void SetText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::string& v) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, 8, static_cast<uint32_t>(v.size()), v.data());
}

void Sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

void SetClass(xcb_connection_t* c, xcb_window_t w, const std::string& cls, size_t instanceBytes = 0) {
  const size_t comma = cls.find(',');
  std::string v = instanceBytes > 0 ? std::string(instanceBytes, 'i') : cls.substr(0, comma);
  v += '\0';
  v += comma == std::string::npos ? std::string() : cls.substr(comma + 1);
  v += '\0';
  SetText(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, v);
}

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool obeyClose = false, stamp = false;
  while (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
    if (std::strcmp(argv[1], "--obey-close") == 0) obeyClose = true;
    if (std::strcmp(argv[1], "--ignore-term") == 0) signal(SIGTERM, SIG_IGN);
    if (std::strcmp(argv[1], "--stamp") == 0) stamp = true;
    ++argv;
    --argc;
  }
  const auto stamped = [&](const std::string& line) { return stamp ? line + " " + std::to_string(Now()) : line; };
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x_test_client: cannot connect\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t netWmName = Atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
  const xcb_atom_t netWmPid = Atom(c, "_NET_WM_PID");
  const xcb_atom_t wmProtocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t wmDeleteWindow = Atom(c, "WM_DELETE_WINDOW");

  std::vector<xcb_window_t> windows;
  for (int a = 1; a < argc; ++a) {
    std::string caption, netname, wmname, cls, machine;
    bool haveCaption = false, haveNet = false, haveWm = false, haveClass = false;
    bool unmapped = false, override = false, nopid = false, protocols = false;
    size_t otherProtocols = 0, longInstance = 0;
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
      if (key == "caption") {
        caption = value;
        haveCaption = true;
      } else if (key == "netname") {
        netname = value;
        haveNet = true;
      } else if (key == "wmname") {
        wmname = value;
        haveWm = true;
      } else if (key == "class") {
        cls = value;
        haveClass = true;
      } else if (key == "pid")
        pid = std::strtol(value.c_str(), nullptr, 10);
      else if (key == "nopid")
        nopid = true;
      else if (key == "machine")
        machine = value;
      else if (key == "unmapped")
        unmapped = true;
      else if (key == "override")
        override = true;
      else if (key == "protocols") {
        protocols = true;
        otherProtocols = std::strtoul(value.c_str(), nullptr, 10);
      } else if (key == "longinstance")
        longInstance = std::strtoul(value.c_str(), nullptr, 10);
    }
    const xcb_window_t w = xcb_generate_id(c);
    // With --stamp, a window's MapNotify tells when it was really mapped (by the window
    // manager, which may take its time), as against when the client asked.
    const uint32_t values[] = {screen->white_pixel, override ? 1u : 0u,
                               stamp ? static_cast<uint32_t>(XCB_EVENT_MASK_STRUCTURE_NOTIFY) : 0u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<int16_t>(20 + 10 * a),
                      static_cast<int16_t>(20 + 10 * a), 200, 100, 1, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    if (haveCaption) {
      SetText(c, w, netWmName, utf8, caption);
      SetText(c, w, XCB_ATOM_WM_NAME, utf8, caption);
    }
    if (haveNet) SetText(c, w, netWmName, utf8, netname);
    if (haveWm) SetText(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, wmname);
    if (haveClass) SetClass(c, w, cls, longInstance);
    if (protocols) {
      // Any atoms stand for the others; WM_DELETE_WINDOW comes last.
      std::vector<xcb_atom_t> list(otherProtocols, XCB_ATOM_STRING);
      list.push_back(wmDeleteWindow);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wmProtocols, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(list.size()), list.data());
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
  Say(stamped("ready"));

  const auto rename = [&](xcb_window_t w, const std::string& caption) {
    SetText(c, w, netWmName, utf8, caption);
    SetText(c, w, XCB_ATOM_WM_NAME, utf8, caption);
  };
  const auto obey = [&](const std::string& line) {
    if (line.rfind("rename ", 0) == 0) {
      char* rest = nullptr;
      const size_t i = std::strtoul(line.c_str() + 7, &rest, 10);
      const std::string caption = rest && *rest == ' ' ? Unescape(rest + 1) : std::string();
      if (i < windows.size()) rename(windows[i], caption);
      Sync(c);
      Say("renamed");
    } else if (line.rfind("reclass ", 0) == 0) {
      char* rest = nullptr;
      const size_t i = std::strtoul(line.c_str() + 8, &rest, 10);
      if (i < windows.size() && rest && *rest == ' ') SetClass(c, windows[i], Unescape(rest + 1));
      Sync(c);
      Say("reclassed");
    } else if (line.rfind("destroy ", 0) == 0) {
      const size_t i = std::strtoul(line.c_str() + 8, nullptr, 10);
      if (i < windows.size()) xcb_destroy_window(c, windows[i]);
      Sync(c);
      Say("destroyed");
    } else if (line == "grab" || line == "ungrab") {
      if (line == "grab")
        xcb_grab_server(c);
      else
        xcb_ungrab_server(c);
      Sync(c);
      Say(line == "grab" ? "grabbed" : "ungrabbed");
    } else if (line.rfind("admit ", 0) == 0) {
      const std::string address = "localuser" + std::string(1, '\0') + line.substr(6);
      xcb_generic_error_t* error =
          xcb_request_check(c, xcb_change_hosts_checked(c, XCB_HOST_MODE_INSERT, XCB_FAMILY_SERVER_INTERPRETED,
                                                        static_cast<uint16_t>(address.size()),
                                                        reinterpret_cast<const uint8_t*>(address.data())));
      Say(error ? "refused" : "admitted");
      std::free(error);
    } else if (line.rfind("rootclients ", 0) == 0) {
      const size_t count = std::strtoul(line.c_str() + 12, nullptr, 10);
      const std::vector<xcb_window_t> list(count, windows.empty() ? screen->root : windows[0]);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, Atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                          static_cast<uint32_t>(list.size()), list.data());
      Sync(c);
      Say("set");
    } else if (line.rfind("flood ", 0) == 0) {
      char* rest = nullptr;
      const size_t count = std::strtoul(line.c_str() + 6, &rest, 10);
      const std::string caption = rest && *rest == ' ' ? Unescape(rest + 1) : std::string();
      constexpr size_t kBurst = 100;
      const xcb_window_t first = xcb_generate_id(c);
      xcb_create_window(c, XCB_COPY_FROM_PARENT, first, screen->root, 10, 10, 200, 100, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
      SetClass(c, first, "flood,VexFlood");
      rename(first, caption + " 0");
      xcb_map_window(c, first);
      std::vector<xcb_window_t> burst;
      for (size_t made = 0; made < count;) {
        burst.clear();
        for (; made < count && burst.size() < kBurst; ++made) {
          const xcb_window_t w = xcb_generate_id(c);
          xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                            screen->root_visual, 0, nullptr);
          SetClass(c, w, "flood,VexFlood");
          rename(w, "Vexlor Flood " + std::to_string(made));
          burst.push_back(w);
        }
        for (size_t k = 0; k < burst.size(); k += 3) rename(burst[k], "Vexlor Flood retitled " + std::to_string(k));
        rename(first, caption + " " + std::to_string(made));
        for (xcb_window_t w : burst) xcb_destroy_window(c, w);
        xcb_flush(c);
      }
      rename(first, caption);
      Sync(c);
      char id[32];
      std::snprintf(id, sizeof id, "0x%x", first);
      Say(std::string("flooded ") + id);
    }
  };

  // Commands and the server's messages both, as they come.
  std::string pending;
  for (bool open = true; open;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    // Messages libxcb read off the socket while it waited for a reply wait in its queue.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY && stamp) {
        const auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(e);
        for (size_t i = 0; i < windows.size(); ++i) {
          if (windows[i] == m->window) Say(stamped("mapped " + std::to_string(i)));
        }
      }
      if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
        if (m->type == wmProtocols && m->data.data32[0] == wmDeleteWindow) {
          for (size_t i = 0; i < windows.size(); ++i) {
            if (windows[i] == m->window) Say(stamped("closed " + std::to_string(i)));
          }
          if (obeyClose) {
            std::free(e);
            xcb_disconnect(c);
            return 0;
          }
        }
      }
      std::free(e);
    }
    if (xcb_connection_has_error(c)) break;
    if (poll(fds, 2, -1) < 0) continue;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "quit") {
        open = false;
        break;
      }
      obey(line);
    }
  }
  xcb_disconnect(c);
  return 0;
}
