#include "selvik/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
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

DecisionSink& DecisionSinkRef() {
  static DecisionSink sink;
  return sink;
}

// Made once each with systemd-id128 new; an administrator's queries and dashboards name
// them, so they never change. In the order of DecisionKind.
constexpr std::string_view kMessageIds[] = {
    "88003f98888449668245a90ae125c71a",  // Closing
    "676013992ed2427f842924e5fb54c30c",  // Closed
    "dc953bb703674e3ba6b11d9cba71250c",  // Spared
    "5752fc743d2c4fda816b51d37d28c185",  // LoggedOnly
    "d1214049925742f59aea5bc9a239493b",  // LoggedOff
    "a892175eb8e94a47a9eeb7ccbef70128",  // CouldNotAct
    "a5240200a73b49a09740d1070afa81aa",  // Unwatched
    "24e7da58e5dd486980d1468cc26df8e6",  // WatchedAgain
};

// -1 not yet known, 0 standard error, 1 the journal.
std::atomic<int> journalState{-1};

// systemd hands a service whose output goes to the journal a stream socket, and names it
// in JOURNAL_STREAM ("DEV:INODE", both decimal). The variable alone proves nothing: a
// child of such a service inherits it with an output of its own.
bool StandardErrorIsJournal() {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (!named) return false;
  const std::string_view text(named);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  const auto [devEnd, devError] = std::from_chars(text.data(), text.data() + colon, device);
  const auto [inoEnd, inoError] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  if (devError != std::errc() || devEnd != text.data() + colon || inoError != std::errc() ||
      inoEnd != text.data() + text.size())
    return false;
  // The log's own copy: descriptor 2 may point elsewhere for a moment (an X setup).
  struct stat st {};
  return ::fstat(Stream(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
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
void SetDecisionSinkForTesting(DecisionSink sink) {
  const std::lock_guard<std::mutex> lock(LogMutex());
  DecisionSinkRef() = std::move(sink);
}

std::string_view MessageIdOf(DecisionKind kind) { return kMessageIds[static_cast<int>(kind)]; }

bool LogsToJournal() {
  int state = journalState.load();
  if (state < 0) {
    state = StandardErrorIsJournal() ? 1 : 0;
    journalState.store(state);
  }
  return state == 1;
}

void ForgetJournalForTesting() { journalState.store(-1); }

std::string LogLine(Priority priority, std::string_view message) {
  // The service's own words hold no control byte; an outside text that reached a message
  // without Quoted still ends here, escaped, on this one line.
  bool cut = false;
  const std::string text = Escaped(message, false, kMaxLineBytes, &cut);
  return "<" + std::to_string(static_cast<int>(priority)) + ">" + text + (cut ? " [cut]" : "") + "\n";
}

namespace {

// The line without its priority prefix and line end: what MESSAGE and the test sinks hold.
std::string Unprefixed(const std::string& line) {
  const std::size_t start = line.find('>') + 1;
  return line.substr(start, line.size() - start - 1);
}

std::vector<std::string> FieldsOf(Priority priority, const std::string& line, const Decision* decision) {
  std::vector<std::string> fields;
  fields.reserve(4 + (decision ? decision->fields.size() : 0));
  fields.push_back("MESSAGE=" + Unprefixed(line));
  fields.push_back("PRIORITY=" + std::to_string(static_cast<int>(priority)));
  // As the stream would name the lines: the program's name.
  fields.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
  if (decision) {
    fields.push_back("MESSAGE_ID=" + std::string(MessageIdOf(decision->kind)));
    for (const auto& [name, value] : decision->fields)
      fields.push_back(name + "=" + std::string(os::Utf8Prefix(value, kMaxFieldBytes)));
  }
  return fields;
}

void Emit(Priority priority, std::string_view message, const Decision* decision) {
  const std::string line = LogLine(priority, message);
  // One line at a time, whichever display's thread logs it.
  const std::lock_guard<std::mutex> lock(LogMutex());
  bool sent = false;
  if (LogsToJournal()) {
    // One datagram per record; the library sends a value holding a line end, or a record
    // too large for a datagram, in the forms the journal reads as binary.
    const std::vector<std::string> fields = FieldsOf(priority, line, decision);
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields) parts.push_back({const_cast<char*>(field.data()), field.size()});
    sent = ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
  }
  // Where the journal cannot be reached (it restarts), the line goes to its stream all the
  // same: said once either way.
  if (!sent) WriteAll(Stream(), line);
  if (Sink()) Sink()(priority, Unprefixed(line));
  if (decision && DecisionSinkRef()) DecisionSinkRef()(priority, Unprefixed(line), *decision);
}

}  // namespace

void Log(Priority priority, std::string_view message) { Emit(priority, message, nullptr); }

void LogDecision(Priority priority, std::string_view message, const Decision& decision) {
  Emit(priority, message, &decision);
}

std::vector<std::string> JournalFields(Priority priority, std::string_view message, const Decision* decision) {
  return FieldsOf(priority, LogLine(priority, message), decision);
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
