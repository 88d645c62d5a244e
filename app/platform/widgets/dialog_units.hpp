#ifndef TIDEMARK_PLATFORM_WIDGETS_DIALOG_UNITS_HPP
#define TIDEMARK_PLATFORM_WIDGETS_DIALOG_UNITS_HPP

// Dialog units: the dialogs' layouts are given in units relative to the
// dialog font, a quarter of the average character width across and an eighth
// of the character height down, so a layout keeps its proportions with any
// font the desktop uses.

#include <QFont>
#include <QRect>

namespace platform {

class dialog_units {
public:
    explicit dialog_units(const QFont& font);

    // Average character width and character height of the font, in pixels.
    int base_x() const { return base_x_; }
    int base_y() const { return base_y_; }

    int to_pixels_x(int units) const;
    int to_pixels_y(int units) const;
    // A rectangle given as x, y, width, height in dialog units.
    QRect to_pixels(int x, int y, int width, int height) const;

private:
    int base_x_;
    int base_y_;
};

}  // namespace platform

#endif
