#include "platform/os/files.h"

#include <QFile>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace os {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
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
  QSaveFile file(QFile::decodeName(path.c_str()));
  file.setDirectWriteFallback(true);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
      !file.flush() || ::fsync(file.handle()) != 0) {
    // Durable before it replaces the old file: QSaveFile itself does not sync.
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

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
  if (error) *error = std::strerror(errno);
  return false;
}

}  // namespace

bool ReplaceFileAtName(const std::string& path, std::string_view bytes, unsigned mode, std::string* error) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd >= 0) {
    const bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    if (::close(fd) == 0 && ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    if (!ok) errno = savedErrno;
    Fail(error);
    ::unlink(temp.c_str());
    return false;
  }
  // The folder takes no new file: write the file itself, if it is a regular file the
  // process may write, and never through a link.
  const int direct = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (direct < 0) return Fail(error);
  struct stat st {};
  bool ok = ::fstat(direct, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) errno = EINVAL;
  ok = ok && ::ftruncate(direct, 0) == 0 && WriteAll(direct, bytes) && ::fsync(direct) == 0;
  const int savedErrno = errno;
  ::close(direct);
  errno = savedErrno;
  return ok || Fail(error);
}

bool AppendToFile(const std::string& path, std::string_view bytes, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(error);
  const bool ok = WriteAll(fd, bytes);
  const int savedErrno = errno;
  const bool closed = ::close(fd) == 0;
  errno = savedErrno;
  return (ok && closed) || Fail(error);
}

}  // namespace os
