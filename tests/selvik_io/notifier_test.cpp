// Desktop notices against python3-dbusmock's notification_daemon template on the session
// bus of a throwaway ordinary user. The bus lets only that user call Notify, so a notice
// that arrives was sent as the user and not as root.
#include "selvik/notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QTemporaryDir>
#include <chrono>
#include <thread>

#include "buses.h"
#include "platform/os/unique_fd.h"

namespace {

using selvik_test::CallOn;
using selvik_test::MockCalls;
using selvik_test::PrivateBus;
using selvik_test::ThrowawayUser;

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

class NotifierTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    QString error;
    user_ = ThrowawayUser::Create(&error);
    ASSERT_TRUE(user_) << error.toStdString();
    // Root is let onto the bus to read the stand-in's record, and kept from Notify: a
    // notice that arrives was sent by the user.
    const QString policy = QStringLiteral(
                               "  <policy context=\"default\">\n"
                               "    <allow user=\"root\"/>\n"
                               "    <deny send_destination=\"org.freedesktop.Notifications\"\n"
                               "          send_interface=\"org.freedesktop.Notifications\"/>\n"
                               "  </policy>\n"
                               "  <policy user=\"%1\">\n"
                               "    <allow send_destination=\"org.freedesktop.Notifications\"\n"
                               "           send_interface=\"org.freedesktop.Notifications\"/>\n"
                               "  </policy>\n")
                               .arg(user_->account().name);
    bus_ = PrivateBus::Start(user_->account(), policy, &error);
    ASSERT_TRUE(bus_) << error.toStdString();
    ASSERT_TRUE(bus_->StartMock(QStringLiteral("notification_daemon"), false, kNotifications, &error))
        << error.toStdString();
    notifier_.SetBusAddressOf([this](std::uint32_t uid) {
      return uid == user_->account().uid ? bus_->address() : QStringLiteral("unix:path=/nonexistent");
    });
    notifier_.SetClock([this] { return now_; });
    notifier_.OnFailure([this](std::uint32_t, const QString&, const QString& why) { failures_ << why; });
  }
  void TearDown() override {
    bus_.reset();
    user_.reset();
  }

  std::vector<QVariantList> Notices() {
    std::vector<QVariantList> out;
    for (const auto& [method, arguments] : MockCalls(bus_->Connection(), kNotifications, kPath))
      if (method == QStringLiteral("Notify")) out.push_back(arguments);
    return out;
  }
  std::uint32_t Uid() const { return user_->account().uid; }
  // Runs the event loop until every sender has ended and been reaped.
  bool SendersDone(int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (notifier_.Pending() != 0 && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QCoreApplication::processEvents();
    return notifier_.Pending() == 0;
  }

  std::unique_ptr<ThrowawayUser> user_;
  std::unique_ptr<PrivateBus> bus_;
  selvik::Notifier notifier_;
  QStringList failures_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(NotifierTest, TheNoticeReachesTheUsersBusSentAsTheUser) {
  // The fixture's own check: root itself is turned away by this bus.
  const QDBusMessage asRoot =
      CallOn(bus_->Connection(), kNotifications, kPath, kNotifications, QStringLiteral("Notify"),
             {QStringLiteral("x"), QVariant::fromValue(uint(0)), QString(), QStringLiteral("s"), QStringLiteral("b"),
              QStringList(), QVariantMap(), QVariant::fromValue(int(-1))});
  ASSERT_EQ(asRoot.errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));

  QString error;
  ASSERT_TRUE(notifier_.Notify(Uid(), QStringLiteral("Firefox"),
                               QStringLiteral("Its window \"Casino\" is on the prohibition list."), &error))
      << error.toStdString();
  ASSERT_TRUE(SendersDone());
  EXPECT_TRUE(failures_.isEmpty()) << failures_.join(QStringLiteral("; ")).toStdString();
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].value(0).toString(), QStringLiteral("Selvik"));
  EXPECT_EQ(notices[0].value(3).toString(), QStringLiteral("Firefox was closed"));
  EXPECT_EQ(notices[0].value(4).toString(), QStringLiteral("Its window \"Casino\" is on the prohibition list."));
}

TEST_F(NotifierTest, OneNoticePerProgramPerMinute) {
  QString error;
  struct Step {
    std::chrono::seconds at;
    QString program;
    std::size_t noticesAfter;
  };
  const std::vector<Step> steps = {
      {std::chrono::seconds(0), QStringLiteral("Firefox"), 1},
      {std::chrono::seconds(1), QStringLiteral("Firefox"), 1},   // held back
      {std::chrono::seconds(2), QStringLiteral("xterm"), 2},     // another program
      {std::chrono::seconds(59), QStringLiteral("Firefox"), 2},  // still within the minute
      {std::chrono::seconds(60), QStringLiteral("Firefox"), 3},
  };
  const auto start = now_;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.program.toStdString() + " at " + std::to_string(step.at.count()) + " s");
    now_ = start + step.at;
    EXPECT_TRUE(notifier_.Notify(Uid(), step.program, QStringLiteral("why"), &error)) << error.toStdString();
    ASSERT_TRUE(SendersDone());
    EXPECT_EQ(Notices().size(), step.noticesAfter);
  }
}

TEST_F(NotifierTest, FailuresAreToldAndNeverSentAsRoot) {
  QString error;
  EXPECT_FALSE(notifier_.Notify(0, QStringLiteral("Firefox"), QStringLiteral("why"), &error));
  EXPECT_FALSE(error.isEmpty());

  // A user whose bus is not there: the sender's reason comes back, once it is known.
  error.clear();
  const std::uint32_t nobody = 65534;
  EXPECT_TRUE(notifier_.Notify(nobody, QStringLiteral("Firefox"), QStringLiteral("why"), &error));
  ASSERT_TRUE(SendersDone());
  ASSERT_EQ(failures_.size(), 1);
  EXPECT_TRUE(failures_[0].contains(QStringLiteral("not shown"))) << failures_[0].toStdString();
  EXPECT_TRUE(Notices().empty());
}

// The sender runs as the user, whose bus may never answer (or who stops the sender): the
// service does not wait for it. Notify returns at once; past its deadline the sender is
// killed and reaped, and the failure told then.
TEST_F(NotifierTest, ABusThatNeverAnswersHoldsNothingAndTheSenderIsReaped) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  ::chmod(folder.path().toLocal8Bit().constData(), 0755);
  const std::string path = (folder.path() + QStringLiteral("/silent-bus")).toStdString();
  const os::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  // The connection is queued and never accepted: the sender's greeting is never answered.
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  notifier_.SetBusAddressOf([&](std::uint32_t) { return QStringLiteral("unix:path=") + QString::fromStdString(path); });
  notifier_.SetSenderDeadline(std::chrono::milliseconds(1500));

  QString error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(notifier_.Notify(Uid(), QStringLiteral("Firefox"), QStringLiteral("why"), &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "Notify waited on the sender";
  EXPECT_EQ(notifier_.Pending(), 1u);
  ASSERT_TRUE(SendersDone());
  ASSERT_EQ(failures_.size(), 1);
  EXPECT_TRUE(failures_[0].contains(QStringLiteral("took longer than 1.5 s"))) << failures_[0].toStdString();
}

}  // namespace
