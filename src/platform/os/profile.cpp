#include "platform/os/profile.h"

#include <algorithm>
#include <cstring>

#include "platform/os/files.h"
#include "platform/os/text.h"

namespace os {

namespace profile {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool HoldsLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool IsQuoted(std::string_view value) { return value.size() >= 2 && value.front() == '"' && value.back() == '"'; }

std::string_view Unquoted(std::string_view value) {
  return IsQuoted(value) ? value.substr(1, value.size() - 2) : value;
}

// One line, as offsets into the text: [begin, contentEnd) is the line without its end.
struct Line {
  size_t begin = 0;
  size_t contentEnd = 0;
  size_t end = 0;
};

// Walks the lines of a text; only LF ends a line, and a CR just before it belongs to the end.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool Next(Line& line) {
    if (pos_ >= text_.size()) return false;
    line.begin = pos_;
    const size_t lf = text_.find('\n', pos_);
    if (lf == std::string_view::npos) {
      line.contentEnd = line.end = text_.size();
    } else {
      line.end = lf + 1;
      line.contentEnd = lf > pos_ && text_[lf - 1] == '\r' ? lf - 1 : lf;
    }
    pos_ = line.end;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

enum class Kind { kBlank, kComment, kSection, kSetting, kOther };

struct ParsedLine {
  Kind kind = Kind::kOther;
  std::string_view name;  // of the section or the key
  size_t valueBegin = 0;  // the setting's value without the blanks around it, as offsets
  size_t valueEnd = 0;
};

ParsedLine Parse(std::string_view text, const Line& line) {
  const std::string_view content = text.substr(line.begin, line.contentEnd - line.begin);
  const std::string_view trimmed = os::Trim(content);
  ParsedLine parsed;
  if (trimmed.empty()) {
    parsed.kind = Kind::kBlank;
    return parsed;
  }
  if (trimmed.front() == ';') {
    parsed.kind = Kind::kComment;
    return parsed;
  }
  if (trimmed.front() == '[') {
    const size_t close = trimmed.find(']');
    if (close != std::string_view::npos) {
      parsed.kind = Kind::kSection;
      parsed.name = os::Trim(trimmed.substr(1, close - 1));
      return parsed;
    }
  }
  const size_t equals = content.find('=');
  if (equals == std::string_view::npos) return parsed;
  parsed.kind = Kind::kSetting;
  parsed.name = os::Trim(content.substr(0, equals));
  size_t begin = line.begin + equals + 1;
  size_t end = line.contentEnd;
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  parsed.valueBegin = begin;
  parsed.valueEnd = end;
  return parsed;
}

// Where a key stands in the text, or where a new one would go.
struct Place {
  bool sectionFound = false;
  size_t sectionTail = 0;  // just after the section's last non-blank line
  bool keyFound = false;
  size_t valueBegin = 0;
  size_t valueEnd = 0;
};

Place Locate(std::string_view text, std::string_view section, std::string_view key) {
  Place place;
  if (section.empty() || key.empty()) return place;
  LineReader reader(text);
  Line line;
  bool inside = false;
  while (reader.Next(line)) {
    const ParsedLine parsed = Parse(text, line);
    if (parsed.kind == Kind::kSection) {
      if (inside) break;  // later sections of the same name are never read, so never written
      inside = SameName(parsed.name, section);
      if (inside) {
        place.sectionFound = true;
        place.sectionTail = line.end;
      }
      continue;
    }
    if (!inside) continue;
    if (parsed.kind != Kind::kBlank) place.sectionTail = line.end;
    if (parsed.kind == Kind::kSetting && SameName(parsed.name, key)) {
      place.keyFound = true;
      place.valueBegin = parsed.valueBegin;
      place.valueEnd = parsed.valueEnd;
      return place;
    }
  }
  return place;
}

std::string_view LineEndOf(std::string_view text) {
  const size_t lf = text.find('\n');
  if (lf != std::string_view::npos && (lf == 0 || text[lf - 1] != '\r')) return "\n";
  return "\r\n";
}

// The value as it goes into the file, quoted where reading would otherwise change it.
std::string Written(std::string_view value) {
  const bool quote = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) || IsQuoted(value));
  if (!quote) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  out += value;
  out += '"';
  return out;
}

}  // namespace

std::optional<std::string> FindValue(std::string_view text, std::string_view section, std::string_view key) {
  const Place place = Locate(text, os::Trim(section), os::Trim(key));
  if (!place.keyFound) return std::nullopt;
  return std::string(Unquoted(text.substr(place.valueBegin, place.valueEnd - place.valueBegin)));
}

bool CanSet(std::string_view section, std::string_view key, std::string_view value) {
  section = os::Trim(section);
  key = os::Trim(key);
  if (section.empty() || key.empty() || HoldsLineEnd(section) || HoldsLineEnd(key) || HoldsLineEnd(value)) return false;
  return section.find(']') == std::string_view::npos && key.find('=') == std::string_view::npos && key.front() != ';' &&
         key.front() != '[';
}

std::string SetValue(std::string_view text, std::string_view section, std::string_view key, std::string_view value) {
  std::string out(text);
  if (!CanSet(section, key, value)) return out;
  section = os::Trim(section);
  key = os::Trim(key);
  const Place place = Locate(text, section, key);
  if (place.keyFound) {
    out.replace(place.valueBegin, place.valueEnd - place.valueBegin, Written(value));
    return out;
  }
  const std::string_view lineEnd = LineEndOf(text);
  const size_t at = place.sectionFound ? place.sectionTail : text.size();
  std::string added;
  // Only the text's last line can lack an end, and the new lines must not run onto it. A
  // CR there is part of that line, which a bare LF after it would take as its end.
  if (at == text.size() && !text.empty() && text.back() != '\n') {
    added += text.back() == '\r' ? std::string_view("\r\n") : lineEnd;
  }
  if (!place.sectionFound) {
    added += '[';
    added += section;
    added += ']';
    added += lineEnd;
  }
  added += key;
  added += '=';
  added += Written(value);
  added += lineEnd;
  out.insert(at, added);
  return out;
}

std::uint32_t IntegerOf(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && IsBlank(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  // Unsigned arithmetic wraps where signed would overflow: the 32-bit pattern is what counts.
  std::uint32_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
    n = n * 10u + static_cast<std::uint32_t>(value[i] - '0');
  return negative ? 0u - n : n;
}

}  // namespace profile

namespace {

std::optional<std::string> ValueIn(const std::string& file, const std::string& section, const std::string& key) {
  const std::optional<std::string> text = ReadWholeFile(file);
  if (!text) return std::nullopt;
  return profile::FindValue(*text, section, key);
}

}  // namespace

std::uint32_t GetPrivateProfileInt(const std::string& section, const std::string& key, std::int32_t defaultValue,
                                   const std::string& file) {
  const std::optional<std::string> value = ValueIn(file, section, key);
  return value ? profile::IntegerOf(*value) : static_cast<std::uint32_t>(defaultValue);
}

std::uint32_t GetPrivateProfileString(const std::string& section, const std::string& key,
                                      const std::string& defaultValue, char* buffer, std::uint32_t size,
                                      const std::string& file) {
  if (size == 0 || buffer == nullptr) return 0;
  const std::optional<std::string> found = ValueIn(file, section, key);
  const std::string& value = found ? *found : defaultValue;
  const size_t n = std::min<size_t>(value.size(), size - 1);
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return static_cast<std::uint32_t>(n);
}

bool WritePrivateProfileString(const std::string& section, const std::string& key, const std::string& value,
                               const std::string& file, std::string* error) {
  if (!profile::CanSet(section, key, value)) {
    if (error) *error = "the value would not read back as given";
    return false;
  }
  std::optional<std::string> text = ReadWholeFile(file);
  if (!text) {
    // A file that is there but cannot be read would lose all it holds to the rewrite.
    if (FileExists(file)) {
      if (error) *error = "the file cannot be read";
      return false;
    }
    text.emplace();
  }
  return ReplaceFile(file, profile::SetValue(*text, section, key, value), error);
}

}  // namespace os
