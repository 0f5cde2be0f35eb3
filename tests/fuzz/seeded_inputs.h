#pragma once
// What the unit tests feed the fuzz targets' properties with: inputs made from a fixed
// seed, shaped like what each parser meets, and the seeds the fuzzers start from.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Inputs from a fixed seed, so that a failure is met again on the next run.
class Seeded {
 public:
  explicit Seeded(unsigned seed) : random_(seed) {}
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : random_() % n; }
  bool Coin() { return random_() % 2 == 0; }
  template <class T>
  const T& Pick(const std::vector<T>& from) {
    return from[Below(from.size())];
  }
  // For a braced list of texts, which a template cannot take.
  const std::string& Pick(const std::vector<std::string>& from) { return from[Below(from.size())]; }
  std::string Bytes(std::size_t max) {
    std::string out(Below(max + 1), '\0');
    for (char& c : out) c = static_cast<char>(random_() % 256);
    return out;
  }
  // Pieces of `pieces` and random bytes, up to `count` of them.
  std::string Mixed(const std::vector<std::string>& pieces, std::size_t count) {
    std::string out;
    for (std::size_t i = Below(count + 1); i > 0; --i) out += random_() % 5 == 0 ? Bytes(3) : Pick(pieces);
    return out;
  }
  std::uint32_t Word() { return static_cast<std::uint32_t>(random_()); }

 private:
  std::mt19937 random_;
};

// The bytes, readable in a failure's message.
inline std::string Shown(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '\\') {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

// The seeds a fuzz target starts from (tests/fuzz/seeds/TARGET), each file one input.
inline std::vector<std::string> SeedsOf(const std::string& target) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VEXLOR_FUZZ_SEEDS) + "/" + target)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace fuzz
