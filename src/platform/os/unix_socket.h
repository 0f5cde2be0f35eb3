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

// The process, user and group at the other end, as the kernel tells them.
std::optional<ucred> PeerCredentials(int fd);

enum class SocketIo { kDone, kClosed, kTimedOut };

// Sends all of `data` by the deadline. kClosed when the peer is gone or the socket failed.
SocketIo SendAll(int fd, const char* data, std::size_t size, SocketDeadline deadline);

// Reads what has arrived into `buffer`, waiting for it until the deadline: kDone with
// `*got` bytes, kClosed at the peer's end (or a failure), kTimedOut when nothing came.
SocketIo ReceiveSome(int fd, char* buffer, std::size_t capacity, std::size_t* got, SocketDeadline deadline);

}  // namespace os
