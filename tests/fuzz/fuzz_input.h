#pragma once
// What the fuzz targets share: an input read as a row of choices and texts (the same bytes
// always make the same case), and the checks several properties make of what a parser gave.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/os/text.h"

namespace fuzz {

class Input {
 public:
  explicit Input(std::string_view bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Little-endian, as far as the input goes.
  std::uint32_t Word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return w;
  }
  // At most `n` bytes.
  std::string_view Bytes(std::size_t n) {
    const std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(taken.size());
    return taken;
  }
  // A length byte (below `max`), then that many bytes.
  std::string_view Sized(std::size_t max = 255) { return Bytes(Byte() % (max + 1)); }
  std::string_view Rest() {
    const std::string_view taken = rest_;
    rest_ = {};
    return taken;
  }

 private:
  std::string_view rest_;
};

// Valid UTF-8 but for a last character the end cuts short, as a fetch of part of a UTF-8
// text leaves it; the text alone when it is whole.
inline bool IsUtf8CutAnywhere(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t n = os::Utf8SequenceLength(text, at);
    if (n == 0) break;
    at += n;
  }
  const std::string_view tail = text.substr(at);
  if (tail.empty()) return true;
  if (tail.size() >= 4) return false;
  // The tail is a cut character when some continuation completes it.
  for (const char pad : {'\x80', '\x90', '\xa0', '\xbf'}) {
    std::string whole(tail);
    while (whole.size() < 4 && os::Utf8SequenceLength(whole, 0) == 0) whole += pad;
    if (os::Utf8SequenceLength(whole, 0) == whole.size()) return true;
  }
  return false;
}

// For the targets: what broke, said, and the run stopped as libFuzzer counts a crash.
inline void Require(const std::string& broken) {
  if (broken.empty()) return;
  std::fprintf(stderr, "property broken: %s\n", broken.c_str());
  std::abort();
}

}  // namespace fuzz
