#include "platform/widgets/dialog_units.hpp"

#include <QFontMetrics>
#include <QString>

namespace platform {

namespace {

// a × b / c rounded to the nearest integer, in 64 bits so no layout size can
// overflow.
int mul_div(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

dialog_units::dialog_units(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width over both alphabets, rounded up at the half, the way
    // dialog base units have always been measured.
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    base_x_ = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    base_y_ = metrics.height();
    if (base_x_ < 1) {
        base_x_ = 1;
    }
    if (base_y_ < 1) {
        base_y_ = 1;
    }
}

int dialog_units::to_pixels_x(int units) const {
    return mul_div(units, base_x_, 4);
}

int dialog_units::to_pixels_y(int units) const {
    return mul_div(units, base_y_, 8);
}

QRect dialog_units::to_pixels(int x, int y, int width, int height) const {
    return QRect(to_pixels_x(x), to_pixels_y(y), to_pixels_x(width), to_pixels_y(height));
}

}  // namespace platform
