// selvik: the service that enforces Vexlor's prohibition list on the X displays of this
// machine, and two commands that show what it sees and what it would do.
#include <QCoreApplication>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "list_core/window_line.h"
#include "platform/desktops/gnome/gnome_source.h"
#include "platform/desktops/wayland/wayland_as_user.h"
#include "platform/desktops/wayland/wayland_source.h"
#include "platform/os/system_dir.h"
#include "selvik/discovery.h"
#include "selvik/display.h"
#include "selvik/enforcer.h"
#include "selvik/fetch.h"
#include "selvik/handover.h"
#include "selvik/inputs.h"
#include "selvik/log.h"
#include "selvik/logind.h"
#include "selvik/notifier.h"
#include "selvik/outside.h"
#include "selvik/ready.h"
#include "selvik/rules.h"
#include "selvik/safety.h"
#include "selvik/service.h"
#include "selvik/session_environment.h"
#include "selvik/source.h"

namespace {

// Printed to standard output by --help or -h, which exits 0 at once. VEXLOR_DEFAULT_SYSTEM_DIR is
// joined in by string-literal concatenation, so that macro must expand to a string literal. The
// exit statuses listed at the end are the ones Usage and Fail return.
constexpr const char* kHelp =
    "Usage: selvik run [--display D]... [--wayland SOCKET]...\n"
    "       selvik list [--display D | --wayland SOCKET]\n"
    "       selvik check [--display D | --wayland SOCKET]\n"
    "       selvik fetch\n"
    "\n"
    "Enforces the prohibition list that Vexlor keeps: a top-level window whose caption and\n"
    "class equal an entry of the list, ignoring case, is acted on as selvik.ini says. On\n"
    "Wayland the caption is the window's title and the class its app_id.\n"
    "\n"
    "  run     The service, in the foreground. Serves each --display and --wayland given;\n"
    "          without one, the X displays and Wayland sockets of the graphical sessions\n"
    "          logind knows (else $DISPLAY), and every display found by its socket: each\n"
    "          X server's /tmp/.X11-unix/XN, and each compositor's NAME with NAME.lock\n"
    "          beside it in a /run/user/UID, watched as they come and go. An X server\n"
    "          found so is reached with the cookie file its command line names (-auth),\n"
    "          taken only as its user's.\n"
    "          Reads the locator Gdata.loc in the system folder ($VEXLOR_SYSTEM_DIR, else\n"
    "          " VEXLOR_DEFAULT_SYSTEM_DIR
    "), the data file it names and selvik.ini beside that file,\n"
    "          and reads them again whenever one changes. Logs to standard error with the\n"
    "          journal's priority prefixes; where standard error is the journal's stream\n"
    "          ($JOURNAL_STREAM), to the journal, each decision with its SELVIK_* fields.\n"
    "  list    Prints one line per top-level window of the display ($DISPLAY by default):\n"
    "          PID, tab, caption, tab, class, as Vexlor lists them.\n"
    "  check   Prints each window that the current list matches, after what the current\n"
    "          settings would do to it and a tab: close, log off, close then kill client\n"
    "          (no PID is known), log only, or spare (and why). Acts on nothing.\n"
    "  fetch   Fetches [Update] source every [Update] delayt seconds, as an unprivileged\n"
    "          user (it refuses root), and hands a changed list over in the handover\n"
    "          folder ($SELVIK_HANDOVER_DIR, else /var/lib/selvik-fetch), where run checks\n"
    "          it again and installs it over the data file. Logs like run.\n"
    "\n"
    "--wayland SOCKET names a Wayland compositor's socket: a name in $XDG_RUNTIME_DIR\n"
    "(e.g. wayland-1) or an absolute path (e.g. /run/user/1000/wayland-1). Its windows come\n"
    "from the compositor's toplevel list (sway and other wlroots desktops; KDE Plasma where\n"
    "KWin grants it, to the selvik whose desktop file names\n"
    "X-KDE-Wayland-Interfaces=org_kde_plasma_window_management); their processes from the\n"
    "compositor's own interface where the list has none. Run as root on another user's\n"
    "compositor, selvik reads it through itself started as that user, so KWin's grant for\n"
    "this binary holds for the service too; a process is believed only when it is that\n"
    "user's. Windows drawn through XWayland are served through the X display. A window\n"
    "whose process no one tells gets the close request only. On GNOME Shell they come from\n"
    "its extension windowlist@vexlor.org, which must be enabled and name selvik in\n"
    "allowed-callers.\n"
    "\n"
    "selvik.ini: [ACTIONS] action= 1 close (close request, then SIGTERM, then SIGKILL, a\n"
    "grace apart), 0 log the user off (through logind), -1 or other: log only.\n"
    "[TIME] time= seconds between full rescans (5..60, default 15). [Selvik] grace=\n"
    "seconds between the steps of a close (default 3, fractions allowed, at most 60).\n"
    "[MESSAGE] message=1 tells the user. [Update] source= a URL or path that fetch\n"
    "fetches the list from every [Update] delayt= seconds. [Selvik] unwatched= what is\n"
    "done with a session whose windows cannot be seen (GNOME Shell's extension missing,\n"
    "off, replaced by a copy of the user's or refusing; KWin not granting its list; the\n"
    "reader not starting): log (the default) logs a warning naming the user and the cause,\n"
    "once per cause; logoff also ends that session through logind. check says it of its\n"
    "display.\n"
    "\n"
    "Never acts on a process of root or of a system account (below UID_MIN of\n"
    "/etc/login.defs), on PID 1, itself, the X server, the window manager or the Wayland\n"
    "compositor.\n"
    "\n"
    "Exit status: 0 done, 1 failure (the reason on standard error), 2 usage error.\n";

// The service's world beyond its displays: logind, the user's notices, the list the
// fetcher hands over and the service manager.
class RealOutside final : public selvik::Outside {
 public:
  // Forwards logind's and the handover's signals to the callback members sessionsChanged and
  // sourceFailed. Each callback stays empty until Run assigns it, so every forward first checks
  // that it is set. Under check, neither is ever set, so such signals go nowhere.
  RealOutside() {
    QObject::connect(&logind_, &selvik::Logind::SessionsChanged, [this] {
      if (sessionsChanged) sessionsChanged();
    });
    // The fetch's own failures are the fetcher's to log; a candidate refused here is ours.
    QObject::connect(&handover_, &selvik::Handover::Refused, [this](const QString& why) {
      // A refusal that arrives before Run has assigned sourceFailed is dropped without a log line.
      if (sourceFailed) sourceFailed(why.toStdString());
    });
    // Installed needs no callback: it is only logged, from whichever command built this object.
    QObject::connect(&handover_, &selvik::Handover::Installed,
                     [] { selvik::LogInfo("the list was replaced from its source"); });
    // A sender's outcome comes after the decision's line was written.
    notifier_.OnFailure([](std::uint32_t uid, const QString& program, const QString& error) {
      selvik::LogWarning("the notice to user " + std::to_string(uid) + " that " +
                         selvik::Quoted(program.toStdString()) + " was closed: " + error.toStdString());
    });
  }

  bool LogindAvailable() override { return logind_.Available(); }
  // Turns the QString answer into std::string. The error is written only when no session came back
  // and the caller passed somewhere to put it. On success, *error is left as it was.
  std::optional<std::string> SessionOfPid(std::uint32_t pid, std::uint32_t uid, std::string* error) override {
    QString why;
    const std::optional<QString> id = logind_.SessionOfPid(pid, uid, &why);
    if (!id && error) *error = why.toStdString();
    return id ? std::optional<std::string>(id->toStdString()) : std::nullopt;
  }
  // Same adaptation as SessionOfPid. The return value is logind's own, and the reason is copied
  // out only on failure.
  bool TerminateSession(const std::string& id, std::string* error) override {
    QString why;
    const bool done = logind_.TerminateSession(QString::fromStdString(id), &why);
    if (!done && error) *error = why.toStdString();
    return done;
  }
  // Turns logind's sessions into the service's SessionDisplay. The session's WAYLAND_DISPLAY name
  // is kept only when SessionWaylandSocket finds it under the user's /run/user/UID; otherwise a
  // warning is logged and the Wayland part becomes empty.
  std::vector<selvik::SessionDisplay> GraphicalSessions() override {
    std::vector<selvik::SessionDisplay> out;
    for (const selvik::GraphicalSession& s : logind_.GraphicalSessions()) {
      const std::string named = s.waylandDisplay.toStdString();
      const std::optional<std::string> socket = selvik::SessionWaylandSocket(s.uid, named);
      const std::string wayland = socket.value_or(std::string());
      if (!socket)
        selvik::LogWarning("session " + selvik::Field(s.id.toStdString()) + ": WAYLAND_DISPLAY " +
                           selvik::Quoted(named) + " is not in /run/user/" + std::to_string(s.uid) + "/: not served");
      // A session is dropped only when it has neither part. An X session on ":0" whose Wayland
      // name did not resolve is still served, as X alone; one with no X display and no resolved
      // socket is skipped.
      if (s.display.isEmpty() && wayland.empty()) continue;
      out.push_back(
          {s.id.toStdString(), s.uid, s.display.toStdString(), s.xauthority.toStdString(), wayland, s.startedUsec});
    }
    return out;
  }
  // Notices must be sent from the thread notices_ belongs to. A call from any other thread posts a
  // lambda to that thread and returns true at once: handed over, not yet shown. The lambda calls
  // Notify again, now on the right thread, so it takes the direct path below. uid, program and why
  // are captured by value, because the caller's strings may be gone by then.
  bool Notify(std::uint32_t uid, const std::string& program, const std::string& why, std::string* error) override {
    if (QThread::currentThread() != notices_.thread()) {
      // A display's thread hands the notice over and goes on: the notifier, its minute per
      // user and program and its senders are this thread's. Whether it was shown is told
      // by the notifier's own warning.
      QMetaObject::invokeMethod(&notices_, [this, uid, program, why] {
        std::string failure;
        if (!Notify(uid, program, why, &failure))
          selvik::LogWarning("the notice to user " + std::to_string(uid) + " that " + selvik::Quoted(program) +
                             " was closed: not shown: " + selvik::Quoted(failure, selvik::kMaxQuotedSentenceBytes));
      });
      // *error is never written on this path; a failure is logged later by the lambda instead.
      return true;
    }
    QString failure;
    const bool sent = notifier_.Notify(uid, QString::fromStdString(program), QString::fromStdString(why), &failure);
    if (!sent && error) *error = failure.toStdString();
    return sent;
  }
  // The interval is not used here; fetch reads it itself. The handover is told only whether a
  // source is set at all after trimming, so "  " counts as none, and which data file a handed-over
  // list replaces.
  void ConfigureSource(const std::string& source, std::int64_t /*intervalSeconds*/,
                       const std::string& dataFile) override {
    handover_.Configure(!QString::fromStdString(source).trimmed().isEmpty(), QString::fromStdString(dataFile));
  }
  // The watchdog calls pass straight through, copying the reason out only when sending fails.
  std::int64_t WatchdogUsec() override { return selvik::WatchdogUsec(); }
  bool NotifyAlive(std::string* error) override {
    QString why;
    const bool sent = selvik::NotifyWatchdog(&why);
    if (!sent && error) *error = why.toStdString();
    return sent;
  }
  bool NotifyReady(std::string* error) override {
    QString why;
    const bool sent = selvik::NotifyReady(&why);
    if (!sent && error) *error = why.toStdString();
    return sent;
  }

 private:
  // Members are built in declaration order, so logind_, notifier_ and handover_ all exist before
  // the constructor body connects to them.
  selvik::Logind logind_;
  selvik::Notifier notifier_;
  selvik::Handover handover_{selvik::HandoverFolder()};
  // A plain QObject whose thread affinity is that of the thread that built RealOutside: main's,
  // which runs the event loop. It exists only as the target that Notify posts to.
  QObject notices_;  // the notifier's thread, for notices handed over from the displays'
};

// Exit status 2 for a bad command line; Fail below gives 1.
int Usage(const std::string& why) {
  std::fprintf(stderr, "selvik: %s\nTry 'selvik --help'.\n", why.c_str());
  return 2;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "selvik: %s\n", why.c_str());
  return 1;
}

struct Command {
  std::string name;
  std::vector<std::string> displays;
  std::vector<std::string> waylands;
};

// Unset and empty DISPLAY are treated alike, both as no display.
const char* DisplayFromEnvironment() {
  const char* display = std::getenv("DISPLAY");
  return display && *display ? display : nullptr;
}

// A display's words, which its user may have chosen, as a terminal shows them safely.
std::string Said(const std::string& text) { return selvik::Quoted(text, selvik::kMaxQuotedSentenceBytes); }

// list and check open one display. The first --wayland wins, then the first --display, then
// $DISPLAY. main allows at most one of these for such commands, so only one can be present. Only
// the Wayland path can fill *unwatched.
std::unique_ptr<selvik::DisplayWindows> OpenOne(const Command& command, std::string* error,
                                                std::string* unwatched = nullptr) {
  if (!command.waylands.empty()) {
    std::string why;
    auto display = selvik::OpenWaylandDisplay(command.waylands.front(), &why, unwatched);
    if (!display) *error = "cannot open Wayland display " + selvik::Field(command.waylands.front()) + ": " + Said(why);
    return display;
  }
  std::string name;
  if (!command.displays.empty()) {
    name = command.displays.front();
  } else if (const char* env = DisplayFromEnvironment()) {
    name = env;
  } else {
    *error = "no display: give --display or set DISPLAY";
    return nullptr;
  }
  // The cookie of this program's own XAUTHORITY: the administrator's word, as libxcb takes it.
  std::string why;
  // With no cookie given, the connection falls back on this process's own XAUTHORITY, as the
  // comment above says.
  auto display = selvik::OpenDisplay(name, {}, &why);
  if (!display) *error = "cannot open display " + selvik::Field(name) + ": " + Said(why);
  return display;
}

// What the service would do with the session of a display whose windows cannot all be seen.
void SayUnwatched(const std::string& display, const std::string& cause, const selvik::Settings& settings) {
  // An empty cause means every window can be seen, so nothing is printed.
  if (cause.empty()) return;
  std::fprintf(stderr,
               "selvik: the windows of %s cannot all be seen: %s; the service would %s ([Selvik] unwatched=%s)\n",
               selvik::Field(display).c_str(), cause.c_str(),
               settings.unwatched == selvik::Unwatched::LogOff ? "end its session" : "only log it",
               selvik::UnwatchedName(settings.unwatched));
}

// Exit 1 when the display cannot be opened or listed. A notice about the snapshot goes to standard
// error. Windows marked vanished are left out of the output.
int List(const Command& command) {
  std::string error;
  auto display = OpenOne(command, &error);
  if (!display) return Fail(error);
  const os::WindowSnapshot snapshot = display->Snapshot();
  if (!snapshot.reachable)
    return Fail("cannot list the windows of " + selvik::Field(display->DisplayName()) + ": " + Said(snapshot.error));
  if (!snapshot.notice.empty()) std::fprintf(stderr, "selvik: %s\n", Said(snapshot.notice).c_str());
  for (const os::TopLevelWindow& window : snapshot.windows) {
    if (!window.vanished) std::cout << windows_list::WindowLineOf(window) << '\n';
  }
  std::cout.flush();
  // Flushing first makes a failed write show in the stream's state, so an output that could not be
  // written ends with status 1, not 0.
  return std::cout ? 0 : Fail("cannot write the list");
}

// Loads the same inputs the service reads, but only once. With no rules, the first Error-priority
// load message becomes the reason; the generic text is used only when there is none. Missing
// settings fall back to Settings' defaults.
int Check(const Command& command, selvik::Outside& outside) {
  const selvik::Load load = selvik::LoadInputs(os::GetSystemDirectory());
  if (!load.locatorFound) return Fail("no locator " + load.locatorPath + ": there is no list to check against");
  if (!load.rules) {
    for (const selvik::LoadMessage& message : load.messages) {
      if (message.priority == selvik::Priority::Error) return Fail(message.text);
    }
    return Fail("the list cannot be read");
  }
  const selvik::Settings settings = load.settings.value_or(selvik::Settings{});
  std::string error;
  std::string unwatched;
  auto display = OpenOne(command, &error, &unwatched);
  if (!display) {
    // Even when opening fails, the unwatched cause is reported. The name given is the Wayland
    // socket, or empty on the X path, where no cause is ever set.
    SayUnwatched(command.waylands.empty() ? std::string() : command.waylands.front(), unwatched, settings);
    return Fail(error);
  }
  selvik::Enforcer enforcer(*display, outside);
  // The no-op deleter lends the enforcer the rules without ownership: they stay with load. load is
  // declared before enforcer, so it is destroyed after it within this function.
  enforcer.SetPolicy(std::shared_ptr<const selvik::Rules>(load.rules.get(), [](const selvik::Rules*) {}), settings,
                     selvik::SystemUidMin());
  const os::WindowSnapshot snapshot = display->Snapshot();
  // The cause is said before the reachability test, so it is printed even when listing then fails.
  SayUnwatched(display->DisplayName(), snapshot.unwatched, settings);
  if (!snapshot.reachable)
    return Fail("cannot list the windows of " + selvik::Field(display->DisplayName()) + ": " + Said(snapshot.error));
  if (!snapshot.notice.empty()) std::fprintf(stderr, "selvik: %s\n", Said(snapshot.notice).c_str());
  for (const os::TopLevelWindow& window : snapshot.windows) {
    // An empty plan means the list does not match the window, and such windows are not printed.
    const std::string plan = enforcer.Plan(window);
    if (!plan.empty()) std::cout << plan << '\t' << windows_list::WindowLineOf(window) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : Fail("cannot write the list");
}

int Run(const Command& command, QCoreApplication& app, selvik::Outside& outside) {
  // Before any display's thread: an X connection's setup points descriptor 2 elsewhere for
  // a moment, and the log must not follow it.
  selvik::KeepLogStream();
  // The service is built before any display is served and is started only at the end, once all
  // displays and callbacks are in place.
  selvik::Service service(os::GetSystemDirectory(), outside);
  // Every display of the machine: the sessions' as logind last told them, and those found
  // by their sockets, which a user may start without a session.
  selvik::Discovery discovery;
  // State shared by the lambdas below: the last session list logind gave, and what was last warned
  // about. This keeps each warning to the moments when its count changes.
  std::vector<selvik::SessionDisplay> sessions;
  bool noneSaid = false;
  std::size_t leftSaid = 0;
  // Merges the wanted sessions with the displays found by their sockets, capped at
  // kMaxServedDisplays. For example, if 3 are left over, a warning is logged; if 3 remain on the
  // next pass, nothing is logged; if that becomes 5, it warns again; a pass with 0 resets the
  // count.
  const auto serve = [&] {
    std::vector<selvik::SessionDisplay> wanted = sessions;
    // $DISPLAY is used only when logind lists no session. It then gets uid 0 and an empty session
    // id, cookie and socket.
    if (wanted.empty()) {
      // No session names a cookie file: this program's own XAUTHORITY serves.
      if (const char* env = DisplayFromEnvironment()) wanted.push_back(selvik::SessionDisplay{"", 0, env, "", "", 0});
    }
    std::size_t left = 0;
    wanted = selvik::MergeFound(std::move(wanted), discovery.Displays(), selvik::kMaxServedDisplays, &left);
    if (left != 0 && left != leftSaid)
      selvik::LogWarning("more than " + std::to_string(selvik::kMaxServedDisplays) +
                         " displays: " + std::to_string(left) + " found by their sockets are not served");
    leftSaid = left;
    // The "no display" warning is logged once and is logged again only after some display has been
    // served in between.
    if (wanted.empty() && !noneSaid)
      selvik::LogWarning("no graphical session, no display socket and no DISPLAY: serving no display until one starts");
    noneSaid = wanted.empty();
    service.ServeSessions(wanted);
  };
  // A logind change asks logind afresh. A discovery change, through serve alone, reuses the last
  // session list without another bus call.
  const auto serveSessions = [&] {
    sessions = outside.GraphicalSessions();
    serve();
  };
  // Automatic mode only when no display was named. The callbacks are set before the first pass,
  // which runs here synchronously, before the event loop.
  if (command.displays.empty() && command.waylands.empty()) {
    discovery.Start();
    discovery.changed = serve;
    outside.sessionsChanged = serveSessions;
    serveSessions();
  } else {
    // Each on a thread of its own, which reaches it; one that does not answer yet is said
    // and tried again, as a session's is: the service does not wait on it to start.
    for (const std::string& name : command.displays) service.ServeDisplay(name);
    for (const std::string& socket : command.waylands) {
      std::string error;
      // A socket name that cannot be resolved exits with 1 before the service starts, even if
      // earlier displays were already handed to it.
      const std::string path = os::WaylandSocketPath(socket, &error);
      if (path.empty()) return Fail("cannot open Wayland display " + selvik::Field(socket) + ": " + Said(error));
      service.ServeDisplay(path, {}, true);
    }
  }
  // Set here because only the service logs list refusals. check never sets it.
  outside.sourceFailed = [](const std::string& why) {
    selvik::LogWarning("the list's source: " + selvik::Quoted(why, selvik::kMaxQuotedSentenceBytes));
  };
  service.Start();
  // Any nonzero result from the event loop becomes exit status 1.
  return app.exec() == 0 ? 0 : 1;
}

}  // namespace

// The three helper subcommands are matched only as the very first argument. This happens before
// option parsing and before any QCoreApplication is created here, so their own arguments never
// reach the parser below.
int main(int argc, char** argv) {
  // The notice sender: this program again, already dropped to the user it writes to.
  if (argc > 1 && std::strcmp(argv[1], selvik::kNotifyAsCommand) == 0) return selvik::RunNotifyAs(argc, argv);
  // GNOME Shell's windows, reached on a user's session bus by this program again as that user.
  if (argc > 1 && std::strcmp(argv[1], os::kGnomeWindowsAsCommand) == 0) return os::RunGnomeWindowsAs(argc, argv);
  // A user's compositor, read by this program again as that user, whom KWin can tell by its
  // path and so grant its window list, as it never can root.
  if (argc > 1 && std::strcmp(argv[1], os::kWaylandWindowsAsCommand) == 0) return os::RunWaylandWindowsAs(argc, argv);
  Command command;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options may come before or after the command word. A second command word, as in "run list", is
  // rejected as an unknown argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--display" || arg.rfind("--display=", 0) == 0) {
      std::string value;
      if (arg == "--display") {
        if (i + 1 >= args.size()) return Usage("--display needs a display, e.g. :0");
        value = args[++i];
      } else {
        // 10 is the length of "--display=", so "--display=:1" gives ":1". A bare "--display="
        // gives an empty value and a usage error.
        value = arg.substr(10);
      }
      if (value.empty()) return Usage("--display needs a display, e.g. :0");
      command.displays.push_back(value);
    } else if (arg == "--wayland" || arg.rfind("--wayland=", 0) == 0) {
      std::string value;
      if (arg == "--wayland") {
        if (i + 1 >= args.size()) return Usage("--wayland needs a socket, e.g. wayland-1");
        value = args[++i];
      } else {
        // "--wayland=" is also 10 characters long.
        value = arg.substr(10);
      }
      if (value.empty()) return Usage("--wayland needs a socket, e.g. wayland-1");
      command.waylands.push_back(value);
    } else if (command.name.empty() && (arg == "run" || arg == "list" || arg == "check" || arg == "fetch")) {
      command.name = arg;
    } else {
      return Usage("unknown argument '" + arg + "'");
    }
  }
  // For example, "list --display :0 --wayland wayland-1" names two displays and fails with status
  // 2; "fetch --display :0" fails too. Only run takes any number of displays.
  if (command.name.empty()) return Usage("a command is needed: run, list, check or fetch");
  if (command.name == "fetch" && command.displays.size() + command.waylands.size() > 0)
    return Usage("fetch takes no display");
  if (command.name != "run" && command.displays.size() + command.waylands.size() > 1)
    return Usage(command.name + " takes one --display or one --wayland");

  // A core application only: the service starts without a display and serves several.
  QCoreApplication app(argc, argv);
  // list and fetch never build RealOutside, so they make no logind or notifier connection.
  if (command.name == "list") return List(command);
  if (command.name == "fetch") return selvik::RunFetch(app);
  RealOutside outside;
  if (command.name == "check") return Check(command, outside);
  // For run only, a write to a closed pipe or socket returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  return Run(command, app, outside);
}
