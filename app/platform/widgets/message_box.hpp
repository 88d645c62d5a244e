#ifndef TIDEMARK_PLATFORM_WIDGETS_MESSAGE_BOX_HPP
#define TIDEMARK_PLATFORM_WIDGETS_MESSAGE_BOX_HPP

// Message boxes: a text, a caption, an icon and OK, OK/Cancel or Yes/No,
// answered modally. The type and result values are the usual message-box
// numbers, so a dialog says MB_OKCANCEL | MB_ICONQUESTION and tests IDOK.
//
// Tests answer the boxes through a hook instead of a window: with a hook set,
// no box is shown, the hook sees the request and its return value is the
// answer. Nothing has to wait for a window to appear.

#include <QString>

#include <functional>

#include "platform/window_handle.hpp"

class QWidget;

namespace platform {

const UINT MB_OK = 0x00000000;
const UINT MB_OKCANCEL = 0x00000001;
const UINT MB_YESNO = 0x00000004;
const UINT MB_ICONERROR = 0x00000010;
const UINT MB_ICONQUESTION = 0x00000020;
const UINT MB_ICONEXCLAMATION = 0x00000030;
const UINT MB_ICONINFORMATION = 0x00000040;
// The second button (Cancel, No) is the default instead of the first.
const UINT MB_DEFBUTTON2 = 0x00000100;

const int IDOK = 1;
const int IDCANCEL = 2;
const int IDYES = 6;
const int IDNO = 7;

struct message_box_request {
    QString text;
    QString caption;
    UINT type;
};

typedef std::function<int(const message_box_request&)> message_box_hook;

// Sets the hook that answers every following box on the user-interface
// thread; an empty hook brings the real boxes back. Returns the previous one.
message_box_hook set_message_box_hook(message_box_hook hook);

// Shows the box over `parent` and returns IDOK, IDCANCEL, IDYES or IDNO
// (closing the box counts as Cancel or No when it has one, as OK otherwise).
// The text is shown as it is, never read as markup.
int message_box(QWidget* parent, const QString& text, const QString& caption, UINT type);

}  // namespace platform

#endif
