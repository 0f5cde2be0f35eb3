#pragma once
// Pictures drawn as SVG, rendered at the size a control shows them.
#include <QIcon>
#include <QPixmap>
#include <QString>

QPixmap RenderPicture(const QString& svgPath, QSize size);
// An icon with the picture rendered at the usual icon sizes.
QIcon PictureIcon(const QString& svgPath);
// The default face at a pixel height, as the form descriptions' "Default" font names it.
QFont DefaultFont(int pixelHeight);
