#include "platform/desktops/x11/x11_cookie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os/text.h"
#include "platform/os/unique_fd.h"

namespace os::x11 {

namespace {

// Families of an Xauthority entry (Xauth.h): a local connection, and any connection.
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::string_view kMitMagicCookie = "MIT-MAGIC-COOKIE-1";

// Every field of an entry after its family: a 16-bit length, big-endian, then the bytes.
bool TakeField(std::string_view& in, std::string_view* field) {
  if (in.size() < 2) return false;
  const std::size_t length = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
  if (in.size() - 2 < length) return false;
  *field = in.substr(2, length);
  in.remove_prefix(2 + length);
  return true;
}

std::string Describe(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISDIR(st.st_mode)) return "a folder";
  return "not a regular file";
}

}  // namespace

std::string QuotedForLog(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> ReadCookieFile(const std::string& path, std::uint32_t owner, std::string* error) {
  const auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    *error = "the cookie file " + QuotedForLog(path) + " is refused: " + why;
    return std::nullopt;
  };
  // O_PATH opens nothing: no FIFO waits, no device is started (opening a watchdog arms
  // it), and with O_NOFOLLOW a link stands for itself. What it names is then known before
  // anything is read.
  const UniqueFd place(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!place) return refuse(ErrorText(errno));
  struct stat st {};
  if (::fstat(place.get(), &st) != 0) return refuse(ErrorText(errno));
  if (!S_ISREG(st.st_mode)) return refuse(Describe(st));
  if (st.st_uid != owner)
    return refuse("it belongs to user " + std::to_string(st.st_uid) + ", not to the session's user " +
                  std::to_string(owner));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCookieFileBytes)
    return refuse("it holds " + std::to_string(st.st_size) + " bytes, more than " +
                  std::to_string(kMaxCookieFileBytes));
  // The same file, opened for reading through the descriptor: the name may point
  // elsewhere by now.
  const UniqueFd fd(
      ::open(("/proc/self/fd/" + std::to_string(place.get())).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return refuse(ErrorText(errno));
  // It may grow after the look: never more than the bound is read.
  std::string bytes(kMaxCookieFileBytes + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(ErrorText(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxCookieFileBytes) return refuse("it grew past " + std::to_string(kMaxCookieFileBytes) + " bytes");
  bytes.resize(have);
  return bytes;
}

std::optional<Cookie> FindCookie(std::string_view file, std::string_view number, std::string_view host) {
  while (file.size() >= 2) {
    const std::uint16_t family =
        static_cast<std::uint16_t>((static_cast<unsigned char>(file[0]) << 8) | static_cast<unsigned char>(file[1]));
    file.remove_prefix(2);
    std::string_view address, display, name, data;
    if (!TakeField(file, &address) || !TakeField(file, &display) || !TakeField(file, &name) || !TakeField(file, &data))
      return std::nullopt;
    const bool ours = family == kFamilyWild || (family == kFamilyLocal && address == host);
    if (ours && (display.empty() || display == number) && name == kMitMagicCookie)
      return Cookie{std::string(name), std::string(data)};
  }
  return std::nullopt;
}

}  // namespace os::x11
