#pragma once
// The far end of a channel, played by the test: what a child would say, written on a
// thread of its own, since more than the socket holds would block a test that writes it
// all before it reads.
#include <sys/socket.h>

#include <string>
#include <thread>

#include "platform/os/unique_fd.h"

namespace testing_support {

// Writes `says` to `fd` until it is all out or the reader is gone; with `hangUp`, closes
// `fd` after. Join the thread once the reader has stopped reading.
inline std::thread SpeakBeside(os::UniqueFd& fd, std::string says, bool hangUp) {
  return std::thread([&fd, says = std::move(says), hangUp] {
    std::size_t done = 0;
    while (done < says.size()) {
      const ssize_t n = ::send(fd.get(), says.data() + done, says.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (hangUp) fd.reset();
  });
}

}  // namespace testing_support
