#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FfmpegGrammars.h"

namespace {

struct DurationCase {
    const wchar_t* text;
    std::uint32_t seconds;
};

// Header texts as ffmpeg 5.1 prints them, and the breaks a reader meets.
TEST(DurationParser, ReadsTheFirstDurationOfAHeader)
{
    const DurationCase cases[] = {
        {L"  Duration: 00:03:25.12, start: 0.000000, bitrate: 1205 kb/s", 205},
        {L"Input #0, flv, from 'clip.flv':\n  Metadata:\n    encoder         : Lavf59.27.100\n"
         L"  Duration: 00:00:03.05, start: 0.000000, bitrate: 280 kb/s\n"
         L"  Stream #0:0: Audio: mp3, 22050 Hz, mono, fltp, 32 kb/s\n",
         3},
        {L"Input #0, lavfi, from 'testsrc':\n  Duration: N/A, start: 0.000000, bitrate: N/A\n", 0},
        {L"Duration: 01:00:00.00,", 3600},
        {L"Duration:01:02:03.04,", 3723},
        {L"Duration:\r\n 00:01:40.00, start", 100},
        {L"Duration:\t00:00:07.50,", 7},
        // The seconds count even when the text breaks off after them.
        {L"Duration: 00:03:25", 205},
        {L"Duration: 00:03", 180},
        {L"Duration: 02", 7200},
        {L"no header here", 0},
        {L"", 0},
        {L"duration: 00:00:05.00,", 0},
        {L"Duration: -00:00:05.00,", 0},
        // More digits than 32 bits hold do not match as a number.
        {L"Duration: 99999999999:00:00.00,", 0},
        // Hours wrap in 32-bit arithmetic, as the field does.
        {L"Duration: 4294967295:00:00.00,", static_cast<std::uint32_t>(4294967295u * 3600u)},
        {L"Duration: 00:00:01.00, Duration: 00:00:09.00,", 1},
        {L"Duration: 00:01:00.00, start\r\nframe=1 time=00:00:05.00 bitrate=1.0kbits/s\r", 60},
    };
    for (const DurationCase& c : cases) {
        duration_parser parser;
        parser.parse_text(c.text);
        EXPECT_EQ(c.seconds, parser.seconds) << std::wstring(c.text).size() << " chars: "
                                             << std::string(c.text, c.text + std::wstring(c.text).size());
    }
}

struct ProgressCase {
    const wchar_t* text;
    std::uint32_t seconds;
    std::uint32_t bitrate;
};

TEST(ProgressParser, ReadsTimeAndBitrateOfTheFirstProgressLine)
{
    const ProgressCase cases[] = {
        // Lines printed by ffmpeg 5.1 while converting (each ends with a
        // carriage return; the last one of a run with a line feed).
        {L"frame=    1 fps=0.0 q=3.8 size=      10kB time=00:00:00.08 bitrate= 992.0kbits/s speed=2.17x    \r", 0,
         992},
        {L"frame=   75 fps=0.0 q=2.0 Lsize=     107kB time=00:00:03.05 bitrate= 286.4kbits/s speed=14.6x    \n", 3,
         286},
        {L"frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    \r", 0, 0},
        {L"frame=  373 fps=172 q=28.0 size=       0kB time=00:00:11.77 bitrate=   0.0kbits/s speed=5.42x    \r", 11, 0},
        {L"size=N/A time=00:00:01.00 bitrate=N/A speed= 658x    \r", 1, 0},
        {L"frame= 1234 fps= 25 q=28.0 size= 10240kB time=00:00:49.36 bitrate=1699.5kbits/s", 49, 1699},
        {L"time=00:00:05.00 bitrate= 677.7kbits/s", 5, 677},
        {L"time=00:00:05.00 bitrate=N/A", 5, 0},
        {L"time= 01:02:03.00\tbitrate=\t12kbits/s", 3723, 12},
        {L"time=N/A bitrate=N/A speed=N/A\r", 0, 0},
        {L"time=-00:00:00.05 bitrate=N/A\r", 0, 0},
        {L"frame=1 fps=0.0 q=0.0 size=0kB\r", 0, 0},
        {L"", 0, 0},
        // Real numbers: a point at either end, an exponent, a sign.
        {L"time=00:00:01.00 bitrate=.5kbits/s", 1, 0},
        {L"time=00:00:01.00 bitrate=7.kbits/s", 1, 7},
        {L"time=00:00:01.00 bitrate=1.5e3kbits/s", 1, 1500},
        {L"time=00:00:01.00 bitrate=-2kbits/s", 1, 4294967294u},
        // A figure past what 64 bits hold is no figure.
        {L"time=00:00:01.00 bitrate=1e30kbits/s", 1, 0},
        // No line break between time and bitrate.
        {L"time=00:00:02.00\r\nbitrate=5.0kbits/s", 2, 0},
        // Only the first line of two counts, with the bitrate after its time.
        {L"frame=1 time=00:00:01.00 bitrate= 10.0kbits/s\rframe=2 time=00:00:02.00 bitrate= 20.0kbits/s\r", 1, 10},
        {L"time=00:00:03.00 speed=1x bitrate=9.0kbits/s\r", 3, 0},
    };
    for (const ProgressCase& c : cases) {
        progress_parser parser;
        parser.parse_text(c.text);
        const std::wstring text(c.text);
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        EXPECT_EQ(c.seconds, parser.seconds);
        EXPECT_EQ(c.bitrate, parser.bitrate);
    }
}

TEST(FfmpegGrammars, EachParseStartsFromZeroAndSurvivesALongText)
{
    // ffmpeg's header grows with the input's metadata; the scan stays
    // linear and finds the duration at the end of it.
    std::wstring header(200000, L'x');
    header += L"\n  Duration: 00:00:10.00, start: 0.0\n";
    duration_parser first;
    first.parse_text(header);
    EXPECT_EQ(10u, first.seconds);
    duration_parser second;
    second.parse_text(L"Duration: 00:00:01.00,");
    EXPECT_EQ(1u, second.seconds);

    progress_parser progress;
    progress.parse_text(std::wstring(200000, L't') + L"time=00:00:04.00 bitrate=3.0kbits/s");
    EXPECT_EQ(4u, progress.seconds);
    EXPECT_EQ(3u, progress.bitrate);
}

struct ReaderCase {
    std::vector<std::wstring> reads;
    bool known;
    std::uint32_t seconds;
};

// The header as it arrives, read by read: the figure counts once it is whole.
TEST(DurationReader, ReadsTheFigureOnceACommaOrALineBreakEndsIt)
{
    const ReaderCase cases[] = {
        {{L"Input #0, flv:\n  Duration: 00:01:40.00, start: 0.000000, bitrate: 1 kb/s\n"}, true, 100},
        // Without a comma, the line's end ends the figure.
        {{L"  Duration: 00:01:40.00\n"}, true, 100},
        {{L"  Duration: 00:01:40.00\r"}, true, 100},
        {{L"  Duration: 00:01:40.00", L"\r\nframe=1 time=00:00:01.00 bitrate=1kbits/s\r"}, true, 100},
        // A read that ends inside the figure waits for the rest of it.
        {{L"  Duration: 00:01:40.00"}, false, 0},
        {{L"  Duration: 00:0", L"1:40.00\n"}, true, 100},
        {{L"  Dura", L"tion: 00:01:40.00\n"}, true, 100},
        {{L"D", L"u", L"r", L"ation:", L" 00:01:40.00,"}, true, 100},
        // Line breaks between the mark and the figure end nothing.
        {{L"Duration:\r\n"}, false, 0},
        {{L"Duration:\r\n", L" 00:01:40.00, start"}, true, 100},
        {{L"  Duration: N/A, start: 0.000000, bitrate: N/A\n"}, true, 0},
        {{L"  Duration: N/A\n"}, true, 0},
        {{L"Input #0, lavfi:\n", L"frame=1 time=00:00:01.00 bitrate=1kbits/s\r"}, false, 0},
        {{L"Duration: 00:00:10.00,", L"Duration: 00:00:20.00,"}, true, 10},
    };
    for (const ReaderCase& c : cases) {
        std::string shown;
        for (const std::wstring& read : c.reads)
            shown += "[" + std::string(read.begin(), read.end()) + "]";
        SCOPED_TRACE(shown);
        CDurationReader reader;
        for (const std::wstring& read : c.reads)
            reader.Add(read);
        EXPECT_EQ(c.known, reader.Known());
        EXPECT_EQ(c.seconds, reader.Seconds());
        if (c.known) {
            EXPECT_EQ(0u, reader.KeptSize());
        }
    }
}

TEST(DurationReader, KeepsBoundedOutputWhileWaitingForTheHeader)
{
    // 64 MiB of output without a header, in reads as the child process
    // hands them out.
    const std::wstring line = std::wstring(1023, L'x') + L"\n";
    CDurationReader reader;
    std::size_t most = 0;
    for (int i = 0; i < 64 * 1024; ++i) {
        reader.Add(line);
        most = std::max(most, reader.KeptSize());
    }
    EXPECT_FALSE(reader.Known());
    EXPECT_LE(most, CDurationReader::kKeptLimit);
    // The header after all of that is still read.
    reader.Add(L"  Duration: 00:01:40.00\n");
    EXPECT_TRUE(reader.Known());
    EXPECT_EQ(100u, reader.Seconds());

    // A mark whose line never ends is read as it stands once the limit is
    // reached, instead of being kept growing.
    CDurationReader open;
    open.Add(L"  Duration: 00:00:07");
    for (int i = 0; i < 1024 && !open.Known(); ++i) {
        open.Add(std::wstring(1024, L' '));
        most = std::max(most, open.KeptSize());
    }
    EXPECT_TRUE(open.Known());
    EXPECT_EQ(7u, open.Seconds());
    EXPECT_LE(most, CDurationReader::kKeptLimit);
}

struct ErrorsCase {
    const char* name;
    std::vector<std::wstring> reads;  // the output, as the reads hand it out
    std::wstring last_error;
    int write_error;
};

void PrintTo(const ErrorsCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConverterErrors : public ::testing::TestWithParam<ErrorsCase> {};

// Output as ffmpeg 5.1 prints it with its lines tagged, and the breaks a
// reader meets.
TEST_P(ConverterErrors, KeepsTheLastErrorLineAndAFailedWrite)
{
    CConverterErrors errors;
    for (const std::wstring& read : GetParam().reads)
        errors.Add(read);
    errors.End();
    EXPECT_EQ(GetParam().last_error, errors.LastError());
    EXPECT_EQ(GetParam().write_error, errors.WriteError());
}

const std::wstring kInfo = L"[info] Input #0, flv, from '/v/clip.flv':\n[info]   Duration: 00:00:05.00, start: 0\n";

INSTANTIATE_TEST_SUITE_P(
    Output, ConverterErrors,
    ::testing::Values(
        ErrorsCase{"unreadable_input",
                   {L"ffmpeg version 5.1\n", L"[error] /v/clip.flv: Invalid data found when processing input\n"},
                   L"/v/clip.flv: Invalid data found when processing input", 0},
        ErrorsCase{"full_disk",
                   {kInfo, L"[info] frame=  1 fps=0.0 q=4.7 size=  10kB time=00:00:00.08 bitrate= 992.0kbits/s\r",
                    L"[error] av_interleaved_write_frame(): No space left on device\n",
                    L"[error] Error closing file /v/clip.avi: No space left on device\n",
                    L"[libx264 @ 0x5576793b2880] [info] kb/s:77.43\n[info] Conversion failed!\n"},
                   L"Error closing file /v/clip.avi: No space left on device", ENOSPC},
        ErrorsCase{"a_part_that_speaks",
                   {L"[flv @ 0x55acc47a4f00] [error] illegal ac vlc code at 2x11\n"},
                   L"illegal ac vlc code at 2x11", 0},
        ErrorsCase{"two_parts_that_speak",
                   {L"[mp4 @ 0x1] [out @ 0x2] [fatal] File too large\n"}, L"File too large", EFBIG},
        ErrorsCase{"warnings_and_information_are_no_errors",
                   {kInfo, L"[flv @ 0x55acc47878c0] [warning] Packet corrupt (stream = 1, dts = 50).\n",
                    L"[warning] /v/clip.flv: corrupt decoded frame in stream 1\n[verbose] No space left on device\n"},
                   L"", 0},
        ErrorsCase{"untagged_lines_are_not_ffmpegs_log",
                   {L"File '/v/clip.avi' already exists. Overwrite? [y/N] ", L"error: No space left on device\n",
                    L"[error]no blank after the tag\n"},
                   L"", 0},
        ErrorsCase{"the_last_error_counts_and_the_first_write_failure",
                   {L"[error] Read-only file system\n[error] Disk quota exceeded\n[panic] out of memory\n"},
                   L"out of memory", EROFS},
        ErrorsCase{"lines_cut_between_reads",
                   {L"[err", L"or] Disk quota", L" exceeded\r", L"[info] frame=2\r"}, L"Disk quota exceeded", EDQUOT},
        ErrorsCase{"a_last_line_without_a_break", {L"[info] x\n[fatal] No space left on device"},
                   L"No space left on device", ENOSPC},
        ErrorsCase{"an_error_line_of_blanks_keeps_the_one_before", {L"[error] first\n[error] \t \n"}, L"first", 0},
        ErrorsCase{"characters_that_are_not_printable",
                   {L"[error] \t a\x01" L"b\x7f" L"c\x9b" L"d\u202e" L"e\xdc00" L"f\x110000"
                    L"g\u2028h\u00e9\u65e5\uFFFD \n"},
                   L"a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf\uFFFDg h\u00e9\u65e5\uFFFD", 0}),
    [](const ::testing::TestParamInfo<ErrorsCase>& info) { return std::string(info.param.name); });

TEST(ConverterErrorsLength, ALongMessageKeepsItsBeginningAndTheReasonAtItsEnd)
{
    const std::wstring reason = L"/clip.flv: Invalid data found when processing input";
    const std::wstring folder = L"/" + std::wstring(300, L'd');
    CConverterErrors errors;
    errors.Add(L"[error] " + folder + reason + L"\n");
    const std::wstring& shown = errors.LastError();
    ASSERT_EQ(CConverterErrors::kMessageLimit, shown.size());
    EXPECT_EQ(L"/ddd", shown.substr(0, 4));
    EXPECT_NE(std::wstring::npos, shown.find(L"d\u2026d"));
    EXPECT_EQ(reason, shown.substr(shown.size() - reason.size()));
}

// A line that never ends costs no more than its beginning and its end,
// and both are read: the tags and the reason at its start, the reason at
// its end, and the output's name wherever it stands.
TEST(ConverterErrorsLength, AnEndlessLineIsReadByItsBeginningAndItsEnd)
{
    CConverterErrors endless(L"/v/clip.mp4");
    endless.Add(L"[error] No space left on device ");
    std::size_t most = 0;
    for (int i = 0; i < 16 * 1024; ++i) {
        endless.Add(std::wstring(1024, L'x'));
        most = std::max(most, endless.KeptSize());
    }
    endless.Add(L" Error writing trailer of /v/clip.mp4: Input/output error");
    endless.End();
    EXPECT_LE(most, CConverterErrors::kLineLimit + 2 * CConverterErrors::kTailLimit);
    EXPECT_EQ(ENOSPC, endless.WriteError());
    const std::wstring& shown = endless.LastError();
    ASSERT_EQ(CConverterErrors::kMessageLimit, shown.size());
    EXPECT_EQ(L"No space left on device x", shown.substr(0, 25));
    EXPECT_NE(std::wstring::npos, shown.find(L"x\u2026x"));
    EXPECT_EQ(L"/v/clip.mp4: Input/output error", shown.substr(shown.size() - 31));
    EXPECT_EQ(shown, endless.OutputError());
}

struct OutputCase {
    const char* name;
    std::wstring output;              // the output file as ffmpeg was given it
    std::vector<std::wstring> reads;  // what it printed, as the reads hand it out
    bool output_failed;               // an error line named the output
    std::wstring reason;              // how the output's error message ends
    int write_error;
};

void PrintTo(const OutputCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConverterOutputErrors : public ::testing::TestWithParam<OutputCase> {};

// Whatever the reason ffmpeg gives, an error line that names the output
// file says that the output is not whole; ffmpeg 5.1 ends with 0 after the
// ones it prints as it finishes the file.
TEST_P(ConverterOutputErrors, AnErrorLineThatNamesTheOutputFailsIt)
{
    const OutputCase& c = GetParam();
    CConverterErrors errors(c.output);
    for (const std::wstring& read : c.reads)
        errors.Add(read);
    errors.End();
    EXPECT_EQ(c.output_failed, !errors.OutputError().empty()) << errors.OutputError();
    const std::wstring& said = errors.OutputError();
    EXPECT_TRUE(said.size() >= c.reason.size() && said.compare(said.size() - c.reason.size(), c.reason.size(),
                                                               c.reason) == 0)
        << said;
    EXPECT_EQ(c.write_error, errors.WriteError());
    EXPECT_LE(said.size(), CConverterErrors::kMessageLimit);
}

// A path of `length` characters ending in "/clip.mp4".
std::wstring long_path(std::size_t length)
{
    return L"/" + std::wstring(length - 10, L'd') + L"/clip.mp4";
}

// ffmpeg 5.1's lines at the end of an MP4 whose index could not be written.
std::vector<std::wstring> trailer_failure(const std::wstring& output, const std::wstring& reason)
{
    return {kInfo, L"[info] Output #0, mp4, to '" + output + L"':\n",
            L"[info] frame=  101 fps=0.0 q=28.0 size=       0kB time=00:00:03.94 bitrate=   0.1kbits/s\r",
            L"[error] Error writing trailer of " + output + L": " + reason + L"\n",
            L"[info] frame=  126 fps=0.0 q=-1.0 Lsize=       0kB time=00:00:05.10 bitrate=   0.1kbits/s\r",
            L"[info] video:10kB audio:39kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: "
            L"unknown\n",
            L"[error] Error closing file " + output + L": " + reason + L"\n",
            L"[libx264 @ 0x561a98ab5540] [info] kb/s:15.63\n[aac @ 0x561a98ab1700] [info] Qavg: 41949.770\n"};
}

INSTANTIATE_TEST_SUITE_P(
    Output, ConverterOutputErrors,
    ::testing::Values(
        OutputCase{"an_index_that_could_not_be_written", L"/v/clip.mp4",
                   trailer_failure(L"/v/clip.mp4", L"Input/output error"), true,
                   L"Error writing trailer of /v/clip.mp4: Input/output error", 0},
        OutputCase{"a_full_disk_at_the_end", L"/v/clip.mp4", trailer_failure(L"/v/clip.mp4", L"No space left on device"),
                   true, L"Error writing trailer of /v/clip.mp4: No space left on device", ENOSPC},
        OutputCase{"a_file_that_could_not_be_closed", L"/v/clip.avi",
                   {kInfo, L"[error] Error closing file /v/clip.avi: Stale file handle\n"}, true,
                   L"Error closing file /v/clip.avi: Stale file handle", 0},
        OutputCase{"a_part_that_speaks_of_the_output", L"./-vf/clip.mp4",
                   {L"[mp4 @ 0x1] [fatal] ./-vf/clip.mp4: Operation not permitted\n"}, true,
                   L"./-vf/clip.mp4: Operation not permitted", 0},
        OutputCase{"the_name_cut_between_reads", L"/v/clip.mp4",
                   {L"[error] Error writing trailer of /v/cl", L"ip.m", L"p4: Input/output error\n"}, true,
                   L"Input/output error", 0},
        // ffmpeg's log shows the control characters of a name as "?".
        OutputCase{"a_name_with_a_control_character", L"/v/a\x01" L"b.mp4",
                   {L"[error] Error writing trailer of /v/a?b.mp4: Input/output error\n"}, true,
                   L"Input/output error", 0},
        OutputCase{"a_run_that_went_well", L"/v/clip.mp4",
                   {kInfo, L"[info] Output #0, mp4, to '/v/clip.mp4':\n",
                    L"[info] frame=  126 fps=0.0 q=-1.0 Lsize=      58kB time=00:00:05.10 bitrate=  93.7kbits/s\n"},
                   false, L"", 0},
        // Errors about the input, or without the output's name, do not
        // speak of the output; the exit code tells of those.
        OutputCase{"an_error_about_the_input", L"/v/clip.mp4",
                   {L"[error] /v/clip.flv: Invalid data found when processing input\n",
                    L"[flv @ 0x1] [error] illegal ac vlc code at 2x11\n"},
                   false, L"", 0},
        OutputCase{"the_name_and_the_error_on_two_lines", L"/v/clip.mp4",
                   {L"[info] Output #0, mp4, to '/v/clip.mp4':\n[error] Input/output error\n"}, false, L"", 0},
        OutputCase{"the_name_in_a_warning", L"/v/clip.mp4",
                   {L"[warning] /v/clip.mp4: Invalid argument\n"}, false, L"", 0},
        OutputCase{"no_output_to_watch_for", L"",
                   {L"[error] Error writing trailer of : Input/output error\n"}, false, L"", 0},
        // The longest name the system takes, and one near the cut of a
        // line's first characters: the reason after it is still read.
        OutputCase{"a_path_that_ends_near_the_line_limit", long_path(4040),
                   trailer_failure(long_path(4040), L"No space left on device"), true, L"No space left on device",
                   ENOSPC},
        OutputCase{"a_path_past_the_line_limit", long_path(4095),
                   trailer_failure(long_path(4095), L"No space left on device"), true, L"No space left on device",
                   ENOSPC},
        OutputCase{"an_index_of_a_long_path", long_path(4095), trailer_failure(long_path(4095), L"Input/output error"),
                   true, L"clip.mp4: Input/output error", 0}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

struct LastLineCase {
    const char* name;
    std::vector<std::wstring> reads;
    std::wstring last_line;
};

// What a converter that ends badly without an error line said last.
TEST(ConverterLastLine, IsTheLastLineWithAnythingPrintableWithoutTags)
{
    const LastLineCase cases[] = {
        {"a wrapper that cannot start ffmpeg",
         {L"ffmpeg: error while loading shared libraries: libavdevice.so.59: cannot open shared object file: No such "
          L"file or directory\n"},
         L"ffmpeg: error while loading shared libraries: libavdevice.so.59: cannot open shared object file: No such "
         L"file or directory"},
        {"tagged lines lose their tags", {kInfo, L"[mp4 @ 0x1] [warning] corrupt decoded frame\n"},
         L"corrupt decoded frame"},
        {"blank lines and bare line ends keep the line before", {L"[info] Exiting\n\r\n   \n[info] \t\r\n"}, L"Exiting"},
        {"a progress line counts", {L"[info] frame=  2 time=00:00:00.08 bitrate= 992.0kbits/s\r"},
         L"frame=  2 time=00:00:00.08 bitrate= 992.0kbits/s"},
        {"a bracket that is not a tag", {L"[y/N] answer\n"}, L"[y/N] answer"},
        {"a last line without a break", {L"first\nsecond"}, L"second"},
        {"nothing at all", {}, L""},
    };
    for (const LastLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        CConverterErrors errors;
        for (const std::wstring& read : c.reads)
            errors.Add(read);
        errors.End();
        EXPECT_EQ(c.last_line, errors.LastLine());
    }
}

}  // namespace
