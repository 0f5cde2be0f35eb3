// The window list's refresh with 1,000 top-level windows, all managed by openbox, against
// `wmctrl -lp` over the same windows and against a bare pipelined xcb walk of the same
// properties, side by side in one run.
#include <benchmark/benchmark.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/desktops/x11/x11_windows.h"
#include "platform/forms/controls.h"
#include "platform/forms/listbox.h"
#include "process.h"
#include "ratio_reporter.h"
#include "windows_list/window_list.h"
#include "x_client.h"
#include "x_server.h"

namespace {

// How many windows the desktop holds: 1,000 unless VEXLOR_BENCH_WINDOWS says otherwise
// (the first fill's goal holds from 1,000 to 3,000).
int WindowCount() {
  const char* n = std::getenv("VEXLOR_BENCH_WINDOWS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

// The floor of what a fill can cost: the window manager's client list, then in one batch
// each client's frame, caption, name and class and one X-Resource request for every
// process, with the replies collected in the order they were asked for (libxcb searches
// its queue of replies from the front, so any other order costs time quadratic in the
// number of windows). Nothing is decoded or kept.
class BareWalk {
 public:
  BareWalk() {
    c_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    mask_ = xcb_get_setup(c_)->resource_id_mask;
    netName_ = Atom("_NET_WM_NAME");
    clientList_ = Atom("_NET_CLIENT_LIST");
  }
  ~BareWalk() { xcb_disconnect(c_); }

  size_t Walk() {
    auto* list = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, clientList_, XCB_ATOM_WINDOW, 0, UINT32_MAX / 4), nullptr);
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
    const std::vector<xcb_window_t> managed(ids, ids + xcb_get_property_value_length(list) / 4);
    std::free(list);

    struct Req {
      xcb_query_tree_cookie_t frame;
      xcb_get_property_cookie_t net, name, cls;
    };
    std::vector<Req> reqs;
    reqs.reserve(managed.size());
    std::vector<xcb_res_client_id_spec_t> specs;
    specs.reserve(managed.size());
    for (xcb_window_t w : managed) {
      reqs.push_back({xcb_query_tree(c_, w), xcb_get_property(c_, 0, w, netName_, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                      xcb_get_property(c_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                      xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256)});
      specs.push_back({w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID});
    }
    const auto resCookie = xcb_res_query_client_ids(c_, static_cast<uint32_t>(specs.size()), specs.data());
    size_t bytes = 0;
    for (const Req& r : reqs) {
      auto* t = xcb_query_tree_reply(c_, r.frame, nullptr);
      if (t) bytes += t->parent != XCB_NONE;
      std::free(t);
      for (auto cookie : {r.net, r.name, r.cls}) {
        auto* p = xcb_get_property_reply(c_, cookie, nullptr);
        if (p) bytes += static_cast<size_t>(xcb_get_property_value_length(p));
        std::free(p);
      }
    }
    auto* res = xcb_res_query_client_ids_reply(c_, resCookie, nullptr);
    for (auto it = xcb_res_query_client_ids_ids_iterator(res); it.rem; xcb_res_client_id_value_next(&it)) {
      bytes += (it.data->spec.client & ~mask_) != 0;
    }
    std::free(res);
    return bytes;
  }

 private:
  xcb_atom_t Atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
  uint32_t mask_;
  xcb_atom_t netName_, clientList_;
};

int ManagedCount(const testing_support::XServer& server) {
  const std::string out = server.Run("xprop -root _NET_CLIENT_LIST");
  return static_cast<int>(std::count(out.begin(), out.end(), ',')) + (out.find("0x") != std::string::npos ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("VEXLOR_TEST_CLIENT", VEXLOR_TEST_CLIENT_PATH, 0);
  testing_support::XServer server(true);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  setenv("DISPLAY", server.display().c_str(), 1);

  const int kWindows = WindowCount();
  std::vector<std::string> specs;
  for (int i = 0; i < kWindows; ++i)
    specs.push_back("caption=Bench Window " + std::to_string(i) + ";class=bench,VexBench");
  testing_support::XClient client(server, specs);
  if (!client.ok()) return 1;
  // wmctrl sees only managed windows: wait until openbox has taken on every one and gone
  // quiet, so that it neither competes for the CPU nor changes the tree while we time.
  std::printf("waiting for openbox to manage %d windows...\n", kWindows);
  std::fflush(stdout);
  long last = -1;
  for (int quiet = 0, tries = 0; tries < 1200 && quiet < 3; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long now = testing_support::CpuTicks(server.windowManagerPid());
    quiet = (now == last && ManagedCount(server) >= kWindows) ? quiet + 1 : 0;
    last = now;
  }
  std::printf("windows managed by openbox: %d\n", ManagedCount(server));

  {
    const std::string check = testing_support::RunCommand("wmctrl -lp 2>&1 | head -3", server.Env());
    const auto lines = std::count(check.begin(), check.end(), '\n');
    if (lines < 3) {
      std::fprintf(stderr, "wmctrl -lp does not list the windows:\n%s", check.c_str());
      return 1;
    }
  }
  QApplication app(argc, argv);
  TListBox list(nullptr, "ListBox1");
  list.resize(481, 177);
  list.show();
  TSpeedButton kill(nullptr, "SpeedButton1");
  BareWalk bare;

  benchmark::RegisterBenchmark("vexlor_refresh",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   windows_list::RefreshWindowList(list, kill);
                                   benchmark::DoNotOptimize(list.Items->Count());
                                 }
                                 state.counters["lines"] = list.Items->Count();
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("vexlor_first_refresh",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   os::ForgetX11StructureForTesting();
                                   windows_list::RefreshWindowList(list, kill);
                                   benchmark::DoNotOptimize(list.Items->Count());
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // The X side of the first fill alone, without the list it fills.
  benchmark::RegisterBenchmark("vexlor_first_snapshot",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   os::ForgetX11StructureForTesting();
                                   benchmark::DoNotOptimize(os::TakeX11Snapshot().windows.size());
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("bare_xcb_walk",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) benchmark::DoNotOptimize(bare.Walk());
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("wmctrl_lp",
                               [&](benchmark::State& state) {
                                 size_t lines = 0;
                                 for (auto _ : state) {
                                   const std::string out = testing_support::RunCommand("wmctrl -lp", server.Env());
                                   lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
                                 }
                                 state.counters["lines"] = static_cast<double>(lines);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);  // several runs, not one

  const auto times = bench::RunAll(argc, argv);
  std::printf("\nRatios (goal: wmctrl at least 20 times slower; the refresh within 1.5 times of the bare walk)\n");
  bench::PrintRatio("wmctrl -lp / vexlor refresh", times, "wmctrl_lp", "vexlor_refresh");
  bench::PrintRatio("wmctrl -lp / vexlor first refresh (nothing known yet)", times, "wmctrl_lp",
                    "vexlor_first_refresh");
  bench::PrintRatio("vexlor refresh / bare pipelined xcb walk", times, "vexlor_refresh", "bare_xcb_walk");
  bench::PrintRatio("vexlor first refresh / bare pipelined xcb walk", times, "vexlor_first_refresh", "bare_xcb_walk");
  bench::PrintRatio("vexlor first snapshot / bare pipelined xcb walk", times, "vexlor_first_snapshot", "bare_xcb_walk");
  return 0;
}
