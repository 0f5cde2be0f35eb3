// libFuzzer target: GNOME Shell's extension's list and state, as the speaker's JSON and the shell's dictionary
// (scripts/fuzz.sh runs it; the unit tests run the same property over seeded inputs).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gnome_list_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Require(fuzz::CheckGnomeList(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
