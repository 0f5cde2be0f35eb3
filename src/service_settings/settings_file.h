#pragma once
// The companion service's settings file, selvik.ini beside the data file: its path, its
// sections and keys, and the three operations the Service Actions panel runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service_settings {

inline constexpr const char* kSettingsFileName = "selvik.ini";

// The data file path without its last name and the one separator before it, then
// "/selvik.ini". Separators at the end are ignored; a path without a folder part gives
// nothing. A file in the root folder gives "/selvik.ini".
std::optional<std::string> SettingsFilePath(std::string_view dataFilePath);

// The settings load's four reads, each as the 32-bit pattern the file gives (the
// defaults 15, 1, 3600 and 0 where it has none).
std::uint32_t ReadIdleSeconds(const std::string& settingsFile);
std::uint32_t ReadActionIndex(const std::string& settingsFile);
std::uint32_t ReadUpdateSeconds(const std::string& settingsFile);
std::uint32_t ReadMessageFlag(const std::string& settingsFile);
// Seconds to whole minutes, as an unsigned division.
std::uint32_t SecondsToMinutes(std::uint32_t seconds);

// The action re-read: at most the value's first three characters, read as atol does.
std::int32_t ReReadAction(const std::string& settingsFile);

struct Settings {
  std::int32_t idleSeconds = 0;
  std::int32_t actionIndex = 0;
  std::int32_t updateMinutes = 0;
  std::int32_t messageFlag = 0;
};
// Minutes to seconds for the file: in 64 bits, held within what a 32-bit value can say.
std::int32_t MinutesToSeconds(std::int32_t minutes);
// The settings save: four writes, in the order ACTIONS, TIME, Update, MESSAGE. A write
// that fails is not shown to the user but logged (vexlor.settings), and the next one is
// still made.
void SaveSettings(const std::string& settingsFile, const Settings& settings);

}  // namespace service_settings
