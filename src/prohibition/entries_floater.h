#pragma once
// The Data File Contents window: the entries list, which is the program's in-memory
// prohibition list, loaded from the data file at every activation.
#include "platform/forms/form.h"
#include "platform/forms/listbox.h"

class TEntries_Kestan : public TForm {
 public:
  TEntries_Kestan();

  TListBox* ListBox3;
  // Set once the list has been read from the data file; until then nothing may save it.
  bool ListLoaded = false;

  void FormCreate(TObject* Sender);
  void FormActivate(TObject* Sender);
  void ListBox3Click(TObject* Sender);
};

extern TEntries_Kestan* Entries_Kestan;

inline constexpr const char* kDeleteQuestion = " Would you like to delete this process from the prohibition list ";
