#ifndef TIDEMARK_PLATFORM_WIDGETS_POPUP_MENU_HPP
#define TIDEMARK_PLATFORM_WIDGETS_POPUP_MENU_HPP

// A drop-down menu whose entries carry command ids, built by appending
// (id, text) pairs. A menu button shows it and reports the id chosen.

#include <QString>

#include <memory>

#include "platform/window_handle.hpp"

class QMenu;

namespace platform {

class popup_menu {
public:
    popup_menu();
    ~popup_menu();
    popup_menu(const popup_menu&) = delete;
    popup_menu& operator=(const popup_menu&) = delete;

    void AppendMenu(UINT id, const QString& text);

    int GetMenuItemCount() const;
    // -1 / an empty text for a position that holds no entry.
    int GetMenuItemID(int position) const;
    QString GetMenuString(int position) const;

    QMenu* menu() const { return menu_.get(); }

private:
    std::unique_ptr<QMenu> menu_;
};

}  // namespace platform

#endif
