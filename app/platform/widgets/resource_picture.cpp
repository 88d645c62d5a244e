#include "platform/widgets/resource_picture.hpp"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace platform {

// Resources are named by number, not by file type: a picture that reads as
// SVG is a drawing, anything else goes to the image readers.

QPixmap resource_picture(const QString& path, const QSize& size) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        QPixmap picture(path);
        if (picture.isNull() || size.isEmpty() || picture.size() == size) {
            return picture;
        }
        return picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (size.isEmpty()) {
        return QPixmap();
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return QPixmap::fromImage(image);
}

QSize resource_picture_size(const QString& path) {
    QSvgRenderer renderer(path);
    if (renderer.isValid()) {
        return renderer.defaultSize();
    }
    return QPixmap(path).size();
}

}  // namespace platform
