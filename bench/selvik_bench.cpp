// Selvik's reaction on a desktop of 1,000 other top-level windows managed by openbox,
// side by side with what administrators script instead, a `wmctrl -lp` loop at a 1 s
// interval that closes what it finds, and with the floor under it: a bare xcb watcher of
// our own (bare_watcher) that only hears new windows, reads them and asks the window
// manager to close a match. Then the shape of a terminal server: one Selvik serving 50
// displays of 100 windows each (Xvfb and openbox each), its reaction on each display
// beside the floor's, its resident memory per display and its idle processor time.
// The prohibited window belongs to an ordinary user (the service spares root's); the
// client stamps, on CLOCK_MONOTONIC, the moment its window is mapped and the moment the
// close request reaches it.
//   selvik_bench [--repetitions N] [--displays N]   (other arguments are the runner's, and ignored)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "x_client.h"
#include "x_server.h"

using namespace testing_support;

namespace {

constexpr uid_t kUser = 65534;  // nobody: an ordinary user's process as far as the service goes
constexpr double kGrace = 0.2;

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long long StampOf(const std::string& line) {
  const size_t space = line.rfind(' ');
  return space == std::string::npos ? -1 : std::atoll(line.c_str() + space + 1);
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? -1 : sum / static_cast<double>(v.size());
}

// Waits until the window manager has used no processor time for three half seconds in
// a row: it restacks a thousand windows for a while after any of them comes or goes.
void WaitForQuietWindowManager(const XServer& server, int halfSeconds) {
  for (int quiet = 0, tries = 0; tries < halfSeconds && quiet < 3; ++tries) {
    const long wm = CpuTicks(server.windowManagerPid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    quiet = CpuTicks(server.windowManagerPid()) == wm ? quiet + 1 : 0;
  }
}

int ManagedCount(const XServer& server) {
  const std::string out = RunCommand("wmctrl -l 2>/dev/null | wc -l", server.Env());
  return std::atoi(out.c_str());
}

struct Reaction {
  double fromRequest = -1;  // ms from the client's map request (its "ready")
  double fromMap = -1;      // ms from the window's MapNotify; 0 when acted on before it
};

// The client's "mapped 0 <t>" and "<what> 0 <t>" lines, in whatever order they come.
bool ReadStamps(XClient& client, const std::string& what, long long* mapped, long long* at, int timeoutMs) {
  *mapped = -1;
  *at = -1;
  for (int lines = 0; lines < 4 && (*mapped < 0 || (!what.empty() && *at < 0)); ++lines) {
    const std::string line = client.NextLine(timeoutMs);
    if (line.empty()) break;
    if (line.rfind("mapped 0 ", 0) == 0) *mapped = StampOf(line);
    if (!what.empty() && line.rfind(what + " 0 ", 0) == 0) {
      *at = StampOf(line);
      if (*mapped < 0) break;  // acted on before the window manager mapped it
    }
  }
  return what.empty() ? *mapped >= 0 : *at >= 0;
}

// One prohibited window, mapped and then asked to close.
Reaction CloseReaction(const XServer& server) {
  Reaction r;
  XClient client = XClient::AsUser(server, kUser, kUser, {"--stamp", "--obey-close"},
                                   {"caption=Bench Target;class=t,VexTarget;protocols"});
  if (!client.ok()) return r;
  const long long requested = StampOf(client.ReadyLine());
  long long mapped = -1, closed = -1;
  if (!ReadStamps(client, "closed", &mapped, &closed, 15000)) return r;
  r.fromRequest = static_cast<double>(closed - requested) / 1e6;
  r.fromMap = mapped < 0 ? 0 : std::max(0.0, static_cast<double>(closed - mapped) / 1e6);
  return r;
}

// A prohibited window whose program ignores the close request and SIGTERM: from its
// mapping to its end, less the two graces the service waits.
Reaction KillReaction(const XServer& server) {
  Reaction r;
  XClient client = XClient::AsUser(server, kUser, kUser, {"--stamp", "--ignore-term"},
                                   {"caption=Bench Target;class=t,VexTarget;protocols"});
  if (!client.ok()) return r;
  const long long requested = StampOf(client.ReadyLine());
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, client.pid(), 0));
  if (pidfd < 0) return r;
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = poll(&p, 1, 20000) == 1;
  const long long at = Now();
  close(pidfd);
  if (!ended) return r;
  long long mapped = -1, unused = -1;
  ReadStamps(client, "", &mapped, &unused, 100);
  const double graces = 2 * kGrace * 1e3;
  r.fromRequest = static_cast<double>(at - requested) / 1e6 - graces;
  r.fromMap = mapped < 0 ? r.fromRequest : static_cast<double>(at - std::max(mapped, requested)) / 1e6 - graces;
  return r;
}

bool WaitReady(int sock) {
  timeval wait{60, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[128] = {};
  return recv(sock, buf, sizeof buf - 1, 0) > 0 && std::strstr(buf, "READY=1");
}

// The files Selvik reads: a list that bans the target, a rescan once a minute.
void WriteInputs(const TempDir& folder) {
  const std::string dataFile = folder.File("list.dat");
  WriteBytes(dataFile, "Bench Target\tVexTarget\r\n");
  WriteBytes(folder.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Selvik]\r\ngrace=0.2\r\n");
  WriteBytes(folder.File("Gdata.loc"), dataFile);
}

// `selvik run` on every display of `servers`, once it says it is ready; nothing when it
// does not.
std::unique_ptr<Child> StartSelvik(const std::vector<const XServer*>& servers, const TempDir& folder) {
  const std::string socketPath = folder.File("notify.sock");
  unlink(socketPath.c_str());
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  std::vector<std::string> argv{
      "sh", "-c", "log=$1; shift; exec \"$0\" \"$@\" 2>\"$log\"", SELVIK_PATH, folder.File("selvik.log"), "run"};
  for (const XServer* server : servers) {
    argv.push_back("--display");
    argv.push_back(server->display());
  }
  auto service = std::make_unique<Child>(
      argv, std::map<std::string, std::string>{{"VEXLOR_SYSTEM_DIR", folder.path()}, {"NOTIFY_SOCKET", socketPath}},
      false, false);
  const bool ready = WaitReady(sock);
  close(sock);
  if (!ready) {
    std::fprintf(stderr, "selvik did not get ready:\n%s", ReadBytes(folder.File("selvik.log")).c_str());
    return nullptr;
  }
  return service;
}

void Stop(std::unique_ptr<Child>& child) {
  if (!child) return;
  child->Signal(SIGTERM);
  if (child->Wait(5000) == -1) child->Signal(SIGKILL);
  child.reset();
}

// The floor: bare_watcher on the display, once it listens.
std::unique_ptr<Child> StartFloor(const XServer& server) {
  auto watcher = std::make_unique<Child>(std::vector<std::string>{BARE_WATCHER_PATH, "Bench Target", "VexTarget"},
                                         server.Env(), false, true);
  if (watcher->ReadLine(10000) != "ready") return nullptr;
  return watcher;
}

// Resident memory of a process, in KiB; -1 when it cannot be read.
long ResidentKib(pid_t pid) {
  std::istringstream status(ReadBytes("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The share of one core a process used over `seconds` of the wall clock.
double IdlePercent(pid_t pid, int seconds) {
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long ticks = CpuTicks(pid) - before;
  return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

std::vector<double> FromMap(const std::vector<Reaction>& all) {
  std::vector<double> v;
  for (const Reaction& r : all) v.push_back(r.fromMap);
  return v;
}

double Worst(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

bool Missed(const std::vector<Reaction>& all) {
  for (const Reaction& r : all) {
    if (r.fromRequest < -2 * kGrace * 1e3) return true;
  }
  return false;
}

// One Selvik serving many displays of 100 windows each, beside the floor on the same
// displays: the shape of a terminal server.
int ManyDisplays(int count, int perDisplay) {
  std::printf("\n== %d displays of 100 windows each (Xvfb and openbox each)\n", count);
  std::fflush(stdout);
  std::vector<std::unique_ptr<XServer>> servers;
  std::vector<std::unique_ptr<XClient>> others;
  std::vector<const XServer*> all;
  for (int d = 0; d < count; ++d) {
    servers.push_back(std::make_unique<XServer>(true, "800x600x24"));
    if (!servers.back()->ok()) {
      std::fprintf(stderr, "display %d: %s\n", d, servers.back()->error().c_str());
      return 1;
    }
    std::vector<std::string> specs;
    for (int i = 0; i < 100; ++i) specs.push_back("caption=Desk " + std::to_string(i) + ";class=desk,VexDesk");
    others.push_back(std::make_unique<XClient>(*servers.back(), specs));
    if (!others.back()->ok()) return 1;
    all.push_back(servers.back().get());
  }
  for (const auto& server : servers) {
    for (int tries = 0; tries < 300 && ManagedCount(*server) < 100; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& server : servers) WaitForQuietWindowManager(*server, 60);

  TempDir folder;
  WriteInputs(folder);
  // One display first: what serving the others adds is measured against it.
  auto one = StartSelvik({all.front()}, folder);
  if (!one) return 1;
  for (int i = 0; i < perDisplay; ++i) CloseReaction(*all.front());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rssOne = ResidentKib(one->pid());
  Stop(one);

  auto service = StartSelvik(all, folder);
  if (!service) return 1;
  std::map<int, std::vector<Reaction>> selvik;
  for (int round = 0; round < perDisplay; ++round) {
    for (int d = 0; d < count; ++d) selvik[d].push_back(CloseReaction(*all[d]));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rssAll = ResidentKib(service->pid());
  for (const auto& server : servers) WaitForQuietWindowManager(*server, 20);
  const double idle = IdlePercent(service->pid(), 30);
  const std::string log = ReadBytes(folder.File("selvik.log"));
  Stop(service);

  std::vector<std::unique_ptr<Child>> watchers;
  for (const XServer* server : all) {
    watchers.push_back(StartFloor(*server));
    if (!watchers.back()) return 1;
  }
  std::map<int, std::vector<Reaction>> floor;
  for (int round = 0; round < perDisplay; ++round) {
    for (int d = 0; d < count; ++d) floor[d].push_back(CloseReaction(*all[d]));
  }
  for (auto& watcher : watchers) Stop(watcher);

  std::vector<double> selvikAll, floorAll, medians, worsts;
  bool missed = false;
  std::printf("%-10s %28s %28s\n", "display", "selvik median / worst, ms", "floor median / worst, ms");
  for (int d = 0; d < count; ++d) {
    const std::vector<double> s = FromMap(selvik[d]);
    const std::vector<double> f = FromMap(floor[d]);
    missed = missed || Missed(selvik[d]) || Missed(floor[d]);
    selvikAll.insert(selvikAll.end(), s.begin(), s.end());
    floorAll.insert(floorAll.end(), f.begin(), f.end());
    medians.push_back(Median(s));
    worsts.push_back(Worst(s));
    std::printf("%-10s %19.2f / %6.2f %19.2f / %6.2f\n", all[d]->display().c_str(), Median(s), Worst(s), Median(f),
                Worst(f));
  }
  const double ratio = Median(selvikAll) / std::max(Median(floorAll), 0.01);
  const double perDisplayMib = static_cast<double>(rssAll - rssOne) / 1024.0 / std::max(count - 1, 1);
  std::printf("\n%d displays, %d reactions each; times from the window's MapNotify\n", count, perDisplay);
  std::printf("%-66s %8.2f ms\n", "selvik: mapped -> close request, median of all displays", Median(selvikAll));
  std::printf("%-66s %8.2f ms\n", "selvik: the displays' medians, the highest", Worst(medians));
  std::printf("%-66s %8.2f ms\n", "selvik: the worst reaction on any display", Worst(worsts));
  std::printf("%-66s %8.2f ms\n", "floor: mapped -> close request, median of all displays", Median(floorAll));
  std::printf("%-66s %8.2f (goal: at most 2)\n",
              ("selvik's median / the floor's, " + std::to_string(count) + " displays served at once").c_str(), ratio);
  std::printf("%-66s %8.1f MiB / %.1f MiB\n", "selvik resident: serving one display / all of them",
              static_cast<double>(rssOne) / 1024.0, static_cast<double>(rssAll) / 1024.0);
  std::printf("%-66s %8.2f MiB (goal: at most 2)\n", "selvik resident per display beyond the first", perDisplayMib);
  std::printf("%-66s %8.3f %% of one core (goal: under 0.1)\n", "selvik: CPU over 30 idle seconds, all displays", idle);
  if (missed) {
    std::fprintf(stderr, "a window was missed:\n%s", log.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 11;
  int displays = 50;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--repetitions") == 0) repetitions = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--displays") == 0) displays = std::max(0, std::atoi(argv[i + 1]));
  }
  if (getuid() != 0) {
    std::printf("selvik_bench: needs root, to run the prohibited program as an ordinary user\n");
    return 0;
  }
  setenv("VEXLOR_TEST_CLIENT", VEXLOR_TEST_CLIENT_PATH, 0);
  XServer server(true);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  // 1,000 unless VEXLOR_BENCH_WINDOWS says otherwise.
  const char* count = std::getenv("VEXLOR_BENCH_WINDOWS");
  const int kWindows = count && std::atoi(count) >= 0 ? std::atoi(count) : 1000;
  std::vector<std::string> specs;
  for (int i = 0; i < kWindows; ++i)
    specs.push_back("caption=Bench Window " + std::to_string(i) + ";class=bench,VexBench");
  XClient others(server, specs);
  if (!others.ok()) return 1;
  std::printf("waiting for openbox to manage %d windows...\n", kWindows);
  std::fflush(stdout);
  for (int tries = 0; tries < 600 && ManagedCount(server) < kWindows; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("windows managed by openbox: %d\n", ManagedCount(server));
  // And until openbox has gone quiet, so that it does not compete for the processor.
  WaitForQuietWindowManager(server, 600);

  TempDir folder;
  WriteInputs(folder);
  auto service = StartSelvik({&server}, folder);
  if (!service) return 1;
  std::vector<Reaction> selvikClose, selvikKill;
  for (int i = 0; i < repetitions; ++i) {
    selvikClose.push_back(CloseReaction(server));
    selvikKill.push_back(KillReaction(server));
  }
  // Idle: nothing prohibited on the desktop, and the window manager done with the windows
  // that came and went (it restacks a thousand windows for a while after each).
  WaitForQuietWindowManager(server, 240);
  const double idlePercent = IdlePercent(service->pid(), 10);
  const std::string log = ReadBytes(folder.File("selvik.log"));
  Stop(service);

  // The floor, on the same desktop, the same number of times.
  auto watcher = StartFloor(server);
  if (!watcher) {
    std::fprintf(stderr, "bare_watcher did not start\n");
    return 1;
  }
  std::vector<Reaction> floorClose;
  for (int i = 0; i < repetitions; ++i) floorClose.push_back(CloseReaction(server));
  Stop(watcher);
  WaitForQuietWindowManager(server, 240);

  // The peer: the loop administrators write, closing what it finds.
  Child peer({"sh", "-c",
              "while :; do wmctrl -lp | awk '/Bench Target$/ {print $1}' | while read id; do wmctrl -ic \"$id\"; done; "
              "sleep 1; done"},
             server.Env(), false, false);
  std::vector<Reaction> peerClose;
  const int peerRepetitions = std::max(5, repetitions / 2);
  for (int i = 0; i < peerRepetitions; ++i) {
    peerClose.push_back(CloseReaction(server));
    // Start the next window at another moment of the loop's second.
    std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i + 1) % 1000));
  }
  peer.Signal(SIGKILL);

  const auto take = [](const std::vector<Reaction>& all, bool fromMap) {
    std::vector<double> v;
    for (const Reaction& r : all) v.push_back(fromMap ? r.fromMap : r.fromRequest);
    return v;
  };
  const auto list = [](const char* what, const std::vector<double>& v) {
    std::printf("%s:", what);
    for (double x : v) std::printf(" %.1f", x);
    std::printf("\n");
  };
  list("selvik close from the map, ms", take(selvikClose, true));
  list("selvik close from the map request, ms", take(selvikClose, false));
  list("selvik kill less graces from the map, ms", take(selvikKill, true));
  list("floor close from the map, ms", take(floorClose, true));
  list("peer close from the map, ms", take(peerClose, true));
  const bool missed = Missed(selvikClose) || Missed(selvikKill) || Missed(floorClose);
  const double selvikMedian = Median(take(selvikClose, true));
  const double floorMedian = Median(take(floorClose, true));
  std::printf("\n%d repetitions, %d other top-level windows; times from the window's MapNotify\n", repetitions,
              kWindows);
  std::printf("%-66s %8.2f ms\n", "selvik: mapped -> close request (median)", selvikMedian);
  std::printf("%-66s %8.2f ms\n", "selvik: map request -> close request (median; the WM's work included)",
              Median(take(selvikClose, false)));
  std::printf("%-66s %8.2f ms\n", "selvik: mapped -> end of a program ignoring it, less 2 graces",
              Median(take(selvikKill, true)));
  std::printf("%-66s %8.2f ms\n", "floor (bare_watcher): mapped -> close request (median)", floorMedian);
  std::printf("%-66s %8.2f ms\n", "floor: map request -> close request (median; the WM's work included)",
              Median(take(floorClose, false)));
  std::printf("%-66s %8.2f (goal: at most 2)\n", "selvik's median / the floor's",
              selvikMedian / std::max(floorMedian, 0.01));
  std::printf("%-66s %8.2f ms (mean %.2f ms)\n", "wmctrl -lp loop at 1 s: mapped -> close request (median)",
              Median(take(peerClose, true)), Mean(take(peerClose, true)));
  std::printf("%-66s %8.2f\n", "peer's mean wait / selvik's median reaction",
              Mean(take(peerClose, true)) / std::max(selvikMedian, 0.01));
  std::printf("%-66s %8.3f %% of one core\n", "selvik: CPU over 10 idle seconds", idlePercent);
  if (missed) {
    std::fprintf(stderr, "a window was missed:\n%s", log.c_str());
    return 1;
  }
  return displays > 0 ? ManyDisplays(displays, 3) : 0;
}
