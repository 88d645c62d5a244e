#include "platform/widgets/browse_edit.hpp"

#include <QFileDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QResizeEvent>

namespace platform {

browse_edit::browse_edit(QWidget* parent) : QLineEdit(parent) {}

void browse_edit::make_button(const QString& label, int width) {
    if (!button_) {
        button_ = new QPushButton(this);
        button_->setCursor(Qt::ArrowCursor);
        // Tab goes from the box to its button, which a click leaves alone
        // so the caret stays in the box.
        button_->setFocusPolicy(Qt::TabFocus);
        setTabOrder(this, button_);
        // Not a default button: inside a page the dialog would keep it as
        // the default for good and press it at Enter in any other box.
        // Enter on the focused button comes to keyPressEvent instead.
        button_->setAutoDefault(false);
        connect(button_, &QPushButton::clicked, this, &browse_edit::on_button);
    }
    button_->setText(label);
    button_width_ = width;
    button_->show();
    OnChangeLayout();
}

void browse_edit::EnableBrowseButton(bool enable, const QString& label, int width) {
    if (!enable) {
        mode_ = mode_none;
        button_width_ = 0;
        if (button_) {
            button_->hide();
        }
        OnChangeLayout();
        return;
    }
    mode_ = mode_custom;
    make_button(label, width);
}

void browse_edit::EnableFolderBrowseButton() {
    mode_ = mode_folder;
    // The usual ellipsis button, as wide as the box is high. A screen reader
    // would read the ellipsis as "dot dot dot": it reads what the button does.
    make_button(QStringLiteral("..."), qMax(height(), 20));
    button_->setAccessibleName(QStringLiteral("Choose folder"));
}

void browse_edit::OnBrowse() {
    if (mode_ != mode_folder) {
        return;
    }
    const QString folder = QFileDialog::getExistingDirectory(this, QString(), text());
    if (!folder.isEmpty()) {
        setText(folder);
    }
}

void browse_edit::OnChangeLayout() {
    if (browse_button_enabled()) {
        SetButtonRect(QRect(width() - button_width_, 0, button_width_, height()));
    } else {
        SetButtonRect(QRect());
    }
}

void browse_edit::SetButtonRect(const QRect& rect) {
    // The text stops where the button begins.
    setTextMargins(0, 0, rect.isEmpty() ? 0 : rect.width(), 0);
    if (button_) {
        button_->setGeometry(rect);
        button_->setVisible(!rect.isEmpty());
    }
}

void browse_edit::on_button() {
    OnBrowse();
}

void browse_edit::keyPressEvent(QKeyEvent* event) {
    // Enter on the focused button presses it; Enter in a box with a button
    // of its own ("Check url") means that button too. The event goes no
    // further, so no default button of the dialog takes it as well.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (mode_ == mode_custom || (button_ && button_->hasFocus()))) {
        event->accept();
        if (!event->isAutoRepeat()) {
            OnBrowse();
        }
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void browse_edit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    if (mode_ == mode_folder) {
        button_width_ = qMax(height(), 20);
    }
    OnChangeLayout();
}

}  // namespace platform
