// Conversions that fail, through the real program offscreen with the real
// ffmpeg or a stand-in: the error box says why on a second line, the
// system's reason when the converter could not start or the converted file
// could not be written (a disk that fills during the conversion), else
// ffmpeg's own last error message, else the signal that ended it. The
// downloaded source stays either way.

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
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
    // The box's second line, given the job's folder.
    QString (*reason)(const std::string& folder);
    // Makes the converter the job runs in a folder of its own; the real
    // ffmpeg when null.
    std::wstring (*converter)(const ScratchFolder& tools) = nullptr;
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

QString no_space(const std::string&)
{
    return QStringLiteral("No space left on device");
}

QString unreadable_input(const std::string& folder)
{
    return QString::fromStdString(folder + "/clip.flv: Invalid data found when processing input");
}

QString no_such_file(const std::string&)
{
    return QStringLiteral("No such file or directory");
}

QString killed(const std::string&)
{
    return QStringLiteral("Killed");
}

std::wstring missing_converter(const ScratchFolder& tools)
{
    return utf8_to_wide(tools.file("ffmpeg"));
}

// Killed from outside (the out-of-memory killer, a user's kill -9) after
// its header, before it said a word of error.
std::wstring killed_converter(const ScratchFolder& tools)
{
    return killed_stand_in_converter(tools, "[info]   Duration: 00:00:05.00, start: 0\n", SIGKILL);
}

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

    open_main();
    if (c.converter)
        g_pJobSettings->m_ffmpegPath = c.converter(tools);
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
    EXPECT_EQ(main->GetShownPage(), 1);
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, kConversionError + QLatin1Char('\n') + c.reason(target));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(read_file(target + "/clip.flv"), stream);
}

INSTANTIATE_TEST_SUITE_P(Failures, ConversionFailureTest,
                         ::testing::Values(failure_case{"FullDisk", real_clip, true, no_space},
                                           failure_case{"UnreadableSource", unreadable_clip, false, unreadable_input},
                                           failure_case{"MissingConverter", unreadable_clip, false, no_such_file,
                                                        missing_converter},
                                           failure_case{"KilledConverter", unreadable_clip, false, killed,
                                                        killed_converter}),
                         [](const ::testing::TestParamInfo<failure_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
