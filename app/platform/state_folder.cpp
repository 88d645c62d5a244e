/*
 * Builds the state folder from XDG_STATE_HOME, or from the home folder when that is not absolute;
 * cleanPath drops doubled and trailing slashes.
 */
#include "platform/state_folder.hpp"

#include <QDir>
#include <QFile>

namespace platform {

QString state_folder(const QString& xdg_state_home, const QString& home) {
    const QString base = QDir::isAbsolutePath(xdg_state_home) ? xdg_state_home : home + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QStringLiteral("/tidemark"));
}

QString state_folder() {
    return state_folder(QFile::decodeName(qgetenv("XDG_STATE_HOME")), QDir::homePath());
}

}  // namespace platform
