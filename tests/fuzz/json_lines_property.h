#pragma once
// The properties of the reader's channel for any bytes its user's process may send: the
// JSON lines it is split into do not depend on where the bytes were cut into reads, and
// every window decoded from them keeps the bridge's promises (an id in the Wayland range,
// a process only where it is believed, UTF-8 texts, and the printed form reads back alike).
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/desktops/wayland/wayland_as_user.h"
#include "platform/os/json_lines.h"
#include "platform/os/text.h"

namespace fuzz {

// What a reader yields for `bytes` fed in the pieces `cuts` chooses, taking each message
// as soon as it is whole, as the bridge does after each read.
inline std::vector<QJsonObject> ReadInPieces(std::string_view bytes, std::string_view cuts,
                                             os::JsonLines::Strays strays, bool* bad) {
  os::JsonLines lines(strays);
  std::vector<QJsonObject> out;
  std::size_t k = 0;
  while (!bytes.empty()) {
    const std::size_t piece = cuts.empty() ? bytes.size() : 1 + static_cast<unsigned char>(cuts[k++ % cuts.size()]);
    const std::string_view chunk = bytes.substr(0, piece);
    bytes.remove_prefix(chunk.size());
    lines.Feed(chunk.data(), chunk.size());
    while (auto message = lines.Next()) out.push_back(*message);
  }
  *bad = lines.bad();
  return out;
}

// Empty when the window keeps the bridge's promises, else which it broke. `said` is the
// wire's value it was decoded from.
inline std::string CheckDecodedWindow(const os::TopLevelWindow& w, const QJsonValue& said, std::uint32_t uid) {
  if (w.id < os::kFirstWaylandWindow) return "a window id below the Wayland range was taken";
  if (w.vanished) return "a decoded window is marked vanished";
  const QJsonValue pid = said.toObject().value(QStringLiteral("pid"));
  if (w.pid != 0) {
    if (!pid.isDouble() || pid.toDouble() != static_cast<double>(w.pid)) return "the pid is not the one the wire said";
    // Believed now, or gone since: a process that ended between the two looks is no fault.
    if (!os::BelievedPid(w.pid, uid) && ::access(("/proc/" + std::to_string(w.pid)).c_str(), F_OK) == 0)
      return "a pid not believed was kept: " + std::to_string(w.pid);
  }
  if (!os::IsValidUtf8(w.caption) || !os::IsValidUtf8(w.className)) return "a decoded text is no UTF-8";
  const auto again = os::bridge::DecodeWindow(os::bridge::EncodeWindow(w), uid);
  if (!again) return "the printed form of a decoded window does not decode";
  if (again->id != w.id || again->caption != w.caption || again->className != w.className ||
      (again->pid != w.pid && again->pid != 0))
    return "the printed form of a decoded window decodes to another";
  return {};
}

inline std::string CheckJsonLines(std::string_view input) {
  Input in(input);
  const std::uint8_t control = in.Byte();
  const std::uint32_t uids[] = {0, static_cast<std::uint32_t>(::getuid()), 1000, 65534};
  const std::uint32_t uid = uids[control & 3];
  const auto strays = (control & 4) ? os::JsonLines::Strays::PassOver : os::JsonLines::Strays::Refuse;
  const std::string_view cuts = in.Sized(16);
  const std::string_view bytes = in.Rest();

  bool badWhole = false, badPieces = false;
  const std::vector<QJsonObject> whole = ReadInPieces(bytes, {}, strays, &badWhole);
  const std::vector<QJsonObject> pieces = ReadInPieces(bytes, cuts, strays, &badPieces);
  if (whole != pieces || badWhole != badPieces) return "the messages depend on where the reads were cut";
  // Every message was a whole line: as many as the line ends, at most.
  std::size_t ends = 0;
  for (const char c : bytes) ends += c == '\n';
  if (whole.size() > ends) return "more messages than lines";

  for (const QJsonObject& message : whole) {
    for (const QJsonValue& value : {message.value(QStringLiteral("window")), QJsonValue(message)}) {
      if (const auto w = os::bridge::DecodeWindow(value, uid)) {
        if (std::string broken = CheckDecodedWindow(*w, value, uid); !broken.empty()) return broken;
      }
    }
    const QJsonValue snapshot = message.value(QStringLiteral("snapshot"));
    if (const auto snap = os::bridge::DecodeSnapshot(snapshot, uid)) {
      const QJsonArray said = snapshot.toObject().value(QStringLiteral("windows")).toArray();
      if (static_cast<qsizetype>(snap->windows.size()) != said.size()) return "a snapshot lost or gained windows";
      for (std::size_t i = 0; i < snap->windows.size(); ++i) {
        const QJsonValue item = said.at(static_cast<qsizetype>(i));
        if (std::string broken = CheckDecodedWindow(snap->windows[i], item, uid); !broken.empty()) return broken;
      }
    }
    const QJsonValue notices = message.value(QStringLiteral("notices"));
    if (const auto decoded = os::bridge::DecodeNotices(notices, uid)) {
      const QJsonArray said = notices.toArray();
      if (static_cast<qsizetype>(decoded->size()) != said.size()) return "notices were lost or gained";
      for (std::size_t i = 0; i < decoded->size(); ++i) {
        const QJsonValue item = said.at(static_cast<qsizetype>(i)).toObject().value(QStringLiteral("window"));
        if (std::string broken = CheckDecodedWindow((*decoded)[i].window, item, uid); !broken.empty()) return broken;
      }
    }
  }
  return {};
}

}  // namespace fuzz
