#include "platform/widgets/popup_menu.hpp"

#include <QAction>
#include <QMenu>

namespace platform {

popup_menu::popup_menu() : menu_(new QMenu) {}

popup_menu::~popup_menu() = default;

void popup_menu::AppendMenu(UINT id, const QString& text) {
    // "&" would turn the next letter of a title into a shortcut; the entry
    // texts are data, shown as they are.
    QString shown = text;
    shown.replace(QLatin1Char('&'), QLatin1String("&&"));
    QAction* action = menu_->addAction(shown);
    action->setData(id);
}

int popup_menu::GetMenuItemCount() const {
    return static_cast<int>(menu_->actions().size());
}

int popup_menu::GetMenuItemID(int position) const {
    const QList<QAction*> actions = menu_->actions();
    if (position < 0 || position >= actions.size()) {
        return -1;
    }
    return actions[position]->data().toInt();
}

QString popup_menu::GetMenuString(int position) const {
    const QList<QAction*> actions = menu_->actions();
    if (position < 0 || position >= actions.size()) {
        return QString();
    }
    QString text = actions[position]->text();
    text.replace(QLatin1String("&&"), QLatin1String("&"));
    return text;
}

}  // namespace platform
