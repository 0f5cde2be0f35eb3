/*
 * Reads and writes the service's settings file through the OS profile calls. The path comes from
 * the data file's folder, each read falls back to its own default, and a save turns the panel's
 * minutes back into seconds before it writes the four keys.
 */
#include "service_settings/settings_file.h"

#include <QLoggingCategory>
#include <algorithm>
#include <limits>

#include "platform/os/files.h"
#include "platform/os/profile.h"
#include "platform/os/text.h"

namespace service_settings {

namespace {
Q_LOGGING_CATEGORY(lcSettings, "vexlor.settings")

// No box tells of a settings write that fails; the log says which and why.
void Write(const char* section, const char* key, const std::string& value, const std::string& file) {
  std::string error;
  if (os::WritePrivateProfileString(section, key, value, file, &error)) return;
  qCWarning(lcSettings, "Cannot write %s/%s to %s: %s", section, key, file.c_str(), error.c_str());
}
}  // namespace

// For example, "/data/list.dat/" is trimmed to "/data/list.dat" and gives "/data/selvik.ini",
// while a bare "list.dat" has no folder and gives nothing.
std::optional<std::string> SettingsFilePath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);  // separators at the end do not count
  const os::PathParts parts = os::SplitPath(path);
  if (path.empty() || !parts.hasFolder) return std::nullopt;              // no folder part
  if (parts.folder.empty()) return std::string("/") + kSettingsFileName;  // the root folder
  // Only the one separator before the last name goes.
  return std::string(parts.folder) + "/" + kSettingsFileName;
}

std::uint32_t ReadIdleSeconds(const std::string& file) { return os::GetPrivateProfileInt("TIME", "time", 15, file); }

std::uint32_t ReadActionIndex(const std::string& file) {
  return os::GetPrivateProfileInt("ACTIONS", "action", 1, file);
}

std::uint32_t ReadUpdateSeconds(const std::string& file) {
  return os::GetPrivateProfileInt("Update", "delayt", 3600, file);
}

std::uint32_t ReadMessageFlag(const std::string& file) {
  return os::GetPrivateProfileInt("MESSAGE", "message", 0, file);
}

// For example, the default 3600 gives 60, and 59 gives 0, since any part of a minute is dropped.
std::uint32_t SecondsToMinutes(std::uint32_t seconds) { return seconds / 60u; }

std::int32_t ReReadAction(const std::string& file) {
  // The four bytes hold at most three characters and the terminator, so a stored "1234" is read as
  // "123".
  char text[4] = {};
  os::GetPrivateProfileString("Actions", "action", "1", text, sizeof text, file);
  return os::Atol(text);
}

std::int32_t MinutesToSeconds(std::int32_t minutes) {
  // The product is taken in 64 bits so that it cannot overflow. For example, 40000000 minutes is
  // 2400000000 seconds, which is held at 2147483647.
  const std::int64_t seconds = static_cast<std::int64_t>(minutes) * 60;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

void SaveSettings(const std::string& file, const Settings& s) {
  Write("ACTIONS", "action", std::to_string(s.actionIndex), file);
  Write("TIME", "time", std::to_string(s.idleSeconds), file);
  // The panel keeps minutes but the file keeps seconds, so 60 minutes is written as "3600".
  Write("Update", "delayt", std::to_string(MinutesToSeconds(s.updateMinutes)), file);
  Write("MESSAGE", "message", std::to_string(s.messageFlag), file);
}

}  // namespace service_settings
