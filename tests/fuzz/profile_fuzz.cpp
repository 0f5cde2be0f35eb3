// libFuzzer target: the profile text functions over any bytes (scripts/fuzz.sh runs it).
// Setting one value must read back as given and leave every other value a reader finds,
// and every byte outside that value's stretch, as it was (profile_property.h). The unit
// tests run the same property over seeded inputs.
//
// Input: a control byte, three length bytes, then that many bytes of section, key and
// value names, and the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "profile_property.h"

using fuzz::CheckIntegerOf;
using fuzz::CheckSetValue;
using fuzz::Mapped;
using fuzz::Pairs;
using fuzz::PairsIn;
using fuzz::Upper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 4) return 0;
  const auto control = static_cast<unsigned char>(in[0]);
  size_t lengths[3];
  for (size_t i = 0; i < 3; ++i) lengths[i] = static_cast<unsigned char>(in[1 + i]) % 32;
  in.remove_prefix(4);
  std::string_view parts[3];
  for (size_t i = 0; i < 3; ++i) {
    parts[i] = in.substr(0, lengths[i]);
    in.remove_prefix(parts[i].size());
  }
  const std::string_view text = in;
  std::string section(parts[0]), key(parts[1]);
  const std::string value(parts[2]);
  // Names the text already holds reach the paths that replace a value in place.
  if (control & 1) {
    const Pairs pairs = PairsIn(text);
    if (!pairs.empty()) {
      auto it = pairs.begin();
      std::advance(it, (control >> 3) % pairs.size());
      section = (control & 2) ? Mapped(it->first.first, Upper) : it->first.first;
      if (control & 4) key = it->first.second;
    }
  }
  std::string broken = CheckSetValue(text, section, key, value);
  if (broken.empty()) broken = CheckIntegerOf(value);
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
