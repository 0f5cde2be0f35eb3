#pragma once
// The properties of GNOME Shell's extension's word as root decodes it, for anything the
// user's speaker or shell may send: the speaker's JSON lines (windows, the extension's
// state) and the shell's GetExtensionInfo dictionary. A pid is a 32-bit number or none,
// never the low bits of a larger one; a type or state is a whole number or 0, never a
// cast out of range; what is decoded and printed again reads back the same; the window
// line takes the class, else the app id; handles name one window each; and a session is
// watched only where the extension is the system's, enabled and answering.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/desktops/gnome/gnome_source.h"
#include "platform/desktops/gnome/gnome_wire.h"
#include "platform/os/text.h"

namespace fuzz {

inline bool SameWindow(const os::GnomeWindow& a, const os::GnomeWindow& b) {
  return a.id == b.id && a.pid == b.pid && a.title == b.title && a.wmClass == b.wmClass && a.appId == b.appId &&
         a.xwayland == b.xwayland;
}

inline bool SameInfo(const os::GnomeExtensionInfo& a, const os::GnomeExtensionInfo& b) {
  return a.answered == b.answered && a.installed == b.installed && a.type == b.type && a.state == b.state &&
         a.path == b.path && a.error == b.error;
}

inline std::string CheckGnomeWindow(const QJsonValue& value, os::GnomeHandles* handles,
                                    std::set<os::WindowHandle>* given) {
  const os::GnomeWindow w = os::gnome_wire::FromJson(value.toObject());
  const QJsonValue pid = value.toObject().value(QStringLiteral("pid"));
  if (w.pid != 0 && !(pid.isDouble() && pid.toDouble() == static_cast<double>(w.pid)))
    return "a pid that is not the number the line said: " + std::to_string(w.pid);
  if (!os::IsValidUtf8(w.title) || !os::IsValidUtf8(w.wmClass) || !os::IsValidUtf8(w.appId))
    return "a text that is no UTF-8";
  const QByteArray printed = QJsonDocument(os::gnome_wire::ToJson(w)).toJson(QJsonDocument::Compact);
  if (!SameWindow(os::gnome_wire::FromJson(QJsonDocument::fromJson(printed).object()), w))
    return "a window printed again reads back otherwise";
  const os::TopLevelWindow line = os::GnomeWindowLine(w, 7);
  if (line.id != 7 || line.caption != w.title || line.className != (w.wmClass.empty() ? w.appId : w.wmClass))
    return "the window line is not the title and the class, else the app id";
  const os::WindowHandle handle = handles->HandleOf(w.id);
  if (handles->IdOf(handle) != w.id) return "a handle names another window";
  if (handles->HandleOf(w.id) != handle) return "one window got two handles";
  given->insert(handle);
  return {};
}

inline std::string CheckInfo(const os::GnomeExtensionInfo& info) {
  const QByteArray printed = QJsonDocument(os::gnome_wire::ToJson(info)).toJson(QJsonDocument::Compact);
  if (!SameInfo(os::gnome_wire::InfoFromJson(QJsonDocument::fromJson(printed).object()), info))
    return "the extension's state printed again reads back otherwise";
  std::string detail;
  const bool refused = info.error.size() % 2 == 1;
  const std::string cause = os::GnomeUnwatchedCause(info, refused, &detail);
  const bool watched = info.answered && info.installed && info.type == os::kGnomeExtensionSystem &&
                       info.state == os::kGnomeExtensionEnabled && !refused;
  if (cause.empty() && !watched)
    return "a session is watched where the extension is not the system's, on and answering";
  return {};
}

// A value for the shell's dictionary, of a type a byte chooses.
inline QVariant TakeVariant(Input& in) {
  switch (in.Byte() % 7) {
    case 0: {
      // Any 64-bit pattern, NaN, infinities and numbers far past an int among them.
      const std::uint64_t bits = static_cast<std::uint64_t>(in.Word()) | static_cast<std::uint64_t>(in.Word()) << 32;
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 1:
      return static_cast<double>(static_cast<std::int32_t>(in.Word())) + in.Byte() / 4.0;
    case 2:
      // A number in words, as toDouble reads one.
      return QString::number(static_cast<std::int32_t>(in.Word())) +
             QString::fromLatin1((in.Byte() & 1) ? "e300" : ".5");
    case 3: {
      const std::string_view text = in.Sized(64);
      return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
    case 4:
      return static_cast<qlonglong>(static_cast<std::int64_t>(in.Word()) << (in.Byte() % 33));
    case 5:
      return in.Byte() % 2 == 1;
    default:
      return QVariantList{in.Byte(), QString::number(in.Word())};
  }
}

inline std::string CheckGnomeList(std::string_view input) {
  Input in(input);
  const std::uint8_t control = in.Byte();
  if (control & 1) {
    // The shell's dictionary.
    QVariantMap fields;
    const char* const keys[] = {"uuid", "type", "state", "path", "error", "name"};
    for (int n = in.Byte() % 8; n > 0 && !in.empty(); --n)
      fields.insert(QString::fromLatin1(keys[in.Byte() % 6]), TakeVariant(in));
    const os::GnomeExtensionInfo info = os::gnome_wire::InfoFromFields(fields);
    if (!info.answered || info.installed != fields.contains(QStringLiteral("uuid")))
      return "the dictionary's answer or the extension's presence misread";
    for (const auto& [key, value] : {std::pair{"type", info.type}, std::pair{"state", info.state}}) {
      bool ok = false;
      const double d = fields.value(QString::fromLatin1(key)).toDouble(&ok);
      const bool whole = ok && d >= -2147483648.0 && d <= 2147483647.0 && d == std::floor(d);
      if (value != (whole ? static_cast<int>(d) : 0))
        return std::string("the ") + key + " is not the whole number given";
    }
    return CheckInfo(info);
  }
  // A line of the speaker's.
  const std::string_view line = in.Rest();
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray(line.data(), static_cast<qsizetype>(line.size())));
  const QJsonObject message = document.object();
  os::GnomeHandles handles;
  std::set<os::WindowHandle> given;
  std::set<std::uint64_t> ids;
  QJsonArray windows = message.value(QStringLiteral("windows")).toArray();
  windows.append(message.value(QStringLiteral("window")));
  for (const QJsonValue& value : windows) {
    if (std::string broken = CheckGnomeWindow(value, &handles, &given); !broken.empty()) return broken;
    ids.insert(os::gnome_wire::FromJson(value.toObject()).id);
  }
  if (given.size() != ids.size()) return "two windows share a handle";
  return CheckInfo(os::gnome_wire::InfoFromJson(message.value(QStringLiteral("extension")).toObject()));
}

}  // namespace fuzz
