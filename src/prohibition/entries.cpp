/*
 * Guards and applies changes to the in-memory prohibition list held by the Entries_Kestan window,
 * writing it to the data file after each change. EntriesMayChange and SaveEntries both require
 * ListLoaded, so a list never read from the file is not written over it. OfferSelectedWindowLine
 * takes the window key from each selected window-list line and hands it to Toggle_Entry, which
 * adds or deletes it and then saves.
 */
#include "prohibition/entries.h"

#include "list_core/window_line.h"
#include "platform/forms/application.h"
#include "platform/forms/dialogs.h"
#include "platform/forms/exception.h"
#include "platform/forms/listbox.h"
#include "prohibition/data_file.h"
#include "prohibition/entries_floater.h"

namespace prohibition {

namespace {
std::string NotReadText() {
  return "The prohibition list has not been read from " + DataFilePath() +
         ", so it is not changed: the entries stored there are kept. Open \"Data File Contents\" to read it again.";
}
}  // namespace

bool EntriesMayChange() {
  // A window not yet created counts the same as a list not yet read.
  if (Entries_Kestan && Entries_Kestan->ListLoaded) return true;
  NoticeBox(NotReadText());
  return false;
}

void SaveEntries() {
  // Never write a list that did not come from the file over the file.
  if (!Entries_Kestan || !Entries_Kestan->ListLoaded) throw Exception(NotReadText());
  Entries_Kestan->ListBox3->Items->SaveToFile(DataFilePath());
}

void OfferSelectedWindowLine(TListBox& windowList) {
  try {
    for (int i = 0; i < windowList.Items->Count(); ++i) {
      if (!windowList.Selected(i)) continue;
      // Only an explicit No ends the loop; any other answer toggles this line and goes on to the
      // next selected one.
      if (ConfirmationDialog(kAddQuestion) == mrNo) return;
      // A copy of the line, split at its first tab; the whole rest of the line is the key.
      const std::string line = windowList.Items->Strings(i);
      Toggle_Entry(windows_list::SplitWindowLine(line).windowKey.value_or(std::string()));
    }
  } catch (...) {
    NoticeBox("Please select a PID");
  }
}

}  // namespace prohibition

void Toggle_Entry(const std::string& key) {
  try {
    if (!prohibition::EntriesMayChange()) return;
    TListItems& items = *Entries_Kestan->ListBox3->Items;
    const int k = items.IndexOf(key);
    if (k < 0) {
      {
        // The inner block ends the update before the save, so the file is written from the list as
        // it stands after the change.
        const ItemsUpdate update(items);
        items.Add(key);
      }
      prohibition::SaveEntries();
      return;
    }
    // Any answer but Yes leaves the entry where it is.
    if (ConfirmationDialog(prohibition::kExistsQuestion) != mrYes) return;
    {
      const ItemsUpdate update(items);
      items.Delete(k);
    }
    prohibition::SaveEntries();
  } catch (...) {
    // Failures from the lookup, the change or the save all end here.
    Application->HandleException();
  }
}
