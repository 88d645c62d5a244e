#include "platform/widgets/desktop.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <utility>

namespace platform {

namespace {

desktop_hook& current_hook() {
    static desktop_hook hook;
    return hook;
}

bool open_url(const QUrl& url) {
    if (current_hook()) {
        return current_hook()(desktop_request{desktop_request::open_url, url.toString()});
    }
    return QDesktopServices::openUrl(url);
}

QUrl folder_of(const QString& path) {
    return QUrl::fromLocalFile(QFileInfo(path).absolutePath());
}

}  // namespace

desktop_hook set_desktop_hook(desktop_hook hook) {
    desktop_hook previous = std::move(current_hook());
    current_hook() = std::move(hook);
    return previous;
}

QString downloads_folder() {
    // A fresh account or a server image may have no Downloads folder yet:
    // make it, as a browser does, rather than offer a path the first
    // download then refuses.
    const QString named = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!named.isEmpty() && QDir().mkpath(named)) {
        return named;
    }
    return QDir::homePath();
}

bool open_document(const QString& path) {
    return open_url(QUrl::fromLocalFile(path));
}

bool show_in_folder(const QString& path) {
    const QUrl file = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    if (current_hook()) {
        if (current_hook()(desktop_request{desktop_request::show_items, file.toString()})) {
            return true;
        }
        return open_url(folder_of(path));
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return open_url(folder_of(path));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{file.toString()} << QString();
    // Asynchronous: starting a file manager may take a while, and the window
    // must not freeze meanwhile. An error answer (no file manager offers the
    // service) opens the folder instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000));
    const QUrl folder = folder_of(path);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* done) {
        if (done->isError()) {
            open_url(folder);
        }
        done->deleteLater();
    });
    return true;
}

}  // namespace platform
