#include "platform/widgets/wait_cursor.hpp"

#include <QApplication>

namespace platform {

wait_cursor::wait_cursor() {
    // The busy cursor: work goes on in the background, and the window (its
    // Cancel button above all) still takes clicks.
    QApplication::setOverrideCursor(Qt::BusyCursor);
}

wait_cursor::~wait_cursor() {
    QApplication::restoreOverrideCursor();
}

}  // namespace platform
