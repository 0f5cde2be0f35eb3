#pragma once
// The properties of the reading of a session leader's environment for any bytes its user
// may have put there: the first of a name wins as getenv() finds it, the variables printed
// again as an environment read back the same, and WAYLAND_DISPLAY names a socket only
// inside the user's /run/user/UID/, one name deep.
#include <QString>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "selvik/session_environment.h"

namespace fuzz {

inline std::string CheckSessionEnvironment(std::string_view input) {
  Input in(input);
  const std::uint32_t uid = in.Word() % 70000;
  const std::string_view bytes = in.Rest();
  const std::map<QString, QString> env = selvik::ParseEnvironment(bytes);

  // getenv()'s answer for each name: the value of its first entry.
  std::map<QString, QString> first;
  std::size_t entries = 0;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view entry = bytes.substr(start, end - start);
    const std::size_t equals = entry.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      ++entries;
      first.emplace(
          QString::fromLocal8Bit(entry.data(), static_cast<qsizetype>(equals)),
          QString::fromLocal8Bit(entry.data() + equals + 1, static_cast<qsizetype>(entry.size() - equals - 1)));
    }
    start = end + 1;
  }
  if (env != first) return "a variable is not its first entry's value";
  if (env.size() > entries) return "more variables than entries";

  std::string printed;
  for (const auto& [name, value] : env) {
    if (name.isEmpty() || name.contains(QLatin1Char('=')) || name.contains(QChar(0)) || value.contains(QChar(0)))
      return "a name empty or holding '=', or a NUL kept";
    printed += name.toLocal8Bit().toStdString() + "=" + value.toLocal8Bit().toStdString() + std::string(1, '\0');
  }
  if (selvik::ParseEnvironment(printed) != env) return "the variables printed again read back otherwise";

  const std::string runtime = "/run/user/" + std::to_string(uid) + "/";
  for (const QString& name : {QStringLiteral("WAYLAND_DISPLAY"), QString()}) {
    const std::string value = name.isEmpty()    ? std::string(bytes.substr(0, 300))
                              : env.count(name) ? env.at(name).toStdString()
                                                : "";
    const auto socket = selvik::SessionWaylandSocket(uid, value);
    if (!socket) {
      // Refused only for a place outside the folder.
      const std::string rest = value.rfind(runtime, 0) == 0 ? value.substr(runtime.size()) : value;
      if (rest.find('/') == std::string::npos && rest.find('\0') == std::string::npos && rest != "." && rest != "..")
        return "a name in the runtime folder was refused";
      continue;
    }
    if (socket->empty()) {
      if (!value.empty() && value != runtime) return "a socket named was dropped";
      continue;
    }
    if (socket->rfind(runtime, 0) != 0) return "a socket outside /run/user/UID/ was taken";
    const std::string leaf = socket->substr(runtime.size());
    if (leaf.empty() || leaf.find('/') != std::string::npos || leaf == "." || leaf == "..")
      return "a socket not one name deep in the runtime folder was taken";
    if (leaf.find('\0') != std::string::npos) return "a socket path holds a NUL";
    if (value != leaf && value != runtime + leaf) return "the socket is not the one named";
  }
  return {};
}

}  // namespace fuzz
