#pragma once
// A session leader's environment, as root takes from it the session's X cookie file
// (XAUTHORITY) and compositor (WAYLAND_DISPLAY). The leader runs as the session's user,
// who wrote that environment: every byte of it is theirs to choose. Pure functions.
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace selvik {

// The variables of an environment block as /proc/PID/environ gives it ("NAME=value\0"...;
// the last entry may lack its NUL): NAME -> value, the first of a name winning as getenv()
// finds it. An entry without "=", or with an empty name, is none.
std::map<QString, QString> ParseEnvironment(std::string_view bytes);

// The compositor's socket a session's WAYLAND_DISPLAY names: a name in the user's runtime
// folder /run/user/UID/, given bare or as a path there. "" where it names none (empty);
// nothing where it names a place elsewhere, which root is not to connect to for the user.
std::optional<std::string> SessionWaylandSocket(std::uint32_t uid, const std::string& waylandDisplay);

}  // namespace selvik
