/*
 * Builds the Data File Contents window: a sorted list box filling the client area, with creation,
 * activation and click handlers. Each activation replaces the list with the data file's contents
 * and sets ListLoaded, which entries.cpp requires before any save. A click deletes the first
 * selected line after confirmation and saves at once.
 */
#include "prohibition/entries_floater.h"

#include <QVBoxLayout>

#include "platform/forms/dialogs.h"
#include "platform/forms/pictures.h"
#include "prohibition/data_file.h"
#include "prohibition/entries.h"

// Null until the window is made; entries.cpp checks it before use.
TEntries_Kestan* Entries_Kestan = nullptr;

TEntries_Kestan::TEntries_Kestan() : TForm("Entries_Kestan") {
  SetCaption("Current Data");
  SetBorder(TBorderStyle::bsSizeable, true, true);
  SetPosition(TPosition::poDesigned, 200, 120);
  SetDesignVisible(true);
  SetHelpFile("../help/kestan.hlp");
  SetHelpContext(this, 2);
  setFont(DefaultFont(11));

  ListBox3 = new TListBox(Client(), "ListBox3");
  auto* layout = new QVBoxLayout(Client());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(ListBox3);
  // Sorted, so a key added anywhere takes its sorted place.
  ListBox3->SetSorted(true);
  ListBox3->SetItemHeight(13);
  SetTabOrder(ListBox3, 0);
  SetHelpContext(ListBox3, 1);
  SetClientSize(419, 534);

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnActivate = [this](TObject* s) { FormActivate(s); };
  ListBox3->OnClick = [this](TObject* s) { ListBox3Click(s); };
}

void TEntries_Kestan::FormCreate(TObject*) { SetVisible(true); }

void TEntries_Kestan::FormActivate(TObject*) {
  // Declined to locate a data file: the program is ending, and there is nothing to read.
  if (!prohibition::DataFileLocated()) return;
  // Reloaded at every activation, so the list always matches the file.
  ListBox3->Items->LoadFromFile(prohibition::DataFilePath());
  ListLoaded = true;
}

void TEntries_Kestan::ListBox3Click(TObject*) {
  TListItems& items = *ListBox3->Items;
  for (int i = 0; i < items.Count(); ++i) {
    if (!ListBox3->Selected(i)) continue;
    // Only the first selected line is offered; the return below ends the loop.
    if (ConfirmationDialog(kDeleteQuestion) == mrNo) return;
    {
      const ItemsUpdate update(items);
      items.Delete(i);
    }
    prohibition::SaveEntries();
    return;
  }
}
