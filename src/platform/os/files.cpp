#include "platform/os/files.h"

#include <attr/libattr.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "platform/os/text.h"
#include "platform/os/unique_fd.h"

namespace os {

namespace {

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
  if (error) *error = ErrorText(errno);
  return false;
}

std::string FolderOf(const std::string& path) {
  const PathParts parts = SplitPath(path);
  if (!parts.hasFolder) return ".";
  return parts.folder.empty() ? "/" : std::string(parts.folder);
}

// The file that symbolic links at `path` finally name, which need not exist yet.
std::optional<std::string> FinalTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) >= sizeof buf) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    const std::string target(buf, static_cast<size_t>(n));
    path = target.front() == '/' ? target : FolderOf(path) + "/" + target;
  }
  errno = ELOOP;
  return std::nullopt;
}

// Makes a new, empty file beside `path` with a name of its own; none when the folder
// takes none. New files get 0666 less the umask, as any file the user makes. The name is short
// whatever the target's: one near the longest a folder takes must still be savable.
UniqueFd MakeFileBeside(const std::string& path, std::string* made) {
  // Saves run on the GUI thread alone.
  static std::mt19937 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  const std::string folder = FolderOf(path);
  const std::string stem = (folder == "/" ? "" : folder) + "/.vx";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *made = stem;
    for (int i = 0; i < 8; ++i) *made += kLetters[pick(random)];
    UniqueFd fd(::open(made->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Everything the old file carries goes to the new one, ACLs included (which the library's
// own check leaves to a separate ACL copy); only what the system's attribute
// configuration marks as never to be copied stays behind.
int CarryAttribute(const char* name, struct error_context* context) {
  return attr_copy_action(name, context) != ATTR_ACTION_SKIP;
}

// Gives the new file `to` the extended attributes and ACL of the old one; false when any
// of them could not be set, and the rename would lose it.
bool CarryAttributes(int from, int to, const std::string& fromPath, const std::string& toPath) {
  if (attr_copy_fd(fromPath.c_str(), from, toPath.c_str(), to, CarryAttribute, nullptr) != 0) return false;
  // A default ACL of the folder was given to the new file when it was made; the old one
  // had none of its own, and gets none by being saved.
  if (::fgetxattr(from, kAccessAcl, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP)) {
    if (::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
  }
  return true;
}

// So that a rename reported as done survives a crash.
void SyncFolder(const std::string& path) {
  const UniqueFd dir(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  ::fsync(dir.get());
}

// Writes the new content into the file itself: over the old bytes, then cut to length,
// never through a symbolic link, and through a hard link only where `sharedLinks`. `mode`,
// when given, is set on a file the process owns.
bool WriteInPlace(const std::string& path, std::string_view bytes, std::optional<mode_t> mode, bool sharedLinks,
                  std::string* error) {
  const UniqueFd file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return Fail(error);
  const int fd = file.get();
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  // Another name for the same file may belong to a file that is not this one's to write.
  if (ok && !sharedLinks && st.st_nlink > 1) {
    errno = EMLINK;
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
  return ok || Fail(error);
}

struct Keep {
  bool ownerAndMode;           // of the file being replaced
  std::optional<mode_t> mode;  // fixed permissions instead
  bool sharedLinks;            // every hard link to the file sees the new content
};

// Writes the content beside `path` and renames it over; or, where the folder takes no new
// file, or the rename would lose what the old file is (its owner, an attribute, its other
// names), in place.
bool Replace(const std::string& path, std::string_view bytes, const Keep& keep, std::string* error) {
  struct stat old {};
  const bool exists = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // Read for its attributes alone; O_NONBLOCK, as a pipe put at the name since the lstat
  // would hang the open.
  UniqueFd oldFd(exists ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
  std::string temp;
  UniqueFd fd = MakeFileBeside(path, &temp);
  if (!fd) {
    oldFd.reset();
    if (errno == EACCES || errno == EPERM) return WriteInPlace(path, bytes, keep.mode, keep.sharedLinks, error);
    return Fail(error);
  }
  bool ok = true;
  // What a file the process cannot read carries cannot be read either.
  bool inPlace = exists && !oldFd;
  if (exists && keep.sharedLinks && old.st_nlink > 1) inPlace = true;
  if (keep.ownerAndMode && exists) {
    struct stat mine {};
    ok = ::fstat(fd.get(), &mine) == 0;
    if (ok && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      // Renaming ours over it would hand the file to us, and its owner could lose it.
      inPlace = true;
    }
    // Before the attributes: setting the mode after an ACL would change the ACL's mask.
    ok = ok && (inPlace || ::fchmod(fd.get(), old.st_mode & 07777) == 0);
  }
  if (ok && !inPlace && oldFd && !CarryAttributes(oldFd.get(), fd.get(), path, temp)) inPlace = true;
  // The fixed mode wins over a carried ACL; the ACL's own entries stay, capped by it.
  if (ok && keep.mode) ok = ::fchmod(fd.get(), *keep.mode) == 0;
  oldFd.reset();
  // Written whole beside it first in any case: content that does not fit is refused
  // before the old file is touched.
  ok = ok && WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (ok && inPlace) {
    ::unlink(temp.c_str());
    return WriteInPlace(path, bytes, keep.mode, keep.sharedLinks, error);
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

PathParts SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {false, {}, path};
  return {true, path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ReplaceFile(const std::string& path, std::string_view bytes, std::string* error) {
  const std::optional<std::string> target = FinalTarget(path);
  if (!target) return Fail(error);
  // A file the user may not write is not replaced behind its back.
  if (FileExists(*target) && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return Fail(error);
  return Replace(*target, bytes, Keep{true, std::nullopt, true}, error);
}

bool ReplaceFileAtName(const std::string& path, std::string_view bytes, unsigned mode, std::string* error) {
  // A hard link planted at the name is broken like a symbolic one, never written through.
  return Replace(path, bytes, Keep{false, static_cast<mode_t>(mode), false}, error);
}

bool CreateFileWith(const std::string& path, std::string_view bytes, std::string* error) {
  bool made = true;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd && errno == EEXIST) {
    made = false;
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (!fd) return Fail(error);
  bool ok = WriteAll(fd.get(), bytes);
  const int saved = errno;
  ok = fd.Close() && ok;
  if (ok) return true;
  errno = saved;
  Fail(error);
  // A part of a banner is no data file: the next attempt must not find it and use it.
  if (made) ::unlink(path.c_str());
  return false;
}

}  // namespace os
