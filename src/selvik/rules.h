#pragma once
// The prohibition list as the service holds it: the data file's entries, looked up by a
// window's key ignoring case, as Vexlor's own look-up does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  bool Matches(std::string_view key) const { return Find(key).has_value(); }
  // The entry the key equals (the first in the file where several do), by its index.
  std::optional<std::size_t> Find(std::string_view key) const;
  std::string_view Entry(std::size_t index) const;
  std::size_t EntryCount() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  // The heap this list holds, for the benchmark that holds it to the file's size.
  std::size_t HeldBytes() const;

 private:
  // A large list is held as the file holds it, not as one object per entry: its entries'
  // bytes end to end, where each starts, the hash of each one's case folding, and an open
  // table of entry numbers by that hash. Equal texts fold alike, so the only collator
  // comparisons a look-up makes are against entries whose folds hash alike.
  std::string text_;
  std::vector<std::uint32_t> starts_;  // EntryCount() + 1 offsets into text_
  std::vector<std::uint32_t> hashes_;  // by entry
  std::vector<std::uint32_t> slots_;   // entry + 1, 0 empty; a power of two long
  std::unique_ptr<prohibition::ItemCollation> collation_;
};

}  // namespace selvik
