#include "platform/widgets/text_gauge.hpp"

#include <QPainter>

namespace platform {

text_gauge::text_gauge(QWidget* parent) : QWidget(parent) {}

void text_gauge::SetText(const QString& text, const QColor& colour) {
    text_ = text;
    colour_ = colour;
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
