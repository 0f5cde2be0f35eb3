#pragma once
// Local stream sockets with deadlines, on plain Linux calls: the compositors' interfaces
// are asked at start-up, where loading a network library for them would cost every start
// more than the asking does.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/os/unique_fd.h"

namespace os {

using SocketDeadline = std::chrono::steady_clock::time_point;

// Milliseconds left until `deadline`, never below zero; for poll().
int MillisecondsLeft(SocketDeadline deadline);

// A non-blocking stream socket connected to the socket file at `path` (an abstract name
// when it begins with a NUL byte), or an invalid one with the reason in `error`. A
// listener whose queue is full is tried again until the deadline: a busy compositor is
// not a dead one.
UniqueFd ConnectUnixSocket(const std::string& path, SocketDeadline deadline, std::string* error);

// The socket file at the absolute `path` as an O_PATH descriptor, opened without following
// a link at any step: a user who owns a folder on the way (their runtime folder) could
// otherwise point root at any socket of the machine, the system bus's or another user's.
// Invalid, with the reason in `error`, for a link, a ".." or a file that is no socket.
UniqueFd OpenSocketFileNoFollow(const std::string& path, std::string* error);

// "/proc/self/fd/N" for a descriptor of this process: connecting there reaches the very file
// `fd` holds, whatever has been renamed over its name since it was opened. For a library
// that connects by path itself (libdbus), while `fd` stays open.
std::string ProcSelfFdPath(int fd);

// As ConnectUnixSocket, to the socket file `file` holds (from OpenSocketFileNoFollow).
UniqueFd ConnectUnixSocketAt(int file, SocketDeadline deadline, std::string* error);

// The process, user and group at the other end, as the kernel tells them.
std::optional<ucred> PeerCredentials(int fd);

enum class SocketIo { kDone, kClosed, kTimedOut };

// Sends all of `data` by the deadline. kClosed when the peer is gone or the socket failed.
SocketIo SendAll(int fd, const char* data, std::size_t size, SocketDeadline deadline);

// Reads what has arrived into `buffer`, waiting for it until the deadline: kDone with
// `*got` bytes, kClosed at the peer's end (or a failure), kTimedOut when nothing came.
SocketIo ReceiveSome(int fd, char* buffer, std::size_t capacity, std::size_t* got, SocketDeadline deadline);

}  // namespace os
