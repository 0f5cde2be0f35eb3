#pragma once
// The folder that stands for the Windows system directory: where the data-file locator
// is published for the companion service.
#include <string>

namespace os {

// $VEXLOR_SYSTEM_DIR when set, else the folder fixed at build time (/etc/selvik by
// default); without a trailing slash.
std::string GetSystemDirectory();

}  // namespace os
