#include "platform/widgets/desktop.hpp"

#include "platform/session_bus.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <string>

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

// The fallback of "show in folder", once the answer came after the request
// returned: a failure then can only be told through `failed_later`.
void open_folder(const QUrl& folder, const std::function<void()>& failed_later) {
    if (!open_url(folder) && failed_later) {
        failed_later();
    }
}

// How long the session bus has to answer before it counts as having no file
// manager on it.
constexpr std::chrono::milliseconds kBusAnswerLimit(2000);

// Lookups still running past their time: a bus stuck that way makes every
// later one go straight to the fallback rather than start one more thread.
int& overdue_lookups() {
    static int count = 0;
    return count;
}

// Finds the session bus off the user-interface thread (whether it answers,
// then the connection to it), and calls `then` on the user-interface thread
// with the connection, or with a disconnected one when there is no bus or it
// did not answer in time. A late answer is dropped.
void find_session_bus(std::function<void(QDBusConnection)> then) {
    const std::string address = session_bus_address();
    if (address.empty() || overdue_lookups() > 0) {
        then(QDBusConnection(QString()));
        return;
    }
    struct lookup_state {
        std::function<void(QDBusConnection)> then;
        QDBusConnection found{QString()};
        bool settled = false;
        bool overdue = false;
    };
    auto state = std::make_shared<lookup_state>();
    state->then = std::move(then);
    // Named after the address, so that a bus at a new address gets a
    // connection of its own, and one that was lost is made anew.
    const QString name = QStringLiteral("tidemark-session ") + QString::fromStdString(address);
    QThread* worker = QThread::create([state, address, name] {
        if (!session_bus_answers(address, kBusAnswerLimit)) {
            return;
        }
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name);
        if (!bus.isConnected()) {
            QDBusConnection::disconnectFromBus(name);
            return;
        }
        state->found = bus;
    });
    auto* context = new QObject;
    QObject::connect(worker, &QThread::finished, context, [state, worker, context] {
        worker->deleteLater();
        context->deleteLater();
        if (state->overdue) {
            --overdue_lookups();
        }
        if (!state->settled) {
            state->settled = true;
            state->then(state->found);
        }
    });
    // The probe keeps to its limit; this covers a connect that does not.
    QTimer::singleShot(kBusAnswerLimit + std::chrono::milliseconds(1000), context, [state] {
        if (!state->settled) {
            state->settled = true;
            state->overdue = true;
            ++overdue_lookups();
            state->then(QDBusConnection(QString()));
        }
    });
    worker->start();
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

bool show_in_folder(const QString& path, const std::function<void()>& failed_later) {
    const QUrl file = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    const QUrl folder = folder_of(path);
    if (current_hook()) {
        if (current_hook()(desktop_request{desktop_request::show_items, file.toString()})) {
            return true;
        }
        return open_url(folder);
    }
    find_session_bus([file, folder, failed_later](QDBusConnection bus) {
        if (!bus.isConnected()) {
            open_folder(folder, failed_later);
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{file.toString()} << QString();
        // Asynchronous: starting a file manager may take a while, and the
        // window must not freeze meanwhile. An error answer (no file manager
        // offers the service) opens the folder instead.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                         [folder, failed_later](QDBusPendingCallWatcher* done) {
                             if (done->isError()) {
                                 open_folder(folder, failed_later);
                             }
                             done->deleteLater();
                         });
    });
    return true;
}

}  // namespace platform
