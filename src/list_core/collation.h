#pragma once
// The order and the look-up equality of list entries, on Qt Core alone: the list boxes of
// Vexlor sort and find with it, and the service matches windows with the very same
// Equal, so that a key Vexlor finds on the list is a key the service enforces.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QCollator;
class QLocale;
class QString;

namespace prohibition {

// The order of a sorted list: the user's locale, ignoring case. Spaces and tabs count.
// Bytes that are not valid UTF-8 compare as distinct characters of their own, so they
// neither vanish from the order nor make different items equal.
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
  // The look-up equality: TListItems::IndexOf finds an item by it, and the service
  // matches a window's key against the list entries by it.
  bool Equal(std::string_view a, std::string_view b) const { return Compare(a, b) == 0; }
  // The same, for a text decoded once (DecodeForComparison) and held against many.
  bool Equal(const QString& a, std::string_view b) const { return Compare(a, b) == 0; }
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

}  // namespace prohibition
