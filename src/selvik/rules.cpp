#include "selvik/rules.h"

#include <malloc.h>

#include <QHashFunctions>
#include <QString>
#include <bit>

#include "list_core/collation.h"
#include "list_core/lines.h"

namespace selvik {

namespace {
// The banner of a new data file; a line like any other once loaded, but never a program.
constexpr std::string_view kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";

std::uint32_t HashOfFold(const QString& decoded) {
  return static_cast<std::uint32_t>(qHash(prohibition::FoldedForComparison(decoded)));
}
}  // namespace

Rules::Rules() : collation_(std::make_unique<prohibition::ItemCollation>()) {}
Rules::~Rules() = default;
Rules::Rules(Rules&&) noexcept = default;
Rules& Rules::operator=(Rules&&) noexcept = default;

std::unique_ptr<Rules> Rules::FromDataFile(std::string_view bytes, std::string* why) {
  if (bytes.size() > kMaxDataFileBytes) {
    if (why) *why = "larger than 64 MiB";
    return nullptr;
  }
  if (bytes.find('\0') != std::string_view::npos) {
    if (why) *why = "holds a NUL byte, so it is no text";
    return nullptr;
  }
  auto rules = std::make_unique<Rules>();
  // Sized once: the entries never take more than the file does.
  rules->text_.reserve(bytes.size());
  prohibition::ForEachLine(bytes, [&](std::string_view line) {
    if (line.empty() || line == kBanner || line.find('\t') == std::string_view::npos) return;
    rules->starts_.push_back(static_cast<std::uint32_t>(rules->text_.size()));
    rules->text_.append(line);
    rules->hashes_.push_back(HashOfFold(prohibition::DecodeForComparison(line)));
  });
  if (!rules->hashes_.empty()) {
    rules->starts_.push_back(static_cast<std::uint32_t>(rules->text_.size()));
    rules->text_.shrink_to_fit();
    rules->starts_.shrink_to_fit();
    rules->hashes_.shrink_to_fit();
    // At most half full, so that a miss ends after a probe or two.
    const std::size_t size = std::bit_ceil(rules->hashes_.size() * 2);
    rules->slots_.assign(size, 0);
    for (std::size_t entry = 0; entry < rules->hashes_.size(); ++entry) {
      std::size_t slot = rules->hashes_[entry] & (size - 1);
      while (rules->slots_[slot] != 0) slot = (slot + 1) & (size - 1);
      rules->slots_[slot] = static_cast<std::uint32_t>(entry + 1);
    }
  }
  // The file's bytes and the lines' foldings were freed piece by piece; without this the
  // process would keep them resident until the next load reused them.
  ::malloc_trim(0);
  return rules;
}

std::optional<std::size_t> Rules::Find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  const QString decoded = prohibition::DecodeForComparison(key);
  const std::uint32_t hash = HashOfFold(decoded);
  const std::size_t mask = slots_.size() - 1;
  // Entries were placed in file order, so along one probe run the first equal one found
  // is the first in the file.
  for (std::size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const std::size_t entry = slots_[slot] - 1;
    if (hashes_[entry] == hash && collation_->Equal(decoded, Entry(entry))) return entry;
  }
  return std::nullopt;
}

std::string_view Rules::Entry(std::size_t index) const {
  return std::string_view(text_).substr(starts_[index], starts_[index + 1] - starts_[index]);
}

std::size_t Rules::HeldBytes() const {
  return text_.capacity() + (starts_.capacity() + hashes_.capacity() + slots_.capacity()) * sizeof(std::uint32_t);
}

}  // namespace selvik
