// Build tool: draws an SVG picture at the sizes a window shows it at start, so that the
// program copies these drawings instead of drawing them while its first window waits.
//   draw_pictures <out-dir> <picture.svg> <W>x<H>...
// writes <out-dir>/<picture>-<W>x<H>.argb32 for each size: the pixels as QImage holds
// them in ARGB32_Premultiplied on this machine, row after row, with nothing else. Not an
// image format: a PNG would cost the start-up its decoding and Qt's search of its image
// format plugins, which is most of what drawing the picture costs.
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <out-dir> <picture.svg> <W>x<H>...\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  const QString svg = QString::fromLocal8Bit(argv[2]);
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) {
    std::fprintf(stderr, "%s: not a picture\n", argv[2]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    int width = 0;
    int height = 0;
    if (std::sscanf(argv[i], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
      std::fprintf(stderr, "%s: not a size\n", argv[i]);
      return 2;
    }
    // Drawn as the program would draw it itself: on a transparent ground, filling the
    // whole size.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      renderer.render(&painter);
    }
    const QString out = outDir + QLatin1Char('/') + QFileInfo(svg).completeBaseName() + QLatin1Char('-') +
                        QString::fromLatin1(argv[i]) + QStringLiteral(".argb32");
    QFile file(out);
    const auto bytes = static_cast<qint64>(image.sizeInBytes());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(image.constBits()), bytes) != bytes || !file.flush()) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
      return 1;
    }
  }
  return 0;
}
