#include "platform/forms/panel_controls.h"

#include <qdrawutil.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QRegularExpressionValidator>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "platform/forms/qt_text.h"

namespace {
void Name(QObject* o, const std::string& name) { o->setObjectName(QString::fromStdString(name)); }

// Whether the focus moved between controls of the window. The window itself being left
// or activated again, or a control's own popup opening and closing, moves it nowhere.
bool MovedWithinWindow(const QFocusEvent* event) {
  return event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason;
}
}  // namespace

namespace {
// Along the channel a common-controls thumb is half its length, made odd so that it
// has a middle pixel.
int ThumbWidth(int thumbLength) { return (thumbLength / 2) | 1; }

// The channel and thumb where a common-controls trackbar has them, so that the mouse
// hits what is drawn: no style knows the trackbar's thumb length or selection channel.
// Only a horizontal bar is laid out so; the panel has no other.
class TrackBarStyle : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    const auto* bar = dynamic_cast<const TTrackBar*>(widget);
    if (bar && bar->orientation() == Qt::Horizontal) {
      switch (metric) {
        case PM_SliderLength:
          return ThumbWidth(bar->ThumbLength());
        case PM_SliderThickness:
        case PM_SliderControlThickness:
          return bar->ThumbLength();
        default:
          break;
      }
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget) const override {
    const auto* bar = dynamic_cast<const TTrackBar*>(widget);
    const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_Slider || !bar || !slider || slider->orientation != Qt::Horizontal) {
      return QProxyStyle::subControlRect(control, option, sub, widget);
    }
    const int length = bar->ThumbLength();
    const QRect inner = slider->rect;
    // The channel stops a quarter thumb and three pixels short of each end, and is as
    // thick as three quarters of the thumb, which it runs through near its top.
    const int edge = length / 4 + 3;
    const int thickness = (length / 4) * 3;
    const QRect channel(inner.left() + edge, inner.top() + (length - thickness + 2) / 2,
                        std::max(0, inner.width() - 2 * edge), thickness);
    switch (sub) {
      case SC_SliderGroove:
        return channel;
      case SC_SliderHandle: {
        const int width = ThumbWidth(length);
        const int along = sliderPositionFromValue(slider->minimum, slider->maximum, slider->sliderPosition,
                                                  channel.width() - width, slider->upsideDown);
        return {channel.left() + along, inner.top() + 2, width, length};
      }
      default:
        return QProxyStyle::subControlRect(control, option, sub, widget);
    }
  }
};

// One for every trackbar; it reads each bar's own properties.
QStyle* TrackBarLook() {
  static QPointer<TrackBarStyle> style;
  if (!style) {
    style = new TrackBarStyle;
    style->setParent(qApp);
  }
  return style;
}
}  // namespace

TTrackBar::TTrackBar(QWidget* parent, const std::string& name) : QSlider(Qt::Horizontal, parent) {
  Name(this, name);
  setStyle(TrackBarLook());
  setFocusPolicy(Qt::StrongFocus);
  connect(this, &QSlider::valueChanged, this, [this] { CallHandler(OnChange, this); });
}

void TTrackBar::SetSelStart(std::int32_t position) {
  selStart_ = position;
  update();
}

void TTrackBar::SetSelEnd(std::int32_t position) {
  selEnd_ = position;
  update();
}

void TTrackBar::SetThumbLength(int pixels) {
  thumbLength_ = std::max(1, pixels);
  updateGeometry();
  update();
}

void TTrackBar::SetBorderWidth(int pixels) {
  borderWidth_ = std::max(0, pixels);
  update();
}

void TTrackBar::initStyleOption(QStyleOptionSlider* option) const {
  QSlider::initStyleOption(option);
  // Drawing and the mouse's hit tests both go by this rect, so both leave the border.
  option->rect = option->rect.adjusted(borderWidth_, borderWidth_, -borderWidth_, -borderWidth_);
}

QStyleOptionSlider TTrackBar::StyleOption() const {
  QStyleOptionSlider option;
  initStyleOption(&option);
  return option;
}

QRect TTrackBar::ChannelRect() const {
  const QStyleOptionSlider option = StyleOption();
  return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
}

int TTrackBar::ThumbCentre(int position) const {
  QStyleOptionSlider option = StyleOption();
  option.sliderPosition = std::clamp(position, minimum(), maximum());
  return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this).center().x();
}

QRect TTrackBar::SelectionRect() const {
  if (selStart_ == selEnd_) return {};
  const QRect channel = ChannelRect();
  const int from = ThumbCentre(std::min(selStart_, selEnd_));
  const int to = ThumbCentre(std::max(selStart_, selEnd_));
  // Three pixels in from the channel's sides, below its sunken edge.
  return QRect(QPoint(from, channel.top() + 3), QPoint(to, channel.bottom() - 3));
}

void TTrackBar::paintEvent(QPaintEvent* event) {
  if (orientation() != Qt::Horizontal) {
    QSlider::paintEvent(event);
    return;
  }
  QPainter painter(this);
  const QStyleOptionSlider option = StyleOption();
  const QRect channel = ChannelRect();
  const QBrush white(Qt::white);
  qDrawWinPanel(&painter, channel, palette(), true, &white);
  if (const QRect band = SelectionRect(); band.isValid()) painter.fillRect(band, palette().color(QPalette::Highlight));

  if (tickPosition() != NoTicks && tickInterval() > 0) {
    const QRect thumb = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    painter.setPen(palette().color(QPalette::Shadow));
    const auto tick = [&](int position, int length) {
      const int x = ThumbCentre(position);
      if (tickPosition() & TicksBelow) painter.drawLine(x, thumb.bottom() + 3, x, thumb.bottom() + 2 + length);
      if (tickPosition() & TicksAbove) painter.drawLine(x, thumb.top() - 3, x, thumb.top() - 2 - length);
    };
    for (int v = minimum() + tickInterval(); v < maximum(); v += tickInterval()) tick(v, 3);
    // The ends are a pixel longer.
    tick(minimum(), 4);
    tick(maximum(), 4);
  }

  QStyleOptionSlider thumbOnly = option;
  thumbOnly.subControls = QStyle::SC_SliderHandle;
  style()->drawComplexControl(QStyle::CC_Slider, &thumbOnly, &painter, this);
}

void TTrackBar::SetPosition(std::int32_t position) { setValue(std::clamp(position, minimum(), maximum())); }

void TTrackBar::focusInEvent(QFocusEvent* event) {
  QSlider::focusInEvent(event);
  if (MovedWithinWindow(event)) CallHandler(OnEnter, this);
}

TStaticText::TStaticText(QWidget* parent, const std::string& name, const std::string& caption)
    : QLabel(Q(caption), parent) {
  Name(this, name);
  setTextFormat(Qt::PlainText);
  setFocusPolicy(Qt::NoFocus);
}

void TStaticText::SetCaption(const std::string& caption) { setText(Q(caption)); }

std::string TStaticText::Caption() const { return text().toStdString(); }

TCheckBox::TCheckBox(QWidget* parent, const std::string& name, const std::string& caption)
    : QCheckBox(Q(caption), parent) {
  Name(this, name);
  setTristate(true);
  connect(this, &QCheckBox::stateChanged, this, [this] { CallHandler(OnClick, this); });
}

void TCheckBox::SetState(std::int32_t state) {
  switch (state) {
    case 0:
      setCheckState(Qt::Unchecked);
      break;
    case 1:
      setCheckState(Qt::Checked);
      break;
    case 2:
      setCheckState(Qt::PartiallyChecked);
      break;
    default:
      break;
  }
}

int TCheckBox::State() const {
  switch (checkState()) {
    case Qt::Checked:
      return 1;
    case Qt::PartiallyChecked:
      return 2;
    default:
      return 0;
  }
}

void TCheckBox::nextCheckState() { setCheckState(checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked); }

TComboBox::TComboBox(QWidget* parent, const std::string& name, const std::vector<std::string>& items,
                     const std::string& prompt)
    : QComboBox(parent), prompt_(prompt) {
  Name(this, name);
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
  setCompleter(nullptr);
  for (const auto& item : items) addItem(Q(item));
  setCurrentIndex(-1);
  setEditText(Q(prompt_));
  // A pick from the list, by mouse or keys.
  connect(this, qOverload<int>(&QComboBox::activated), this, [this] { CallHandler(OnChange, this); });
  connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
    // Typing selects the item it names exactly, and no item otherwise.
    const int match = findText(text, Qt::MatchFixedString);
    const QSignalBlocker quiet(this);
    if (match != currentIndex()) {
      const int cursor = lineEdit()->cursorPosition();
      setCurrentIndex(match);
      setEditText(text);
      lineEdit()->setCursorPosition(cursor);
    }
    CallHandler(OnChange, this);
  });
}

void TComboBox::SetItemIndex(std::int32_t index) {
  if (index == currentIndex()) return;
  const QSignalBlocker quiet(this);
  if (index >= 0 && index < count()) {
    setCurrentIndex(index);
  } else {
    setCurrentIndex(-1);
    setEditText(Q(prompt_));
  }
}

std::string TComboBox::Text() const { return currentText().toStdString(); }

namespace {
// Rows of a fixed height, as an owner-fixed list has; zero keeps the style's own.
class FixedRowDelegate : public QStyledItemDelegate {
 public:
  FixedRowDelegate(QObject* parent, const int* height) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (*height_ > 0) size.setHeight(*height_);
    return size;
  }

 private:
  const int* height_;
};
}  // namespace

void TComboBox::SetItemHeight(int pixels) {
  itemHeight_ = std::max(0, pixels);
  if (!dynamic_cast<FixedRowDelegate*>(itemDelegate())) setItemDelegate(new FixedRowDelegate(this, &itemHeight_));
  if (auto* list = qobject_cast<QListView*>(view())) {
    list->setUniformItemSizes(true);
    list->doItemsLayout();
  }
}

void TComboBox::focusInEvent(QFocusEvent* event) {
  QComboBox::focusInEvent(event);
  if (MovedWithinWindow(event)) CallHandler(OnEnter, this);
}

TCSpinEdit::TCSpinEdit(QWidget* parent, const std::string& name, std::int32_t minimum, std::int32_t maximum,
                       std::int32_t increment)
    : QWidget(parent), minimum_(minimum), maximum_(maximum), increment_(increment) {
  Name(this, name);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  edit_ = new QLineEdit(this);
  edit_->setObjectName(QStringLiteral("edit"));
  // Digits only: no value in range is negative, and a lone minus sign would give way to
  // the minimum at once, turning "-5" into "155".
  edit_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit_));
  edit_->setMaxLength(10);
  row->addWidget(edit_);
  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(0);
  up_ = new QToolButton(this);
  down_ = new QToolButton(this);
  for (auto [b, arrow] : {std::pair{up_, Qt::UpArrow}, std::pair{down_, Qt::DownArrow}}) {
    b->setArrowType(arrow);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRepeat(true);
    b->setFixedWidth(16);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    buttons->addWidget(b);
  }
  row->addLayout(buttons);
  setFocusProxy(edit_);
  setFocusPolicy(Qt::StrongFocus);
  edit_->installEventFilter(this);
  connect(up_, &QToolButton::clicked, this, [this] { Step(+1); });
  connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
  connect(edit_, &QLineEdit::textChanged, this, [this] { CallHandler(OnChange, this); });
  connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Text that is no whole number gives way at once to the minimum.
    bool whole = false;
    text.toLongLong(&whole);
    if (!whole) edit_->setText(QString::number(minimum_));
  });
}

void TCSpinEdit::SetValue(std::int64_t value) {
  const std::int64_t clamped = std::clamp<std::int64_t>(value, minimum_, maximum_);
  const QString text = QString::number(clamped);
  if (edit_->text() != text) edit_->setText(text);
}

std::int32_t TCSpinEdit::Value() const {
  bool whole = false;
  const qlonglong v = edit_->text().toLongLong(&whole);
  if (!whole) return minimum_;
  return static_cast<std::int32_t>(
      std::clamp<qlonglong>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::string TCSpinEdit::Text() const { return edit_->text().toStdString(); }

void TCSpinEdit::Step(int direction) {
  // Steps from the value as it stands; it is not rounded to a multiple of the step.
  SetValue(static_cast<std::int64_t>(Value()) + static_cast<std::int64_t>(direction) * increment_);
}

bool TCSpinEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_) {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Up || key == Qt::Key_Down) {
        Step(key == Qt::Key_Up ? +1 : -1);
        return true;
      }
    } else if (event->type() == QEvent::FocusOut && MovedWithinWindow(static_cast<QFocusEvent*>(event))) {
      // Leaving the field for another control brings a value typed out of range back
      // into it.
      const std::int32_t v = Value();
      if (v < minimum_ || v > maximum_) SetValue(v);
    }
  }
  return QWidget::eventFilter(watched, event);
}
