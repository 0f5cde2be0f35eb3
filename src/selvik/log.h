#pragma once
// The service's log: one line per message on standard error, with the journal's priority
// prefix, so that journald files each line under its priority.
#include <functional>
#include <string>
#include <string_view>

namespace selvik {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

void Log(Priority priority, std::string_view message);
inline void LogError(std::string_view message) { Log(Priority::Error, message); }
inline void LogWarning(std::string_view message) { Log(Priority::Warning, message); }
inline void LogInfo(std::string_view message) { Log(Priority::Info, message); }

// Sends every line to `sink` as well (tests read what was logged); an empty one stops it.
using LogSink = std::function<void(Priority, const std::string&)>;
void SetLogSinkForTesting(LogSink sink);

// A text in double quotes with quotes, backslashes and control characters escaped, so a
// caption cannot forge the rest of a log line.
std::string Quoted(std::string_view text);

}  // namespace selvik
