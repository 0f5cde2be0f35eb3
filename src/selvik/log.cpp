#include "selvik/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/os/text.h"

namespace selvik {

namespace {

// Displays are served on threads of their own, each of which logs: one line at a time.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

// Standard error as it was when the log began. libxcb writes a server's refusal straight
// to descriptor 2, so an X connection's setup points descriptor 2 at a file in memory for
// a moment to read it back (x11_connection.cpp); a line of another display's written
// meanwhile must still reach the journal, not that file.
int Stream() {
  static const int stream = [] {
    const int kept = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    return kept >= 0 ? kept : STDERR_FILENO;
  }();
  return stream;
}

void WriteAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

constexpr char kHex[] = "0123456789abcdef";

void AppendByte(std::string* out, unsigned char byte) {
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 15];
}

// The code point of a valid sequence of `length` bytes.
char32_t CodePoint(std::string_view text, std::size_t at, std::size_t length) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  switch (length) {
    case 2:
      return (char32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    case 4:
      return (char32_t{b(0)} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 | (char32_t{b(2)} & 0x3F) << 6 |
             (b(3) & 0x3F);
    default:
      return b(0);
  }
}

// Characters that are no control byte but still end a line, or reorder what follows, in
// a viewer of the journal.
bool Misleads(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The next unit of `text` at `at` as it is to be written, and how many bytes it takes.
std::string Unit(std::string_view text, std::size_t at, bool quoted, std::size_t* used) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::string out;
  const std::size_t length = os::Utf8SequenceLength(text, at);
  *used = length == 0 ? 1 : length;
  if (length == 0) {
    AppendByte(&out, byte);
  } else if (length == 1) {
    if (quoted && (byte == '"' || byte == '\\')) {
      out = {'\\', static_cast<char>(byte)};
    } else if (quoted && byte == '\t') {
      out = "\\t";
    } else if (quoted && byte == '\n') {
      out = "\\n";
    } else if (quoted && byte == '\r') {
      out = "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendByte(&out, byte);
    } else {
      out = static_cast<char>(byte);
    }
  } else if (const char32_t c = CodePoint(text, at, length); Misleads(c)) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
    out = escaped;
  } else {
    out = std::string(text.substr(at, length));
  }
  return out;
}

// `text` escaped into at most maxBytes; sets *cut when it did not all fit.
std::string Escaped(std::string_view text, bool quoted, std::size_t maxBytes, bool* cut) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  *cut = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t used = 0;
    const std::string unit = Unit(text, at, quoted, &used);
    if (out.size() + unit.size() > maxBytes) {
      *cut = true;
      break;
    }
    out += unit;
    at += used;
  }
  return out;
}

bool Bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '/' ||
         c == '.' || c == '_' || c == '-' || c == '@' || c == '+' || c == ',';
}

}  // namespace

void KeepLogStream() { Stream(); }

void SetLogSinkForTesting(LogSink sink) {
  const std::lock_guard<std::mutex> lock(LogMutex());
  Sink() = std::move(sink);
}

std::string LogLine(Priority priority, std::string_view message) {
  // The service's own words hold no control byte; an outside text that reached a message
  // without Quoted still ends here, escaped, on this one line.
  bool cut = false;
  const std::string text = Escaped(message, false, kMaxLineBytes, &cut);
  return "<" + std::to_string(static_cast<int>(priority)) + ">" + text + (cut ? " [cut]" : "") + "\n";
}

void Log(Priority priority, std::string_view message) {
  const std::string line = LogLine(priority, message);
  const std::lock_guard<std::mutex> lock(LogMutex());
  WriteAll(Stream(), line);
  if (Sink()) Sink()(priority, line.substr(line.find('>') + 1, line.size() - line.find('>') - 2));
}

std::string Quoted(std::string_view text, std::size_t maxBytes) {
  bool cut = false;
  std::string out = "\"" + Escaped(text, true, maxBytes, &cut) + "\"";
  if (cut) out += "[cut:" + std::to_string(text.size()) + "]";
  return out;
}

std::string Field(std::string_view text) {
  if (!text.empty() && text.size() <= kMaxQuotedBytes) {
    bool bare = true;
    for (const char c : text) bare = bare && Bare(c);
    if (bare) return std::string(text);
  }
  return Quoted(text);
}

}  // namespace selvik
