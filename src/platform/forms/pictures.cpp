#include "platform/forms/pictures.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QImageReader>
#include <QResource>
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
  // Any other size is drawn by Qt's SVG image plugin, which loads Qt Svg only now: the
  // program does not link it, since loading it cost every start a millisecond. Named,
  // the plugin is the only one loaded. It draws the whole picture to the size, on a
  // transparent ground.
  QImageReader reader(svgPath, "svg");
  reader.setScaledSize(size);
  const QImage image = reader.read();
  if (image.isNull() || image.size() != size) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    return pixmap;
  }
  return QPixmap::fromImage(image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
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
