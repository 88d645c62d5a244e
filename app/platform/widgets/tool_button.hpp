#ifndef TIDEMARK_PLATFORM_WIDGETS_TOOL_BUTTON_HPP
#define TIDEMARK_PLATFORM_WIDGETS_TOOL_BUTTON_HPP

// The base of the large picture buttons: reachable by Tab, and pressed from
// the keyboard by Space, Enter or Return alike (the toolkit's own tool
// buttons take only Space).

#include <QToolButton>

namespace platform {

class tool_button : public QToolButton {
    Q_OBJECT
public:
    explicit tool_button(QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace platform

#endif
