#include "windows_list/window_list.h"

#include <string>

#include "list_core/window_line.h"
#include "platform/forms/controls.h"
#include "platform/forms/dialogs.h"
#include "platform/forms/listbox.h"
#include "platform/os/processes.h"

namespace windows_list {

namespace {
// The list being filled; the enumeration's context value is not ours to use.
TListBox* g_list = nullptr;
}  // namespace

bool ListWindowProc(os::WindowHandle window, std::intptr_t /*context*/) {
  if (window == 0) return false;
  os::TopLevelWindow fetched;
  fetched.id = window;
  // A window destroyed after the enumeration began gives no line; the windows after it
  // are still listed.
  if (os::GetWindowThreadProcessId(window, &fetched.pid) == 0) return true;
  char className[kClassNameMaxCount];
  char caption[kCaptionMaxCount];
  os::GetClassNameA(window, className, kClassNameMaxCount);
  os::GetWindowTextA(window, caption, kCaptionMaxCount);
  fetched.className = className;
  fetched.caption = caption;
  // Made by the function the service reads a window's key with, so that the line and the
  // key cannot come to differ.
  if (g_list) g_list->Items->Add(WindowLineOf(fetched));
  return true;
}

namespace {
constexpr const char* kFilledAt = "vexlorFilledAt";
}  // namespace

std::optional<std::uint64_t> FilledAt(const TListBox& list) {
  const QVariant at = list.property(kFilledAt);
  if (!at.isValid()) return std::nullopt;
  return at.toULongLong();
}

void FillWindowList(TListBox& list) {
  list.setEnabled(true);
  list.Items->Clear();
  // Taken before the windows are asked for: every process that owns one is older.
  list.setProperty(kFilledAt, QVariant::fromValue(static_cast<qulonglong>(os::ProcessClockNow())));
  TListBox* const saved = g_list;
  g_list = &list;
  const bool reached = os::EnumWindows(&ListWindowProc, 0);
  g_list = saved;
  if (!reached) {
    NoticeBox("No windows can be listed: " + os::WindowServerError() + ".");
    return;
  }
  // Told once a run: what the desktop withholds stays so until the user acts, and a box at
  // every refresh would only be in the way.
  static std::string told;
  const std::string notice = os::WindowServerNotice();
  if (!notice.empty() && notice != told) {
    told = notice;
    NoticeBox(notice);
  }
}

void RefreshWindowList(TListBox& list, TSpeedButton& killButton) {
  FillWindowList(list);
  killButton.setEnabled(false);
}

}  // namespace windows_list
