#pragma once
// selvik.ini: how the service acts, as Vexlor's Service Actions panel writes it.
#include <cstdint>
#include <string>
#include <string_view>

namespace selvik {

enum class Action { LogOff, Close, LogOnly };

// What is done with a session whose windows cannot be seen (an extension off, replaced or
// refusing; a compositor that withholds its list; a reader that cannot be started).
enum class Unwatched { Log, LogOff };

struct Settings {
  // [ACTIONS] action: 0 log off, 1 close, anything else log only. Without the key, close,
  // as Vexlor's panel shows an administrator who has not set it yet.
  Action action = Action::Close;
  int rawAction = 1;                  // the number as written, for the log
  int rescanSeconds = 15;             // [TIME] time, held within 5..60
  std::int64_t updateSeconds = 3600;  // [Update] delayt; 0 or less: the default
  bool message = false;               // [MESSAGE] message: 1 on; 0, 2 and others off
  std::string source;                 // [Update] source: a URL or path; empty: none
  double graceSeconds = 3;            // [Selvik] grace: fractions allowed, held within 0..60
  // [Selvik] unwatched: "log" (the default) or "logoff", either case; another value is the
  // default, and unwatchedValue keeps it for the log.
  Unwatched unwatched = Unwatched::Log;
  std::string unwatchedValue;
};

// The settings of an INI text; a missing or unreadable key takes its default.
Settings ParseSettings(std::string_view iniText);

// The action as the log names it.
const char* ActionName(Action action);
// The unwatched policy as the key spells it: "log" or "logoff".
const char* UnwatchedName(Unwatched unwatched);

}  // namespace selvik
