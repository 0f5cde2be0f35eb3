#include "platform/forms/deferred_icons.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QStyleOption>

namespace {

// Stands for the icon a style gives for one of its standard pixmaps, and asks the style
// for it the first time anything about the icon is wanted.
class StyleIconEngine : public QIconEngine {
 public:
  StyleIconEngine(QStyle* style, QStyle::StandardPixmap which, Qt::LayoutDirection direction)
      : style_(style), which_(which), direction_(direction) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // As Qt's own pixmap icons do: the picture scaled to the rectangle in device pixels.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : qApp->devicePixelRatio();
    painter->drawPixmap(rect, scaledPixmap(rect.size() * ratio, mode, state, ratio));
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Real().actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Real().pixmap(size, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    return Real().pixmap(size / scale, scale, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return Real().availableSizes(mode, state);
  }
  bool isNull() override { return Real().isNull(); }
  QString key() const override { return QStringLiteral("StyleIconEngine"); }
  QIconEngine* clone() const override { return new StyleIconEngine(*this); }

 private:
  const QIcon& Real() {
    if (!loaded_) {
      loaded_ = true;
      QStyleOption option;
      option.direction = direction_;
      // The style that made this icon may be gone since: then the application's answers.
      QStyle* style = style_ ? style_.data() : QApplication::style();
      real_ = style->standardIcon(which_, &option);
    }
    return real_;
  }

  QPointer<QStyle> style_;
  QStyle::StandardPixmap which_;
  Qt::LayoutDirection direction_;
  bool loaded_ = false;
  QIcon real_;
};

}  // namespace

QIcon DeferredIconsStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption* option,
                                       const QWidget* widget) const {
  if (standardIcon != SP_ToolBarHorizontalExtensionButton && standardIcon != SP_ToolBarVerticalExtensionButton) {
    return QProxyStyle::standardIcon(standardIcon, option, widget);
  }
  // Which arrow the style picks depends only on the direction the option or the
  // application gives.
  const Qt::LayoutDirection direction = option ? option->direction : QGuiApplication::layoutDirection();
  return QIcon(new StyleIconEngine(baseStyle(), standardIcon, direction));
}

void UseDeferredIconsStyle() {
  QStyle* current = QApplication::style();
  if (dynamic_cast<DeferredIconsStyle*>(current)) return;
  // The style the application chose (its platform's, or the one its -style argument
  // names) goes on answering everything else.
  QApplication::setStyle(new DeferredIconsStyle(current));
}
