// libFuzzer target: the Wayland reader's JSON lines and the windows, snapshots and notices decoded from them
// (scripts/fuzz.sh runs it; the unit tests run the same property over seeded inputs).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_lines_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Require(fuzz::CheckJsonLines(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
