#pragma once
// Stand-ins for the system's services: a private dbus-daemon, python3-dbusmock's templates
// on it, and a throwaway ordinary user to own a session bus.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>
#include <optional>

namespace selvik_test {

struct Account {
  QString name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// useradd of a throwaway account (as root only); userdel on destruction.
class ThrowawayUser {
 public:
  static std::unique_ptr<ThrowawayUser> Create(QString* error);
  ~ThrowawayUser();
  const Account& account() const { return account_; }

 private:
  Account account_;
};

// A dbus-daemon on its own socket, run as `runAs` when given; its policy may be extended
// with `extraPolicy` (XML inside <busconfig>).
class PrivateBus {
 public:
  static std::unique_ptr<PrivateBus> Start(const std::optional<Account>& runAs, const QString& extraPolicy,
                                           QString* error);
  ~PrivateBus();
  const QString& address() const { return address_; }
  // Starts `python3 -m dbusmock [--system] --template NAME` on this bus and waits for
  // `busName` to appear.
  bool StartMock(const QString& templateName, bool system, const QString& busName, QString* error);
  // A connection of this test process to the bus.
  QDBusConnection Connection();

 private:
  PrivateBus() = default;
  std::optional<Account> runAs_;
  QTemporaryDir dir_;
  QString address_;
  QString connectionName_;
  QProcess daemon_;
  std::vector<std::unique_ptr<QProcess>> mocks_;
};

// Calls `method` on `path` of `service` and waits for the reply.
QDBusMessage CallOn(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                    const QString& method, const QVariantList& arguments);

// The method calls a dbusmock object recorded (org.freedesktop.DBus.Mock.GetCalls), as
// (method name, arguments).
std::vector<std::pair<QString, QVariantList>> MockCalls(QDBusConnection bus, const QString& service,
                                                        const QString& path);

}  // namespace selvik_test
