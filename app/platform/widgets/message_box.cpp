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
    const bool ok_cancel = (type & 0x0F) == MB_OKCANCEL;
    QMessageBox box(icon_of(type), caption, text,
                    ok_cancel ? (QMessageBox::Ok | QMessageBox::Cancel) : QMessageBox::Ok, parent);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(ok_cancel ? QMessageBox::Cancel : QMessageBox::Ok);
    const int answer = box.exec();
    return answer == QMessageBox::Ok ? IDOK : IDCANCEL;
}

}  // namespace platform
