#pragma once
// The service's three inputs: the locator in the system folder, the data file it names
// and selvik.ini beside the data file. Each load reads all three whole before anything
// is taken over, and says in its messages why a part was kept from before.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "selvik/log.h"
#include "selvik/rules.h"
#include "selvik/settings.h"

namespace selvik {

inline constexpr const char* kLocatorName = "Gdata.loc";
inline constexpr const char* kSettingsName = "selvik.ini";

struct LoadMessage {
  Priority priority;
  std::string text;
};

struct Load {
  bool locatorFound = false;  // false: no locator yet, nothing to enforce
  std::string locatorPath;
  std::string dataPath;  // empty when the locator could not be read
  std::string settingsPath;
  std::unique_ptr<Rules> rules;       // nothing: keep the rules there were
  std::optional<Settings> settings;   // nothing: keep the settings there were
  std::vector<LoadMessage> messages;  // why parts were kept, and the writability warnings
};

// Reads the inputs named by the system folder.
Load LoadInputs(const std::string& systemDir);

// The folders whose changes call for a new load: the system folder and the data file's.
std::vector<std::string> FoldersOf(const Load& load, const std::string& systemDir);

// One warning for each of `paths` (and each folder above them, up to /) that a user who
// is neither root nor a member of `trustedGroup` may write: an owner other than root who
// is not in the group, group write for another group, or write for all. A world-writable
// folder with the sticky bit counts only when the name below it is not root's, since
// only root or that name's owner may then rename or remove it.
std::vector<std::string> WritabilityWarnings(const std::vector<std::string>& paths, gid_t trustedGroup);

}  // namespace selvik
