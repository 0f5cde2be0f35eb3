#include "platform/desktops/gnome/gnome_wire.h"

#include <QJsonValue>
#include <QString>
#include <climits>
#include <cmath>
#include <limits>

namespace os::gnome_wire {

namespace {

// A number of the shell's as an int; a fraction, NaN or a value past the range is none.
// (A cast of such a double is undefined, and 1.5 is no state.)
int WholeOf(const QVariant& value) {
  bool ok = false;
  const double d = value.toDouble(&ok);
  if (!ok || !(d >= INT_MIN && d <= INT_MAX) || d != std::floor(d)) return 0;
  return static_cast<int>(d);
}

}  // namespace

std::uint32_t PidFromJson(const QJsonValue& value) {
  // toInteger() would hand a value past 32 bits over cut to its low bits: 2^32 + 5 would
  // name process 5.
  const qint64 pid = value.toInteger(-1);
  return pid >= 0 && pid <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(pid) : 0;
}

QJsonObject ToJson(const GnomeWindow& w) {
  return {{QStringLiteral("id"), QString::number(w.id)},
          {QStringLiteral("pid"), static_cast<qint64>(w.pid)},
          {QStringLiteral("title"), QString::fromStdString(w.title)},
          {QStringLiteral("class"), QString::fromStdString(w.wmClass)},
          {QStringLiteral("app"), QString::fromStdString(w.appId)},
          {QStringLiteral("x11"), w.xwayland}};
}

GnomeWindow FromJson(const QJsonObject& o) {
  GnomeWindow w;
  w.id = o.value(QStringLiteral("id")).toString().toULongLong();
  w.pid = PidFromJson(o.value(QStringLiteral("pid")));
  w.title = o.value(QStringLiteral("title")).toString().toStdString();
  w.wmClass = o.value(QStringLiteral("class")).toString().toStdString();
  w.appId = o.value(QStringLiteral("app")).toString().toStdString();
  w.xwayland = o.value(QStringLiteral("x11")).toBool();
  return w;
}

QJsonObject ToJson(const GnomeExtensionInfo& info) {
  return {{QStringLiteral("answered"), info.answered},
          {QStringLiteral("installed"), info.installed},
          {QStringLiteral("type"), info.type},
          {QStringLiteral("state"), info.state},
          {QStringLiteral("path"), QString::fromStdString(info.path)},
          {QStringLiteral("error"), QString::fromStdString(info.error)}};
}

GnomeExtensionInfo InfoFromJson(const QJsonObject& o) {
  GnomeExtensionInfo info;
  info.answered = o.value(QStringLiteral("answered")).toBool();
  info.installed = o.value(QStringLiteral("installed")).toBool();
  info.type = o.value(QStringLiteral("type")).toInt();
  info.state = o.value(QStringLiteral("state")).toInt();
  info.path = o.value(QStringLiteral("path")).toString().toStdString();
  info.error = o.value(QStringLiteral("error")).toString().toStdString();
  return info;
}

GnomeExtensionInfo InfoFromFields(const QVariantMap& fields) {
  GnomeExtensionInfo info;
  info.answered = true;
  // The shell answers an empty dictionary for an extension it does not know.
  info.installed = fields.contains(QStringLiteral("uuid"));
  info.type = WholeOf(fields.value(QStringLiteral("type")));
  info.state = WholeOf(fields.value(QStringLiteral("state")));
  info.path = fields.value(QStringLiteral("path")).toString().toStdString();
  info.error = fields.value(QStringLiteral("error")).toString().toStdString();
  return info;
}

}  // namespace os::gnome_wire
