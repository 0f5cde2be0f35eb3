// libFuzzer target: a session leader's environment (XAUTHORITY, WAYLAND_DISPLAY) (scripts/fuzz.sh runs it; the unit
// tests run the same property over seeded inputs).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session_environment_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Require(fuzz::CheckSessionEnvironment(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
