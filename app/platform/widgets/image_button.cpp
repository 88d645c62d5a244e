/*
 * Wraps a tool button: a click calls the stored handler, if one is set, and the icon holds
 * separate pictures for the unchecked and the checked state.
 */
#include "platform/widgets/image_button.hpp"

#include <QIcon>

namespace platform {

image_button::image_button(QWidget* parent, bool check_button) : tool_button(parent) {
    setCheckable(check_button);
    connect(this, &QToolButton::clicked, this, [this] {
        if (handler_) {
            handler_();
        }
    });
}

void image_button::SetImage(const QPixmap& picture, const QPixmap& checked_picture) {
    QIcon icon;
    icon.addPixmap(picture, QIcon::Normal, QIcon::Off);
    // With no checked picture the normal one serves both states, so checking never blanks the
    // button.
    icon.addPixmap(checked_picture.isNull() ? picture : checked_picture, QIcon::Normal, QIcon::On);
    setIcon(icon);
    setIconSize(picture.size());
}

void image_button::set_click_handler(std::function<void()> handler) {
    handler_ = std::move(handler);
}

}  // namespace platform
