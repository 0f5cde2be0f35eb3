#include "platform/forms/pictures.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QResource>
#include <QSvgRenderer>
#include <cstring>

namespace {

// The build's drawing of a picture at a size, where it made one: beside the SVG, as
// <name>-<W>x<H>.argb32, the pixels as a QImage holds them in ARGB32_Premultiplied.
QPixmap Drawn(const QString& svgPath, QSize size) {
  QString path = svgPath;
  if (!path.endsWith(QLatin1String(".svg"))) return {};
  path.chop(4);
  path += QLatin1Char('-') + QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height()) +
          QLatin1String(".argb32");
  const QResource resource(path);
  if (!resource.isValid()) return {};
  const QByteArray pixels = resource.uncompressedData();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull() || pixels.size() != image.sizeInBytes()) return {};
  std::memcpy(image.bits(), pixels.constData(), static_cast<size_t>(pixels.size()));
  return QPixmap::fromImage(std::move(image));
}

}  // namespace

QPixmap RenderPicture(const QString& svgPath, QSize size) {
  // A window's first show waits for its pictures; the build drew the ones shown at
  // start, so those are copied rather than drawn.
  if (QPixmap drawn = Drawn(svgPath, size); !drawn.isNull()) return drawn;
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
