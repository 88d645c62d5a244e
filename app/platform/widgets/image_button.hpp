#ifndef TIDEMARK_PLATFORM_WIDGETS_IMAGE_BUTTON_HPP
#define TIDEMARK_PLATFORM_WIDGETS_IMAGE_BUTTON_HPP

// A large push button with a picture above its text. As a push-like check
// button it toggles at each click and may show a second picture while
// checked.

#include <QPixmap>

#include <functional>

#include "platform/widgets/tool_button.hpp"

namespace platform {

class image_button : public tool_button {
    Q_OBJECT
public:
    explicit image_button(QWidget* parent, bool check_button = false);

    // The picture shown normally and, optionally, the one shown while checked.
    void SetImage(const QPixmap& picture, const QPixmap& checked_picture = QPixmap());

    // Runs after a click (a check button has toggled by then).
    void set_click_handler(std::function<void()> handler);

private:
    std::function<void()> handler_;
};

}  // namespace platform

#endif
