#pragma once
// TListBox: a list of byte-string items over a model/view list, fast at 100,000 items.
// Its click event is a change of the selection by the user's mouse or keyboard, and
// nothing else: not the current index Qt sets on focus, not a change by the program.
#include <QListView>
#include <string>

#include "platform/forms/application.h"
#include "platform/forms/list_items.h"

class ItemsModel;
class TabbedItemDelegate;

class TListBox : public QListView, private ListItemsObserver {
 public:
  TListBox(QWidget* parent, const std::string& name);
  ~TListBox() override;

  TListItems* const Items;
  TNotifyEvent OnClick;

  void SetSorted(bool sorted) { Items->SetSorted(sorted); }
  // Tab stops every `dialogUnits` quarters of the font's average character width;
  // 0 shows tabs as plain gaps, not columns.
  void SetTabWidth(int dialogUnits);
  int TabStopPixels() const;
  void SetItemHeight(int pixels);

  // The selected item's index, -1 for none.
  int ItemIndex() const;
  // Selects the item (-1 clears the selection) without raising the click event.
  void SetItemIndex(int index);
  bool Selected(int index) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override;

 private:
  void ItemsAboutToInsert(int index) override;
  void ItemsInserted() override;
  void ItemsAboutToRemove(int index) override;
  void ItemsRemoved() override;
  void ItemsAboutToReset() override;
  void ItemsReset() override;
  void UpdatesSuspended(bool suspended) override;
  void FireClick();

  ItemsModel* model_;
  TabbedItemDelegate* delegate_;
  bool pressOnItem_ = false;
};
