// Conversions that fail, through the real program offscreen with the real
// ffmpeg or a stand-in: the error box says why on a second line: that ffmpeg
// could not be started and why; the system's reason when the converted
// file could not be written (a disk that fills during the conversion) or
// did not reach the device at the end; ffmpeg's own line about the
// converted file when it could not finish it, though it ended with 0; that
// the converted file was moved away; else ffmpeg's own last error message,
// else the signal that ended it, else a converter's last line when it
// ended with an error code. The downloaded source stays either way, nothing
// is left under the converted file's name, and no summary is shown.

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DisplayTexts.h"
#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "http/output_file.hpp"
#include "http/reply_fault.hpp"
#include "support/loopback_server.hpp"
#include "support/private_mounts.hpp"
#include "support/test_files.hpp"

using namespace tidemark::testing;

namespace {

const QString kConversionError = QStringLiteral("Error occurred during video file conversion");

struct failure_case {
    const char* name;
    // Makes the FLV stream the server offers.
    bool (*make_stream)(const ScratchFolder& scratch, std::string& stream);
    // A disk just large enough for the stream, mounted on the job's folder.
    bool full_disk;
    // The box's second line, given the job's folder and converter.
    QString (*reason)(const std::string& folder, const std::wstring& converter);
    // Makes the converter the job runs in a folder of its own; the real
    // ffmpeg when null.
    std::wstring (*converter)(const ScratchFolder& tools) = nullptr;
    // The converted file's device fails to take it at the end.
    bool failing_device = false;
};

void PrintTo(const failure_case& c, std::ostream* out)
{
    *out << c.name;
}

// Five seconds of ffmpeg's test picture: its XVID AVI takes more room than
// the FLV itself.
bool real_clip(const ScratchFolder& scratch, std::string& stream)
{
    const std::string clip = scratch.file("made.flv");
    if (!make_clip(ClipKind::flv, clip, 5))
        return false;
    stream = read_file(clip);
    std::filesystem::remove(clip);
    return true;
}

// Bytes no demuxer takes for anything.
bool unreadable_clip(const ScratchFolder&, std::string& stream)
{
    stream = std::string(64 * 1024, 'Z');
    return true;
}

QString no_space(const std::string&, const std::wstring&)
{
    return QStringLiteral("No space left on device");
}

QString unreadable_input(const std::string& folder, const std::wstring&)
{
    return QString::fromStdString(folder + "/clip.flv: Invalid data found when processing input");
}

QString not_started(const std::wstring& converter, const char* why)
{
    return QStringLiteral("ffmpeg \"%1\" could not be started: %2").arg(QString::fromStdWString(converter), why);
}

QString no_such_file(const std::string&, const std::wstring& converter)
{
    return not_started(converter, "No such file or directory");
}

QString not_allowed(const std::string&, const std::wstring& converter)
{
    return not_started(converter, "Permission denied");
}

QString killed(const std::string&, const std::wstring&)
{
    return QStringLiteral("Killed");
}

QString unfinished_index(const std::string& folder, const std::wstring&)
{
    return QString::fromStdString("Error writing trailer of " + folder + "/clip.avi: Input/output error");
}

const char kWrapperLine[] =
    "ffmpeg: error while loading shared libraries: libavdevice.so.59: cannot open shared object file";

QString wrapper_line(const std::string&, const std::wstring&)
{
    return QString::fromLatin1(kWrapperLine);
}

QString device_failed(const std::string&, const std::wstring&)
{
    return QString::fromStdWString(SystemErrorText(EIO));
}

QString moved_away(const std::string&, const std::wstring&)
{
    return QString::fromStdString(kestrel::downloader::moved_file_fault());
}

std::wstring missing_converter(const ScratchFolder& tools)
{
    return utf8_to_wide(tools.file("ffmpeg"));
}

const char kHeader[] = "[info]   Duration: 00:00:05.00, start: 0\n";

// Killed from outside (the out-of-memory killer, a user's kill -9) after
// its header, before it said a word of error.
std::wstring killed_converter(const ScratchFolder& tools)
{
    return killed_stand_in_converter(tools, kHeader, SIGKILL);
}

std::wstring converter_nobody_may_run(const ScratchFolder& tools)
{
    const std::wstring path = stand_in_converter(tools, kHeader);
    ::chmod(wide_to_utf8(path).c_str(), 0644);
    return path;
}

// ffmpeg 5.1's own lines when the index of an MP4 or AVI cannot be
// written at the end (its device failed): it still ends with 0. The file
// it names is its last argument, the output.
std::wstring index_failing_converter(const ScratchFolder& tools)
{
    return stand_in_converter_ending(
        tools, kHeader,
        "for last; do :; done\n"
        "printf '[info] frame=  101 fps=0.0 q=28.0 size=  0kB time=00:00:03.94 bitrate= 0.1kbits/s\\r'\n"
        "printf '[error] Error writing trailer of %s: Input/output error\\n' \"$last\"\n"
        "printf '[info] video:10kB audio:39kB subtitle:0kB other streams:0kB global headers:0kB\\n'\n"
        "printf '[error] Error closing file %s: Input/output error\\n' \"$last\"\n"
        "printf '[aac @ 0x561a98ab1700] [info] Qavg: 41949.770\\n'\n"
        "exit 0");
}

// A wrapper script that cannot start the real converter.
std::wstring wrapper_converter(const ScratchFolder& tools)
{
    return stand_in_converter(tools, std::string(kWrapperLine) + "\n", 127);
}

// A converter that writes its output and ends well, then `meanwhile`.
std::wstring writing_converter(const ScratchFolder& tools, const std::string& meanwhile)
{
    return stand_in_converter_ending(tools, kHeader,
                                     "for last; do :; done\necho converted > \"$last\"\n" + meanwhile + "\nexit 0");
}

std::wstring well_ending_converter(const ScratchFolder& tools)
{
    return writing_converter(tools, "");
}

// The user moves the converted file away as the converter finishes it.
std::wstring moved_output_converter(const ScratchFolder& tools)
{
    return writing_converter(tools, "mv \"$last\" \"$last.elsewhere\"");
}

// Fails the flush of the converted file (clip.avi) as a device that was
// pulled out does; every other file's flush goes through.
class FailingDevice {
public:
    FailingDevice()
    {
        kestrel::downloader::output_file_testing::set_sync_call([](int fd) {
            char target[PATH_MAX] = {};
            const ssize_t length =
                ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
            const std::string name(target, length > 0 ? static_cast<std::size_t>(length) : 0);
            if (name.size() < 9 || name.compare(name.size() - 9, 9, "/clip.avi") != 0)
                return ::fdatasync(fd);
            errno = EIO;
            return -1;
        });
    }
    ~FailingDevice() { kestrel::downloader::output_file_testing::set_sync_call(nullptr); }
};

class ConversionFailureTest : public TidemarkFixture, public ::testing::WithParamInterface<failure_case> {
protected:
    ScratchFolder folder;
    ScratchFolder tools;
};

TEST_P(ConversionFailureTest, TheErrorBoxSaysWhyOnItsSecondLine)
{
    const failure_case& c = GetParam();
    if (c.full_disk && !private_mounts_available())
        GTEST_SKIP() << "this process cannot have mounts of its own";
    std::string stream;
    ASSERT_TRUE(c.make_stream(folder, stream));
    file_server_options options;
    options.content_type = "video/x-flv";
    loopback_file_server server(stream, options);

    const std::string target = folder.file("disk");
    ASSERT_TRUE(std::filesystem::create_directory(target));
    std::unique_ptr<mount_guard> guard;
    if (c.full_disk) {
        // Room for the download and a few pages more: the disk fills while
        // ffmpeg writes.
        const std::size_t page = 4096;
        ASSERT_EQ(mount_small_disk(target, (stream.size() + page - 1) / page * page + 8 * page), "");
        guard.reset(new mount_guard(target));
    }

    std::unique_ptr<FailingDevice> device;
    if (c.failing_device)
        device.reset(new FailingDevice);

    open_main();
    if (c.converter)
        g_pJobSettings->m_ffmpegPath = c.converter(tools);
    const std::wstring converter = g_pJobSettings->m_ffmpegPath;
    answer_check({format(server.url("/stream"), "video/x-flv", stream.size(), 7, 2)}, "clip");
    main->GetStep1().BuildFormatMenus();
    ASSERT_TRUE(choose_entry(true, 101, target));  // menu 1: FLV to AVI (xvid)

    ASSERT_TRUE(gui_pump_until(
        [&] {
            return reports_have(WM_CONVERT_STATUS, ConvertFailed) || reports_have(WM_CONVERT_STATUS, ConvertFinished);
        },
        std::chrono::seconds(120)));
    deliver();
    ASSERT_TRUE(reports_have(WM_CONVERT_STATUS, ConvertFailed)) << "the conversion did not fail";
    EXPECT_FALSE(reports_have(WM_CONVERT_STATUS, ConvertFinished));
    EXPECT_EQ(main->GetShownPage(), 1);
    EXPECT_NE(main->GetStep3().GetCaption().GetText(), QStringLiteral("Downloading/Conversion Complete!"));
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, kConversionError + QLatin1Char('\n') + c.reason(target, converter));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(read_file(target + "/clip.flv"), stream);
    struct stat st;
    EXPECT_NE(::lstat((target + "/clip.avi").c_str(), &st), 0) << "an unfinished file under the converted name";
}

INSTANTIATE_TEST_SUITE_P(Failures, ConversionFailureTest,
                         ::testing::Values(failure_case{"FullDisk", real_clip, true, no_space},
                                           failure_case{"UnreadableSource", unreadable_clip, false, unreadable_input},
                                           failure_case{"MissingConverter", unreadable_clip, false, no_such_file,
                                                        missing_converter},
                                           failure_case{"KilledConverter", unreadable_clip, false, killed,
                                                        killed_converter},
                                           failure_case{"ConverterNobodyMayRun", unreadable_clip, false, not_allowed,
                                                        converter_nobody_may_run},
                                           failure_case{"UnfinishedIndex", unreadable_clip, false, unfinished_index,
                                                        index_failing_converter},
                                           failure_case{"ErrorCodeWithoutAnErrorLine", unreadable_clip, false,
                                                        wrapper_line, wrapper_converter},
                                           failure_case{"DeviceFailsAtTheEnd", unreadable_clip, false, device_failed,
                                                        well_ending_converter, true},
                                           failure_case{"ConvertedFileMovedAway", unreadable_clip, false, moved_away,
                                                        moved_output_converter}),
                         [](const ::testing::TestParamInfo<failure_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
