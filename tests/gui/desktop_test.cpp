// The desktop requests against a real session bus: a private dbus-daemon
// started by the test, with a stand-in file manager on it. "Open" and the
// folder fallback reach a URL handler of the test instead of a program.

#include "platform/widgets/desktop.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "gui/gui_test_support.hpp"
#include "gui/session_bus_support.hpp"

using tidemark::testing::gui_application;
using tidemark::testing::gui_pump_until;
using tidemark::testing::private_session_bus;
using tidemark::testing::scoped_environment;
using tidemark::testing::silent_session_bus;
using tidemark::testing::ScratchFolder;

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
    private_session_bus daemon;
    const QString address = daemon.address;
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

    EXPECT_TRUE(platform::show_in_folder(QStringLiteral("/videos/a clip.mp4"), {}));
    ASSERT_TRUE(gui_pump_until([&] { return !manager.shown.isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(manager.shown, QStringList{QStringLiteral("file:///videos/a clip.mp4")});

    // No file manager on the bus: the folder opens instead.
    side.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    EXPECT_TRUE(platform::show_in_folder(QStringLiteral("/videos/a clip.mp4"), {}));
    ASSERT_TRUE(gui_pump_until([&] { return !recorder.opened.isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(recorder.opened, QStringList{QStringLiteral("file:///videos")});

    EXPECT_TRUE(platform::open_document(QStringLiteral("/videos/a clip.mp4")));
    EXPECT_EQ(recorder.opened.value(1), QStringLiteral("file:///videos/a clip.mp4"));

    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
}

// A bus that takes the connection and never answers (a stopped
// dbus-daemon): the window goes on, and the folder opens instead.
TEST(Desktop, ShowInFolderOnASilentBusOpensTheFolderWithoutFreezing)
{
    gui_application();
    ScratchFolder folder;
    // Held long enough for the window to show it goes on meanwhile; then
    // let go, so that a window stuck on it comes back and the test ends.
    silent_session_bus bus(folder.path(), std::chrono::seconds(5));
    ASSERT_FALSE(bus.address.empty());
    scoped_environment session("DBUS_SESSION_BUS_ADDRESS", bus.address);
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");

    bool posted_ran = false;
    QMetaObject::invokeMethod(qApp, [&] { posted_ran = true; }, Qt::QueuedConnection);
    bool failed = false;
    EXPECT_TRUE(platform::show_in_folder(QStringLiteral("/videos/a clip.mp4"), [&] { failed = true; }));
    ASSERT_TRUE(gui_pump_until([&] { return posted_ran; }, std::chrono::seconds(10)));
    EXPECT_FALSE(bus.released()) << "the window waited on the bus";

    ASSERT_TRUE(gui_pump_until([&] { return !recorder.opened.isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(recorder.opened, QStringList{QStringLiteral("file:///videos")});
    EXPECT_FALSE(failed);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

} // namespace

#include "desktop_test.moc"
