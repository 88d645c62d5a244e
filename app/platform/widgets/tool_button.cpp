#include "platform/widgets/tool_button.hpp"

#include <QKeyEvent>

namespace platform {

tool_button::tool_button(QWidget* parent) : QToolButton(parent) {
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setFocusPolicy(Qt::TabFocus);
}

void tool_button::keyPressEvent(QKeyEvent* event) {
    // The keypad's Enter comes with the keypad modifier; any other modifier
    // makes it another key.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && plain) {
        if (!event->isAutoRepeat()) {
            click();
        }
        event->accept();
        return;
    }
    QToolButton::keyPressEvent(event);
}

}  // namespace platform
