#include "platform/forms/listbox.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <optional>

#include "platform/forms/exception.h"

class ItemsModel : public QAbstractListModel {
 public:
  ItemsModel(const TListItems* items, QObject* parent) : QAbstractListModel(parent), items_(items) {}

  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : items_->Count(); }

  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= items_->Count()) return {};
    return DecodeForDisplay(items_->All()[static_cast<size_t>(index.row())]);
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren) : Qt::NoItemFlags;
  }

  void AboutToInsert(int row) { beginInsertRows({}, row, row); }
  void Inserted() { endInsertRows(); }
  void AboutToRemove(int row) { beginRemoveRows({}, row, row); }
  void Removed() { endRemoveRows(); }
  void AboutToReset() { beginResetModel(); }
  void Reset() { endResetModel(); }

 private:
  const TListItems* items_;
};

// Draws an item's text with its tabs expanded to the list's tab stops, as a tabbed list
// box does; without tab stops a tab is a plain gap.
class TabbedItemDelegate : public QStyledItemDelegate {
 public:
  TabbedItemDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

  int itemHeight = 13;

  // The tab stop in pixels, measured in `font` at its first use. Measured at once, it
  // would load the list's font before the window first shows, which otherwise waits
  // for the list's first painting.
  void SetTabWidth(int dialogUnits, const QFont& font) {
    tabUnits_ = dialogUnits;
    tabFont_ = font;
    tabStop_.reset();
  }
  int TabStop() const {
    if (!tabStop_) tabStop_ = tabUnits_ > 0 ? Measure() : 0;
    return *tabStop_;
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width() > 0 ? option.rect.width() : 100, itemHeight};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    painter->save();
    const bool selected = opt.state & QStyle::State_Selected;
    painter->setPen(opt.palette.color(QPalette::Normal, selected ? QPalette::HighlightedText : QPalette::Text));
    painter->setFont(opt.font);
    const QFontMetrics fm(opt.font);
    const QRect r = opt.rect.adjusted(2, 0, -1, 0);
    const QStringList parts = text.split(QLatin1Char('\t'));
    int x = 0;
    const int gap = fm.horizontalAdvance(QLatin1Char(' ')) * 2;
    const int tabStop = TabStop();
    for (qsizetype i = 0; i < parts.size(); ++i) {
      if (i > 0) x = tabStop > 0 ? (x / tabStop + 1) * tabStop : x + gap;
      if (x >= r.width()) break;
      painter->drawText(QRect(r.left() + x, r.top(), r.width() - x, r.height()),
                        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, parts[i]);
      x += fm.horizontalAdvance(parts[i]);
    }
    painter->restore();
  }

 private:
  // The average character width as dialog units define it: the mean advance of the
  // Latin letters, which a font's own "average width" figure often undercuts.
  int Measure() const {
    const QFontMetricsF fm(tabFont_);
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const double average = fm.horizontalAdvance(letters) / static_cast<double>(letters.size());
    return static_cast<int>(tabUnits_ * average / 4.0 + 0.5);
  }

  int tabUnits_ = 0;
  QFont tabFont_;
  mutable std::optional<int> tabStop_;
};

TListBox::TListBox(QWidget* parent, const std::string& name)
    : QListView(parent),
      Items(new TListItems),
      model_(new ItemsModel(Items, this)),
      delegate_(new TabbedItemDelegate(this)) {
  setObjectName(QString::fromStdString(name));
  Items->SetObserver(this);
  setModel(model_);
  setItemDelegate(delegate_);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setFocusPolicy(Qt::StrongFocus);
  setTextElideMode(Qt::ElideNone);
}

TListBox::~TListBox() {
  Items->SetObserver(nullptr);
  setModel(nullptr);
  delete Items;
}

void TListBox::SetTabWidth(int dialogUnits) {
  // In the list's font as it is now, as a list box measures its tab stops when told them.
  delegate_->SetTabWidth(dialogUnits, font());
  viewport()->update();
}

int TListBox::TabStopPixels() const { return delegate_->TabStop(); }

void TListBox::SetItemHeight(int pixels) {
  delegate_->itemHeight = pixels;
  doItemsLayout();
}

int TListBox::ItemIndex() const {
  if (!selectionModel()) return -1;
  const QModelIndexList rows = selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.front().row();
}

void TListBox::SetItemIndex(int index) {
  if (index < 0 || index >= Items->Count()) {
    selectionModel()->clearSelection();
    return;
  }
  selectionModel()->setCurrentIndex(model_->index(index), QItemSelectionModel::ClearAndSelect);
}

bool TListBox::Selected(int index) const {
  if (index < 0 || index >= Items->Count()) throw Exception(ListIndexErrorText(index));
  return selectionModel()->isRowSelected(index, {});
}

void TListBox::FireClick() { CallHandler(OnClick, this); }

namespace {
// Qt's views select on any button; a list box chooses a line with the left one only, so a
// right-clicked line is never highlighted without its question being asked.
bool ChoosesALine(const QMouseEvent* event) { return event->button() == Qt::LeftButton; }
}  // namespace

void TListBox::mousePressEvent(QMouseEvent* event) {
  if (!ChoosesALine(event)) return event->accept();
  pressOnItem_ = indexAt(event->position().toPoint()).isValid();
  QListView::mousePressEvent(event);
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!ChoosesALine(event)) return event->accept();
  // The second press of a double click is a press like the first.
  pressOnItem_ = indexAt(event->position().toPoint()).isValid();
  QListView::mouseDoubleClickEvent(event);
}

void TListBox::mouseMoveEvent(QMouseEvent* event) {
  // A drag with another button held selects nothing either.
  if ((event->buttons() & ~Qt::LeftButton) && !(event->buttons() & Qt::LeftButton)) return event->accept();
  QListView::mouseMoveEvent(event);
}

void TListBox::mouseReleaseEvent(QMouseEvent* event) {
  if (!ChoosesALine(event)) return event->accept();
  QListView::mouseReleaseEvent(event);
  // Raised after the press is fully handled, so that a box the handler opens does not
  // leave the view thinking a button is still down.
  if (pressOnItem_ && event->button() == Qt::LeftButton) {
    pressOnItem_ = false;
    FireClick();
  }
}

void TListBox::keyPressEvent(QKeyEvent* event) {
  const int before = ItemIndex();
  const int key = event->key();
  if (before == -1 && Items->Count() > 0 && (key == Qt::Key_Up || key == Qt::Key_Down)) {
    // With nothing selected yet, the first arrow selects the item at the caret.
    const QModelIndex current = currentIndex();
    SetItemIndex(current.isValid() ? current.row() : 0);
    scrollTo(currentIndex());
  } else {
    QListView::keyPressEvent(event);
  }
  const int after = ItemIndex();
  if (after != before && after != -1) FireClick();
}

QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex& index, const QEvent* event) const {
  // One item is always selected once chosen: no toggling off with Ctrl, no clearing
  // by a click beside the items.
  if (!index.isValid()) return QItemSelectionModel::NoUpdate;
  if (event && event->type() == QEvent::KeyPress) {
    const auto key = static_cast<const QKeyEvent*>(event)->key();
    if (key == Qt::Key_Space || key == Qt::Key_Select) return QItemSelectionModel::ClearAndSelect;
  }
  return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
}

void TListBox::ItemsAboutToInsert(int index) { model_->AboutToInsert(index); }
void TListBox::ItemsInserted() { model_->Inserted(); }
void TListBox::ItemsAboutToRemove(int index) { model_->AboutToRemove(index); }
void TListBox::ItemsRemoved() { model_->Removed(); }
void TListBox::ItemsAboutToReset() { model_->AboutToReset(); }
void TListBox::ItemsReset() { model_->Reset(); }
void TListBox::UpdatesSuspended(bool suspended) { setUpdatesEnabled(!suspended); }
