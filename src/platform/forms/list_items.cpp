/*
 * TListItems keeps byte-string items in a vector and orders and compares them through its owned
 * collation on their decoded forms. Each change is bracketed by the observer's about-to and done
 * calls, so a watching view can follow it. BeginUpdate and EndUpdate nest, and only the outermost
 * pair reaches the observer. Files are read whole and split into lines, or joined and replaced in
 * one step, through the os and list core helpers.
 */
#include "platform/forms/list_items.h"

#include <QLoggingCategory>
#include <QString>
#include <algorithm>
#include <new>
#include <optional>

#include "list_core/lines.h"
#include "platform/forms/exception.h"
#include "platform/os/files.h"

using prohibition::DecodeForComparison;
using prohibition::ItemCollation;

QString DecodeForDisplay(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

TListItems::TListItems() : collation_(std::make_unique<ItemCollation>()) {}

TListItems::~TListItems() = default;

void TListItems::SetCollation(std::unique_ptr<ItemCollation> collation) { collation_ = std::move(collation); }

void TListItems::SetSorted(bool sorted) {
  if (sorted == sorted_) return;
  sorted_ = sorted;
  // Turning sorting on reorders the present items through Assign; turning it off keeps their
  // present order.
  if (sorted_ && items_.size() > 1) Assign(std::move(items_));
}

void TListItems::CheckIndex(int index) const {
  // Thrown for an index outside 0..Count-1, with that index in the text, such as "List index out
  // of bounds (5)".
  if (index < 0 || index >= Count()) throw Exception(ListIndexErrorText(index));
}

int TListItems::SortedPlace(std::string_view text) const {
  // After any equal items, so equal lines keep the order in which they came.
  const QString t = DecodeForComparison(text);
  // upper_bound gives the place after the last equal item: with items a, b, b, c a new b gets
  // index 3.
  const auto it = std::upper_bound(items_.begin(), items_.end(), t, [&](const QString& key, const std::string& item) {
    return collation_->Compare(key, item) < 0;
  });
  return static_cast<int>(it - items_.begin());
}

int TListItems::Add(std::string text) {
  try {
    const int index = sorted_ ? SortedPlace(text) : Count();
    // The room is reserved before the observer hears of the insert, so an allocation failure is
    // thrown before ItemsAboutToInsert and never leaves the view halfway into one.
    items_.reserve(items_.size() + 1);
    if (observer_) observer_->ItemsAboutToInsert(index);
    items_.insert(items_.begin() + index, std::move(text));
    if (observer_) observer_->ItemsInserted();
    return index;
  } catch (const std::bad_alloc&) {
    throw Exception(kInsertLineErrorText);
  }
}

void TListItems::Delete(int index) {
  CheckIndex(index);
  if (observer_) observer_->ItemsAboutToRemove(index);
  // CheckIndex throws before the observer is told anything, so a bad index leaves list and view as
  // they were.
  items_.erase(items_.begin() + index);
  if (observer_) observer_->ItemsRemoved();
}

void TListItems::Clear() {
  if (observer_) observer_->ItemsAboutToReset();
  items_.clear();
  if (observer_) observer_->ItemsReset();
}

const std::string& TListItems::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)];
}

int TListItems::IndexOf(std::string_view text) const {
  const QString wanted = DecodeForComparison(text);
  if (sorted_) {
    // Equal items stand together in a sorted list; the first of them is the upper one.
    const auto it = std::lower_bound(
        items_.begin(), items_.end(), wanted,
        [&](const std::string& item, const QString& key) { return collation_->Compare(key, item) > 0; });
    // lower_bound stops at the first item not below the text; only if Equal matches it is that the
    // answer.
    if (it != items_.end() && collation_->Equal(wanted, *it)) return static_cast<int>(it - items_.begin());
    return -1;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (collation_->Equal(wanted, items_[i])) return static_cast<int>(i);
  }
  return -1;
}

void TListItems::BeginUpdate() {
  // Only the step from 0 to 1 suspends the observer's updates.
  if (updateCount_++ == 0 && observer_) observer_->UpdatesSuspended(true);
}

void TListItems::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored, so the count never goes below 0.
  if (updateCount_ == 0) return;
  if (--updateCount_ == 0 && observer_) observer_->UpdatesSuspended(false);
}

void TListItems::Assign(std::vector<std::string> lines) {
  if (sorted_ && lines.size() > 1) {
    // SortedOrder gives the item indexes in sorted order, and the lines are moved into that order
    // before the observer's reset.
    const std::vector<size_t> order = collation_->SortedOrder(lines);
    std::vector<std::string> sorted;
    sorted.reserve(lines.size());
    for (size_t i : order) sorted.push_back(std::move(lines[i]));
    lines = std::move(sorted);
  }
  if (observer_) observer_->ItemsAboutToReset();
  items_ = std::move(lines);
  if (observer_) observer_->ItemsReset();
}

void TListItems::LoadFromFile(const std::string& path) {
  const std::optional<std::string> bytes = os::ReadWholeFile(path);
  // An unreadable file throws before anything changes.
  if (!bytes) throw Exception(FileOpenErrorText(path));
  std::vector<std::string> lines;
  try {
    lines = prohibition::SplitIntoLines(*bytes);
  } catch (const std::bad_alloc&) {
    throw Exception(kInsertLineErrorText);
  }
  // Updates stay suspended through the reset, and the guard resumes them even when Assign throws.
  const ItemsUpdate update(*this);
  Assign(std::move(lines));
}

namespace {
Q_LOGGING_CATEGORY(lcFiles, "vexlor.files")
}  // namespace

void TListItems::SaveToFile(const std::string& path) const {
  std::string error;
  // On success the items are written and nothing is thrown.
  if (os::ReplaceFile(path, prohibition::JoinLines(items_), &error)) return;
  // The box names the file alone; why it could not be written is for the log.
  qCWarning(lcFiles, "Cannot save %s: %s", path.c_str(), error.c_str());
  throw Exception(FileCreateErrorText(path));
}
