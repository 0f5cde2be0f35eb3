#pragma once
// This program again, as an ordinary user, for what only that user may do: speak on the
// user's own session bus, which refuses root.
//
// The child drops to the user's uid, gid and groups before it is even executed, keeps
// none of this process's descriptors but the one channel, leads a session of its own (no
// terminal of root's), and dies with its parent. It is this very program (by descriptor,
// so a user who may not walk the folders above it still starts it), so a peer that asks
// which program is calling sees ours.
//
// Such a program holds what was granted to our binary (KWin's window list, the GNOME
// extension's allow-list), so its hidden sub-commands serve only the channel root made.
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
  // Reads as ready once the child has ended: a reap that waits on nothing.
  UniqueFd pidfd;
};

// Starts `<this program> arguments...` (arguments[0] is the name it is given) as `uid`,
// with an environment of HOME, USER, LOGNAME, PATH and the locale and sanitizer settings
// of this process. Nothing, with the reason in *error, when the user is unknown or the
// child cannot be started; the caller reaps the child.
std::optional<UserChild> StartSelfAsUser(std::uint32_t uid, const std::vector<std::string>& arguments,
                                         std::string* error);

// Ends a child started so: the end of its input on `channel` is its sign to go; one stuck
// (on a bus, on a compositor) is waited for a second at most, then killed. Reaps it, or,
// where even SIGKILL does not end it at once (the kernel holds it), has it reaped later
// from the event loop.
void EndUserChild(int channel, pid_t child);

// Reaps our own child `child` from the event loop once it ends, never waiting for it here.
// `pidfd` is its descriptor where the caller has one, else one is opened.
void ReapLater(pid_t child, UniqueFd pidfd = UniqueFd());
// Hands the children this thread has left to reap to the event loop of the application's
// main thread: for a thread about to end, whose own loop would never meet their end.
void HandOverReaps();

// The hidden sub-commands' check, first thing: standard input must be a socket whose peer is
// root, as the channel StartSelfAsUser makes is. A user who runs the sub-command on a
// channel of their own would otherwise get every window's title and process, and close
// windows, under the grant our binary holds. 0 when it is; else one line on standard error
// naming `command` and why, and 2, the exit status to return.
int RefuseUnlessServingRoot(const char* command);

// The account's name, or "" when the system does not know it; from any thread.
std::string UserName(std::uint32_t uid);

}  // namespace os
