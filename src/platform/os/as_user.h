#pragma once
// This program again, as an ordinary user, for what only that user may do: speak on the
// user's own session bus, which refuses root.
//
// The child drops to the user's uid, gid and groups before it is even executed, keeps
// none of this process's descriptors but the one channel, and dies with its parent. It is
// this very program (by descriptor, so a user who may not walk the folders above it still
// starts it), so a peer that asks which program is calling sees ours.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/unique_fd.h"

namespace os {

struct UserChild {
  pid_t pid = -1;
  // A stream socket that is the child's standard input, output and error.
  UniqueFd channel;
};

// Starts `<this program> arguments...` (arguments[0] is the name it is given) as `uid`,
// with an environment of HOME, USER, LOGNAME, PATH and the locale and sanitizer settings
// of this process. Nothing, with the reason in *error, when the user is unknown or the
// child cannot be started; the caller reaps the child.
std::optional<UserChild> StartSelfAsUser(std::uint32_t uid, const std::vector<std::string>& arguments,
                                         std::string* error);

// Ends a child started so: the end of its input on `channel` is its sign to go; one stuck
// (on a bus, on a compositor) is waited for a second at most, then killed. Reaps it.
void EndUserChild(int channel, pid_t child);

// The account's name, or "" when the system does not know it.
std::string UserName(std::uint32_t uid);

}  // namespace os
