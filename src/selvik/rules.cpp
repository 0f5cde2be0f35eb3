#include "selvik/rules.h"

#include "list_core/collation.h"
#include "list_core/lines.h"

namespace selvik {

namespace {
// The banner of a new data file; a line like any other once loaded, but never a program.
constexpr std::string_view kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";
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
  std::vector<std::string> lines = prohibition::SplitIntoLines(bytes);
  rules->entries_.reserve(lines.size());
  rules->byFold_.reserve(lines.size());
  for (std::string& line : lines) {
    if (line.empty() || line == kBanner || line.find('\t') == std::string::npos) continue;
    rules->byFold_.emplace(prohibition::FoldedForComparison(prohibition::DecodeForComparison(line)),
                           rules->entries_.size());
    rules->entries_.push_back(std::move(line));
  }
  return rules;
}

bool Rules::Matches(std::string_view key) const {
  if (entries_.empty()) return false;
  const QString decoded = prohibition::DecodeForComparison(key);
  const auto [begin, end] = byFold_.equal_range(prohibition::FoldedForComparison(decoded));
  for (auto it = begin; it != end; ++it) {
    if (collation_->Equal(decoded, entries_[it->second])) return true;
  }
  return false;
}

}  // namespace selvik
