// libFuzzer target: the list's load and save over any bytes (scripts/fuzz.sh runs it).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "list_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string scratch = "/tmp/vexlor-fuzz-list-" + std::to_string(getpid()) + ".dat";
  const std::string broken =
      fuzz::CheckListRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size), scratch);
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
