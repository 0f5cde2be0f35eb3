#pragma once
// The cookie an X server asks of a client, read by root out of a file a session's user
// named: that user may put anything at that name, so the file is taken only when it is a
// small regular file of theirs, and its path never goes to a library that would open it
// again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// or a device) owned by `owner`, of at most kMaxCookieFileBytes; else nothing, with the
// reason in *error. The file is looked at before it is opened for reading, so that no
// device is ever opened, and read without waiting on anything.
std::optional<std::string> ReadCookieFile(const std::string& path, std::uint32_t owner, std::string* error);

// The MIT-MAGIC-COOKIE-1 entry of an Xauthority file's bytes for display `number` on a
// local connection from `host` (gethostname), as libXau picks it: the first entry of this
// host's local family or of any family, for this display or for every one. Entries after
// one that is cut short are not read.
std::optional<Cookie> FindCookie(std::string_view file, std::string_view number, std::string_view host);

}  // namespace os::x11
