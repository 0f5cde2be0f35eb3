/*
 * Turns selvik.ini text into Settings. Each key is looked up by section and name, and a key that
 * is absent or does not parse leaves the field's default in place. The integer keys go through
 * IntegerSetting, and grace and unwatched are parsed here from their text.
 */
#include "selvik/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "platform/os/profile.h"
#include "platform/os/text.h"

namespace selvik {

namespace {
// An absent key gives nothing, so the caller keeps the field's default.
std::optional<std::int32_t> IntegerSetting(std::string_view text, std::string_view section, std::string_view key) {
  const std::optional<std::string> value = os::profile::FindValue(text, section, key);
  if (!value) return std::nullopt;
  // As Vexlor reads them back: 32-bit two's complement, -1 written as 0xFFFFFFFF.
  return static_cast<std::int32_t>(os::profile::IntegerOf(*value));
}
}  // namespace

Settings ParseSettings(std::string_view iniText) {
  Settings s;
  if (const auto action = IntegerSetting(iniText, "ACTIONS", "action")) {
    s.rawAction = *action;
    // rawAction keeps the number even when it falls to LogOnly: 7 gives LogOnly with rawAction 7.
    s.action = *action == 0 ? Action::LogOff : *action == 1 ? Action::Close : Action::LogOnly;
  }
  // 2 becomes 5, 90 becomes 60, and a negative value becomes 5.
  if (const auto time = IntegerSetting(iniText, "TIME", "time")) s.rescanSeconds = std::clamp(*time, 5, 60);
  // 0 or a negative delay keeps 3600.
  if (const auto delay = IntegerSetting(iniText, "Update", "delayt"); delay && *delay > 0) s.updateSeconds = *delay;
  // Only exactly 1 turns messages on.
  if (const auto message = IntegerSetting(iniText, "MESSAGE", "message")) s.message = *message == 1;
  if (const auto source = os::profile::FindValue(iniText, "Update", "source")) s.source = *source;
  if (const auto grace = os::profile::FindValue(iniText, "Selvik", "grace")) {
    // Not strtod: the decimal point must not depend on the locale the service runs in.
    double seconds = 0;
    // Only the leading number is read, so "1.5x" gives 1.5. Text with no number, an out-of-range
    // value, and inf or nan all keep the default. -1 becomes 0.
    const auto [end, error] = std::from_chars(grace->data(), grace->data() + grace->size(), seconds);
    if (error == std::errc() && end != grace->data() && std::isfinite(seconds))
      s.graceSeconds = std::clamp(seconds, 0.0, 60.0);
  }
  if (const auto unwatched = os::profile::FindValue(iniText, "Selvik", "unwatched")) {
    std::string word(os::Trim(*unwatched));
    // Lowercases ASCII only, with no locale involved.
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    s.unwatched = word == "logoff" ? Unwatched::LogOff : Unwatched::Log;
    // The raw, untrimmed value is kept only for an unknown word: "Kill" becomes Log with "Kill"
    // recorded for the log.
    if (word != "logoff" && word != "log") s.unwatchedValue = *unwatched;
  }
  return s;
}

const char* UnwatchedName(Unwatched unwatched) { return unwatched == Unwatched::LogOff ? "logoff" : "log"; }

const char* ActionName(Action action) {
  switch (action) {
    case Action::LogOff:
      return "log off";
    case Action::Close:
      return "close";
    case Action::LogOnly:
      return "log only";
  }
  // Reached only for a value outside the three enumerators.
  return "log only";
}

}  // namespace selvik
