/*
 * Reads the effective user's login name from the passwd database with the reentrant lookup.
 */
#include "platform/os/user.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace os {

std::optional<std::string> GetUserName() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown user returns 0 with found left null.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace os
