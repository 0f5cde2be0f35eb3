#include "list_core/collation.h"

#include <QCollator>
#include <QLocale>
#include <QString>
#include <algorithm>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/os/text.h"

namespace prohibition {

namespace {

// Lone bytes of invalid UTF-8 sequences map to U+F700 + byte: private-use characters
// that collate apart from each other and from real text.
constexpr char16_t kInvalidByteBase = 0xF700;

}  // namespace

QString DecodeForComparison(std::string_view bytes) {
  // Almost every item is valid UTF-8.
  if (os::IsValidUtf8(bytes)) return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QString out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t end = i;  // the end of the run of valid sequences from i
    while (end < bytes.size()) {
      const size_t n = os::Utf8SequenceLength(bytes, end);
      if (n == 0) break;
      end += n;
    }
    out.append(QString::fromUtf8(bytes.data() + i, static_cast<qsizetype>(end - i)));
    if (end < bytes.size()) {
      out.append(QChar(static_cast<char16_t>(kInvalidByteBase + static_cast<unsigned char>(bytes[end]))));
      ++end;
    }
    i = end;
  }
  return out;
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

}  // namespace prohibition
