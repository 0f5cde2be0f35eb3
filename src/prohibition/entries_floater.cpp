#include "prohibition/entries_floater.h"

#include <QVBoxLayout>

#include "platform/forms/pictures.h"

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
  ListBox3->SetSorted(true);
  ListBox3->SetItemHeight(13);
  SetTabOrder(ListBox3, 0);
  SetHelpContext(ListBox3, 1);
  SetClientSize(419, 534);

  OnCreate = [this](TObject* s) { FormCreate(s); };
}

void TEntries_Kestan::FormCreate(TObject*) { SetVisible(true); }
