#pragma once
// The items of a list box, kept apart from any widget: byte strings in the system's
// code page (UTF-8 here), the sorted insert, the case-ignoring look-up, and the load
// and save rules. A widget watches them through ListItemsObserver.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QCollator;
class QLocale;
class QString;

// The order of a sorted list box: the user's locale, ignoring case. Spaces and tabs
// count. Bytes that are not valid UTF-8 compare as distinct characters of their own,
// so they neither vanish from the order nor make different items equal.
class ItemCollation {
 public:
  ItemCollation();  // the user's locale
  explicit ItemCollation(const QLocale& locale);
  ~ItemCollation();
  ItemCollation(const ItemCollation&) = delete;
  ItemCollation& operator=(const ItemCollation&) = delete;

  // Equal only for texts that differ in case alone.
  int Compare(std::string_view a, std::string_view b) const;
  int Compare(const QString& a, std::string_view b) const;
  int Compare(const QString& a, const QString& b) const;
  bool Equal(std::string_view a, std::string_view b) const { return Compare(a, b) == 0; }
  // The stable order of Compare over many texts at once: the indices of `texts` sorted.
  std::vector<size_t> SortedOrder(const std::vector<std::string>& texts) const;

 private:
  bool InOrder(const std::vector<std::string>& texts) const;

  std::unique_ptr<QCollator> collator_;
  bool keysIgnoreCase_ = true;
};

// The text as the comparison sees it: UTF-8 decoded, each byte of an invalid sequence
// taken as a private-use character of its own.
QString DecodeForComparison(std::string_view bytes);
// The case folding under ItemCollation's equality: texts that Compare calls equal always
// have equal folds (its tie-break compares the folds), so a hash of the fold finds every
// text equal to another and misses none. Selvik's look-up hashes it.
QString FoldedForComparison(const QString& text);
// The text as the user sees it: UTF-8 decoded, invalid bytes shown as U+FFFD.
QString DecodeForDisplay(std::string_view bytes);

// Splits file contents into lines: CR LF, a lone CR and a lone LF each end a line; a
// last line without an end counts; the final line end yields no item; a NUL ends the text.
std::vector<std::string> SplitIntoLines(std::string_view bytes);
// Each item followed by CR LF.
std::string JoinLines(const std::vector<std::string>& items);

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
  void SetCollation(std::unique_ptr<ItemCollation> collation);
  const ItemCollation& Collation() const { return *collation_; }

  // Appends at the end, or at the sorted place after any equal items; returns the index.
  int Add(std::string text);
  void Delete(int index);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const;
  // The first item from the top equal to the whole text, ignoring case; -1 if none.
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
  std::unique_ptr<ItemCollation> collation_;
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
