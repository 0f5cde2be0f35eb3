#pragma once
// What GNOME Shell and its extension tell of windows and of the extension, as root decodes
// it: from the session bus (GetExtensionInfo's dictionary) or from the speaker run as the
// user (one JSON object per line). Both are the user's to forge, so each is decoded into
// the fields alone, every number checked for range. Pure functions.
#include <QJsonObject>
#include <QVariantMap>
#include <cstdint>

#include "platform/desktops/gnome/gnome_source.h"

namespace os::gnome_wire {

// A window on the speaker's wire: {"id":"<64-bit decimal>","pid":N,"title","class","app","x11"}.
QJsonObject ToJson(const GnomeWindow& window);
// Whatever the object holds: a field missing, of another type or out of range reads as
// its zero (an id that is no 64-bit number, a pid that is no 32-bit one).
GnomeWindow FromJson(const QJsonObject& object);

// The extension's state on the speaker's wire.
QJsonObject ToJson(const GnomeExtensionInfo& info);
GnomeExtensionInfo InfoFromJson(const QJsonObject& object);

// The dictionary GetExtensionInfo answers (a{sv}), as the shell's JavaScript fills it: its
// numbers as doubles. A type or state that is no whole number in range reads as 0, which
// no state of an extension is.
GnomeExtensionInfo InfoFromFields(const QVariantMap& fields);

// A process ID a JSON number gives: a whole number of 32 bits, else 0.
std::uint32_t PidFromJson(const QJsonValue& value);

}  // namespace os::gnome_wire
