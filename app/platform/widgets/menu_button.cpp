/*
 * Makes a tool button that drops its menu at once on press; a triggered entry stores its data as
 * an int id in menu_result_ and calls the handler, and choose() reaches that same path by
 * triggering the entry whose id matches.
 */
#include "platform/widgets/menu_button.hpp"

#include <QAction>
#include <QMenu>

namespace platform {

menu_button::menu_button(QWidget* parent) : tool_button(parent) {
    setPopupMode(QToolButton::InstantPopup);
}

void menu_button::SetImage(const QPixmap& picture) {
    setIcon(QIcon(picture));
    setIconSize(picture.size());
}

void menu_button::SetMenu(popup_menu* menu) {
    if (menu_) {
        // Drops the old menu's connections so its choices no longer reach this button.
        disconnect(menu_, nullptr, this, nullptr);
    }
    menu_ = menu ? menu->menu() : nullptr;
    setMenu(menu_);
    if (menu_) {
        connect(menu_, &QMenu::triggered, this, &menu_button::on_triggered);
    }
}

void menu_button::set_click_handler(std::function<void()> handler) {
    handler_ = std::move(handler);
}

bool menu_button::choose(int id) {
    if (!menu_ || !isEnabled()) {
        return false;
    }
    for (QAction* action : menu_->actions()) {
        if (action->data().toInt() == id) {
            action->trigger();
            return true;
        }
    }
    return false;
}

void menu_button::on_triggered(QAction* action) {
    menu_result_ = action->data().toInt();
    if (handler_) {
        handler_();
    }
}

}  // namespace platform
