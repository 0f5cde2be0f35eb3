#pragma once
// The properties of the decoders of sway's, Hyprland's and niri's window lists for any
// reply the compositor's user may have it send: an answer or a reason, never both; a
// process only as a positive pid_t; an X window only for an XWayland window; UTF-8 texts;
// the windows read back alike from the reply printed again in the compositor's own shape;
// and the matching of toplevels never names a process that windows of the key disagree on.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/desktops/wayland/compositor_ipc.h"
#include "platform/os/text.h"

namespace fuzz {

enum class Compositor { Sway, Hyprland, Niri };

inline os::IpcReply ParseReply(Compositor kind, const std::string& json) {
  switch (kind) {
    case Compositor::Sway:
      return os::ParseSwayTree(json);
    case Compositor::Hyprland:
      return os::ParseHyprlandClients(json);
    case Compositor::Niri:
      return os::ParseNiriWindows(json);
  }
  return {};
}

// The windows as the compositor would list them.
inline std::string PrintReply(Compositor kind, const std::vector<os::IpcWindow>& windows) {
  const auto text = [](const std::string& s) { return QString::fromStdString(s); };
  QJsonArray list;
  for (const os::IpcWindow& w : windows) {
    QJsonObject o;
    o.insert(QStringLiteral("pid"), static_cast<qint64>(w.pid));
    switch (kind) {
      case Compositor::Sway:
        o.insert(QStringLiteral("name"), text(w.title));
        if (w.xwayland) {
          o.insert(QStringLiteral("shell"), QStringLiteral("xwayland"));
          o.insert(QStringLiteral("window_properties"), QJsonObject{{QStringLiteral("class"), text(w.appId)}});
          if (w.x11Window != 0) o.insert(QStringLiteral("window"), static_cast<qint64>(w.x11Window));
        } else {
          o.insert(QStringLiteral("shell"), QStringLiteral("xdg_shell"));
          o.insert(QStringLiteral("app_id"), text(w.appId));
        }
        break;
      case Compositor::Hyprland:
        o.insert(QStringLiteral("title"), text(w.title));
        o.insert(QStringLiteral("class"), text(w.appId));
        o.insert(QStringLiteral("xwayland"), w.xwayland);
        break;
      case Compositor::Niri:
        o.insert(QStringLiteral("title"), text(w.title));
        o.insert(QStringLiteral("app_id"), text(w.appId));
        break;
    }
    list.append(o);
  }
  QJsonDocument document;
  switch (kind) {
    case Compositor::Sway:
      // Views inside a workspace inside an output, as sway nests them.
      document.setObject(
          {{QStringLiteral("type"), QStringLiteral("root")},
           {QStringLiteral("nodes"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("workspace")},
                                                            {QStringLiteral("nodes"), list}}}}});
      break;
    case Compositor::Hyprland:
      document.setArray(list);
      break;
    case Compositor::Niri:
      document.setObject({{QStringLiteral("Ok"), QJsonObject{{QStringLiteral("Windows"), list}}}});
      break;
  }
  return document.toJson(QJsonDocument::Compact).toStdString();
}

inline bool SameWindows(const std::vector<os::IpcWindow>& a, const std::vector<os::IpcWindow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].pid != b[i].pid || a[i].title != b[i].title || a[i].appId != b[i].appId ||
        a[i].xwayland != b[i].xwayland || a[i].x11Window != b[i].x11Window)
      return false;
  }
  return true;
}

inline std::string CheckReply(Compositor kind, const std::string& json) {
  const os::IpcReply reply = ParseReply(kind, json);
  if (reply.answered != reply.error.empty()) return "an answer with a reason, or a failure without one";
  if (!reply.answered && !reply.windows.empty()) return "a failure with windows";
  for (const os::IpcWindow& w : reply.windows) {
    if (w.pid > 0x7fffffffu) return "a pid beyond pid_t: " + std::to_string(w.pid);
    if (w.x11Window != 0 && !w.xwayland) return "an X window for a window that is no XWayland one";
    if (!os::IsValidUtf8(w.title) || !os::IsValidUtf8(w.appId)) return "a text that is no UTF-8";
  }
  if (!reply.answered) return {};
  const os::IpcReply again = ParseReply(kind, PrintReply(kind, reply.windows));
  // niri's list carries no XWayland mark, Hyprland's no X window: those read back as none.
  std::vector<os::IpcWindow> want = reply.windows;
  for (os::IpcWindow& w : want) {
    if (kind == Compositor::Niri) w.xwayland = false;
    if (kind != Compositor::Sway) w.x11Window = 0;
  }
  if (!again.answered || !SameWindows(again.windows, want)) return "the windows printed again read back otherwise";

  // Matching toplevels by (app id, title): a pid only where every window of the key names it.
  std::vector<os::ToplevelKey> keys;
  for (const os::IpcWindow& w : reply.windows) keys.push_back({w.appId, w.title});
  keys.push_back({});
  const std::vector<os::ToplevelMatch> matches = os::MatchToplevels(keys, reply.windows);
  if (matches.size() != keys.size()) return "a match per toplevel is not given";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::set<std::uint32_t> pids;
    bool allXwayland = true, any = false;
    for (const os::IpcWindow& w : reply.windows) {
      const bool same = w.title == keys[i].title &&
                        (w.appId == keys[i].appId || (w.xwayland && !w.appId.empty() && keys[i].appId.empty()));
      if (!same) continue;
      any = true;
      pids.insert(w.pid);
      allXwayland = allXwayland && w.xwayland;
    }
    const std::uint32_t agreed = pids.size() == 1 ? *pids.begin() : 0;
    if (matches[i].pid != agreed) return "a toplevel matched to a pid its windows do not all name";
    if (matches[i].xwayland != (any && allXwayland)) return "a toplevel marked XWayland otherwise than its windows";
  }
  return {};
}

inline std::string CheckCompositorReply(std::string_view input) {
  Input in(input);
  const auto kind = static_cast<Compositor>(in.Byte() % 3);
  return CheckReply(kind, std::string(in.Rest()));
}

}  // namespace fuzz
