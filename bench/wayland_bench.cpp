// The window list of a sway desktop of 200 toplevels, side by side with `swaymsg -t get_tree`
// of the same windows, and Selvik's reaction there to a window retitled into a ban: from the
// client's retitle to the close request that reaches it. Needs root (sway runs as a
// throwaway user), sway and foot's fonts; says why and ends when they are not there.
//   wayland_bench [--reactions N] [benchmark options]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/desktops/wayland/compositor_ipc.h"
#include "platform/desktops/wayland/wayland_as_user.h"
#include "platform/desktops/wayland/wayland_source.h"
#include "platform/os/files.h"
#include "process.h"
#include "ratio_reporter.h"
#include "temp_dir.h"
#include "wayland_desktop.h"
#include "x_server.h"

using namespace testing_support;

namespace {

constexpr int kWindows = 200;
const std::string kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

long long StampOf(const std::string& stamps, const std::string& what) {
  const std::size_t at = stamps.find(what + " ");
  return at == std::string::npos ? -1 : std::atoll(stamps.c_str() + at + what.size() + 1);
}

// Selvik's reaction to a retitle into a ban, `runs` times, each with a window of its own
// beside the 200; in milliseconds.
std::vector<double> Reactions(SwayDesktop& desktop, int runs) {
  TempDir system;
  TempDir data;
  const std::string dataFile = data.File("list.dat");
  os::ReplaceFile(dataFile, kBanner + "\r\nVexlor Bench Banned\tvexlor.victim\r\n");
  // A grace long enough that no signal comes while a run is measured.
  WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Selvik]\r\ngrace=60\r\n");
  WriteBytes(system.File("Gdata.loc"), dataFile);
  const std::string log = system.File("selvik.log");
  Child service({"sh", "-c", "exec \"$0\" run --wayland \"$1\" >\"$2\" 2>&1", SELVIK_PATH, desktop.socket(), log},
                {{"VEXLOR_SYSTEM_DIR", system.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}}, false,
                false);
  if (!WaitUntil([&] { return ReadBytes(log).find("loaded 1 entries") != std::string::npos; }, 10000)) {
    std::fprintf(stderr, "selvik did not start:\n%s", ReadBytes(log).c_str());
    return {};
  }
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const std::string trigger = desktop.shared() + "/go" + std::to_string(i);
    const std::string stamps = desktop.shared() + "/stamps" + std::to_string(i);
    const std::string title = "Vexlor Bench Victim" + std::to_string(i);
    auto victim =
        desktop.Start({WAYLAND_TOPLEVELS_PATH, "1", title, "vexlor.victim", trigger, "Vexlor Bench Banned", stamps});
    if (!WaitUntil([&] { return desktop.HasWindow(title + " 0"); }, 10000)) continue;
    // Let the service take the new window in before it is retitled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(trigger) << "go";
    if (!WaitUntil([&] { return StampOf(ReadBytes(stamps), "closed") > 0; }, 5000)) {
      std::fprintf(stderr, "run %d: no close request came\n", i);
      continue;
    }
    const std::string s = ReadBytes(stamps);
    out.push_back(static_cast<double>(StampOf(s, "closed") - StampOf(s, "retitled")) / 1e6);
  }
  service.Signal(SIGTERM);
  service.Wait(5000);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Root on the user's sway reads it through this program started as that user.
  if (argc > 1 && std::strcmp(argv[1], os::kWaylandWindowsAsCommand) == 0) return os::RunWaylandWindowsAs(argc, argv);
  int runs = 11;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--reactions") == 0) runs = std::atoi(argv[i + 1]);
  }
  const std::string why = SwayDesktop::Unavailable();
  if (!why.empty()) {
    std::printf("wayland_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  SwayDesktop desktop;
  if (!desktop.ok()) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 1;
  }
  auto client = desktop.Start({WAYLAND_TOPLEVELS_PATH, std::to_string(kWindows), "Vexlor Bench", "vexlor.bench"});
  if (!WaitUntil([&] { return Count(desktop.Swaymsg("-t get_tree"), "\"vexlor.bench\"") >= kWindows; }, 60000)) {
    std::fprintf(stderr, "sway did not show %d windows\n", kWindows);
    return 1;
  }
  std::printf("sway shows %d windows of the bench client\n", kWindows);

  std::string error;
  auto kept = os::WaylandWindowSource::Open(desktop.socket(), &error);
  if (!kept) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("swaymsg_get_tree",
                               [&](benchmark::State& state) {
                                 std::size_t size = 0;
                                 for (auto _ : state) {
                                   Child swaymsg({"swaymsg", "-s", desktop.ipcSocket(), "-t", "get_tree"}, {}, false);
                                   size = swaymsg.ReadAll().size();
                                   swaymsg.Wait();
                                 }
                                 state.counters["bytes"] = static_cast<double>(size);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  // As a new run of Vexlor or `selvik list` meets it: connect, list, ask sway for the processes.
  // Run by the desktop's own user, as Vexlor is on its desktop: a connection of its own.
  const auto listAnew = [&](benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
      std::string ignored;
      auto source = os::WaylandWindowSource::Open(desktop.socket(), &ignored);
      const os::WindowSnapshot snap = source->Snapshot();
      n = static_cast<std::size_t>(std::count_if(snap.windows.begin(), snap.windows.end(),
                                                 [](const os::TopLevelWindow& w) { return w.pid != 0; }));
    }
    state.counters["with_pid"] = static_cast<double>(n);
  };
  benchmark::RegisterBenchmark("vexlor_list_connected_anew",
                               [&](benchmark::State& state) {
                                 // Effective ids only, given back after: the bench itself stays root.
                                 if (setegid(desktop.gid()) != 0 || seteuid(desktop.uid()) != 0) {
                                   state.SkipWithError("cannot take the desktop user's ids");
                                   return;
                                 }
                                 listAnew(state);
                                 if (seteuid(0) != 0 || setegid(0) != 0) std::abort();
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Root on the user's desktop (the service, `selvik list` from root's shell): through this
  // program started again as that user, whose start is most of the cost.
  benchmark::RegisterBenchmark("vexlor_list_connected_anew_as_root", listAnew)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Its two parts: the toplevel list over the protocol, and the compositor's tree for the processes.
  benchmark::RegisterBenchmark("ipc_find_and_tree",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   auto ipc = os::CompositorIpc::Find(desktop.runtimeDir(), kept->CompositorPid(),
                                                                      static_cast<std::uint32_t>(desktop.uid()));
                                   benchmark::DoNotOptimize(ipc ? ipc->Windows(1000).windows.size() : 0);
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // A refresh of a kept list: what the compositor told since, and the processes already known.
  benchmark::RegisterBenchmark("vexlor_list_refresh",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) benchmark::DoNotOptimize(kept->Snapshot().windows.size());
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const auto times = bench::RunAll(argc, argv);
  std::printf("\nRatios (goal: swaymsg at least as slow as a list)\n");
  bench::PrintRatio("swaymsg -t get_tree / vexlor list connected anew by the desktop's user", times, "swaymsg_get_tree",
                    "vexlor_list_connected_anew");
  bench::PrintRatio("swaymsg -t get_tree / vexlor list connected anew by root, through the user's reader", times,
                    "swaymsg_get_tree", "vexlor_list_connected_anew_as_root");
  bench::PrintRatio("swaymsg -t get_tree / vexlor list refresh", times, "swaymsg_get_tree", "vexlor_list_refresh");

  std::vector<double> reactions = Reactions(desktop, runs);
  if (reactions.empty()) return 1;
  std::sort(reactions.begin(), reactions.end());
  std::printf("\nSelvik: a window retitled into a ban -> its close request, %d other windows on sway\n", kWindows);
  std::printf("  median %.1f ms, worst %.1f ms over %zu runs (goal: 50 ms)\n", reactions[reactions.size() / 2],
              reactions.back(), reactions.size());
  return 0;
}
