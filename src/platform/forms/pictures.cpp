#include "platform/forms/pictures.h"

#include <QApplication>
#include <QPainter>
#include <QSvgRenderer>

QPixmap RenderPicture(const QString& svgPath, QSize size) {
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(svgPath);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  return pixmap;
}

QIcon PictureIcon(const QString& svgPath) {
  QIcon icon;
  for (int s : {16, 24, 32, 48, 64}) icon.addPixmap(RenderPicture(svgPath, QSize(s, s)));
  return icon;
}

QFont DefaultFont(int pixelHeight) {
  QFont font = QApplication::font();
  font.setPixelSize(pixelHeight);
  return font;
}
