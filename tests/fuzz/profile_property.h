#pragma once
// The property the profile text functions must keep for any bytes: setting one value reads
// back as given and leaves every other value a reader finds, and every byte outside that
// value's stretch, as it was. The fuzz target checks it over any input, the unit tests
// over seeded ones.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/profile.h"

namespace fuzz {

using os::profile::FindValue;
using os::profile::IntegerOf;
using os::profile::SetValue;

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string Mapped(std::string_view s, char (*f)(char)) {
  std::string out(s);
  for (char& c : out) c = f(c);
  return out;
}

inline std::string_view Stripped(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

using Pairs = std::map<std::pair<std::string, std::string>, std::string>;

// Every (section, key) a reader finds, names in lower case, built from the lines alone.
inline Pairs PairsIn(std::string_view text) {
  Pairs pairs;
  std::map<std::string, bool> sections;
  std::optional<std::string> current;  // nothing before the first section and in repeated ones
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Stripped(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[' && line.find(']') != std::string_view::npos) {
      const std::string name = Mapped(Stripped(line.substr(1, line.find(']') - 1)), Lower);
      current.reset();
      if (!name.empty() && !sections[name]) current = name;
      sections[name] = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !current) continue;
    const std::string key = Mapped(Stripped(line.substr(0, eq)), Lower);
    std::string_view value = Stripped(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!key.empty()) pairs.emplace(std::make_pair(*current, key), std::string(value));
  }
  return pairs;
}

inline bool Acceptable(std::string_view section, std::string_view key, std::string_view value) {
  section = Stripped(section);
  key = Stripped(key);
  const auto noEnds = [](std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; };
  return !section.empty() && !key.empty() && noEnds(section) && noEnds(key) && noEnds(value) &&
         section.find(']') == std::string_view::npos && key.find('=') == std::string_view::npos && key[0] != ';' &&
         key[0] != '[';
}

// Empty when the property holds, else what broke.
inline std::string CheckSetValue(std::string_view text, std::string_view section, std::string_view key,
                                 std::string_view value) {
  const Pairs before = PairsIn(text);
  for (const auto& [names, v] : before) {
    if (FindValue(text, Mapped(names.first, Upper), names.second) != v) return "FindValue disagrees with the lines";
  }
  const std::string result = SetValue(text, section, key, value);
  if (!Acceptable(section, key, value)) return result == text ? "" : "a refused value changed the text";
  const std::pair<std::string, std::string> target(Mapped(Stripped(section), Lower), Mapped(Stripped(key), Lower));
  const auto old = before.find(target);
  if (FindValue(text, section, key) != (old != before.end() ? std::optional<std::string>(old->second) : std::nullopt)) {
    return "FindValue disagrees with the lines on the value set";
  }
  if (FindValue(result, section, key) != value) return "the value set does not read back";
  Pairs after = PairsIn(result);
  if (after[target] != value) return "the lines do not hold the value set";
  after.erase(target);
  Pairs others = before;
  others.erase(target);
  if (after != others) return "another value changed";
  // Outside one stretch every byte stays; a replaced value leaves every line end alone.
  size_t prefix = 0;
  while (prefix < text.size() && prefix < result.size() && text[prefix] == result[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < text.size() - prefix && suffix < result.size() - prefix &&
         text[text.size() - 1 - suffix] == result[result.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::string_view removed = text.substr(prefix, text.size() - prefix - suffix);
  const std::string_view added = std::string_view(result).substr(prefix, result.size() - prefix - suffix);
  if (old != before.end()) {
    if (removed.find('\n') != std::string_view::npos || added.find('\n') != std::string_view::npos) {
      return "replacing a value changed a line end";
    }
  } else if (!removed.empty()) {
    return "adding a value changed bytes that were there";
  }
  if (SetValue(result, section, key, value) != result) return "setting the same value again changed the text";
  return {};
}

inline std::string CheckIntegerOf(std::string_view value) {
  const std::uint32_t n = IntegerOf(value);
  // Any 32-bit pattern written in decimal, signed or not, reads back whatever follows.
  const bool digitNext = !value.empty() && value[0] >= '0' && value[0] <= '9';
  const std::string tail = digitNext ? std::string() : std::string(value);
  if (IntegerOf(std::to_string(n) + tail) != n) return "an unsigned number does not read back";
  if (IntegerOf(std::to_string(static_cast<std::int32_t>(n)) + tail) != n) return "a signed number does not read back";
  if (IntegerOf("00" + std::to_string(n) + tail) != n) return "leading zeros change the number";
  return {};
}

}  // namespace fuzz
