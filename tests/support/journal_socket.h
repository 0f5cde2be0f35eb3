#pragma once
// A stand-in for journald's native socket: a datagram socket of the test's, bound where a
// service in a mount namespace of its own finds /run/systemd/journal/socket, that reads
// what sd_journal_send sends. Each record is "KEY=value\n" lines, or "KEY\n", a 64-bit
// little-endian length, the value's bytes and "\n" for a value that holds a line end; a
// record too large for a datagram comes as a sealed memfd passed with SCM_RIGHTS instead.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A record's fields; a field given more than once keeps each value, in order.
using JournalRecord = std::map<std::string, std::vector<std::string>>;

// The fields of one record in the native protocol; nothing when the bytes are not one.
inline std::optional<JournalRecord> ParseJournalRecord(std::string_view bytes) {
  JournalRecord record;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      record[std::string(line.substr(0, equals))].emplace_back(line.substr(equals + 1));
      continue;
    }
    if (bytes.size() < 8) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    bytes.remove_prefix(8);
    if (bytes.size() < length + 1 || bytes[length] != '\n') return std::nullopt;
    record[std::string(line)].emplace_back(bytes.substr(0, length));
    bytes.remove_prefix(length + 1);
  }
  return record;
}

class JournalSocket {
 public:
  explicit JournalSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // journald's socket takes a datagram from anyone; the service drops nothing to reach it.
    if (ok_) ::chmod(path.c_str(), 0666);
  }
  ~JournalSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;
  bool ok() const { return ok_; }

  // The next record, its bytes from the datagram or the memfd it passed; nothing by the
  // deadline, or a record that is none (`broken` then says what came).
  std::optional<JournalRecord> Next(int timeoutMs, std::string* broken = nullptr) {
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<char> buffer(1 << 20);
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    std::string bytes(buffer.data(), static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int memfd = -1;
      std::memcpy(&memfd, CMSG_DATA(c), sizeof memfd);
      struct stat st {};
      bytes.clear();
      if (::fstat(memfd, &st) == 0) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        if (::pread(memfd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.clear();
      }
      ::close(memfd);
    }
    auto record = ParseJournalRecord(bytes);
    if (!record && broken) *broken = bytes;
    return record;
  }

  // Records until one `accept`s, or the deadline; every record read on the way is kept in *seen.
  template <class Accept>
  std::optional<JournalRecord> Until(Accept accept, int timeoutMs, std::vector<JournalRecord>* seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      std::optional<JournalRecord> record = Next(static_cast<int>(left));
      if (!record) continue;
      seen->push_back(*record);
      if (accept(*record)) return record;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The one value of `field` in `record`, or "" when it has none.
inline std::string FieldOf(const JournalRecord& record, const std::string& field) {
  const auto it = record.find(field);
  return it == record.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace testing_support
