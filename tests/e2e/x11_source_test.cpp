// The window source a service follows displays with, against a real X server with
// openbox and real clients: its notices, its close and kill, and the processes it names.
#include "platform/desktops/x11/x11_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "desktop_user.h"
#include "event_loop.h"
#include "x_client.h"
#include "x_server.h"
#include "x_suite.h"

using namespace testing_support;
using Notice = os::X11WindowSource::Notice;

namespace {

os::WindowHandle Handle(const std::string& hex) { return static_cast<os::WindowHandle>(std::stoul(hex, nullptr, 16)); }

std::string Describe(const std::vector<Notice>& notices) {
  std::string s;
  for (const Notice& n : notices) {
    s += std::to_string(n.kind) + " " + std::to_string(n.window.id) + " \"" + n.window.caption + "\" " +
         n.window.className + "\n";
  }
  return s;
}

class X11Source : public testing_support::XServerSuite {
 protected:
  // A source on `on` that keeps every notice it gives.
  std::unique_ptr<os::X11WindowSource> Watching(const XServer& on) {
    std::string error;
    auto source = os::X11WindowSource::Open(on.display(), {}, &error);
    EXPECT_TRUE(source) << error;
    if (source) {
      source->Watch([this](const std::vector<Notice>& batch) {
        ++batches;
        notices.insert(notices.end(), batch.begin(), batch.end());
      });
    }
    return source;
  }
  const Notice* Find(Notice::Kind kind, os::WindowHandle id, const std::string& caption = {},
                     const std::string& cls = {}) const {
    for (const Notice& n : notices) {
      if (n.kind == kind && n.window.id == id && (caption.empty() || n.window.caption == caption) &&
          (cls.empty() || n.window.className == cls)) {
        return &n;
      }
    }
    return nullptr;
  }

  std::vector<Notice> notices;
  int batches = 0;
};

}  // namespace

TEST_F(X11Source, NoticesTellWindowsAppearingChangingAndGoing) {
  auto source = Watching(*server);
  ASSERT_TRUE(source);
  XClient client(*server, {"caption=Vexlor Source One;class=one,VexSourceOne"});
  ASSERT_TRUE(client.ok());
  const os::WindowHandle id = Handle(client.ids()[0]);

  // Told as the client window the window manager framed, not as its frame.
  ASSERT_TRUE(PumpUntil([&] { return Find(Notice::Appeared, id, "Vexlor Source One", "VexSourceOne"); }))
      << Describe(notices);
  EXPECT_EQ(Find(Notice::Appeared, id)->window.pid, static_cast<std::uint32_t>(client.pid()));

  struct Step {
    const char* what;
    std::function<bool()> act;
    Notice::Kind kind;
    std::string caption, cls;
  };
  const std::vector<Step> steps = {
      {"retitle", [&] { return client.Rename(0, "Vexlor Source Two"); }, Notice::Changed, "Vexlor Source Two",
       "VexSourceOne"},
      {"retitle into a value", [&] { return client.Rename(0, "Vexlor Caf\\xc3\\xa9"); }, Notice::Changed,
       "Vexlor Caf\xC3\xA9", "VexSourceOne"},
      {"re-class", [&] { return client.Reclass(0, "two,VexSourceTwo"); }, Notice::Changed, "Vexlor Caf\xC3\xA9",
       "VexSourceTwo"},
      {"go", [&] { return client.Destroy(0); }, Notice::Gone, "", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    notices.clear();
    ASSERT_TRUE(step.act());
    ASSERT_TRUE(PumpUntil([&] { return Find(step.kind, id, step.caption, step.cls); })) << Describe(notices);
  }
  // Gone is the last word on it.
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(notices.back().window.id, id) << Describe(notices);
  EXPECT_EQ(notices.back().kind, Notice::Gone);
}

TEST_F(X11Source, AFloodOfWindowsGivesFewNoticesAndTheSurvivorsLatestCaption) {
  auto source = Watching(*server);
  ASSERT_TRUE(source);
  XClient client(*server, {});
  ASSERT_TRUE(client.ok());
  constexpr size_t kFlood = 2000;
  const std::string survivor = client.Flood(kFlood, "Vexlor Survivor");
  ASSERT_FALSE(survivor.empty());
  const os::WindowHandle id = Handle(survivor);

  // However its caption went on the way, the last notice about it has the last one.
  const auto latest = [&]() -> const Notice* {
    for (auto it = notices.rbegin(); it != notices.rend(); ++it) {
      if (it->window.id == id) return &*it;
    }
    return nullptr;
  };
  ASSERT_TRUE(PumpUntil([&] { return latest() && latest()->window.caption == "Vexlor Survivor"; }, 30000))
      << Describe(notices);
  PumpUntil([] { return false; }, 300);
  EXPECT_EQ(latest()->window.caption, "Vexlor Survivor");

  // Fewer notices than windows made (each was made, retitled and destroyed), and of the
  // flood's windows none is left standing.
  EXPECT_LT(notices.size(), kFlood) << batches << " batches";
  std::set<os::WindowHandle> standing;
  for (const Notice& n : notices) {
    if (n.kind == Notice::Gone) {
      standing.erase(n.window.id);
    } else if (n.window.className == "VexFlood") {
      standing.insert(n.window.id);
    }
  }
  EXPECT_EQ(standing, std::set<os::WindowHandle>{id});
}

TEST_F(X11Source, RequestCloseReachesAClientThatTakesIt) {
  // Through the window manager when one runs, else to the window itself; a window that
  // takes neither way is not asked.
  XServer bare(false);
  ASSERT_TRUE(bare.ok()) << bare.error();
  struct Case {
    const XServer* on;
    const char* spec;
    bool asked;
  };
  const std::vector<Case> cases = {
      {server, "caption=Vexlor Close Managed;class=c,VexClose;protocols", true},
      {&bare, "caption=Vexlor Close Bare;class=c,VexClose;protocols", true},
      {&bare, "caption=Vexlor Close Deaf;class=c,VexClose", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    XClient client(*c.on, {c.spec});
    ASSERT_TRUE(client.ok());
    if (c.on == server) {
      ASSERT_TRUE(server->WaitForManaged(client.ids()[0]));
    }
    std::string error;
    auto source = os::X11WindowSource::Open(c.on->display(), {}, &error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->RequestClose(Handle(client.ids()[0])), c.asked);
    if (c.asked) {
      EXPECT_TRUE(client.WaitClosed(0));
    }
  }
}

TEST_F(X11Source, NamesTheTrueProcessesOfAWindowTheServerAndTheWindowManager) {
  XClient client(*server, {"caption=Vexlor Owner;class=o,VexOwner;pid=424242"});
  ASSERT_TRUE(client.ok());
  std::string error;
  auto source = os::X11WindowSource::Open(server->display(), {}, &error);
  ASSERT_TRUE(source) << error;
  EXPECT_EQ(source->DisplayName(), server->display());
  EXPECT_EQ(source->OwnerPid(Handle(client.ids()[0])).pid, static_cast<std::uint32_t>(client.pid()));  // not the claim
  EXPECT_EQ(source->ServerPid(), static_cast<std::uint32_t>(server->serverPid()));
  EXPECT_EQ(source->WindowManagerPid(), static_cast<std::uint32_t>(server->windowManagerPid()));

  XServer bare(false);
  ASSERT_TRUE(bare.ok()) << bare.error();
  auto bareSource = os::X11WindowSource::Open(bare.display(), {}, &error);
  ASSERT_TRUE(bareSource) << error;
  EXPECT_EQ(bareSource->WindowManagerPid(), 0u);
  EXPECT_EQ(bareSource->ServerPid(), static_cast<std::uint32_t>(bare.serverPid()));

  // The kill ends the client's connection, and with it the client.
  EXPECT_TRUE(source->KillClient(Handle(client.ids()[0])));
  EXPECT_NE(client.Wait(10000), -1);
  EXPECT_FALSE(source->Broken());
}

TEST_F(X11Source, AnUnreachableDisplaySaysWhich) {
  std::string error;
  EXPECT_EQ(os::X11WindowSource::Open(":4711", {}, &error), nullptr);
  EXPECT_EQ(error, "Cannot reach the X display \":4711\"");
}

TEST_F(X11Source, WhatAClientSetsIsReadOnlyUpToItsBound) {
  // No window manager, whose own client list would replace the one set here.
  XServer bare(false);
  ASSERT_TRUE(bare.ok()) << bare.error();
  XClient client(bare, {"caption=Vexlor Long Instance;class=x,VexLong;longinstance=4000;protocols",
                        "caption=Vexlor Too Long;class=x,VexTooLong;longinstance=70000;protocols=5000"});
  ASSERT_TRUE(client.ok());
  // Any client may set the root's client list, as long as it likes.
  ASSERT_TRUE(client.SetRootClients(70000));
  std::string error;
  auto source = os::X11WindowSource::Open(bare.display(), {}, &error);
  ASSERT_TRUE(source) << error;
  const os::WindowSnapshot snap = source->Snapshot();
  ASSERT_TRUE(snap.reachable) << snap.error;
  EXPECT_NE(snap.notice.find("the window manager lists more than 65536 clients"), std::string::npos) << snap.notice;
  std::map<std::string, std::string> classes;
  for (const os::TopLevelWindow& w : snap.windows) classes[w.caption] = w.className;
  // An instance name past the first fetch is read past; one past the bound leaves the
  // class unread, which the client chose.
  EXPECT_EQ(classes["Vexlor Long Instance"], "VexLong");
  EXPECT_EQ(classes.count("Vexlor Too Long"), 1u);
  EXPECT_EQ(classes["Vexlor Too Long"], "");
  // WM_DELETE_WINDOW first in a short list is found; buried past the bound, it is not.
  EXPECT_TRUE(source->RequestClose(Handle(client.ids()[0])));
  EXPECT_FALSE(source->RequestClose(Handle(client.ids()[1])));
  EXPECT_FALSE(source->Broken());
}

TEST(X11SourceCookie, ASessionsCookieFileIsTakenOnlyAsASmallRegularFileOfItsUser) {
  const std::string unavailable = DesktopUser::Unavailable("to run an X server as a user", {"Xvfb"});
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  DesktopUser user("vexlor-e2e-xcookie", "xcookie", DesktopUser::Account::RemovedAfter);
  ASSERT_TRUE(user.ok()) << user.error();
  const std::string good = user.home() + "/Xauthority";
  ASSERT_TRUE(WriteCookieFile(good, "fedcba9876543210"));
  const auto handOver = [&](const std::string& path) { return lchown(path.c_str(), user.uid(), user.gid()) == 0; };
  ASSERT_TRUE(handOver(good));
  XServer own(user.AsUser({}, {}), good);
  ASSERT_TRUE(own.ok()) << own.error();

  // What the user may put at the name instead.
  const std::string huge = user.home() + "/huge";
  {
    const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);  // 1 GiB, sparse
    close(fd);
  }
  const std::string fifo = user.home() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = user.home() + "/zero";
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {huge, fifo, zero}) ASSERT_TRUE(handOver(path)) << path;
  const std::string roots = user.home() + "/roots";  // the cookie itself, but root's file
  ASSERT_TRUE(WriteCookieFile(roots, "fedcba9876543210"));

  struct Case {
    std::string path;
    const char* refusedFor;  // nullptr: taken
  };
  const std::vector<Case> cases = {
      {good, nullptr},
      {huge, "it holds 1073741824 bytes"},
      {fifo, "a FIFO"},
      {zero, "a symbolic link"},
      {roots, "it belongs to user 0, not to the session's user"},
  };
  // Refused, the display is connected to without a cookie, which this server refuses;
  // and once the server admits root by name, it is served all the same, and says why
  // without the cookie.
  for (const bool rootAdmitted : {false, true}) {
    if (rootAdmitted) {
      XClient admitter(own, {});
      ASSERT_TRUE(admitter.ok());
      ASSERT_TRUE(admitter.Admit("root"));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (rootAdmitted ? ", root admitted" : ""));
      const auto start = std::chrono::steady_clock::now();
      std::string error;
      auto source = os::X11WindowSource::Open(own.display(), {c.path, user.uid()}, &error);
      // At once: nothing is read of a file refused, and the server answers at once.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
      if (!c.refusedFor) {
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->CookieNotice(), "");
        continue;
      }
      const std::string refused = "is refused: " + std::string(c.refusedFor);
      if (rootAdmitted) {
        ASSERT_TRUE(source) << error;
        EXPECT_NE(source->CookieNotice().find(refused), std::string::npos) << source->CookieNotice();
      } else {
        EXPECT_FALSE(source);
        EXPECT_NE(error.find(refused), std::string::npos) << error;
        // The server's own words come quoted, never as lines of their own.
        EXPECT_NE(error.find("it refused the connection: \"Authorization required"), std::string::npos) << error;
      }
    }
  }
}
