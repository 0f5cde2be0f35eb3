// Displays found by their sockets: which names are a display's, how much of a user's flood
// is taken, how they are merged with the sessions logind names, and that the folders'
// watch finds a new one and drops a gone one while the event loop runs.
#include "selvik/discovery.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "platform/os/unique_fd.h"
#include "temp_dir.h"

using namespace selvik_test;
using selvik::FolderDisplays;
using selvik::FolderEntry;
using selvik::SessionDisplay;

namespace {

constexpr std::uint32_t kSocket = S_IFSOCK | 0755;
constexpr std::uint32_t kFile = S_IFREG | 0644;
constexpr std::uint32_t kLink = S_IFLNK | 0777;
constexpr std::uint32_t kFolder = S_IFDIR | 0700;

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

// A socket bound at `path`, listening or not yet; accept() on it does not wait.
os::UniqueFd BoundSocket(const std::string& path, bool listening) {
  os::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os::UniqueFd();
  if (listening && listen(fd.get(), 4) != 0) return os::UniqueFd();
  return fd;
}

// Takes a connection waiting at the listening `fd`, if any, and answers it as a Wayland
// compositor answers a first round trip (wl_callback 2 "done"), or, where `compositor` is
// false, ends it at once, as a program of another protocol may.
void Answer(int fd, bool compositor, std::vector<os::UniqueFd>* kept) {
  os::UniqueFd client(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!client) return;
  if (compositor) {
    const std::uint32_t done[3] = {2, (12u << 16) | 0u, 1};
    ASSERT_EQ(write(client.get(), done, sizeof done), static_cast<ssize_t>(sizeof done));
    kept->push_back(std::move(client));
  }
}

bool Serves(const selvik::Discovery& discovery, const std::string& display, const std::string& wayland) {
  for (const SessionDisplay& d : discovery.Displays()) {
    if (d.display == display && d.wayland == wayland) return true;
  }
  return false;
}

}  // namespace

TEST(SelvikDiscovery, AWaylandSocketIsASocketWithItsLockBesideItWhateverItsName) {
  struct Case {
    const char* what;
    std::vector<FolderEntry> entries;
    std::string sockets;     // taken, in order
    std::string notSockets;  // named as a display's, but no socket
  };
  const std::vector<Case> cases = {
      {"a compositor's socket and lock",
       {{"wayland-0", kSocket, 1000}, {"wayland-0.lock", kFile, 1000}},
       "wayland-0",
       ""},
      {"any name, sorted",
       {{"my-desk", kSocket, 1000}, {"my-desk.lock", kFile, 1000}, {"a", kSocket, 1000}, {"a.lock", kFile, 1000}},
       "a my-desk",
       ""},
      {"a lock without a socket (starting, or gone)", {{"wayland-1.lock", kFile, 1000}}, "", ""},
      {"a socket without a lock (the bus, sway's IPC)",
       {{"bus", kSocket, 1000}, {"sway-ipc.1000.42.sock", kSocket, 1000}},
       "",
       ""},
      {"a file where the socket should be",
       {{"wayland-2", kFile, 1000}, {"wayland-2.lock", kFile, 1000}},
       "",
       "wayland-2"},
      {"a link where the socket should be",
       {{"wayland-3", kLink, 1000}, {"wayland-3.lock", kFile, 1000}},
       "",
       "wayland-3"},
      {"a lock that is no file", {{"wayland-4", kSocket, 1000}, {"wayland-4.lock", kFolder, 1000}}, "", ""},
      {"a lock that is a link", {{"wayland-5", kSocket, 1000}, {"wayland-5.lock", kLink, 1000}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FolderDisplays found = selvik::WaylandSockets(c.entries);
    EXPECT_EQ(Joined(found.sockets), c.sockets);
    EXPECT_EQ(Joined(found.notSockets), c.notSockets);
    EXPECT_TRUE(found.beyond.empty());
  }
}

TEST(SelvikDiscovery, AnXSocketIsNamedAsItsDisplayNumberIsWritten) {
  const std::vector<FolderEntry> entries = {
      {"X10", kSocket, 0}, {"X0", kSocket, 0},  {"X2", kSocket, 1000}, {"X01", kSocket, 0},
      {"X", kSocket, 0},   {"Xa", kSocket, 0},  {"X-1", kSocket, 0},   {"X99999999999", kSocket, 0},
      {"x3", kSocket, 0},  {"X4", kFile, 1000}, {"X2-lock", kFile, 0}, {"X5", kLink, 1000},
  };
  const FolderDisplays found = selvik::XSockets(entries);
  // By number, as a server picks the first that is free.
  EXPECT_EQ(Joined(found.sockets), "X0 X2 X10");
  EXPECT_EQ(Joined(found.notSockets), "X4 X5");

  struct Name {
    const char* display;
    int number;
  };
  for (const Name& n : std::vector<Name>{{":0", 0},
                                         {":12", 12},
                                         {":0.0", 0},
                                         {"unix:3", 3},
                                         {"unix:3.1", 3},
                                         {"localhost:10.0", -1},
                                         {"host:0", -1},
                                         {":", -1},
                                         {":x", -1},
                                         {":1.x", -1},
                                         {"", -1}}) {
    EXPECT_EQ(selvik::LocalDisplayNumber(n.display), n.number) << n.display;
  }
}

TEST(SelvikDiscovery, AUsersFloodIsCutAtTheirOwnShareAndTheServedAtTheCap) {
  // A user who makes many sockets is taken only so far; another user's, and root's, are
  // all still taken.
  std::vector<FolderEntry> entries;
  for (int i = 1; i <= 40; ++i) entries.push_back({"X" + std::to_string(100 + i), kSocket, 1001});
  entries.push_back({"X200", kSocket, 1002});
  for (int i = 0; i < 3; ++i) entries.push_back({"X" + std::to_string(i), kSocket, 0});
  FolderDisplays found = selvik::XSockets(entries);
  EXPECT_EQ(found.sockets.size(), 3 + selvik::kMaxSocketsOfAUser + 1);
  EXPECT_EQ(found.sockets.front(), "X0");
  EXPECT_EQ(found.sockets.back(), "X200");
  ASSERT_EQ(found.beyond.size(), 1u);
  EXPECT_EQ(found.beyond.at(1001), 40 - selvik::kMaxSocketsOfAUser);
  // What is no socket counts in the share too: a user cannot flood the log with it.
  std::vector<FolderEntry> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back({"w" + std::to_string(i), kFile, 1001});
    files.push_back({"w" + std::to_string(i) + ".lock", kFile, 1001});
  }
  found = selvik::WaylandSockets(files);
  EXPECT_EQ(found.notSockets.size(), selvik::kMaxSocketsOfAUser);
  EXPECT_EQ(found.beyond.at(1001), 40 - selvik::kMaxSocketsOfAUser);

  // The sessions come first, then what was found, up to the cap.
  std::vector<SessionDisplay> sessions(2);
  sessions[0].id = "1";
  sessions[0].display = ":0";
  sessions[0].wayland = "/run/user/1000/wayland-0";
  sessions[1].id = "2";
  sessions[1].display = ":1";
  std::vector<SessionDisplay> many;
  for (int i = 10; i < 20; ++i) {
    SessionDisplay d;
    d.found = true;
    d.display = ":" + std::to_string(i);
    many.push_back(d);
  }
  std::size_t left = 0;
  std::vector<SessionDisplay> served = selvik::MergeFound(sessions, many, 8, &left);
  ASSERT_EQ(served.size(), 7u);  // 2 sessions (3 displays), then 5 found
  EXPECT_EQ(served[0].id, "1");
  EXPECT_EQ(served[2].display, ":10");
  EXPECT_EQ(served[6].display, ":14");
  EXPECT_EQ(left, 5u);
  // Sessions beyond the cap are cut too, a session's second display first.
  served = selvik::MergeFound(sessions, many, 2, &left);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].wayland.size() > 0 && served[0].display == ":0");
  EXPECT_EQ(left, 1u + many.size());
}

TEST(SelvikDiscovery, ADisplayASessionNamesIsServedOnceWithTheSession) {
  std::vector<SessionDisplay> sessions(3);
  sessions[0].id = "4";  // names a cookie file
  sessions[0].display = ":0.0";
  sessions[0].xauthority = "/home/a/.Xauthority";
  sessions[1].id = "5";  // names none
  sessions[1].display = ":1";
  sessions[1].wayland = "/run/user/1001/wayland-0";
  sessions[2].display = ":2";  // $DISPLAY, no session: this program's own cookie
  std::vector<SessionDisplay> found(5);
  for (SessionDisplay& d : found) {
    d.found = true;
    d.serversCookie = true;
  }
  found[0].display = ":0";
  found[1].display = ":1";
  found[2].display = ":2";
  found[3].display = ":3";
  found[4].serversCookie = false;
  found[4].wayland = "/run/user/1001/wayland-0";
  std::size_t left = 0;
  const std::vector<SessionDisplay> served = selvik::MergeFound(sessions, found, 256, &left);
  ASSERT_EQ(served.size(), 4u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(served[0].id, "4");
  EXPECT_FALSE(served[0].serversCookie);
  EXPECT_EQ(served[1].id, "5");
  EXPECT_TRUE(served[1].serversCookie);  // the server's own cookie, as the session names none
  EXPECT_FALSE(served[1].found);
  EXPECT_EQ(served[2].display, ":2");
  EXPECT_FALSE(served[2].serversCookie);
  EXPECT_EQ(served[3].display, ":3");
  EXPECT_TRUE(served[3].found);
}

TEST(SelvikDiscovery, ANewDisplayIsFoundAtOnceAndAGoneOneDropped) {
  testing_support::TempDir root;
  selvik::DisplayFolders roots{root.File("x11"), root.File("run"), 1000};
  ASSERT_EQ(mkdir(roots.x11.c_str(), 01777), 0);
  LogCapture log;
  selvik::Discovery discovery(roots);
  int changes = 0;
  discovery.Start();
  discovery.changed = [&] { ++changes; };
  EXPECT_TRUE(discovery.Displays().empty());

  // An X server's socket.
  const auto started = std::chrono::steady_clock::now();
  os::UniqueFd x = BoundSocket(roots.x11 + "/X7", true);
  ASSERT_TRUE(x);
  ASSERT_TRUE(WaitFor([&] { return Serves(discovery, ":7", ""); }, 10000)) << log.All();
  // Within 2 s of the socket, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(discovery.Displays()[0].serversCookie);

  // The runtime root, missing at the start, and a user's folder in it: a compositor's
  // socket counts once its lock is beside it and a round trip is answered there. The
  // socket listens a while after it is bound, as a server's may: it is served once it
  // does. Another program's socket with a lock, which ends the connection, is not.
  ASSERT_EQ(mkdir(roots.runtime.c_str(), 0755), 0);
  const std::string user = roots.runtime + "/1234";
  ASSERT_EQ(mkdir(user.c_str(), 0700), 0);
  // A system account's (a greeter's) is not looked in: whatever runs there is spared.
  const std::string greeter = roots.runtime + "/120";
  ASSERT_EQ(mkdir(greeter.c_str(), 0700), 0);
  testing_support::WriteBytes(greeter + "/wayland-0.lock", "");
  os::UniqueFd greeterSocket = BoundSocket(greeter + "/wayland-0", true);
  testing_support::WriteBytes(user + "/desk.lock", "");
  os::UniqueFd wayland = BoundSocket(user + "/desk", false);
  ASSERT_TRUE(wayland);
  os::UniqueFd bus = BoundSocket(user + "/bus", true);  // no lock: not a compositor's
  testing_support::WriteBytes(user + "/pipewire-0.lock", "");
  os::UniqueFd pipewire = BoundSocket(user + "/pipewire-0", true);
  ASSERT_TRUE(pipewire);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  QCoreApplication::processEvents();
  ASSERT_EQ(listen(wayland.get(), 4), 0);
  std::vector<os::UniqueFd> clients;
  ASSERT_TRUE(WaitFor(
      [&] {
        Answer(wayland.get(), true, &clients);
        Answer(pipewire.get(), false, &clients);
        Answer(greeterSocket.get(), true, &clients);
        return Serves(discovery, "", user + "/desk") && log.Has("pipewire-0 is no Wayland compositor's");
      },
      10000))
      << log.All();
  EXPECT_EQ(discovery.Displays().size(), 2u);
  EXPECT_FALSE(Serves(discovery, "", greeter + "/wayland-0"));
  EXPECT_TRUE(log.Has("to a round trip it ended the connection")) << log.All();

  // A file named as a display's socket is said once, however often the folder changes.
  testing_support::WriteBytes(roots.x11 + "/X8", "");
  testing_support::WriteBytes(roots.x11 + "/unrelated", "");
  ASSERT_TRUE(WaitFor([&] { return log.Has("X8 is named as a display's socket but is no socket"); }, 10000));
  testing_support::WriteBytes(roots.x11 + "/another", "");
  WaitFor([] { return false; }, 500);
  EXPECT_EQ(log.Count("X8 is named as a display's socket"), 1) << log.All();

  // Gone: dropped.
  x.reset();
  ASSERT_EQ(unlink((roots.x11 + "/X7").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return !Serves(discovery, ":7", ""); }, 10000));
  ASSERT_EQ(unlink((user + "/desk").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return discovery.Displays().empty(); }, 10000));
  EXPECT_GE(changes, 4);

  // A socket nothing listens at (a server that ended left it) is said once, and not served.
  os::UniqueFd stale = BoundSocket(roots.x11 + "/X9", false);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(WaitFor([&] { return log.Has("nothing listens at"); }, 10000)) << log.All();
  WaitFor([] { return false; }, 600);
  EXPECT_EQ(log.Count("nothing listens at"), 1) << log.All();
  EXPECT_TRUE(discovery.Displays().empty());
}
