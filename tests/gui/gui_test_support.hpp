#pragma once
// The one QApplication of a GUI test program (on the offscreen platform
// unless the environment names another), and the bounded event-loop wait of
// the platform tests.

#include <QApplication>
#include <QByteArray>
#include <QString>

#include <cstdlib>
#include <ostream>
#include <string>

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

// An environment variable set for the length of a scope; the previous
// value, or its absence, comes back at its end.
class scoped_environment {
public:
    scoped_environment(const char* name, const std::string& value) : name_(name)
    {
        if (const char* previous = std::getenv(name)) {
            had_ = true;
            previous_ = previous;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~scoped_environment()
    {
        if (had_)
            ::setenv(name_, previous_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string previous_;
};

} // namespace testing
} // namespace tidemark

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
