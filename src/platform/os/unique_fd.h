#pragma once
// A file descriptor that closes itself, as systemd's _cleanup_close_ does: every early
// return of a file function closes what it opened, and none can close one twice.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace os {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Closes the one held, if any, and keeps errno as it was: a failure being reported
  // keeps its own reason.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

  // Hands the descriptor over to an owner that closes it itself (libwayland's display).
  int Release() { return std::exchange(fd_, -1); }

  // Closes it now and says whether the close succeeded: where written data is flushed
  // at the close, a failed close is a failed write.
  bool Close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace os
