#include "gui/CustomUrlEdit.h"

CCustomUrlEdit::CCustomUrlEdit(QWidget* parent, const boost::function<void()>& onBrowse)
    : platform::browse_edit(parent), m_onBrowse(onBrowse) {}

void CCustomUrlEdit::OnBrowse() {
    if (m_onBrowse) {
        m_onBrowse();
    }
}

void CCustomUrlEdit::OnChangeLayout() {
    // The button takes the right-hand end of the box, as wide as asked.
    if (browse_button_enabled()) {
        SetButtonRect(QRect(width() - browse_button_width(), 0, browse_button_width(), height()));
    } else {
        SetButtonRect(QRect());
    }
}
