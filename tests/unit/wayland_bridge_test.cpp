// What root believes of the process that reads a user's compositor for it: that process
// runs as the user, who may have replaced it, so here a socket plays it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <chrono>
#include <string>
#include <thread>

#include "event_loop.h"
#include "platform/desktops/wayland/wayland_as_user.h"
#include "process.h"
#include "socket_speaker.h"
#include "temp_dir.h"

namespace {

using os::JsonLines;

std::optional<QJsonObject> Read(JsonLines& reader, const std::string& bytes) {
  reader.Feed(bytes.data(), bytes.size());
  return reader.Next();
}

// The bridge's channel carries nothing but messages; the GNOME speaker's shares it with its
// standard error, and passes over a line that is no message. A line past the bound ends
// either.
TEST(JsonLinesWire, NonsenseBreaksAChannelOfMessagesOnlyAndOversizeBreaksAny) {
  struct Case {
    const char* what;
    std::string bytes;
    bool stray;  // a whole line that is no message, not past the bound
  } cases[] = {
      {"no JSON", "pid 4242\n", true},
      {"an array", "[1,2]\n", true},
      {"a string", "\"hello\"\n", true},
      {"cut short", "{\"hello\":\n", true},
      {"a sanitizer's report", "==4242==ERROR: AddressSanitizer\n", true},
      {"an empty line", "\n", true},
      {"a line past the bound, unfinished", std::string(os::kMaxJsonLineBytes + 1, 'x'), false},
      {"a line past the bound", "{\"a\":\"" + std::string(os::kMaxJsonLineBytes, 'x') + "\"}\n", false},
      {"a warning past the bound", std::string(os::kMaxJsonLineBytes + 1, 'x') + "\n", false},
      {"a warning, then a line past the bound", "warning\n" + std::string(os::kMaxJsonLineBytes + 1, 'x'), false},
  };
  for (const Case& c : cases) {
    for (const auto strays : {JsonLines::Strays::Refuse, JsonLines::Strays::PassOver}) {
      const bool passedOver = c.stray && strays == JsonLines::Strays::PassOver;
      SCOPED_TRACE(std::string(c.what) + (strays == JsonLines::Strays::PassOver ? ", passing strays over" : ""));
      JsonLines reader(strays);
      EXPECT_FALSE(Read(reader, c.bytes));
      EXPECT_EQ(reader.bad(), !passedOver);
      // Nothing after it is believed either, unless it was passed over.
      EXPECT_EQ(Read(reader, "{\"hello\":{}}\n").has_value(), passedOver);
    }
  }
}

TEST(WaylandBridgeWire, MessagesCutAnywhereComeWholeAndTitlesKeepTheirBytes) {
  os::TopLevelWindow window{os::kFirstWaylandWindow + 3, true, 0, "tab\there\nnewline \"quoted\" \\ ünï 漢 🙂",
                            "app\tid"};
  const QByteArray line = QJsonDocument(QJsonObject{{QStringLiteral("w"), os::bridge::EncodeWindow(window)}})
                              .toJson(QJsonDocument::Compact) +
                          '\n';
  const std::string twice = line.toStdString() + line.toStdString();
  JsonLines reader(JsonLines::Strays::Refuse);
  int seen = 0;
  for (char byte : twice) {
    reader.Feed(&byte, 1);
    while (auto message = reader.Next()) {
      ++seen;
      const auto decoded = os::bridge::DecodeWindow(message->value(QStringLiteral("w")), 0);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->id, window.id);
      EXPECT_EQ(decoded->caption, window.caption);
      EXPECT_EQ(decoded->className, window.className);
    }
  }
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(reader.bad());
}

TEST(WaylandBridgeWire, AMalformedWindowIsRefused) {
  const auto window = [](const char* json) {
    return os::bridge::DecodeWindow(
        QJsonDocument::fromJson(QByteArray("{\"w\":") + json + "}").object().value(QStringLiteral("w")), 0);
  };
  const std::string first = std::to_string(os::kFirstWaylandWindow);
  EXPECT_TRUE(window(("{\"id\":" + first + ",\"pid\":0,\"caption\":\"\",\"class\":\"\"}").c_str()));
  struct Case {
    const char* what;
    std::string json;
  } cases[] = {
      {"an X window's id", "{\"id\":4194305,\"pid\":0,\"caption\":\"\",\"class\":\"\"}"},
      {"no id", "{\"pid\":0,\"caption\":\"\",\"class\":\"\"}"},
      {"an id past 32 bits", "{\"id\":4294967296,\"pid\":0,\"caption\":\"\",\"class\":\"\"}"},
      {"a negative process", "{\"id\":" + first + ",\"pid\":-1,\"caption\":\"\",\"class\":\"\"}"},
      {"a fractional process", "{\"id\":" + first + ",\"pid\":1.5,\"caption\":\"\",\"class\":\"\"}"},
      {"a process as text", "{\"id\":" + first + ",\"pid\":\"1\",\"caption\":\"\",\"class\":\"\"}"},
      {"a caption that is no text", "{\"id\":" + first + ",\"pid\":0,\"caption\":7,\"class\":\"\"}"},
      {"no class", "{\"id\":" + first + ",\"pid\":0,\"caption\":\"\"}"},
      {"no object", "[]"},
  };
  for (const Case& c : cases) EXPECT_FALSE(window(c.json.c_str())) << c.what;
}

class FakeChild : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ours = os::UniqueFd(pair[0]);
    theirs = os::UniqueFd(pair[1]);
    userUid = ::geteuid() == 0 ? 65534 : ::geteuid();
  }
  void Say(const std::string& line) {
    ASSERT_EQ(::send(theirs.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  std::unique_ptr<os::WaylandBridge> Bridge() {
    Say("{\"hello\":{\"protocol\":\"kde\"}}\n");
    std::string error;
    auto bridge = os::WaylandBridge::Over(std::move(ours), -1, userUid, &error);
    EXPECT_TRUE(bridge) << error;
    return bridge;
  }
  std::string Window(std::uint32_t offset, pid_t pid, const char* caption) {
    return "{\"id\":" + std::to_string(os::kFirstWaylandWindow + offset) + ",\"pid\":" + std::to_string(pid) +
           ",\"caption\":\"" + caption + "\",\"class\":\"c\"}";
  }
  os::UniqueFd ours, theirs;
  uid_t userUid = 0;
};

TEST_F(FakeChild, AProcessNotOfTheCompositorsUserIsNamedByNone) {
  const pid_t users = testing_support::SleeperOf(userUid);
  auto bridge = Bridge();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->Protocol(), "kde");
  // PID 1 is root's: a child of the user's could name it to have root end it.
  Say("{\"snapshot\":{\"reachable\":true,\"error\":\"\",\"notice\":\"\",\"windows\":[" + Window(0, 1, "init") + "," +
      Window(1, users, "own") + "]}}\n");
  const os::WindowSnapshot snap = bridge->Snapshot();
  ASSERT_TRUE(snap.reachable) << snap.error;
  ASSERT_EQ(snap.windows.size(), 2u);
  EXPECT_EQ(snap.windows[0].pid, 0u);
  EXPECT_EQ(snap.windows[1].pid, static_cast<std::uint32_t>(users));

  Say("{\"owner\":1}\n");
  EXPECT_FALSE(bridge->OwnerPid(os::kFirstWaylandWindow));
  Say("{\"owner\":" + std::to_string(users) + "}\n");
  EXPECT_EQ(bridge->OwnerPid(os::kFirstWaylandWindow + 1), static_cast<std::uint32_t>(users));
  EXPECT_FALSE(bridge->Lost());
  ::kill(users, SIGKILL);
  ::waitpid(users, nullptr, 0);
}

TEST_F(FakeChild, ANoticeBehindAReplyIsHandedOnThoughTheSocketHasNoMore) {
  auto bridge = Bridge();
  ASSERT_TRUE(bridge);
  std::vector<os::WaylandWindowSource::Notice> notices;
  Say("{\"watching\":true}\n");
  bridge->Watch([&](const std::vector<os::WaylandWindowSource::Notice>& batch) {
    notices.insert(notices.end(), batch.begin(), batch.end());
  });
  // One write: the reply and, right behind it, the window's going and a retitle.
  Say("{\"snapshot\":{\"reachable\":true,\"error\":\"\",\"notice\":\"\",\"windows\":[]}}\n"
      "{\"notices\":[{\"kind\":\"gone\",\"window\":" +
      Window(0, 0, "") + "},{\"kind\":\"changed\",\"window\":" + Window(1, 1, "new\\ttitle") + "}]}\n");
  EXPECT_TRUE(bridge->Snapshot().reachable);
  for (int i = 0; i < 100 && notices.empty(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, os::WaylandWindowSource::Notice::Gone);
  EXPECT_EQ(notices[1].kind, os::WaylandWindowSource::Notice::Changed);
  EXPECT_EQ(notices[1].window.caption, "new\ttitle");
  EXPECT_EQ(notices[1].window.pid, 0u);  // root's PID 1, named by the user's process
  EXPECT_FALSE(bridge->Lost());
}

TEST_F(FakeChild, NonsenseOversizeSilenceOrTheEndIsALostCompositorNeverAHang) {
  struct Case {
    const char* what;
    std::string says;  // what comes instead of the snapshot
    bool hangUp;
  } cases[] = {
      {"no JSON", "garbage\n", false},
      {"a snapshot of the wrong form", "{\"snapshot\":{\"windows\":7}}\n", false},
      {"a window with an X id",
       "{\"snapshot\":{\"reachable\":true,\"error\":\"\",\"notice\":\"\",\"windows\":[" +
           std::string("{\"id\":5,\"pid\":0,\"caption\":\"\",\"class\":\"\"}]}}\n"),
       false},
      {"more than the bound", std::string(os::kMaxJsonLineBytes + 65536, '{'), false},
      {"the end", "", true},
      {"nothing, in time", "", false},  // takes the reply's timeout
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto bridge = Bridge();
    ASSERT_TRUE(bridge);
    bool lost = false;
    bridge->OnLost([&] { lost = true; });
    // The child's words may be more than the socket holds: written beside the read.
    std::thread child = testing_support::SpeakBeside(theirs, c.says, c.hangUp);
    const os::WindowSnapshot snap = bridge->Snapshot();
    EXPECT_FALSE(snap.reachable);
    EXPECT_FALSE(snap.error.empty());
    EXPECT_TRUE(lost);
    EXPECT_TRUE(bridge->Lost());
    EXPECT_FALSE(bridge->RequestClose(os::kFirstWaylandWindow));
    bridge.reset();  // ends the channel, so a writer still at it stops
    child.join();
  }
}

// A child that takes no more requests (stopped, or replaced by one that never reads) fills
// the channel: root's write waits for it only until the reply's deadline, and the bridge
// is lost, never held.
TEST_F(FakeChild, AChildThatStopsReadingIsLostAtTheDeadlineNotWaitedForForEver) {
  const int spare = ::dup(ours.get());
  ASSERT_GE(spare, 0);
  os::UniqueFd filler(spare);
  auto bridge = Bridge();
  ASSERT_TRUE(bridge);
  // Everything the socket holds, from root's side: the next request finds it full.
  const std::string junk(65536, 'x');
  while (::send(filler.get(), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  const auto start = std::chrono::steady_clock::now();
  const os::WindowSnapshot snap = bridge->Snapshot();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(snap.reachable);
  EXPECT_NE(snap.error.find("stopped reading"), std::string::npos) << snap.error;
  EXPECT_TRUE(bridge->Lost());
  // The reply's deadline is 5 s; a generous margin for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(15));
  // Lost is lost: the next request does not wait again.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(bridge->RequestClose(os::kFirstWaylandWindow));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
}

// What the child sends unasked while root awaits a reply is kept up to a bound, by count and
// by bytes; the rest is dropped, said once, and every window looked at again soon after.
TEST_F(FakeChild, AFloodWhileAReplyIsAwaitedIsCappedAndEveryWindowLookedAtAgain) {
  struct Case {
    const char* what;
    std::size_t lines;
    std::size_t titleBytes;
    std::size_t keptAtMost;
  } cases[] = {
      {"many small notices", os::WaylandBridge::kMaxKeptEvents + 500, 10, os::WaylandBridge::kMaxKeptEvents},
      {"a few large ones", 6, 3 << 20, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto bridge = Bridge();
    ASSERT_TRUE(bridge);
    std::size_t delivered = 0;
    std::vector<std::string> resyncs;
    Say("{\"watching\":true}\n");
    bridge->Watch([&](const std::vector<os::WaylandWindowSource::Notice>& batch) { delivered += batch.size(); });
    bridge->OnResync([&](const std::string& why) { resyncs.push_back(why); });
    std::string flood;
    const std::string title(c.titleBytes, 't');
    for (std::size_t i = 0; i < c.lines; ++i)
      flood += "{\"notices\":[{\"kind\":\"changed\",\"window\":" + Window(1, 0, title.c_str()) + "}]}\n";
    flood += "{\"snapshot\":{\"reachable\":true,\"error\":\"\",\"notice\":\"\",\"windows\":[]}}\n";
    std::thread child = testing_support::SpeakBeside(theirs, flood, false);
    EXPECT_TRUE(bridge->Snapshot().reachable);
    child.join();
    EXPECT_TRUE(testing_support::PumpUntil([&] { return !resyncs.empty(); }, 5000)) << "no second look";
    EXPECT_LE(delivered, c.keptAtMost);
    EXPECT_GT(delivered, 0u);
    ASSERT_EQ(resyncs.size(), 1u);
    EXPECT_NE(resyncs[0].find("dropped"), std::string::npos) << resyncs[0];
    EXPECT_FALSE(bridge->Lost());
  }
}

// Root's own connection, where the user's reader cannot be had: a socket that accepts and
// never answers costs one deadline, not a hang.
TEST(SilentCompositor, RootsOwnConnectionGivesUpAtItsDeadline) {
  testing_support::TempDir folder;
  const std::string path = folder.File("wayland-silent");
  os::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connections queue up and are never accepted, as a stopped compositor's would.
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  auto source = os::WaylandWindowSource::OpenHere(path, &error);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(source);
  EXPECT_NE(error.find("did not answer within 5 s"), std::string::npos) << error;
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
