// A program on the OS layer, the window sources and the list core alone, as the Selvik
// service is: it builds a window's line and key, orders two entries, finds a key as the
// list's look-up does, and then checks that no library of Qt Gui or Widgets came into the
// process. It links every object of the three libraries, so a use of Gui or Widgets
// anywhere in them fails its link.
#include <link.h>

#include <QLocale>
#include <cstdio>
#include <string>
#include <vector>

#include "list_core/collation.h"
#include "list_core/lines.h"
#include "list_core/window_line.h"
#include "platform/desktops/windows.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "core_link: %s\n", what);
    ++failures;
  }
}

int FindGuiLibrary(dl_phdr_info* info, size_t, void* found) {
  const std::string name = info->dlpi_name ? info->dlpi_name : "";
  for (const char* gui : {"libQt6Gui", "libQt6Widgets", "libQt6Svg"}) {
    if (name.find(gui) != std::string::npos) {
      std::fprintf(stderr, "core_link: loaded %s\n", name.c_str());
      *static_cast<bool*>(found) = true;
    }
  }
  return 0;
}

}  // namespace

int main() {
  os::TopLevelWindow window;
  window.id = 0x400001;
  window.pid = 508;
  window.caption = "Inbox\r\n- Mail";
  window.className = "MailFrame";
  Check(windows_list::WindowLineOf(window) == "508\tInbox  - Mail\tMailFrame", "the window line");
  Check(windows_list::WindowKeyOf(window) == "Inbox  - Mail\tMailFrame", "the window key");

  const prohibition::ItemCollation collation(QLocale(QStringLiteral("en_US")));
  const std::string beta = "beta\tB", alpha = "Alpha\tA";
  Check(collation.Compare(beta, alpha) > 0, "the order of two entries");
  Check(collation.SortedOrder({beta, alpha}) == std::vector<size_t>{1, 0}, "the sorted order");
  const std::string key = windows_list::WindowKeyOf(window).value_or("");
  Check(collation.Equal(std::string("INBOX  - mail\tmailframe"), key), "the look-up equality");
  Check(!collation.Equal(std::string("Inbox - Mail\tMailFrame"), key), "a key told apart");

  const std::vector<std::string> lines = {"   _WARNING!", "Inbox\tMailFrame"};
  Check(prohibition::SplitIntoLines(prohibition::JoinLines(lines)) == lines, "the data file's line rules");

  bool gui = false;
  dl_iterate_phdr(&FindGuiLibrary, &gui);
  Check(!gui, "a library of Qt Gui, Widgets or Svg is loaded");
  if (failures == 0) std::printf("core_link: the OS layer and the list core stand without Qt Gui and Widgets\n");
  return failures == 0 ? 0 : 1;
}
