#pragma once
// The one QApplication of a GUI test program (on the offscreen platform
// unless the environment names another), and the bounded event-loop wait of
// the platform tests.

#include <QApplication>
#include <QByteArray>
#include <QString>

#include <ostream>

#include "platform/event_pump.hpp"

namespace tidemark {
namespace testing {

inline QApplication& gui_application()
{
    static int argc = 1;
    static char name[] = "tidemark_gui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// pump_events_until with the widgets application made first.
inline bool gui_pump_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
{
    gui_application();
    return pump_events_until(done, limit);
}

} // namespace testing
} // namespace tidemark

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
