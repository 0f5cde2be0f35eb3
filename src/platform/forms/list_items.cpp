#include "platform/forms/list_items.h"

#include <QCollator>
#include <QLocale>
#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <new>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/forms/exception.h"
#include "platform/os/files.h"

namespace {

// Lone bytes of invalid UTF-8 sequences map to U+F700 + byte: private-use characters
// that collate apart from each other and from real text.
constexpr char16_t kInvalidByteBase = 0xF700;

// Length of the valid UTF-8 sequence starting at s[i], or 0 if none starts there.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

QString DecodeForComparison(std::string_view bytes) {
  // Fast path: almost every item is valid UTF-8.
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) break;
    i += n;
  }
  if (i == bytes.size()) return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));

  QString out = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(i));
  while (i < bytes.size()) {
    const size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) {
      out.append(QChar(static_cast<char16_t>(kInvalidByteBase + static_cast<unsigned char>(bytes[i]))));
      ++i;
    } else {
      out.append(QString::fromUtf8(bytes.data() + i, static_cast<qsizetype>(n)));
      i += n;
    }
  }
  return out;
}

QString DecodeForDisplay(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

ItemCollation::ItemCollation() : ItemCollation(QLocale::system()) {}

ItemCollation::ItemCollation(const QLocale& locale) : collator_(std::make_unique<QCollator>(locale)) {
  collator_->setCaseSensitivity(Qt::CaseInsensitive);
  collator_->setIgnorePunctuation(false);
  collator_->setNumericMode(false);
  // The C locale's collator gives keys that keep case apart although its comparison
  // ignores it. There the order is that of the case-folded texts, which serve as keys.
  keysIgnoreCase_ = collator_->sortKey(QStringLiteral("a")).compare(collator_->sortKey(QStringLiteral("A"))) == 0;
}

ItemCollation::~ItemCollation() = default;

namespace {
int Sign(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

// Below this many texts per core, a list is ordered on one thread.
constexpr size_t kPerThreadAtLeast = 20000;

// A big list is sorted in two halves at once, which are then merged; both steps keep
// equal texts in the order in which they came.
template <class Before>
void StableSort(std::vector<size_t>& order, const Before& before) {
  if (order.size() >= 2 * kPerThreadAtLeast && std::thread::hardware_concurrency() > 1) {
    const auto mid = order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2);
    try {
      std::thread lower([&] { std::stable_sort(order.begin(), mid, before); });
      std::stable_sort(mid, order.end(), before);
      lower.join();
      std::inplace_merge(order.begin(), mid, order.end(), before);
      return;
    } catch (const std::system_error&) {
      // No second thread to be had: one does it all.
    }
  }
  std::stable_sort(order.begin(), order.end(), before);
}

// Runs work(begin, end, ownThread) over [0, n) in parts, one per core where the parts
// are big enough to pay for a thread; this thread takes the first part, and any part no
// thread could be started for.
template <class Work>
void InParts(size_t n, const Work& work) {
  const size_t parts =
      std::clamp<size_t>(n / kPerThreadAtLeast, 1, std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4));
  const size_t per = (n + parts - 1) / parts;
  std::vector<std::thread> helpers;
  std::vector<size_t> left;
  for (size_t part = 1; part < parts; ++part) {
    const size_t begin = part * per;
    const size_t end = std::min(n, begin + per);
    try {
      helpers.emplace_back([&work, begin, end] { work(begin, end, true); });
    } catch (const std::system_error&) {
      left.push_back(part);
    }
  }
  work(0, std::min(n, per), false);
  for (size_t part : left) work(part * per, std::min(n, part * per + per), false);
  for (std::thread& t : helpers) t.join();
}

// Case folding, with a quick way for the ASCII text that almost every entry is.
QString Folded(const QString& text) {
  QString out = text;
  char16_t* c = reinterpret_cast<char16_t*>(out.data());
  for (qsizetype i = 0, n = out.size(); i < n; ++i) {
    if (c[i] >= 0x80) return text.toCaseFolded();
    if (c[i] >= u'A' && c[i] <= u'Z') c[i] = static_cast<char16_t>(c[i] + (u'a' - u'A'));
  }
  return out;
}

// The collator takes as equal more than case: control characters, full-width forms and
// zero-width spaces it ignores, and so a key could match another program's entry. Texts
// it calls equal are told apart unless they differ in case alone.
int BreakTie(const QString& a, const QString& b) { return Sign(Folded(a).compare(Folded(b))); }
}  // namespace

QString FoldedForComparison(const QString& text) { return Folded(text); }

int ItemCollation::Compare(const QString& a, const QString& b) const {
  if (!keysIgnoreCase_) return BreakTie(a, b);
  const int r = collator_->compare(a, b);
  return r != 0 ? Sign(r) : BreakTie(a, b);
}

int ItemCollation::Compare(std::string_view a, std::string_view b) const {
  return Compare(DecodeForComparison(a), DecodeForComparison(b));
}

int ItemCollation::Compare(const QString& a, std::string_view b) const { return Compare(a, DecodeForComparison(b)); }

bool ItemCollation::InOrder(const std::vector<std::string>& texts) const {
  if (texts.empty()) return true;
  // Where the order is that of the folded texts, each is folded once, not per comparison.
  const auto form = [this](const std::string& text) {
    return keysIgnoreCase_ ? DecodeForComparison(text) : Folded(DecodeForComparison(text));
  };
  QString previous = form(texts.front());
  for (size_t i = 1; i < texts.size(); ++i) {
    QString next = form(texts[i]);
    if (keysIgnoreCase_ ? Compare(previous, next) > 0 : previous > next) return false;
    previous = std::move(next);
  }
  return true;
}

std::vector<size_t> ItemCollation::SortedOrder(const std::vector<std::string>& texts) const {
  std::vector<size_t> order(texts.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // A list this program saved is in order already, which one pass tells; an unordered
  // one almost always shows it within its first lines.
  if (InOrder(texts)) return order;
  if (!keysIgnoreCase_) {
    std::vector<QString> folded(texts.size());
    InParts(texts.size(), [&](size_t begin, size_t end, bool) {
      for (size_t i = begin; i < end; ++i) folded[i] = Folded(DecodeForComparison(texts[i]));
    });
    StableSort(order, [&](size_t a, size_t b) { return folded[a] < folded[b]; });
    return order;
  }
  // One collation key per text, then cheap key comparisons: far fewer collator calls
  // than comparing the texts pairwise. Making the keys is most of a large list's load;
  // each thread that shares in it has a collator of its own.
  std::vector<std::optional<QCollatorSortKey>> keys(texts.size());
  InParts(texts.size(), [&](size_t begin, size_t end, bool ownThread) {
    std::unique_ptr<QCollator> own;
    if (ownThread) {
      own = std::make_unique<QCollator>(collator_->locale());
      own->setCaseSensitivity(collator_->caseSensitivity());
      own->setIgnorePunctuation(collator_->ignorePunctuation());
      own->setNumericMode(collator_->numericMode());
    }
    const QCollator& collator = own ? *own : *collator_;
    for (size_t i = begin; i < end; ++i) keys[i].emplace(collator.sortKey(DecodeForComparison(texts[i])));
  });
  StableSort(order, [&](size_t a, size_t b) {
    const int r = keys[a]->compare(*keys[b]);
    if (r != 0) return r < 0;
    return texts[a] != texts[b] && BreakTie(DecodeForComparison(texts[a]), DecodeForComparison(texts[b])) < 0;
  });
  return order;
}

std::vector<std::string> SplitIntoLines(std::string_view bytes) {
  const size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(bytes.substr(start, i - start));
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < bytes.size()) lines.emplace_back(bytes.substr(start));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& items) {
  size_t total = 0;
  for (const auto& s : items) total += s.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& s : items) {
    out += s;
    out += "\r\n";
  }
  return out;
}

TListItems::TListItems() : collation_(std::make_unique<ItemCollation>()) {}

TListItems::~TListItems() = default;

void TListItems::SetCollation(std::unique_ptr<ItemCollation> collation) { collation_ = std::move(collation); }

void TListItems::SetSorted(bool sorted) {
  if (sorted == sorted_) return;
  sorted_ = sorted;
  if (sorted_ && items_.size() > 1) Assign(std::move(items_));
}

void TListItems::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw Exception(ListIndexErrorText(index));
}

int TListItems::SortedPlace(std::string_view text) const {
  // After any equal items, so equal lines keep the order in which they came.
  const QString t = DecodeForComparison(text);
  const auto it = std::upper_bound(items_.begin(), items_.end(), t,
                                   [&](const QString& key, const std::string& item) {
                                     return collation_->Compare(key, item) < 0;
                                   });
  return static_cast<int>(it - items_.begin());
}

int TListItems::Add(std::string text) {
  try {
    const int index = sorted_ ? SortedPlace(text) : Count();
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
    const auto it = std::lower_bound(items_.begin(), items_.end(), wanted,
                                     [&](const std::string& item, const QString& key) {
                                       return collation_->Compare(key, item) > 0;
                                     });
    if (it != items_.end() && collation_->Compare(wanted, *it) == 0) return static_cast<int>(it - items_.begin());
    return -1;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (collation_->Compare(wanted, items_[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

void TListItems::BeginUpdate() {
  if (updateCount_++ == 0 && observer_) observer_->UpdatesSuspended(true);
}

void TListItems::EndUpdate() {
  if (updateCount_ == 0) return;
  if (--updateCount_ == 0 && observer_) observer_->UpdatesSuspended(false);
}

void TListItems::Assign(std::vector<std::string> lines) {
  if (sorted_ && lines.size() > 1) {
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
  if (!bytes) throw Exception(FileOpenErrorText(path));
  std::vector<std::string> lines;
  try {
    lines = SplitIntoLines(*bytes);
  } catch (const std::bad_alloc&) {
    throw Exception(kInsertLineErrorText);
  }
  const ItemsUpdate update(*this);
  Assign(std::move(lines));
}

namespace {
Q_LOGGING_CATEGORY(lcFiles, "vexlor.files")
}  // namespace

void TListItems::SaveToFile(const std::string& path) const {
  std::string error;
  if (os::ReplaceFile(path, JoinLines(items_), &error)) return;
  // The box names the file alone; why it could not be written is for the log.
  qCWarning(lcFiles, "Cannot save %s: %s", path.c_str(), error.c_str());
  throw Exception(FileCreateErrorText(path));
}
