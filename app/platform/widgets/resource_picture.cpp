#include "platform/widgets/resource_picture.hpp"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace platform {

QPixmap resource_picture(const QString& path, const QSize& size) {
    if (!path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QPixmap picture(path);
        if (picture.isNull() || size.isEmpty()) {
            return picture;
        }
        return picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QSvgRenderer renderer(path);
    if (!renderer.isValid() || size.isEmpty()) {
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
    if (!path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        return QPixmap(path).size();
    }
    QSvgRenderer renderer(path);
    return renderer.isValid() ? renderer.defaultSize() : QSize();
}

}  // namespace platform
