#pragma once
// The service's log: one line per message on standard error, with the journal's priority
// prefix, so that journald files each line under its priority.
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

namespace selvik {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// From any thread; one line at a time.
void Log(Priority priority, std::string_view message);
inline void LogError(std::string_view message) { Log(Priority::Error, message); }
inline void LogWarning(std::string_view message) { Log(Priority::Warning, message); }
inline void LogInfo(std::string_view message) { Log(Priority::Info, message); }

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
