#include "platform/widgets/desktop.hpp"

#include "platform/session_bus.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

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

// Not QDir::isAbsolutePath, which takes ":name" for a resource path.
bool is_absolute(const QString& path) {
    return path.startsWith(QLatin1Char('/'));
}

// $HOME, when it names an absolute path; empty otherwise.
QString absolute_home_variable() {
    const QString home = QFile::decodeName(qgetenv("HOME"));
    return is_absolute(home) ? QDir::cleanPath(home) : QString();
}

// The home folder of the account the program runs as, for a start without
// HOME (a service, a cron job, "env -i"); empty when the account has none.
QString account_home() {
    const long hinted = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hinted > 0 ? static_cast<std::size_t>(hinted) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
        return QString();
    }
    const QString home = QFile::decodeName(found->pw_dir);
    return is_absolute(home) ? QDir::cleanPath(home) : QString();
}

// A folder the desktop's settings name, fit to be offered and made: an
// absolute path (a relative one would land beside the program), with no
// part made only of quote characters (what an emptied or mistyped entry of
// user-dirs.dirs reads as).
bool offerable_folder(const QString& path) {
    if (!is_absolute(path)) {
        return false;
    }
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::none_of(parts.begin(), parts.end(),
                        [](const QString& part) { return part.count(QLatin1Char('"')) == part.size(); });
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
    // Qt reads the desktop's settings against $HOME; without a usable HOME
    // its answer ("//Downloads", "home/Downloads") is no folder of the user.
    const QString home_variable = absolute_home_variable();
    const QString home = home_variable.isEmpty() ? account_home() : home_variable;
    QString named;
    if (!home_variable.isEmpty()) {
        named = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    }
    if (!offerable_folder(named) && !home.isEmpty()) {
        named = QDir(home).filePath(QStringLiteral("Downloads"));
    }
    // A fresh account or a server image may have no Downloads folder yet:
    // make it, as a browser does, rather than offer a path the first
    // download then refuses.
    if (offerable_folder(named) && QDir().mkpath(named)) {
        return named;
    }
    return home;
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
