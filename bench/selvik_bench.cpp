// Selvik's reaction on a desktop of 1,000 other top-level windows managed by openbox,
// side by side with what administrators script instead: a `wmctrl -lp` loop at a 1 s
// interval that closes what it finds. The prohibited window belongs to an ordinary user
// (the service spares root's); the client stamps, on CLOCK_MONOTONIC, the moment its
// window is mapped and the moment the close request reaches it.
//   selvik_bench [--repetitions N]   (other arguments are the runner's, and ignored)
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
  timeval wait{30, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[128] = {};
  return recv(sock, buf, sizeof buf - 1, 0) > 0 && std::strstr(buf, "READY=1");
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 11;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--repetitions") == 0) repetitions = std::max(1, std::atoi(argv[i + 1]));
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
  const std::string dataFile = folder.File("list.dat");
  WriteBytes(dataFile, "Bench Target\tVexTarget\r\n");
  WriteBytes(folder.File("selvik.ini"), "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Selvik]\r\ngrace=0.2\r\n");
  WriteBytes(folder.File("Gdata.loc"), dataFile);

  // Selvik, ready when it says so.
  const std::string socketPath = folder.File("notify.sock");
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  auto service = std::make_unique<Child>(
      std::vector<std::string>{"sh", "-c", "exec \"$0\" run --display \"$1\" 2>\"$2\"", SELVIK_PATH, server.display(),
                               folder.File("selvik.log")},
      std::map<std::string, std::string>{{"VEXLOR_SYSTEM_DIR", folder.path()}, {"NOTIFY_SOCKET", socketPath}}, false,
      false);
  if (!WaitReady(sock)) {
    std::fprintf(stderr, "selvik did not get ready:\n%s", ReadBytes(folder.File("selvik.log")).c_str());
    return 1;
  }
  close(sock);

  std::vector<Reaction> selvikClose, selvikKill;
  for (int i = 0; i < repetitions; ++i) {
    selvikClose.push_back(CloseReaction(server));
    selvikKill.push_back(KillReaction(server));
  }
  // Idle: nothing prohibited on the desktop, and the window manager done with the windows
  // that came and went (it restacks a thousand windows for a while after each).
  WaitForQuietWindowManager(server, 240);
  const long before = CpuTicks(service->pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long idleTicks = CpuTicks(service->pid()) - before;
  service->Signal(SIGTERM);
  service->Wait(5000);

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
  list("peer close from the map, ms", take(peerClose, true));
  bool missed = false;
  for (const auto* all : {&selvikClose, &selvikKill}) {
    for (const Reaction& r : *all) missed = missed || r.fromRequest < -2 * kGrace * 1e3;
  }
  const double idlePercent = 100.0 * static_cast<double>(idleTicks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 10.0;
  const double selvikMedian = Median(take(selvikClose, true));
  std::printf("\n%d repetitions, %d other top-level windows; times from the window's MapNotify\n", repetitions,
              kWindows);
  std::printf("%-66s %8.2f ms\n", "selvik: mapped -> close request (median)", selvikMedian);
  std::printf("%-66s %8.2f ms\n", "selvik: map request -> close request (median; the WM's work included)",
              Median(take(selvikClose, false)));
  std::printf("%-66s %8.2f ms\n", "selvik: mapped -> end of a program ignoring it, less 2 graces",
              Median(take(selvikKill, true)));
  std::printf("%-66s %8.2f ms (mean %.2f ms)\n", "wmctrl -lp loop at 1 s: mapped -> close request (median)",
              Median(take(peerClose, true)), Mean(take(peerClose, true)));
  std::printf("%-66s %8.2f\n", "peer's mean wait / selvik's median reaction",
              Mean(take(peerClose, true)) / std::max(selvikMedian, 0.01));
  std::printf("%-66s %8.3f %% of one core\n", "selvik: CPU over 10 idle seconds", idlePercent);
  if (missed) {
    std::fprintf(stderr, "selvik missed a window:\n%s", ReadBytes(folder.File("selvik.log")).c_str());
    return 1;
  }
  return 0;
}
