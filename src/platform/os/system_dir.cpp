/*
 * Resolves the system folder from $VEXLOR_SYSTEM_DIR, or the build-time default when it is unset
 * or empty.
 */
#include "platform/os/system_dir.h"

#include <cstdlib>

#ifndef VEXLOR_DEFAULT_SYSTEM_DIR
#define VEXLOR_DEFAULT_SYSTEM_DIR "/etc/selvik"
#endif

namespace os {

std::string GetSystemDirectory() {
  const char* env = std::getenv("VEXLOR_SYSTEM_DIR");
  std::string dir = env && *env ? env : VEXLOR_DEFAULT_SYSTEM_DIR;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace os
