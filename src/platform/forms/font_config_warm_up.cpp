#include "platform/forms/font_config_warm_up.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

FontConfigWarmUp::FontConfigWarmUp() {
  try {
    // fontconfig keeps one configuration per process, made by whichever thread asks
    // first; Qt's later FcInit finds it made.
    thread_ = std::thread([] { FcInit(); });
  } catch (const std::system_error&) {
  }
}

FontConfigWarmUp::~FontConfigWarmUp() { Wait(); }

void FontConfigWarmUp::Wait() {
  if (thread_.joinable()) thread_.join();
}
