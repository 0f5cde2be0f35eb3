#pragma once
// The prohibition list as the service holds it: the data file's entries, looked up by a
// window's key ignoring case, as Vexlor's own look-up does.
#include <QHashFunctions>
#include <QString>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace prohibition {
class ItemCollation;
}

namespace selvik {

// A data file larger than this, or holding a NUL byte, is not a list Vexlor wrote.
inline constexpr std::size_t kMaxDataFileBytes = 64u << 20;

class Rules {
 public:
  // No entries: matches nothing.
  Rules();
  ~Rules();
  Rules(Rules&&) noexcept;
  Rules& operator=(Rules&&) noexcept;

  // The entries of a data file's bytes; nothing (and `why` says so) when the bytes are
  // not a data file: larger than kMaxDataFileBytes or holding a NUL.
  static std::unique_ptr<Rules> FromDataFile(std::string_view bytes, std::string* why);

  // Whether the key equals an entry, ignoring case. The banner, empty lines and lines
  // without a tab are no entries.
  bool Matches(std::string_view key) const;
  std::size_t EntryCount() const { return entries_.size(); }

 private:
  std::vector<std::string> entries_;
  // Entries by their case folding: equal texts have equal folds, so the only collator
  // comparisons made are against entries that fold alike.
  struct FoldHash {
    std::size_t operator()(const QString& fold) const { return qHash(fold); }
  };
  std::unordered_multimap<QString, std::size_t, FoldHash> byFold_;
  std::unique_ptr<prohibition::ItemCollation> collation_;
};

}  // namespace selvik
