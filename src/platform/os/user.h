#pragma once
#include <optional>
#include <string>

namespace os {

// The login name of the process's effective user, or nothing when it cannot be read.
std::optional<std::string> GetUserName();

}  // namespace os
