/*
 * Turns a picture kind and number into a resource path and loads that picture at the size asked.
 */
#include "gui/Resource.h"

#include "platform/widgets/resource_picture.hpp"

QPixmap LoadResourcePicture(const QString& kind, int id, const QSize& size) {
    const QString path = QStringLiteral(":/%1/%2").arg(kind).arg(id);
    // An empty size asks the platform for the resource's own size instead.
    return platform::resource_picture(path, size.isEmpty() ? platform::resource_picture_size(path) : size);
}
