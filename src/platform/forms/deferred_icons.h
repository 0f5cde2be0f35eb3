#pragma once
// The application's style, with the pictures of the menu bar's and tool bars' extension
// buttons loaded when they are first drawn instead of when the bars are made.
#include <QIcon>
#include <QProxyStyle>

// Qt's own style for the desktop, but for the extension buttons' icons. A menu bar makes
// its extension button, and the button loads its icon, as the bar is made; the icon is a
// PNG in Qt's resources, and Qt reads it only after loading every image-format plugin
// installed (GIF, ICO, JPEG, SVG and the libraries they need) to ask whether one of them
// knows the file better. The button shows only when the menus do not fit the window, so
// the icon it gets is the same one, read the first time it is drawn.
class DeferredIconsStyle : public QProxyStyle {
 public:
  // Takes `base` over, as QProxyStyle does.
  explicit DeferredIconsStyle(QStyle* base) : QProxyStyle(base) {}
  QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
};

// Makes DeferredIconsStyle the application's style, unless it is already; call once the
// application object is made and before the first menu bar.
void UseDeferredIconsStyle();
