#include "platform/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

namespace os {

namespace {

// Closes a descriptor and keeps errno as it was.
void CloseQuietly(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Fail(std::string* error) {
  if (error) *error = std::strerror(errno);
  return false;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that symbolic links at `path` finally name, which need not exist yet.
std::optional<std::string> FinalTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    const std::string target(buf, static_cast<size_t>(n));
    path = target.front() == '/' ? target : FolderOf(path) + "/" + target;
  }
  errno = ELOOP;
  return std::nullopt;
}

// Makes a new, empty file beside `path` with a name of its own; -1 when the folder takes
// none. New files get 0666 less the umask, as any file the user makes. The name is short
// whatever the target's: one near the longest a folder takes must still be savable.
int MakeFileBeside(const std::string& path, std::string* made) {
  // Saves run on the GUI thread alone.
  static std::mt19937 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  const std::string folder = FolderOf(path);
  const std::string stem = (folder == "/" ? "" : folder) + "/.vx";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *made = stem;
    for (int i = 0; i < 8; ++i) *made += kLetters[pick(random)];
    const int fd = ::open(made->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// So that a rename reported as done survives a crash.
void SyncFolder(const std::string& path) {
  const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

// Writes the new content into the file itself: over the old bytes, then cut to length,
// never through a link. `mode`, when given, is set on a file the process owns.
bool WriteInPlace(const std::string& path, std::string_view bytes, std::optional<mode_t> mode, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(error);
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  // Room for the new content is taken before any old byte is overwritten.
  const auto size = static_cast<off_t>(bytes.size());
  if (ok && size > st.st_size) {
    if (const int failed = ::posix_fallocate(fd, 0, size); failed != 0) {
      if (::ftruncate(fd, st.st_size) != 0) {
        // The old content is whole either way; only room at its end may stay taken.
      }
      errno = failed;
      ok = false;
    }
  }
  ok = ok && WriteAll(fd, bytes) && ::ftruncate(fd, size) == 0;
  if (ok && mode && st.st_uid == ::geteuid()) ok = ::fchmod(fd, *mode) == 0;
  ok = ok && ::fsync(fd) == 0;
  CloseQuietly(fd);
  return ok || Fail(error);
}

struct Keep {
  bool ownerAndMode;            // of the file being replaced
  std::optional<mode_t> mode;   // fixed permissions instead
};

// Writes the content beside `path` and renames it over; or, where the folder takes no new
// file (or the old owner cannot be kept), in place.
bool Replace(const std::string& path, std::string_view bytes, const Keep& keep, std::string* error) {
  struct stat old {};
  const bool exists = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string temp;
  const int fd = MakeFileBeside(path, &temp);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return WriteInPlace(path, bytes, keep.mode, error);
    return Fail(error);
  }
  bool ok = true;
  bool inPlace = false;
  if (keep.mode) {
    ok = ::fchmod(fd, *keep.mode) == 0;
  } else if (keep.ownerAndMode && exists) {
    struct stat mine {};
    ok = ::fstat(fd, &mine) == 0;
    if (ok && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Renaming ours over it would hand the file to us, and its owner could lose it.
      inPlace = true;
    }
    ok = ok && (inPlace || ::fchmod(fd, old.st_mode & 07777) == 0);
  }
  // Written whole beside it first in any case: content that does not fit is refused
  // before the old file is touched.
  ok = ok && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  CloseQuietly(fd);
  if (ok && inPlace) {
    ::unlink(temp.c_str());
    return WriteInPlace(path, bytes, keep.mode, error);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
    SyncFolder(path);
    return true;
  }
  const int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return Fail(error);
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ReplaceFile(const std::string& path, std::string_view bytes) {
  const std::optional<std::string> target = FinalTarget(path);
  if (!target) return false;
  // A file the user may not write is not replaced behind its back.
  if (FileExists(*target) && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return false;
  return Replace(*target, bytes, Keep{true, std::nullopt}, nullptr);
}

bool ReplaceFileAtName(const std::string& path, std::string_view bytes, unsigned mode, std::string* error) {
  return Replace(path, bytes, Keep{false, static_cast<mode_t>(mode)}, error);
}

bool CreateFileWith(const std::string& path, std::string_view bytes, std::string* error) {
  bool made = true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return Fail(error);
  bool ok = WriteAll(fd, bytes);
  const int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok) return true;
  errno = saved;
  Fail(error);
  // A part of a banner is no data file: the next attempt must not find it and use it.
  if (made) ::unlink(path.c_str());
  return false;
}

}  // namespace os
