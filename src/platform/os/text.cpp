#include "platform/os/text.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace os {

namespace {
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view Utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  // Back off over the continuation bytes of a character that the cut would split.
  size_t back = 0;
  while (cut > 0 && back < 3 && IsContinuation(static_cast<unsigned char>(text[cut]))) {
    --cut;
    ++back;
  }
  if (back > 0) {
    const auto lead = static_cast<unsigned char>(text[cut]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Not a lead byte that starts this run: the bytes were not UTF-8; cut where asked.
    if (lead < 0xC0 || need <= back) cut = maxBytes;
  }
  return text.substr(0, cut);
}

std::string_view DropCutUtf8Tail(std::string_view text) {
  size_t lead = text.size();
  for (size_t back = 0; back < 4 && lead > 0; ++back) {
    const auto c = static_cast<unsigned char>(text[--lead]);
    if (IsContinuation(c)) continue;
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need <= text.size() - lead) return text;
    // Only UTF-8 text has cut characters; a lone high byte after plain ASCII reads as a
    // whole Latin-1 character, so a tail is taken for UTF-8 only where the text shows it.
    const std::string_view rest = text.substr(0, lead);
    const bool looksUtf8 =
        back > 0 || std::any_of(rest.begin(), rest.end(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; });
    return looksUtf8 && IsValidUtf8(rest) ? rest : text;
  }
  return text;
}

std::string_view DropCutCharacter(std::string_view utf8) {
  size_t lead = utf8.size();
  for (size_t back = 0; back < 4 && lead > 0; ++back) {
    const auto c = static_cast<unsigned char>(utf8[--lead]);
    if (IsContinuation(c)) continue;
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need <= utf8.size() - lead ? utf8 : utf8.substr(0, lead);
  }
  return utf8;
}

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](size_t k) { return k < s.size() && IsContinuation(b(k)); };
  const unsigned c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string StringPropertyToUtf8(std::string_view text) {
  return IsValidUtf8(text) ? std::string(text) : Latin1ToUtf8(text);
}

std::string CompoundTextToUtf8(std::string_view text) {
  std::string out;
  bool utf8 = false;
  bool latin = true;  // the default designations: ASCII and the Latin-1 right half
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B) {
      // ESC, intermediate bytes 0x20..0x2F, a final byte 0x30..0x7E.
      size_t j = i + 1;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x2F) {
        ++j;
      }
      const std::string_view seq = text.substr(i, j < text.size() ? j - i + 1 : j - i);
      if (seq == "\x1B%G") {
        utf8 = true;
      } else if (seq == "\x1B%@") {
        utf8 = false;
      } else if (seq == "\x1B-A" || seq == "\x1B(B") {
        latin = true;
      } else if (seq.size() >= 2 && (seq[1] == '-' || seq[1] == '$' || seq[1] == ')')) {
        latin = false;  // another character set: its bytes cannot be read as Latin-1
      }
      i += seq.size();
      continue;
    }
    size_t j = i;
    while (j < text.size() && static_cast<unsigned char>(text[j]) != 0x1B) ++j;
    const std::string_view run = text.substr(i, j - i);
    if (utf8) {
      out += run;
    } else if (latin) {
      out += Latin1ToUtf8(run);
    } else {
      for (const char ch : run) {
        if (static_cast<unsigned char>(ch) < 0x80) out += ch;
      }
    }
    i = j;
  }
  return out;
}

std::int32_t Atol(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Counted past the range only as far as needed to know it is past.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), limit);
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU form: the text may be a constant of the library's rather than the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace os
