#pragma once
// The service's log: one line per message on standard error, with the journal's priority
// prefix, so that journald files each line under its priority. Where standard error is
// the journal's own stream (systemd names it in JOURNAL_STREAM), each message goes to the
// journal as a record of its own instead, and a decision carries its facts as fields
// beside the line, so that the journal can be asked by them (journalctl SELVIK_USER=alice).
//
// Much of what a line says comes from the user it watches (a caption, a class, what their
// compositor, reader, session bus or extension answered), and journald reads a NUL or a
// line end as the end of a record and a "<N>" after it as a new priority: every such text
// goes through Quoted, and Log escapes whatever control byte is left, so no text can make
// a record of its own.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selvik {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// From any thread; one line at a time.
void Log(Priority priority, std::string_view message);
inline void LogError(std::string_view message) { Log(Priority::Error, message); }
inline void LogWarning(std::string_view message) { Log(Priority::Warning, message); }
inline void LogInfo(std::string_view message) { Log(Priority::Info, message); }

// The kinds of decision, each with a MESSAGE_ID of its own that never changes, so that the
// journal can be asked for every decision of a kind (docs/selvik.md lists them).
enum class DecisionKind {
  Closing,       // a step of a close under way: the close request, SIGTERM, SIGKILL
  Closed,        // the program ended, the window closed or its client was cut off
  Spared,        // left alone: a process it must not harm, or one that changed hands
  LoggedOnly,    // what would have been done, under an action that acts on nothing
  LoggedOff,     // the session of the window's process ended
  CouldNotAct,   // what was to be done could not be: a signal refused, a session not ended
  Unwatched,     // a session whose windows cannot all be seen, and what was done about it
  WatchedAgain,  // such a session can be watched again
};
// The 128-bit id, as 32 hexadecimal digits.
std::string_view MessageIdOf(DecisionKind kind);

// A decision's facts, each as the journal's field (SELVIK_USER, ...) and its raw value.
struct Decision {
  DecisionKind kind;
  std::vector<std::pair<std::string, std::string>> fields;
};
// A decision: its line as Log writes it, and where the journal is there, the record
// carries the decision's fields and MESSAGE_ID beside it.
void LogDecision(Priority priority, std::string_view message, const Decision& decision);

// The fields of the journal's record of a message ("KEY=value", values raw): MESSAGE as the
// line Log writes, without the prefix and line end, PRIORITY, SYSLOG_IDENTIFIER, and for a
// decision its MESSAGE_ID and fields, each value cut at kMaxFieldBytes, never inside a
// UTF-8 character.
std::vector<std::string> JournalFields(Priority priority, std::string_view message, const Decision* decision);
// The journal keeps any bytes in a field; a bound keeps a record far below its limits.
inline constexpr std::size_t kMaxFieldBytes = 4096;

// Whether the journal is there: JOURNAL_STREAM names standard error's device and inode,
// as systemd sets it for a service whose standard error is its stream. Found once.
bool LogsToJournal();
// Makes the next message find it again (tests that change standard error or the variable).
void ForgetJournalForTesting();
// Takes the log's own copy of standard error now, while descriptor 2 is the journal's: to
// be called before a second thread starts (the first line logged takes it otherwise).
void KeepLogStream();

// The bytes Log writes for a message: the prefix, the message with every control byte and
// every byte that is no UTF-8 escaped (\xNN), cut at kMaxLineBytes, and one line end.
std::string LogLine(Priority priority, std::string_view message);
// Far below journald's own limit on a line (48 KiB by default), past which it would start
// a new record, and read a priority, in the middle of a line.
inline constexpr std::size_t kMaxLineBytes = 8192;

// Sends every message to `sink` as well, as LogLine wrote it without the prefix and line
// end (tests read what was logged); an empty one stops it.
using LogSink = std::function<void(Priority, const std::string&)>;
void SetLogSinkForTesting(LogSink sink);
// Sends every decision to `sink` as well, with its line as the LogSink has it.
using DecisionSink = std::function<void(Priority, const std::string&, const Decision&)>;
void SetDecisionSinkForTesting(DecisionSink sink);

// What a text from outside may take of a line, escaped; a display's own sentences (a
// notice, an error) may take more.
inline constexpr std::size_t kMaxQuotedBytes = 512;
inline constexpr std::size_t kMaxQuotedSentenceBytes = 2048;

// A text from outside in double quotes, on one line and unable to pass for the rest of
// one: quotes and backslashes escaped (\" \\); tab, line feed and carriage return as \t \n
// \r; every other control byte (NUL, ESC, DEL) and every byte that is no UTF-8 as \xNN;
// the C1 controls and the characters that end a line or turn its direction in a viewer
// (U+2028, U+2029, the bidirectional embeddings, overrides and isolates) as \uNNNN. At
// most `maxBytes` between the quotes; a longer text is cut there, never inside a character
// or an escape, and "[cut:N]" follows the closing quote, N its length in bytes.
std::string Quoted(std::string_view text, std::size_t maxBytes = kMaxQuotedBytes);

// A name from outside (a display, a user, a session) as a field's value: bare when it is
// short and holds only letters, digits and ":/._-@+,", which cannot pass for another field
// or a quote; else Quoted.
std::string Field(std::string_view text);

}  // namespace selvik
