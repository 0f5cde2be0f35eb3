// What the service holds for a list of 100,000 entries, beside the size of its file: the
// rules object's own heap, and how much the resident memory of a running `selvik run`
// grows over the same service with an empty list. Goal: at most twice the file's size.
// Then the look-up of a window's key against that list, a hit and a miss.
//   rules_bench [Google Benchmark's options]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "process.h"
#include "ratio_reporter.h"
#include "selvik/rules.h"
#include "temp_dir.h"

using namespace testing_support;

namespace {

constexpr int kEntries = 100000;
constexpr double kGoal = 2.0;

// Window keys as Vexlor saves them: a caption, a tab, a class name, CR LF.
std::string MakeFile(int entries) {
  static const char* words[] = {"Mail",   "Inbox",  "Terminal", "Editor", "Browser", "Player", "Chat",  "Game",
                                "Viewer", "Office", "Notes",    "Calc",   "Draw",    "Music",  "Photo", "Files"};
  static const char* classes[] = {"MailFrame", "XTerm", "Gedit", "Firefox", "Vlc", "Pidgin", "Steam", "Evince"};
  std::mt19937 random(7);
  std::string out = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE\r\n";
  for (int i = 0; i < entries; ++i) {
    out += words[random() % 16];
    out += ' ';
    out += words[random() % 16];
    out += " - window " + std::to_string(random() % 1000000);
    out += '\t';
    out += classes[random() % 8];
    out += "\r\n";
  }
  return out;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The service on `list`, serving no display, once it has loaded it and settled: its
// resident memory in KiB.
long ServiceResidentKiB(const std::string& list) {
  TempDir system;
  TempDir data;
  WriteBytes(data.File("list.dat"), list);
  WriteBytes(data.File("selvik.ini"), "[ACTIONS]\r\naction=-1\r\n");
  WriteBytes(system.File("Gdata.loc"), data.File("list.dat"));
  const std::string log = system.File("selvik.log");
  Child service({"sh", "-c", "exec \"$0\" run >\"$1\" 2>&1", SELVIK_PATH, log},
                {{"VEXLOR_SYSTEM_DIR", system.path()},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""},
                 {"NOTIFY_SOCKET", ""},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system.File("no-bus")}},
                false, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadBytes(log).find(" entries from ") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "rules_bench: the service did not load the list:\n%s\n", ReadBytes(log).c_str());
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long kib = ResidentKiB(service.pid());
  service.Signal(SIGTERM);
  service.Wait(5000);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = MakeFile(kEntries);
  const double fileMiB = static_cast<double>(file.size()) / (1 << 20);

  // In use from the heap and from mappings of their own (large blocks).
  const auto heapInUse = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t heapBefore = heapInUse();
  std::string why;
  const std::unique_ptr<selvik::Rules> rules = selvik::Rules::FromDataFile(file, &why);
  if (!rules) {
    std::fprintf(stderr, "rules_bench: %s\n", why.c_str());
    return 1;
  }
  const double heapMiB = static_cast<double>(heapInUse() - heapBefore) / (1 << 20);

  const long empty = ServiceResidentKiB(MakeFile(0));
  const long full = ServiceResidentKiB(file);
  const double growthMiB = static_cast<double>(full - empty) / 1024;

  // A key in the middle of the file, and one that is nowhere.
  const std::string hit = std::string(rules->Entry(kEntries / 2));
  const std::string miss = "Nowhere - window 1\tNoClass";
  benchmark::RegisterBenchmark("look-up, a hit", [&](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rules->Matches(hit));
  });
  benchmark::RegisterBenchmark("look-up, a miss", [&](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rules->Matches(miss));
  });
  bench::RunAll(argc, argv);

  std::printf("\n%d entries, file %.2f MiB\n", kEntries, fileMiB);
  std::printf("the rules' heap: %.2f MiB = %.2f x the file (goal: at most %.1f)\n", heapMiB, heapMiB / fileMiB, kGoal);
  std::printf(
      "the service's resident memory: %.1f MiB with the list, %.1f MiB with none: growth %.2f MiB = %.2f x the "
      "file (goal: at most %.1f)\n",
      static_cast<double>(full) / 1024, static_cast<double>(empty) / 1024, growthMiB, growthMiB / fileMiB, kGoal);
  return 0;
}
