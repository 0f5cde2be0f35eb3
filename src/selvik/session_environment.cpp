#include "selvik/session_environment.h"

namespace selvik {

std::map<QString, QString> ParseEnvironment(std::string_view bytes) {
  std::map<QString, QString> out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view entry(bytes.data() + start, end - start);
    const size_t equals = entry.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      const QString name = QString::fromLocal8Bit(entry.data(), static_cast<qsizetype>(equals));
      // The first one wins, as getenv() would find it.
      out.emplace(name,
                  QString::fromLocal8Bit(entry.data() + equals + 1, static_cast<qsizetype>(entry.size() - equals - 1)));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> SessionWaylandSocket(std::uint32_t uid, const std::string& waylandDisplay) {
  // The session's compositor listens in the user's runtime folder, which root reaches;
  // the leader's environment is the user's to write, so a socket elsewhere is not taken.
  const std::string runtime = "/run/user/" + std::to_string(uid) + "/";
  std::string wayland = waylandDisplay;
  if (wayland.rfind(runtime, 0) == 0) wayland = wayland.substr(runtime.size());
  // A NUL would end the path the kernel is given short of the name.
  if (wayland.find_first_of(std::string_view("/\0", 2)) != std::string::npos || wayland == "." || wayland == "..")
    return std::nullopt;
  return wayland.empty() ? wayland : runtime + wayland;
}

}  // namespace selvik
