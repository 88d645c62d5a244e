#ifndef TIDEMARK_PLATFORM_WIDGETS_MENU_BUTTON_HPP
#define TIDEMARK_PLATFORM_WIDGETS_MENU_BUTTON_HPP

// A button with a picture and a text that drops down a popup_menu. Only the
// choice of an entry counts as a click: the id is kept as the menu result
// and the click handler runs; opening and closing the menu without a choice
// does nothing.

#include <QPixmap>
#include <QPointer>

#include <functional>

#include "platform/widgets/tool_button.hpp"

#include "platform/widgets/popup_menu.hpp"

namespace platform {

class menu_button : public tool_button {
    Q_OBJECT
public:
    explicit menu_button(QWidget* parent);

    void SetImage(const QPixmap& picture);
    // The menu stays owned by the caller; a menu destroyed while the button
    // still shows it is simply no longer there.
    void SetMenu(popup_menu* menu);
    int menu_result() const { return menu_result_; }

    // Runs after an entry has been chosen.
    void set_click_handler(std::function<void()> handler);

    // Chooses the entry with that id as if the user had picked it; false when
    // the menu holds no such entry.
    bool choose(int id);

private:
    void on_triggered(QAction* action);

    QPointer<QMenu> menu_;
    int menu_result_ = 0;
    std::function<void()> handler_;
};

}  // namespace platform

#endif
