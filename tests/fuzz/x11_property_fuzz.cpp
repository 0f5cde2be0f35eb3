// libFuzzer target: the X window properties: names, class, WM_CLIENT_MACHINE, _NET_WM_PID, WM_STATE and the window and
// atom lists (scripts/fuzz.sh runs it; the unit tests run the same property over seeded inputs).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "x11_property_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Require(fuzz::CheckX11Properties(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
