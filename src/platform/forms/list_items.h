#pragma once
// The items of a list box, kept apart from any widget: byte strings in the system's
// code page (UTF-8 here), the sorted insert, the case-ignoring look-up, the load and the
// save. The order, the equality and the line rules are the list core's
// (list_core/); a widget watches the items through ListItemsObserver.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "list_core/collation.h"

class QString;

// The text as the user sees it: UTF-8 decoded, invalid bytes shown as U+FFFD.
QString DecodeForDisplay(std::string_view bytes);

class ListItemsObserver {
 public:
  virtual void ItemsAboutToInsert(int index) = 0;
  virtual void ItemsInserted() = 0;
  virtual void ItemsAboutToRemove(int index) = 0;
  virtual void ItemsRemoved() = 0;
  virtual void ItemsAboutToReset() = 0;
  virtual void ItemsReset() = 0;
  // The outermost BeginUpdate / EndUpdate.
  virtual void UpdatesSuspended(bool suspended) = 0;

 protected:
  ~ListItemsObserver() = default;
};

class TListItems {
 public:
  TListItems();
  ~TListItems();
  TListItems(const TListItems&) = delete;
  TListItems& operator=(const TListItems&) = delete;

  void SetSorted(bool sorted);
  bool Sorted() const { return sorted_; }
  void SetObserver(ListItemsObserver* observer) { observer_ = observer; }
  // Replaces the order's locale (tests pin one).
  void SetCollation(std::unique_ptr<prohibition::ItemCollation> collation);
  const prohibition::ItemCollation& Collation() const { return *collation_; }

  // Appends at the end, or at the sorted place after any equal items; returns the index.
  int Add(std::string text);
  void Delete(int index);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const;
  // The first item from the top equal to the whole text (the collation's Equal: ignoring
  // case); -1 if none.
  int IndexOf(std::string_view text) const;
  const std::vector<std::string>& All() const { return items_; }

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return updateCount_; }

  // Replaces the items with the file's lines (the list is unchanged when the file
  // cannot be read: "Cannot open file <path>").
  void LoadFromFile(const std::string& path);
  // Replaces the items with these lines, each taking its place as Add would give it.
  void Assign(std::vector<std::string> lines);
  // Writes every item and CR LF over the file, replacing it in one step
  // ("Cannot create file <path>" when it cannot be written).
  void SaveToFile(const std::string& path) const;

 private:
  void CheckIndex(int index) const;
  int SortedPlace(std::string_view text) const;

  std::vector<std::string> items_;
  bool sorted_ = false;
  int updateCount_ = 0;
  ListItemsObserver* observer_ = nullptr;
  std::unique_ptr<prohibition::ItemCollation> collation_;
};

// Holds the list's updates suspended for its scope, so that an exception passing
// through cannot leave the list box unpainted.
class ItemsUpdate {
 public:
  explicit ItemsUpdate(TListItems& items) : items_(items) { items_.BeginUpdate(); }
  ~ItemsUpdate() { items_.EndUpdate(); }
  ItemsUpdate(const ItemsUpdate&) = delete;
  ItemsUpdate& operator=(const ItemsUpdate&) = delete;

 private:
  TListItems& items_;
};
