// The desktop requests against a real session bus: a private dbus-daemon
// started by the test, with a stand-in file manager on it. "Open" and the
// folder fallback reach a URL handler of the test instead of a program.

#include "platform/widgets/desktop.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include "gui/gui_test_support.hpp"

using tidemark::testing::gui_application;
using tidemark::testing::gui_pump_until;

// The file manager's interface as the desktop offers it.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        Q_UNUSED(startupId);
        shown += uris;
    }
};

// Receives what would otherwise start a program.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QStringList opened;

public slots:
    void open(const QUrl& url) { opened += url.toString(); }
};

namespace {

TEST(Desktop, ShowInFolderAsksTheFileManagerAndFallsBackToTheFolder)
{
    gui_application();
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted(10000));
    ASSERT_TRUE(gui_pump_until([&] { return daemon.canReadLine(); }, std::chrono::seconds(20)));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    // Read by the program's first use of the session bus, which is below.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

    QDBusConnection side = QDBusConnection::connectToBus(address, QStringLiteral("file-manager"));
    ASSERT_TRUE(side.isConnected());
    FakeFileManager manager;
    ASSERT_TRUE(side.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                    QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(side.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");

    EXPECT_TRUE(platform::show_in_folder(QStringLiteral("/videos/a clip.mp4")));
    ASSERT_TRUE(gui_pump_until([&] { return !manager.shown.isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(manager.shown, QStringList{QStringLiteral("file:///videos/a clip.mp4")});

    // No file manager on the bus: the folder opens instead.
    side.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    EXPECT_TRUE(platform::show_in_folder(QStringLiteral("/videos/a clip.mp4")));
    ASSERT_TRUE(gui_pump_until([&] { return !recorder.opened.isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(recorder.opened, QStringList{QStringLiteral("file:///videos")});

    EXPECT_TRUE(platform::open_document(QStringLiteral("/videos/a clip.mp4")));
    EXPECT_EQ(recorder.opened.value(1), QStringLiteral("file:///videos/a clip.mp4"));

    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
    daemon.kill();
    daemon.waitForFinished(10000);
}

} // namespace

#include "desktop_test.moc"
