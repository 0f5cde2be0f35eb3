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

long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return utime + stime;
}

int ManagedCount(const XServer& server) {
  const std::string out = RunCommand("wmctrl -l 2>/dev/null | wc -l", server.Env());
  return std::atoi(out.c_str());
}

// One prohibited window, mapped and then asked to close: the milliseconds between the
// two, or a negative number when no close request came.
double CloseReaction(const XServer& server, const std::vector<std::string>& options) {
  XClient client = XClient::AsUser(server, kUser, kUser, options, {"caption=Bench Target;class=t,VexTarget;protocols"});
  if (!client.ok()) return -1;
  const long long mapped = StampOf(client.ReadyLine());
  const std::string closed = client.NextLine(15000);
  if (closed.rfind("closed 0", 0) != 0) return -1;
  return static_cast<double>(StampOf(closed) - mapped) / 1e6;
}

// A prohibited window whose program ignores the close request and SIGTERM: the
// milliseconds from its mapping to its end, less the two graces the service waits.
double KillReaction(const XServer& server) {
  XClient client = XClient::AsUser(server, kUser, kUser, {"--stamp", "--ignore-term"},
                                   {"caption=Bench Target;class=t,VexTarget;protocols"});
  if (!client.ok()) return -1;
  const long long mapped = StampOf(client.ReadyLine());
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, client.pid(), 0));
  if (pidfd < 0) return -1;
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = poll(&p, 1, 20000) == 1;
  const long long at = Now();
  close(pidfd);
  if (!ended) return -1;
  return static_cast<double>(at - mapped) / 1e6 - 2 * kGrace * 1e3;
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
  constexpr int kWindows = 1000;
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

  std::vector<double> selvikClose, selvikKill;
  for (int i = 0; i < repetitions; ++i) {
    selvikClose.push_back(CloseReaction(server, {"--stamp", "--obey-close"}));
    selvikKill.push_back(KillReaction(server));
  }
  // Idle: the desktop as it is, nothing prohibited on it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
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
  std::vector<double> peerClose;
  const int peerRepetitions = std::max(5, repetitions / 2);
  for (int i = 0; i < peerRepetitions; ++i) {
    peerClose.push_back(CloseReaction(server, {"--stamp", "--obey-close"}));
    // Start the next window at another moment of the loop's second.
    std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i + 1) % 1000));
  }
  peer.Signal(SIGKILL);

  const bool missed =
      std::count_if(selvikClose.begin(), selvikClose.end(), [](double x) { return x < 0; }) ||
      std::count_if(selvikKill.begin(), selvikKill.end(), [](double x) { return x < -2 * kGrace * 1e3; });
  const double idlePercent = 100.0 * static_cast<double>(idleTicks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 10.0;
  std::printf("\n%d repetitions, %d other top-level windows\n", repetitions, kWindows);
  std::printf("%-60s %8.2f ms\n", "selvik: mapped -> close request (median)", Median(selvikClose));
  std::printf("%-60s %8.2f ms\n", "selvik: mapped -> end of a program ignoring it, less 2 graces", Median(selvikKill));
  std::printf("%-60s %8.2f ms (mean %.2f ms)\n", "wmctrl -lp loop at 1 s: mapped -> close request (median)",
              Median(peerClose), Mean(peerClose));
  std::printf("%-60s %8.2f\n", "peer's mean wait / selvik's median reaction", Mean(peerClose) / Median(selvikClose));
  std::printf("%-60s %8.3f %% of one core\n", "selvik: CPU over 10 idle seconds", idlePercent);
  if (missed) {
    std::fprintf(stderr, "selvik missed a window:\n%s", ReadBytes(folder.File("selvik.log")).c_str());
    return 1;
  }
  return 0;
}
