#include "buses.h"

#include <pwd.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <atomic>

namespace selvik_test {
namespace {

// Gives each bus a connection name of its own, since connectToBus hands back an existing
// connection when the name is already in use.
std::atomic<int> counter{0};

// Merged channels let the error carry everything the program printed. A timeout of 30 s, a crash
// or a nonzero exit all count as failure.
bool Run(const QString& program, const QStringList& arguments, QString* error) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
    return false;
  }
  return true;
}

// As `runAs` when given: setpriv drops to the account with its groups, as a login would.
void StartAs(QProcess& process, const std::optional<Account>& runAs, const QString& program,
             const QStringList& arguments) {
  // With no account, the program runs as the test process itself.
  if (!runAs) {
    process.start(program, arguments);
    return;
  }
  // The test's working folder may be one the account cannot enter.
  process.setWorkingDirectory(QStringLiteral("/"));
  // setpriv sets the real and effective uid and gid and loads the account's supplementary groups.
  // "--" ends setpriv's own options, so the program's arguments are not read as its own.
  QStringList all = {QStringLiteral("--reuid=%1").arg(runAs->uid), QStringLiteral("--regid=%1").arg(runAs->gid),
                     QStringLiteral("--init-groups"), QStringLiteral("--"), program};
  all += arguments;
  process.start(QStringLiteral("setpriv"), all);
}

// A polite terminate first, with 5 s to exit, then kill.
void Stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}

}  // namespace

// The name carries the process id, so runs at the same time do not collide. The account gets no
// home, a nologin shell and a group of its own.
std::unique_ptr<ThrowawayUser> ThrowawayUser::Create(QString* error) {
  auto user = std::unique_ptr<ThrowawayUser>(new ThrowawayUser);
  const QString name = QStringLiteral("selvikio%1").arg(::getpid());
  if (!Run(QStringLiteral("useradd"),
           {QStringLiteral("--no-create-home"), QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
            QStringLiteral("--user-group"), name},
           error))
    return nullptr;
  // The name is set before the lookup, so if the lookup fails the destructor of `user` still
  // deletes the account.
  user->account_.name = name;
  const passwd* entry = ::getpwnam(name.toLocal8Bit().constData());
  if (entry == nullptr) {
    *error = QStringLiteral("useradd made no %1").arg(name);
    return nullptr;
  }
  user->account_.uid = entry->pw_uid;
  user->account_.gid = entry->pw_gid;
  return user;
}

ThrowawayUser::~ThrowawayUser() {
  // An empty name means useradd never succeeded, so there is nothing to delete. A failing userdel
  // is ignored.
  if (account_.name.isEmpty()) return;
  QString ignored;
  Run(QStringLiteral("userdel"), {account_.name}, &ignored);
}

std::unique_ptr<PrivateBus> PrivateBus::Start(const std::optional<Account>& runAs, const QString& extraPolicy,
                                              QString* error) {
  auto bus = std::unique_ptr<PrivateBus>(new PrivateBus);
  bus->runAs_ = runAs;
  if (!bus->dir_.isValid()) {
    *error = QStringLiteral("no temporary folder");
    return nullptr;
  }
  // The folder goes to the account so a daemon running as it can create its socket there.
  if (runAs && (::chown(bus->dir_.path().toLocal8Bit().constData(), runAs->uid, runAs->gid) != 0)) {
    *error = QStringLiteral("cannot hand the bus folder to %1").arg(runAs->name);
    return nullptr;
  }
  const QString config = bus->dir_.filePath(QStringLiteral("bus.conf"));
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) {
    *error = QStringLiteral("cannot write %1").arg(config);
    return nullptr;
  }
  // unix:dir makes the daemon pick a socket inside the folder. The default policy allows every
  // send, eavesdrop and name. `extraPolicy` lands at %2, just before the closing tag.
  file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig>\n"
                            "  <type>session</type>\n"
                            "  <listen>unix:dir=%1</listen>\n"
                            "  <auth>EXTERNAL</auth>\n"
                            "  <policy context=\"default\">\n"
                            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                            "    <allow eavesdrop=\"true\"/>\n"
                            "    <allow own=\"*\"/>\n"
                            "  </policy>\n"
                            "%2"
                            "</busconfig>\n")
                 .arg(bus->dir_.path(), extraPolicy)
                 .toUtf8());
  file.close();
  // The file stays owned by the test process, so read for group and others lets a daemon running
  // as another account read it.
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);

  // --print-address writes the bus address as the first line on stdout. --nofork keeps the daemon
  // as this QProcess, so Stop reaches it.
  StartAs(bus->daemon_, runAs, QStringLiteral("dbus-daemon"),
          {QStringLiteral("--config-file=") + config, QStringLiteral("--print-address"), QStringLiteral("--nofork")});
  if (!bus->daemon_.waitForStarted(10000)) {
    *error = QStringLiteral("dbus-daemon does not start: ") + bus->daemon_.errorString();
    return nullptr;
  }
  // Waits up to 10 s, in 100 ms steps, for a whole line to arrive.
  const QDeadlineTimer deadline(10000);
  while (!bus->daemon_.canReadLine() && !deadline.hasExpired()) bus->daemon_.waitForReadyRead(100);
  bus->address_ = QString::fromLocal8Bit(bus->daemon_.readLine()).trimmed();
  // No address line means the daemon did not get going, so its stderr is passed on as the reason.
  if (bus->address_.isEmpty()) {
    *error =
        QStringLiteral("dbus-daemon told no address: ") + QString::fromLocal8Bit(bus->daemon_.readAllStandardError());
    return nullptr;
  }
  bus->connectionName_ = QStringLiteral("test-bus-%1").arg(counter++);
  return bus;
}

PrivateBus::~PrivateBus() {
  // Disconnecting comes before stopping the daemon the connection uses.
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
  for (auto& mock : mocks_) Stop(*mock);
  Stop(daemon_);
}

QDBusConnection PrivateBus::Connection() { return QDBusConnection::connectToBus(address_, connectionName_); }

bool PrivateBus::StartMock(const QString& templateName, bool system, const QString& busName, QString* error) {
  auto mock = std::make_unique<QProcess>();
  // The variable picks which bus dbusmock joins, and both point it at this private bus.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(system ? QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS") : QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                     address_);
  mock->setProcessEnvironment(environment);
  // The mock's stderr goes straight to the test's own.
  mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList arguments = {QStringLiteral("-m"), QStringLiteral("dbusmock")};
  if (system) arguments << QStringLiteral("--system");
  arguments << QStringLiteral("--template") << templateName;
  // Debian's python3-dbusmock belongs to the system's Python, not whichever is first in PATH.
  StartAs(*mock, runAs_, QStringLiteral("/usr/bin/python3"), arguments);
  // The raw pointer lets the wait watch the process. Storing it in `mocks_` first means the
  // destructor stops it even when this call fails.
  QProcess* started = mock.get();
  mocks_.push_back(std::move(mock));
  QDBusConnection bus = Connection();
  const QDeadlineTimer deadline(20000);
  // Polls every 50 ms for up to 20 s, giving up early once the mock has exited.
  while (!deadline.hasExpired()) {
    if (bus.interface()->isServiceRegistered(busName).value()) return true;
    if (started->state() == QProcess::NotRunning) break;
    QThread::msleep(50);
  }
  *error = QStringLiteral("dbusmock's %1 did not take %2").arg(templateName, busName);
  return false;
}

QDBusMessage CallOn(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                    const QString& method, const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  // Blocks for the reply, for at most 10 s.
  return bus.call(message, QDBus::Block, 10000);
}

std::vector<std::pair<QString, QVariantList>> MockCalls(QDBusConnection bus, const QString& service,
                                                        const QString& path) {
  std::vector<std::pair<QString, QVariantList>> out;
  const QDBusMessage reply =
      CallOn(bus, service, path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetCalls"), {});
  // An error reply, or one with no arguments, yields an empty list.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
  const auto argument = reply.arguments().at(0).value<QDBusArgument>();
  argument.beginArray();
  while (!argument.atEnd()) {
    qulonglong time = 0;
    QString name;
    QVariantList arguments;
    argument.beginStructure();
    // Each record is (time, method name, arguments). The time is read only to reach the fields
    // after it.
    argument >> time >> name >> arguments;
    argument.endStructure();
    out.emplace_back(name, arguments);
  }
  argument.endArray();
  return out;
}

}  // namespace selvik_test
