#include "selvik/rules.h"

#include "platform/forms/list_items.h"
#include "platform/os/text.h"
#include "windows_list/window_line.h"

namespace selvik {

namespace {
// The banner of a new data file; a line like any other once loaded, but never a program.
constexpr std::string_view kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";

// As the list fill reads a text: into a C buffer of `maxCount` bytes, so a NUL ends it
// and the cut never splits a character.
std::string_view AsRead(std::string_view text, int maxCount) {
  text = text.substr(0, text.find('\0'));
  return os::Utf8Prefix(text, static_cast<std::size_t>(maxCount - 1));
}
}  // namespace

std::string WindowLineOf(const os::TopLevelWindow& window) {
  return windows_list::FormatWindowLine(window.pid, AsRead(window.caption, windows_list::kCaptionMaxCount),
                                        AsRead(window.className, windows_list::kClassNameMaxCount));
}

std::string WindowKeyOf(const os::TopLevelWindow& window) {
  return windows_list::SplitWindowLine(WindowLineOf(window)).windowKey.value_or(std::string());
}

Rules::Rules() : collation_(std::make_unique<ItemCollation>()) {}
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
  std::vector<std::string> lines = SplitIntoLines(bytes);
  rules->entries_.reserve(lines.size());
  rules->byFold_.reserve(lines.size());
  for (std::string& line : lines) {
    if (line.empty() || line == kBanner || line.find('\t') == std::string::npos) continue;
    rules->byFold_.emplace(FoldedForComparison(DecodeForComparison(line)), rules->entries_.size());
    rules->entries_.push_back(std::move(line));
  }
  return rules;
}

bool Rules::Matches(std::string_view key) const {
  if (entries_.empty()) return false;
  const QString decoded = DecodeForComparison(key);
  const auto [begin, end] = byFold_.equal_range(FoldedForComparison(decoded));
  for (auto it = begin; it != end; ++it) {
    if (collation_->Compare(decoded, entries_[it->second]) == 0) return true;
  }
  return false;
}

}  // namespace selvik
