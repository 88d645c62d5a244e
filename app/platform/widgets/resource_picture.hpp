#ifndef TIDEMARK_PLATFORM_WIDGETS_RESOURCE_PICTURE_HPP
#define TIDEMARK_PLATFORM_WIDGETS_RESOURCE_PICTURE_HPP

// Pictures from the program's resources. Drawings are kept as SVG and
// rendered at the size they are shown at, so they stay sharp on any screen.

#include <QPixmap>
#include <QSize>
#include <QString>

namespace platform {

// The picture at `path` (a resource path such as ":/BITMAP/151") drawn at
// `size` pixels; a null pixmap when there is no such picture.
QPixmap resource_picture(const QString& path, const QSize& size);

// The picture's own size (an SVG's view box); empty when there is none.
QSize resource_picture_size(const QString& path);

}  // namespace platform

#endif
