// libFuzzer target: /proc/PID/stat and status of a process with any name (scripts/fuzz.sh runs it; the unit tests run
// the same property over seeded inputs).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proc_stat_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Require(fuzz::CheckProcStat(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
