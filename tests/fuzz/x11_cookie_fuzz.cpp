// libFuzzer target: a session's X cookie file, against libXau's own pick (scripts/fuzz.sh runs it; the unit tests run
// the same property over seeded inputs).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "x11_cookie_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Require(fuzz::CheckCookieFile(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
