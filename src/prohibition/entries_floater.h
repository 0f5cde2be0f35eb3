#pragma once
// The Data File Contents window: the entries list, which is the program's in-memory
// prohibition list.
#include "platform/forms/form.h"
#include "platform/forms/listbox.h"

class TEntries_Kestan : public TForm {
 public:
  TEntries_Kestan();

  TListBox* ListBox3;

  void FormCreate(TObject* Sender);
};

extern TEntries_Kestan* Entries_Kestan;
