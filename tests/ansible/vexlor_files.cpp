// Writes the locator and selvik.ini through Vexlor's own code, as an administrator would
// with Vexlor and then by hand for the two keys only Selvik reads, so that the files the
// Ansible role writes can be compared with them byte for byte.
//   vexlor_files DATA_FILE SETTINGS_BESIDE ACTION IDLE_SECONDS UPDATE_SECONDS MESSAGE SOURCE GRACE
// The locator naming DATA_FILE goes to $VEXLOR_SYSTEM_DIR; selvik.ini beside the file
// SETTINGS_BESIDE, so that the role's own selvik.ini beside DATA_FILE is not touched.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os/profile.h"
#include "prohibition/data_file.h"
#include "service_settings/settings_file.h"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fputs(
        "usage: vexlor_files DATA_FILE SETTINGS_BESIDE ACTION IDLE_SECONDS UPDATE_SECONDS MESSAGE SOURCE GRACE\n",
        stderr);
    return 2;
  }
  const std::string dataFile = argv[1];
  const int updateSeconds = std::atoi(argv[5]);
  if (!prohibition::WriteLocator(dataFile)) return 1;
  const auto settingsFile = service_settings::SettingsFilePath(argv[2]);
  if (!settingsFile) return 1;
  // The Service Actions panel's save: its interval is in whole minutes.
  service_settings::SaveSettings(*settingsFile, {.idleSeconds = std::atoi(argv[4]),
                                                 .actionIndex = std::atoi(argv[3]),
                                                 .updateMinutes = updateSeconds / 60,
                                                 .messageFlag = std::atoi(argv[6])});
  // An interval of seconds, the source and the grace are written by hand, each where the
  // profile code puts a value: in place, or at the end of its section.
  bool ok = os::WritePrivateProfileString("Update", "delayt", std::to_string(updateSeconds), *settingsFile);
  ok = ok && os::WritePrivateProfileString("Update", "source", argv[7], *settingsFile);
  ok = ok && os::WritePrivateProfileString("Selvik", "grace", argv[8], *settingsFile);
  return ok ? 0 : 1;
}
