#include "platform/widgets/message_box.hpp"

#include <QMessageBox>

#include <utility>

namespace platform {

namespace {

message_box_hook& current_hook() {
    // Boxes are shown on the user-interface thread only, so the hook needs
    // no lock.
    static message_box_hook hook;
    return hook;
}

QMessageBox::Icon icon_of(UINT type) {
    switch (type & 0xF0) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

}  // namespace

message_box_hook set_message_box_hook(message_box_hook hook) {
    message_box_hook previous = std::move(current_hook());
    current_hook() = std::move(hook);
    return previous;
}

int message_box(QWidget* parent, const QString& text, const QString& caption, UINT type) {
    if (current_hook()) {
        return current_hook()(message_box_request{text, caption, type});
    }
    QMessageBox::StandardButton first = QMessageBox::Ok;
    QMessageBox::StandardButton second = QMessageBox::NoButton;
    switch (type & 0x0F) {
    case MB_OKCANCEL:
        second = QMessageBox::Cancel;
        break;
    case MB_YESNO:
        first = QMessageBox::Yes;
        second = QMessageBox::No;
        break;
    default:
        break;
    }
    QMessageBox box(icon_of(type), caption, text, first | second, parent);
    // The texts name titles, files and folders, which come from pages and
    // servers: a title such as "<b>x</b> <img src=...>" would otherwise be
    // taken for markup and shown as something else, or cut the question off.
    // None of the program's own texts uses markup, so they look the same.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton((type & MB_DEFBUTTON2) && second != QMessageBox::NoButton ? second : first);
    box.setEscapeButton(second != QMessageBox::NoButton ? second : first);
    switch (box.exec()) {
    case QMessageBox::Ok:
        return IDOK;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return IDCANCEL;
    }
}

}  // namespace platform
