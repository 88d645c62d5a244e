#include "platform/widgets/dialog.hpp"

#include <QContextMenuEvent>
#include <QPalette>

namespace platform {

dialog::dialog(QWidget* parent, int width_units, int height_units) : QDialog(parent) {
    const QRect size = units().to_pixels(0, 0, width_units, height_units);
    resize(size.width(), size.height());
}

dialog::~dialog() = default;

void dialog::open_window() {
    window_.reset(new message_window(
        [this](UINT message, WPARAM wParam, LPARAM lParam) { OnMessage(message, wParam, lParam); },
        this));
}

void dialog::close_windows() {
    for (dialog* page : findChildren<dialog*>()) {
        if (page->window_) {
            page->window_->close_handle();
        }
    }
    if (window_) {
        window_->close_handle();
    }
}

int dialog::DoModal() {
    open_window();
    ending_ = false;
    if (!OnInitDialog()) {
        close_windows();
        return IDCANCEL;
    }
    // OnInitDialog may already have ended the dialog (for instance after a
    // message box); then the loop is not entered at all.
    const int result = ending_ ? this->result() : exec();
    close_windows();
    return result;
}

bool dialog::Create(QWidget* parent) {
    if (parent) {
        setParent(parent, Qt::Widget);
        hide();
    }
    open_window();
    ending_ = false;
    return OnInitDialog();
}

void dialog::EndDialog(int result) {
    ending_ = true;
    setResult(result);
    done(result);
    close_windows();
}

window_handle dialog::GetSafeHwnd() const {
    return window_ ? window_->handle() : window_handle();
}

dialog_units dialog::units() const {
    return dialog_units(font());
}

void dialog::place(QWidget* control, int x, int y, int width, int height) const {
    control->setGeometry(units().to_pixels(x, y, width, height));
}

void dialog::SetDlgCtrlID(QWidget* control, int id) {
    control->setObjectName(QString::number(id));
}

QWidget* dialog::GetDlgItem(int id) const {
    return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

int dialog::MessageBox(const QString& text, const QString& caption, UINT type) {
    // A dialog still in its initialisation is not on the screen yet: a box
    // placed over it would land where the dialog will only later appear (a
    // corner), so it stands over the window the dialog belongs to.
    QWidget* over = isVisible() || !parentWidget() ? this : parentWidget();
    return message_box(over, text, caption, type);
}

void dialog::SetBackgroundColor(const QColor& colour) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, colour);
    setPalette(palette);
    setAutoFillBackground(true);
}

bool dialog::OnInitDialog() {
    return true;
}

void dialog::OnMessage(UINT, WPARAM, LPARAM) {}

void dialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void dialog::OnOK() {
    EndDialog(IDOK);
}

void dialog::reject() {
    // Escape pressed inside a page means the window it sits in.
    if (!isWindow()) {
        if (auto* owner = qobject_cast<QDialog*>(window())) {
            owner->reject();
        }
        return;
    }
    OnCancel();
}

void dialog::contextMenuEvent(QContextMenuEvent* event) {
    // A page leaves the context menu to the window it sits in, which offers
    // the window's commands.
    if (!isWindow()) {
        event->ignore();
        return;
    }
    QDialog::contextMenuEvent(event);
}

void dialog::accept() {
    if (!isWindow()) {
        if (auto* owner = qobject_cast<QDialog*>(window())) {
            owner->accept();
        }
        return;
    }
    OnOK();
}

}  // namespace platform
