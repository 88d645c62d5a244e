#include "platform/widgets/text_gauge.hpp"

#include <QAccessibleWidget>
#include <QPainter>

namespace platform {

namespace {

// What a screen reader sees of a gauge: static text whose name is the text
// painted (kept in the accessible name, which tells the tools each change).
QAccessibleInterface* gauge_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("platform::text_gauge") && object && object->isWidgetType()) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StaticText);
    }
    return nullptr;
}

}  // namespace

text_gauge::text_gauge(QWidget* parent) : QWidget(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(gauge_accessible);
        return true;
    }();
    (void)installed;
}

void text_gauge::SetText(const QString& text, const QColor& colour) {
    text_ = text;
    colour_ = colour;
    setAccessibleName(text);
    update();
}

void text_gauge::SetFontSize(qreal points) {
    points_ = points;
    update();
}

void text_gauge::SetAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void text_gauge::Redraw() {
    repaint();
}

void text_gauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QFont font = this->font();
    if (points_ > 0) {
        font.setPointSizeF(points_);
    }
    painter.setFont(font);
    painter.setPen(colour_);
    // Long file names break anywhere rather than leave the area.
    painter.drawText(rect(), static_cast<int>(alignment_) | Qt::TextWrapAnywhere, text_);
}

}  // namespace platform
