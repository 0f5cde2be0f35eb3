#include "platform/desktops/x11/x11_cookie.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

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

namespace {

// What a process shows of itself in /proc is read to this bound: an X server's arguments
// are a few hundred bytes, and a process may make its own as long as the kernel lets it.
constexpr std::size_t kMaxArgumentBytes = 64 * 1024;

// Reads the file `name` of the /proc/PID folder `proc`, up to `bound` bytes.
std::optional<std::string> ReadProcFile(int proc, const char* name, std::size_t bound) {
  const UniqueFd fd(::openat(proc, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string bytes(bound, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// The real and effective users of the process, from its status.
bool RunsAs(int proc, uid_t uid) {
  const std::optional<std::string> status = ReadProcFile(proc, "status", 16 * 1024);
  if (!status) return false;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  std::string_view fields(*status);
  fields.remove_prefix(at + 5);
  unsigned long ids[2] = {};
  for (unsigned long& id : ids) {
    while (!fields.empty() && (fields.front() == '\t' || fields.front() == ' ')) fields.remove_prefix(1);
    const auto [end, error] = std::from_chars(fields.data(), fields.data() + fields.size(), id);
    if (error != std::errc()) return false;
    fields.remove_prefix(static_cast<std::size_t>(end - fields.data()));
  }
  return ids[0] == uid && ids[1] == uid;
}

// The parent's ID, out of /proc/PID/stat: after the command's name, which may hold any
// byte but ends at the last ')'.
std::optional<pid_t> ParentOf(int proc) {
  const std::optional<std::string> stat = ReadProcFile(proc, "stat", 4096);
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  // ") S 1234 ..."
  const std::size_t start = stat->find(' ', close + 2);
  if (start == std::string::npos) return std::nullopt;
  pid_t parent = 0;
  const char* first = stat->data() + start + 1;
  const auto [end, error] = std::from_chars(first, stat->data() + stat->size(), parent);
  if (error != std::errc()) return std::nullopt;
  return parent;
}

bool NamesDisplay(std::string_view cmdline, const std::string& display) {
  for (std::size_t start = 0; start < cmdline.size();) {
    const std::size_t end = std::min(cmdline.find('\0', start), cmdline.size());
    if (cmdline.substr(start, end - start) == display) return true;
    start = end + 1;
  }
  return false;
}

UniqueFd OpenProc(pid_t pid) {
  return UniqueFd(::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A child of `parent` that runs as `uid` and names the display on its command line, with
// its folder in /proc.
UniqueFd ChildServerOf(pid_t parent, uid_t uid, const std::string& display) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return UniqueFd();
  UniqueFd found;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, pid).ptr != end || pid <= 0) continue;
    UniqueFd proc(::openat(::dirfd(dir), entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!proc || ParentOf(proc.get()) != parent || !RunsAs(proc.get(), uid)) continue;
    const std::optional<std::string> cmdline = ReadProcFile(proc.get(), "cmdline", kMaxArgumentBytes);
    if (cmdline && NamesDisplay(*cmdline, display) && AuthFileOf(*cmdline)) {
      found = std::move(proc);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The cookie file's bytes, out of what `place` (an O_PATH descriptor, opened without
// following a link) holds; `whose` says whose file it has to be.
std::optional<std::string> ReadPlace(const UniqueFd& place, const std::string& path, std::uint32_t owner,
                                     const std::string& whose, std::string* error) {
  const auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    *error = "the cookie file " + QuotedForLog(path) + " is refused: " + why;
    return std::nullopt;
  };
  if (!place) return refuse(ErrorText(errno));
  struct stat st {};
  if (::fstat(place.get(), &st) != 0) return refuse(ErrorText(errno));
  if (!S_ISREG(st.st_mode)) return refuse(Describe(st));
  if (st.st_uid != owner)
    return refuse("it belongs to user " + std::to_string(st.st_uid) + ", not to " + whose + " " +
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

}  // namespace

std::optional<std::string> ReadCookieFile(const std::string& path, std::uint32_t owner, std::string* error) {
  // O_PATH opens nothing: no FIFO waits, no device is started (opening a watchdog arms
  // it), and with O_NOFOLLOW a link stands for itself. What it names is then known before
  // anything is read.
  const UniqueFd place(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return ReadPlace(place, path, owner, "the session's user", error);
}

std::optional<std::string> AuthFileOf(std::string_view cmdline) {
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    const std::size_t end = std::min(cmdline.find('\0', start), cmdline.size());
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  std::optional<std::string> file;
  // The first is the program; an X server reads the rest in order, and a later -auth
  // replaces an earlier one. One without a value stops the server at its start.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "-auth") continue;
    if (i + 1 >= args.size()) return std::nullopt;
    file = std::string(args[++i]);
  }
  if (file && file->empty()) return std::nullopt;
  return file;
}

std::optional<ServerAuth> ServerAuthOf(pid_t peer, uid_t peerUid, int number, std::string* error) {
  // The process is read through its folder in /proc, which stays that process's even if
  // it ends and its ID is given to another.
  UniqueFd proc = OpenProc(peer);
  if (!proc) {
    *error = "the X server's process " + std::to_string(peer) + " cannot be read: " + ErrorText(errno);
    return std::nullopt;
  }
  // The listening socket's credentials are from when it began to listen: the process must
  // still be the server's user's, or its arguments are another's word.
  if (!RunsAs(proc.get(), peerUid)) {
    *error = "the X server's process " + std::to_string(peer) + " does not run as its user " + std::to_string(peerUid);
    return std::nullopt;
  }
  std::optional<std::string> cmdline = ReadProcFile(proc.get(), "cmdline", kMaxArgumentBytes);
  std::optional<std::string> file = cmdline ? AuthFileOf(*cmdline) : std::nullopt;
  if (!file) {
    if (UniqueFd child = ChildServerOf(peer, peerUid, ":" + std::to_string(number))) {
      proc = std::move(child);
      cmdline = ReadProcFile(proc.get(), "cmdline", kMaxArgumentBytes);
      file = cmdline ? AuthFileOf(*cmdline) : std::nullopt;
    }
  }
  if (!file) {
    error->clear();
    return std::nullopt;
  }
  ServerAuth auth;
  auth.proc = std::move(proc);
  auth.path = std::move(*file);
  return auth;
}

std::optional<std::string> ReadServersCookieFile(const ServerAuth& server, std::uint32_t owner, std::string* error) {
  const std::string& path = server.path;
  // An absolute path is looked up from the server's root, a relative one beneath its
  // working folder: as the server itself found the file, in its own view of the file
  // system, whatever the service's own /tmp is.
  const bool absolute = path.front() == '/';
  const UniqueFd from(::openat(server.proc.get(), absolute ? "root" : "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!from) {
    // Another user's process is looked into with CAP_SYS_PTRACE alone.
    const int why = errno;
    *error = "the cookie file " + QuotedForLog(path) + " is refused: the X server's " +
             (absolute ? "root" : "working folder") + " cannot be reached: " + ErrorText(why) +
             (why == EACCES || why == EPERM ? " (this service lacks CAP_SYS_PTRACE)" : "");
    return std::nullopt;
  }
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (absolute ? RESOLVE_IN_ROOT : RESOLVE_BENEATH);
  const UniqueFd place(static_cast<int>(::syscall(SYS_openat2, from.get(), path.c_str(), &how, sizeof how)));
  if (!place && (errno == ELOOP || errno == EXDEV || errno == ENOSYS)) {
    const int why = errno;
    *error = "the cookie file " + QuotedForLog(path) + " is refused: " +
             (why == ELOOP   ? std::string("a symbolic link on its way, which is not followed")
              : why == EXDEV ? std::string("it lies outside the X server's working folder")
                             : std::string("this kernel cannot look it up as the X server sees it (openat2, Linux "
                                           "5.6 or later)"));
    return std::nullopt;
  }
  // A link at the end is opened as itself (O_PATH with O_NOFOLLOW), and refused as one.
  return ReadPlace(place, path, owner, "the X server's user", error);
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
