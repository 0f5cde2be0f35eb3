#pragma once
// The cookie an X server asks of a client, read by root out of a file that a session's
// user, or the server's own command line, named: that user may put anything at that
// name, so the file is taken only when it is a small regular file of theirs, and its path
// never goes to a library that would open it again.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/unique_fd.h"

namespace os::x11 {

// What a session's cookie file may hold: an ~/.Xauthority keeps an entry for each
// display `ssh -X` forwarded, a few dozen bytes apiece, and a file of many years stays
// far below this; a cookie is 16 bytes.
inline constexpr std::size_t kMaxCookieFileBytes = 64 * 1024;

struct Cookie {
  std::string name;  // the authorization protocol, "MIT-MAGIC-COOKIE-1"
  std::string data;
};

// `text` in double quotes, every control byte, quote and backslash escaped (\xNN): a
// text a user chose, such as a path or a server's words, made safe for a log line.
std::string QuotedForLog(std::string_view text);

// The bytes of the cookie file at `path` when it is a regular file (not a link, a FIFO
// or a device) owned by `owner`, the session's user, of at most kMaxCookieFileBytes;
// else nothing, with the reason in *error. The file is looked at before it is opened for
// reading, so that no device is ever opened, and read without waiting on anything.
std::optional<std::string> ReadCookieFile(const std::string& path, std::uint32_t owner, std::string* error);

// The file an X server's command line names for its cookies (`-auth FILE`), out of the
// bytes of its /proc/PID/cmdline (the arguments, each ended by a NUL). The server takes
// the last one given; `-auth=FILE` is no option of its, nor is a `-auth` without a value.
// The server's own word, like every argument a user's process shows: the file is taken
// only as its user's.
std::optional<std::string> AuthFileOf(std::string_view cmdline);

// The X server behind display `number`, as root's connection to its socket found it
// (`peer`, by SO_PEERCRED), and the cookie file its command line names. Nothing, with the
// reason in *error, where the process cannot be read or no longer runs as the server's
// user; nothing, with *error empty, where it names no cookie file. Where the listening
// socket was made by another program that handed it to the server (a compositor
// starting XWayland with -listenfd), the peer is that program: the server is then its
// child of the same user that names the display on its command line.
struct ServerAuth {
  UniqueFd proc;     // the server's folder in /proc, which stays its own even if it ends
  std::string path;  // as its command line gives it
};
std::optional<ServerAuth> ServerAuthOf(pid_t peer, uid_t peerUid, int number, std::string* error);

// As ReadCookieFile, for the file an X server of `owner` named (ServerAuthOf): looked up
// as that server sees the file system (its /proc/PID/root: a service with a /tmp of its
// own still finds a cookie that xvfb-run put under /tmp), never through a link at any
// step, and taken only as a small regular file of the server's user.
std::optional<std::string> ReadServersCookieFile(const ServerAuth& server, std::uint32_t owner, std::string* error);

// The MIT-MAGIC-COOKIE-1 entry of an Xauthority file's bytes for display `number` on a
// local connection from `host` (gethostname), as libXau picks it: the first entry of this
// host's local family or of any family, for this display or for every one. Entries after
// one that is cut short are not read.
std::optional<Cookie> FindCookie(std::string_view file, std::string_view number, std::string_view host);

}  // namespace os::x11
