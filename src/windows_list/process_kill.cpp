/*
 * Ends the process that the selected window line names. It takes the PID text before the line's
 * first tab and opens that process for termination, but only if the process did not start after
 * the list was filled. Each outcome is reported in a notice box.
 */
#include "windows_list/process_kill.h"

#include "list_core/window_line.h"
#include "platform/forms/dialogs.h"
#include "platform/forms/listbox.h"
#include "platform/os/processes.h"
#include "windows_list/window_list.h"

namespace windows_list {

std::optional<os::ProcessHandle> OpenListedProcess(std::uint32_t processId, std::optional<std::uint64_t> filledAt) {
  std::optional<os::ProcessHandle> process = os::OpenProcess(os::PROCESS_TERMINATE, false, processId);
  if (process && filledAt && os::StartedAfter(*process, *filledAt)) return std::nullopt;
  return process;
}

void KillSelectedProcess(TListBox& windowList) {
  std::uint32_t processId = 0;
  // Any throw while reading or parsing the selected line is treated the same as no selection.
  try {
    const int index = windowList.ItemIndex();
    if (index == -1) {
      NoticeBox(kSelectPid);
      return;
    }
    const std::string line = windowList.Items->Strings(index);
    // The signed value parsed from the text is kept as its 32-bit pattern.
    processId = static_cast<std::uint32_t>(PidTextToNumber(SplitWindowLine(line).pidText));
  } catch (...) {
    NoticeBox(kSelectPid);
    return;
  }
  // A list that was never filled has no fill time, so only the open itself is checked.
  const std::optional<os::ProcessHandle> process = OpenListedProcess(processId, FilledAt(windowList));
  if (!process) {
    NoticeBox(kCannotOpen);
    return;
  }
  NoticeBox(os::TerminateProcess(*process, kTerminateExitCode) ? kTerminated : kCannotEnd);
}

}  // namespace windows_list
