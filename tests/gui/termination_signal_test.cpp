// The program ended by the system (SIGTERM at logout or from `kill`, SIGHUP,
// SIGINT) in the middle of a job ends it the way Stop does: the converter is
// ended and the downloaded file stays, or the transfer is cancelled and what
// arrived stays; the main window closes without the close guard's questions,
// the start-up returns through its teardown, and the process ends by the
// signal. A program killed outright (SIGKILL) takes its converter with it.
//
// The program runs in a child process (a death test that runs this test
// again): the test sends the signal from outside once the job is under way,
// then looks at the files and at the converter's process.

#include <signal.h>
#include <unistd.h>

#include <QMessageBox>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "app/app_test_support.hpp"
#include "gui/TidemarkApp.h"
#include "gui/tidemark_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/test_files.hpp"

using namespace tidemark::testing;

namespace {

// Where the program is when the signal comes.
enum class Stage {
    converting,      // the stand-in converter runs
    askingToStop,    // ... and page 2's "Are you sure to stop conversion?" box is open
    downloading,     // a transfer whose server stopped sending after kArrived bytes
};

struct SignalCase {
    const char* name;
    Stage stage;
    int signal;          // sent by the test once the stage is reached
    int duringShutdown;  // 0, or a second signal, raised when the main window closes
};

const std::size_t kContentSize = 256 * 1024;
const std::size_t kArrived = 64 * 1024;
// What the program reports on its standard error once its start-up has
// returned, before it ends by the signal: the converter is gone already,
// not only once the program has ended.
const char kReport[] = "start-up returned; managers released: yes; converter running: no; boxes: 0";

// The folder the test shares with the program it runs in a child process.
// The child runs the test again from its start: it finds the folder the test
// made through the environment, and leaves it to the test.
class SharedFolder {
public:
    SharedFolder()
    {
        if (const char* made = std::getenv(kVariable)) {
            path_ = made;
        } else {
            owned_.reset(new ScratchFolder);
            path_ = owned_->path();
            ::setenv(kVariable, path_.c_str(), 1);
        }
    }
    ~SharedFolder()
    {
        if (owned_)
            ::unsetenv(kVariable);
    }
    SharedFolder(const SharedFolder&) = delete;
    SharedFolder& operator=(const SharedFolder&) = delete;

    // False in the child process.
    bool InTest() const { return owned_ != nullptr; }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    static constexpr const char* kVariable = "TIDEMARK_TERMINATION_TEST_FOLDER";
    std::unique_ptr<ScratchFolder> owned_;
    std::string path_;
};

// Sends `signal` to the process whose id appears in `ready`, from a thread of
// the test, while the test waits for that process to end. Gives up when
// destroyed or after two minutes.
class SignalSender {
public:
    SignalSender(const std::string& ready, int signal)
        : thread_([this, ready, signal] {
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
              while (!stop_ && std::chrono::steady_clock::now() < deadline) {
                  if (const pid_t program = wait_for_pid_file(ready, std::chrono::milliseconds(100))) {
                      ::kill(program, signal);
                      return;
                  }
              }
          })
    {
    }
    ~SignalSender()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void PrintTo(const SignalCase& c, std::ostream* out)
{
    *out << c.name;
}

class TerminationSignalTest : public TidemarkFixture, public ::testing::WithParamInterface<SignalCase> {
protected:
    // The child's part: runs the program's start-up and takes the job to
    // the case's stage from inside the main window's loop, then waits for
    // the signal to close the window. Ends the process as the program does.
    [[noreturn]] void RunProgramUntilSignalled(const SignalCase& c, const SharedFolder& folder)
    {
        // A program that never ends fails the test rather than hanging it.
        ::alarm(150);
        // The test runner may pass some of these on ignored or blocked; a
        // program started from the desktop has them at their defaults.
        sigset_t watched;
        sigemptyset(&watched);
        for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
            ::signal(signal, SIG_DFL);
            sigaddset(&watched, signal);
        }
        ::pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
        if (c.stage == Stage::askingToStop)
            platform::set_message_box_hook(platform::message_box_hook());  // the real box

        const bool downloading = c.stage == Stage::downloading;
        file_server_options options;
        options.content_type = downloading ? "video/mp4" : "video/x-flv";
        if (downloading)
            options.stall_after_bytes = kArrived;
        loopback_file_server server(random_bytes(kContentSize), options);
        const std::wstring converter =
            lasting_stand_in_converter(folder.file("converter"), folder.file("converter.pid"));

        QTimer::singleShot(0, [&] {
            auto* dlg = qobject_cast<CTidemarkDlg*>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            if (c.duringShutdown)
                QObject::connect(
                    dlg, &QDialog::finished, dlg, [&] { ::kill(::getpid(), c.duringShutdown); },
                    Qt::SingleShotConnection);
            g_pJobSettings->m_ffmpegPath = converter;
            answer_check({format(server.url("/stream"), options.content_type, kContentSize, 7, downloading ? 3 : 2)},
                         "clip");
            CStep1Dialog& page = dlg->GetStep1();
            page.BuildFormatMenus();
            page.GetFolderEdit().setText(QString::fromStdString(folder.path()));
            // The devices' MP4 is saved as it is; the players' FLV becomes
            // an AVI.
            const bool chosen =
                downloading ? page.GetDevicesButton().choose(100) : page.GetPlayersButton().choose(101);
            CStep2Dialog& progress = dlg->GetStep2();
            const auto underWay = [&] {
                if (downloading) {
                    // Taken by the transfer, if not on disk yet.
                    SDownloadStatistics figures;
                    g_pDownloadManager->GetStatistics(figures);
                    return dlg->GetShownPage() == 2 && figures.received == kArrived;
                }
                return progress.IsConverting() && progress.GetStopButton().isEnabled() &&
                       wait_for_pid_file(folder.file("converter.pid"), std::chrono::milliseconds(0)) != 0;
            };
            const bool reached = chosen && gui_pump_until(underWay, std::chrono::seconds(120));
            if (!reached) {
                std::fprintf(stderr, "the job never reached its stage\n");
                std::_Exit(2);
            }
            if (c.stage == Stage::askingToStop) {
                // The signal comes while the question runs its own loop.
                QTimer asked;
                QObject::connect(&asked, &QTimer::timeout, [&] {
                    if (qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                        asked.stop();
                        write_pid_file(folder.file("ready"));
                    }
                });
                asked.start(10);
                progress.GetStopButton().click();
            } else {
                write_pid_file(folder.file("ready"));
            }
            gui_pump_until([&] { return !dlg->isVisible(); }, std::chrono::seconds(120));
        });
        CTidemarkApp app;
        app.InitInstance();
        const bool released = !g_pJobSettings && !g_pDownloadManager && !g_pConversionManager;
        const pid_t running = wait_for_pid_file(folder.file("converter.pid"), std::chrono::milliseconds(0));
        std::fprintf(stderr, "start-up returned; managers released: %s; converter running: %s; boxes: %zu\n",
                     released ? "yes" : "no", running && !process_ended(running) ? "yes" : "no", boxes.size());
        CTidemarkApp::EndIfSignalled();
        std::fprintf(stderr, "the program did not end by the signal\n");
        std::_Exit(1);
    }
};

TEST_P(TerminationSignalTest, EndsTheJobAsStopDoesAndLeavesNoConverterBehind)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SignalCase& c = GetParam();
    SharedFolder folder;
    {
        std::unique_ptr<SignalSender> sender;
        if (folder.InTest())
            sender.reset(new SignalSender(folder.file("ready"), c.signal));
        // SIGKILL leaves the program no word to say.
        EXPECT_EXIT(RunProgramUntilSignalled(c, folder), ::testing::KilledBySignal(c.signal),
                    c.signal == SIGKILL ? "" : kReport);
    }

    const std::string content = random_bytes(kContentSize);
    if (c.stage == Stage::downloading) {
        EXPECT_EQ(content.substr(0, kArrived), read_file(folder.file("clip.mp4")));
        return;
    }
    EXPECT_EQ(content, read_file(folder.file("clip.flv")));
    const pid_t converter = wait_for_pid_file(folder.file("converter.pid"), std::chrono::seconds(0));
    ASSERT_GT(converter, 0);
    const bool ended = wait_until_ended(converter, std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the converter outlived the program";
    if (!ended)
        ::kill(converter, SIGKILL);
}

const SignalCase kCases[] = {
    {"SigtermWhileConverting", Stage::converting, SIGTERM, 0},
    {"SighupWhileConverting", Stage::converting, SIGHUP, 0},
    {"SigintWhileConverting", Stage::converting, SIGINT, 0},
    {"SigtermWhileTheStopQuestionIsOpen", Stage::askingToStop, SIGTERM, 0},
    {"SigtermThenSigintDuringTheShutdown", Stage::converting, SIGTERM, SIGINT},
    {"SigtermWhileDownloading", Stage::downloading, SIGTERM, 0},
    {"SigkillWhileConverting", Stage::converting, SIGKILL, 0},
};

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
