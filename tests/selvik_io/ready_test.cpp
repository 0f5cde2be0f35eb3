// Readiness through a NOTIFY_SOCKET the test binds, by path and by abstract name.
#include "selvik/ready.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A datagram socket bound to `name` (a path, or '@' for an abstract one).
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string Receive() {
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ReadyTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  }
};

TEST_F(ReadyTest, ReadyIsOneDatagramToThePathOrAbstractName) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string names[] = {dir.filePath(QStringLiteral("notify")).toStdString(),
                               "@selvik-ready-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Listener listener(name);
    ASSERT_TRUE(listener.bound());
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    QString error;
    ASSERT_TRUE(selvik::NotifyReady(&error)) << error.toStdString();
    EXPECT_EQ(listener.Receive(), "READY=1");
    EXPECT_EQ(listener.Receive(), "");
  }
}

TEST_F(ReadyTest, WithoutAServiceManagerThereIsNothingToTell) {
  ::unsetenv("NOTIFY_SOCKET");
  QString error;
  EXPECT_TRUE(selvik::NotifyReady(&error));
  EXPECT_TRUE(error.isEmpty());
}

TEST_F(ReadyTest, AnUnusableSocketIsAnError) {
  const std::string cases[] = {"relative/notify", "/nonexistent/selvik/notify",
                               "@selvik-nobody-listens-" + std::to_string(::getpid()), "/" + std::string(200, 'x')};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    QString error;
    EXPECT_FALSE(selvik::NotifyReady(&error));
    EXPECT_FALSE(error.isEmpty());
  }
}

// WATCHDOG_USEC as systemd sets it, and only for the process WATCHDOG_PID names: a child
// that inherited both must not believe it has a watchdog to tell.
TEST_F(ReadyTest, TheWatchdogIsThisProcesssOnlyAndAWholeNumber) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // empty: unset
    std::int64_t expected;
  };
  const Case cases[] = {
      {nullptr, "", 0},
      {"30000000", "", 30000000},
      {"30000000", self, 30000000},
      {"30000000", std::to_string(::getpid() + 1), 0},
      {"30000000", "self", 0},
      {"30s", "", 0},
      {"-5", "", 0},
      {"0", "", 0},
      {"", "", 0},
      {"99999999999999999999999", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid);
    if (c.usec) {
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (c.pid.empty()) {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    EXPECT_EQ(selvik::WatchdogUsec(), c.expected);
  }

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string name = dir.filePath(QStringLiteral("notify")).toStdString();
  Listener listener(name);
  ASSERT_TRUE(listener.bound());
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  QString error;
  ASSERT_TRUE(selvik::NotifyWatchdog(&error)) << error.toStdString();
  EXPECT_EQ(listener.Receive(), "WATCHDOG=1");
}

}  // namespace
