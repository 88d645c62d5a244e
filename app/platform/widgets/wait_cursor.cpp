#include "platform/widgets/wait_cursor.hpp"

#include <QApplication>

namespace platform {

wait_cursor::wait_cursor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

wait_cursor::~wait_cursor() {
    QApplication::restoreOverrideCursor();
}

}  // namespace platform
