// Desktop notices against python3-dbusmock's notification_daemon template on the session
// bus of a throwaway ordinary user. The bus lets only that user call Notify, so a notice
// that arrives was sent as the user and not as root.
#include "selvik/notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusMessage>
#include <chrono>

#include "buses.h"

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

  std::unique_ptr<ThrowawayUser> user_;
  std::unique_ptr<PrivateBus> bus_;
  selvik::Notifier notifier_;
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
    EXPECT_EQ(Notices().size(), step.noticesAfter);
  }
}

TEST_F(NotifierTest, FailuresAreToldAndNeverSentAsRoot) {
  QString error;
  EXPECT_FALSE(notifier_.Notify(0, QStringLiteral("Firefox"), QStringLiteral("why"), &error));
  EXPECT_FALSE(error.isEmpty());

  // A user whose bus is not there: the sender's reason comes back.
  error.clear();
  const std::uint32_t nobody = 65534;
  EXPECT_FALSE(notifier_.Notify(nobody, QStringLiteral("Firefox"), QStringLiteral("why"), &error));
  EXPECT_TRUE(error.contains(QStringLiteral("not shown"))) << error.toStdString();
  EXPECT_TRUE(Notices().empty());
}

}  // namespace
