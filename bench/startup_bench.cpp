// Start-up: from the exec of the program to its first window being mapped, for Vexlor
// and for a bare Qt Widgets window, side by side in one run on a private X server
// managed by openbox. The first window Vexlor maps is its main window: the box asking for
// the data file comes after it. A third program, the bare window with one label sized to
// its text before it shows, tells how much of the distance any window with text has to
// go, and how much is Vexlor's own.
//   STARTUP_BENCH_BEFORE=<another vexlor binary>  starts that one too, in the same turns
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "process.h"
#include "ratio_reporter.h"
#include "temp_dir.h"
#include "x_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Watches the display for the first window a given process maps.
class MapWatch {
 public:
  explicit MapWatch(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    root_ = xcb_setup_roots_iterator(setup).data->root;
    ownBase_ = setup->resource_id_base;
    mask_ = setup->resource_id_mask;
    const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t selected = xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &events);
    xcb_generic_error_t* error = xcb_request_check(c_, selected);
    ok_ = error == nullptr;
    std::free(error);
  }
  ~MapWatch() { xcb_disconnect(c_); }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  bool ok() const { return ok_; }

  // Waits until `pid` maps an InputOutput window; returns when that was seen, or nothing
  // on time-out. A window manager reparents the window into a frame before it maps it;
  // the window's own MapNotify is watched for, so that both programs are timed the same
  // way with or without one.
  std::optional<Clock::time_point> WaitForMap(pid_t pid, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      xcb_generic_event_t* event = xcb_poll_for_event(c_);
      if (!event) {
        if (xcb_connection_has_error(c_)) return std::nullopt;
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        poll(&p, 1, 5);
        continue;
      }
      const Clock::time_point seen = Clock::now();
      std::optional<Clock::time_point> mapped;
      switch (event->response_type & 0x7F) {
        case XCB_CREATE_NOTIFY: {
          const auto* e = reinterpret_cast<xcb_create_notify_event_t*>(event);
          if (OwnedBy(e->window, pid)) mapped = Follow(e->window);
          break;
        }
        case XCB_MAP_NOTIFY: {
          const auto* e = reinterpret_cast<xcb_map_notify_event_t*>(event);
          if (OwnedBy(e->window, pid) && InputOutput(e->window)) mapped = seen;
          break;
        }
        default:
          break;
      }
      std::free(event);
      if (mapped) return mapped;
    }
    return std::nullopt;
  }

  // Forgets the owners of earlier clients: a new process may get an old one's XIDs.
  void Reset() {
    owners_.clear();
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
  }

 private:
  // Whether the client that made `window` is process `pid`, as the X-Resource extension
  // tells it; asked once per client.
  bool OwnedBy(xcb_window_t window, pid_t pid) {
    const uint32_t base = window & ~mask_;
    if (base == ownBase_) return false;
    auto known = owners_.find(base);
    if (known == owners_.end()) {
      xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      xcb_res_query_client_ids_reply_t* reply =
          xcb_res_query_client_ids_reply(c_, xcb_res_query_client_ids(c_, 1, &spec), nullptr);
      pid_t owner = -1;
      if (reply) {
        xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply);
        if (it.rem && xcb_res_client_id_value_value_length(it.data) == 1) {
          owner = static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
        }
      }
      std::free(reply);
      known = owners_.emplace(base, owner).first;
    }
    return known->second == pid;
  }

  bool InputOutput(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
    const bool io = a && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    std::free(a);
    return io;
  }

  // A window of the program's: its own MapNotify is wanted even once it sits in a frame.
  // It may have been mapped before this asked, which its state tells; then the time it
  // was seen mapped is the latest it can have been.
  std::optional<Clock::time_point> Follow(xcb_window_t window) {
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &events);
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
    const bool mapped = a && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && a->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(a);
    if (mapped) return Clock::now();
    return std::nullopt;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  uint32_t ownBase_ = 0;
  uint32_t mask_ = 0;
  bool ok_ = false;
  std::unordered_map<uint32_t, pid_t> owners_;
};

struct Program {
  std::string name;
  std::vector<std::string> argv;
};

// One start: the wall time to the first window mapped and the processor time spent by then.
struct Start {
  double wallSeconds = 0;
  double processorSeconds = 0;
};

// The processor time a process and its threads have had so far, in seconds. On a busy
// machine the wall times stretch with what else runs; this tells the work apart from
// the waiting.
double ProcessorSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long onCpuNs = 0;
    if (in >> onCpuNs) total += static_cast<double>(onCpuNs) * 1e-9;
  }
  return total;
}

// Starts the programs in turns, so that a change of the machine's load during the run
// weighs on all of them alike instead of on whichever ran at that time. Each benchmark
// takes its starts from a queue of its own; when that is empty, every program is started
// once more, the one that went first last time going last this time, and the others'
// starts wait in their queues for their benchmarks.
class TakeTurns {
 public:
  TakeTurns(std::vector<Program> programs, MapWatch& watch, std::map<std::string, std::string> env)
      : programs_(std::move(programs)), watch_(watch), env_(std::move(env)) {}

  const std::vector<Program>& programs() const { return programs_; }

  // The next start of the named program, or nothing when one of the round's programs
  // mapped no window in time.
  std::optional<Start> Next(const std::string& name) {
    std::deque<Start>& queue = waiting_[name];
    if (queue.empty() && !Round()) return std::nullopt;
    const Start start = queue.front();
    queue.pop_front();
    return start;
  }

  // Every start of every round, by program: the same number of each, whichever
  // benchmark took how many.
  const std::map<std::string, std::vector<Start>>& all() const { return all_; }

 private:
  bool Round() {
    std::vector<const Program*> order;
    for (const Program& p : programs_) order.push_back(&p);
    if (rounds_++ % 2 == 1) std::reverse(order.begin(), order.end());
    for (const Program* program : order) {
      const std::optional<Start> start = Once(*program);
      if (!start) return false;
      waiting_[program->name].push_back(*start);
      all_[program->name].push_back(*start);
    }
    return true;
  }

  std::optional<Start> Once(const Program& program) {
    watch_.Reset();
    const Clock::time_point begun = Clock::now();
    testing_support::Child child(program.argv, env_, false, false);
    const std::optional<Clock::time_point> mapped = watch_.WaitForMap(child.pid(), 10000);
    std::optional<Start> start;
    if (mapped) start = Start{std::chrono::duration<double>(*mapped - begun).count(), ProcessorSeconds(child.pid())};
    child.Signal(SIGKILL);
    child.Wait();
    return start;
  }

  std::vector<Program> programs_;
  MapWatch& watch_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::deque<Start>> waiting_;
  std::map<std::string, std::vector<Start>> all_;
  unsigned rounds_ = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Both programs pick their platform as a user's would: Vexlor by reaching the display
  // itself, the bare window by Qt's default.
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("WAYLAND_DISPLAY");
  testing_support::XServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "No X server: %s\n", server.error().c_str());
    return 1;
  }
  MapWatch watch(server.display());
  if (!watch.ok()) {
    std::fprintf(stderr, "Cannot watch the display %s\n", server.display().c_str());
    return 1;
  }
  // A desktop session has a bus; without one, the first program to ask for it would
  // start one (dbus-launch) and pay for that in its start-up.
  std::unique_ptr<testing_support::Child> bus;
  std::string busAddress;
  if (std::system("command -v dbus-daemon >/dev/null") == 0) {
    bus = std::make_unique<testing_support::Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        std::map<std::string, std::string>{}, false, true);
    busAddress = bus->ReadLine();
  }
  if (busAddress.empty()) std::fprintf(stderr, "No session bus of its own: the programs start without one.\n");
  // The locator goes to a folder of the run's own; the box asking for the data file
  // is never answered, so nothing is written there.
  testing_support::TempDir systemDir;
  testing_support::TempDir runtimeDir;
  chmod(runtimeDir.path().c_str(), 0700);
  std::map<std::string, std::string> env = {
      {"DISPLAY", server.display()}, {"VEXLOR_SYSTEM_DIR", systemDir.path()}, {"XDG_RUNTIME_DIR", runtimeDir.path()}};
  if (!busAddress.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;

  std::vector<Program> programs = {{"vexlor", {VEXLOR_BINARY_PATH}},
                                   {"bare_qt_window", {BARE_WINDOW_PATH}},
                                   {"labelled_qt_window", {LABELLED_WINDOW_PATH}}};
  // Another build of Vexlor, the state before a change, started in the same turns: the
  // two are compared in one setup, whatever the machine's load does meanwhile.
  const char* before = std::getenv("STARTUP_BENCH_BEFORE");
  if (before && *before) programs.push_back({"vexlor_before", {before}});
  TakeTurns turns(programs, watch, env);
  for (const Program& program : turns.programs()) {
    benchmark::RegisterBenchmark(program.name.c_str(),
                                 [&program, &turns](benchmark::State& state) {
                                   for (auto _ : state) {
                                     const std::optional<Start> start = turns.Next(program.name);
                                     if (!start) {
                                       state.SkipWithError("no window was mapped");
                                       break;
                                     }
                                     state.SetIterationTime(start->wallSeconds);
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }

  bench::RunAll(argc, argv);
  // Medians of every start of every round, so of as many starts of each program, taken
  // in turns: Google Benchmark's table above gives the means of its repetitions.
  std::map<std::string, double> wall;
  std::map<std::string, double> processor;
  for (const auto& [name, starts] : turns.all()) {
    std::vector<double> w;
    std::vector<double> p;
    for (const Start& start : starts) {
      w.push_back(start.wallSeconds);
      p.push_back(start.processorSeconds);
    }
    wall[name] = Median(w);
    processor[name] = Median(p);
  }
  std::printf(
      "\nRatios (goal: Vexlor's main window within 1.3 times of the bare window's; medians of every start,\n"
      "the programs started in turns)\n");
  bench::PrintRatio("start-up to the first window mapped: Vexlor / bare Qt window", wall, "vexlor", "bare_qt_window");
  bench::PrintRatio("processor time until then: Vexlor / bare Qt window", processor, "vexlor", "bare_qt_window");
  bench::PrintRatio("the bare window with one label sized to its text / bare Qt window", wall, "labelled_qt_window",
                    "bare_qt_window");
  bench::PrintRatio("Vexlor / the bare window with one label sized to its text", wall, "vexlor", "labelled_qt_window");
  if (wall.count("vexlor_before")) {
    bench::PrintRatio("the state before: Vexlor before / bare Qt window", wall, "vexlor_before", "bare_qt_window");
    bench::PrintRatio("its processor time: Vexlor before / bare Qt window", processor, "vexlor_before",
                      "bare_qt_window");
  }
  return 0;
}
