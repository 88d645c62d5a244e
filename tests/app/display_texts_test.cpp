// The texts shown for qualities, containers, sizes and times, and the
// formatter behind every dialog text.

#include "DisplayTexts.h"

#include <clocale>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/event_pump.hpp"

namespace {

// Decimal points as the tests spell them, whatever the machine's locale.
class DisplayTexts : public ::testing::Test {
protected:
    // Setting the C locale is process-wide, so it also governs how FormatString and LocaleText
    // read narrow text in the later tests, not only the decimal point.
    void SetUp() override { std::setlocale(LC_ALL, "C"); }
};

struct size_case {
    std::int64_t bytes;
    const wchar_t* text;
};

TEST_F(DisplayTexts, FormatSizeStepsBy1024WithStrictThresholds)
{
    const size_case cases[] = {
        {0, L"0 B"},
        {1023, L"1023 B"},
        {1024, L"1.0 KB"},
        {1536, L"1.5 KB"},
        {1048575, L"1024.0 KB"},  // 1023.999... KB, printed with one decimal
        {1048576, L"1.0 MB"},
        {5242880, L"5.0 MB"},
        {1073741824, L"1.0 GB"},
        {std::int64_t(1) << 40, L"1.0 TB"},
        {std::int64_t(1) << 50, L"1024.0 TB"},  // no unit above TB
        {INT64_MAX, L"8388608.0 TB"},
        {-1, L"-1 B"},  // a length the probe did not learn is all ones
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Wrapping the expected text in std::wstring makes EXPECT_EQ compare contents rather than
        // two wchar_t pointers; the same holds for every table check below.
        EXPECT_EQ(std::wstring(c.text), FormatSize(c.bytes));
    }
}

struct time_case {
    std::int32_t seconds;
    const wchar_t* remaining;
    const wchar_t* duration;
};

TEST_F(DisplayTexts, TimesShowTheirLargestUnits)
{
    // Remaining time keeps only the largest unit, truncated (3661 s is "1 hrs", not 1 h 1 min),
    // while a duration shows mm:ss or hh:mm:ss below a day and switches to whole days from 86400
    // on; INT32_MAX / 86400 truncates to 24855.
    const time_case cases[] = {
        {0, L"0 sec", L"00:00"},
        {59, L"59 sec", L"00:59"},
        {60, L"1 min", L"01:00"},
        {61, L"1 min", L"01:01"},
        {3599, L"59 min", L"59:59"},
        {3600, L"1 hrs", L"01:00:00"},
        {3661, L"1 hrs", L"01:01:01"},
        {86399, L"23 hrs", L"23:59:59"},
        {86400, L"1 days", L"1 days"},
        {90000, L"1 days", L"1 days"},
        {200000, L"2 days", L"2 days"},
        {INT32_MAX, L"24855 days", L"24855 days"},
        // A count that went negative (an unsigned figure past 2^31) gives a
        // defined text, not garbage.
        {-30, L"-30 sec", L"00:-30"},
    };
    for (const time_case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(std::wstring(c.remaining), FormatRemainingTime(c.seconds));
        EXPECT_EQ(std::wstring(c.duration), FormatDuration(c.seconds));
    }
}

TEST_F(DisplayTexts, TheHalfSecondKeepsEveryWholeSecondExact)
{
    // The split runs in floating point; every second of a long range must
    // still come out as the integer split.
    for (std::int32_t s = 0; s < 3 * 86400; s += 7) {
        // The hour is taken modulo 24, but any s of a day or more takes the days branch, so the
        // modulo never changes a checked result.
        const int h = (s / 3600) % 24, m = (s / 60) % 60, sec = s % 60;
        std::wstring expected;
        // The branch order mirrors the table above: days first, then hh:mm:ss when the hour is
        // nonzero, otherwise mm:ss.
        if (s >= 86400)
            expected = FormatString(L"%d days", s / 86400);
        else if (h > 0)
            expected = FormatString(L"%02d:%02d:%02d", h, m, sec);
        else
            expected = FormatString(L"%02d:%02d", m, sec);
        ASSERT_EQ(expected, FormatDuration(s)) << s;
    }
}

struct name_case {
    int code;
    const wchar_t* quality;
    const wchar_t* resolution;
};

TEST_F(DisplayTexts, QualityAndResolutionNames)
{
    // Several codes share one text (4 and 5 are both 720p), and codes outside 2 to 11, including 0
    // and negatives, give "Unknown" for both names.
    const name_case cases[] = {
        {1, L"Unknown", L"Unknown"},
        {2, L"Original Quality", L"4k"},
        {3, L"High Definition", L"1080p"},
        {4, L"High Definition", L"720p"},
        {5, L"High Definition", L"720p"},
        {6, L"High Quality", L"480p"},
        {7, L"Normal Quality", L"360p"},
        {8, L"Normal Quality", L"360p"},
        {9, L"Normal Quality", L"240p"},
        {10, L"Normal Quality", L"240p"},
        {11, L"Low Resolution", L"QCIF"},
        {12, L"Unknown", L"Unknown"},
        {0, L"Unknown", L"Unknown"},
        {-5, L"Unknown", L"Unknown"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(std::wstring(c.quality), GetQualityName(c.code));
        EXPECT_EQ(std::wstring(c.resolution), GetResolutionName(c.code));
    }
}

TEST_F(DisplayTexts, ContainerNames)
{
    EXPECT_EQ(L"FLV", GetContainerName(1));
    EXPECT_EQ(L"FLV", GetContainerName(2));
    EXPECT_EQ(L"MP4", GetContainerName(3));
    EXPECT_EQ(L"3GP", GetContainerName(4));
    EXPECT_EQ(L"MKV", GetContainerName(5));
    // Unlike the quality and resolution names, an unlisted container code falls back to "FLV", not
    // "Unknown".
    EXPECT_EQ(L"FLV", GetContainerName(99));
}

// All ones is the one length the menu treats as unknown; a zero length is still shown as a size.
const std::uint64_t unknown_length = ~std::uint64_t(0);

struct entry_case {
    int quality;
    int container;
    std::uint64_t length;
    const wchar_t* text;
};

TEST_F(DisplayTexts, MenuEntriesShowASizeOnlyWhenTheLengthIsKnown)
{
    const entry_case cases[] = {
        {5, 3, 10485760, L"High Definition(720p)  MP4  10.0 MB"},
        {8, 2, 0, L"Normal Quality(360p)  FLV  0 B"},
        {7, 3, unknown_length, L"Normal Quality(360p)  MP4"},
        {1, 1, unknown_length, L"Unknown(Unknown)  FLV"},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.quality);
        EXPECT_EQ(std::wstring(c.text), FormatEntryText(c.quality, c.container, c.length));
    }
}

struct figures_case {
    std::uint32_t remaining;
    std::uint64_t received;
    std::uint64_t total;
    std::uint32_t speed;
    const wchar_t* text;
};

TEST_F(DisplayTexts, DownloadFiguresLeaveOutWhatAnUnknownLengthCannotTell)
{
    const figures_case cases[] = {
        {4, 1000000, 3000000, 500000, L"4 sec remaining - 976.6 KB of 2.9 MB (488.3 KB/sec)"},
        {0, 0, 0, 0, L"0 sec remaining - 0 B of 0 B (0 B/sec)"},
        {4294967295u, 1048576, unknown_length, 2048, L"1.0 MB (2.0 KB/sec)"},
        {0, 0, unknown_length, 0, L"0 B (0 B/sec)"},
    };
    for (const figures_case& c : cases) {
        SCOPED_TRACE(c.received);
        EXPECT_EQ(std::wstring(c.text), FormatDownloadFigures(c.remaining, c.received, c.total, c.speed));
    }
}

TEST_F(DisplayTexts, FormatStringTakesWideTextForPercentS)
{
    const std::wstring quality = L"High Definition";
    EXPECT_EQ(L"High Definition(720p)  MP4  5.0 MB",
              FormatString(L"%s(%s)  %s  %s", quality.c_str(), L"720p", L"MP4", FormatSize(5242880).c_str()));
    // Text beyond Latin-1 passes unchanged.
    EXPECT_EQ(L"Видео — 東京.mp4", FormatString(L"%s.%s", L"Видео — 東京", L"mp4"));
    // %S and %ls pick narrow and wide strings explicitly, and %C takes a narrow character, so both
    // widths can be mixed in one format.
    EXPECT_EQ(L"narrow and wide", FormatString(L"%S and %ls", "narrow", L"wide"));
    EXPECT_EQ(L"x=X y=Y", FormatString(L"x=%c y=%C", L'X', 'Y'));
    EXPECT_EQ(L"50% is converted (12.3 KB/s)", FormatString(L"%d%% is converted (%.1f KB/s)", 50, 12.34));
    EXPECT_EQ(L"[   42][  3.5]", FormatString(L"[%5d][%5.1f]", 42, 3.5));
    EXPECT_EQ(L"", FormatString(L""));
    // A null format pointer gives an empty string rather than a crash.
    EXPECT_EQ(L"", FormatString(nullptr));
}

TEST_F(DisplayTexts, FormatStringHasNoLengthLimit)
{
    // 100000 characters is far longer than any fixed buffer a dialog text would use, so this
    // proves the output grows as needed.
    const std::wstring title(100000, L'a');
    const std::wstring text = FormatString(L"File: %s\n", title.c_str());
    EXPECT_EQ(L"File: " + title + L"\n", text);
}

TEST_F(DisplayTexts, FormatStringStopsAtNarrowTextTheLocaleCannotRead)
{
    // Bytes that are not text in the C locale: no crash, no endless retry,
    // what came before them is kept.
    const std::wstring text = FormatString(L"before %S", "\xff\xfe");
    // Only the prefix is checked: find returning 0 means the text begins with "before", whatever
    // follows it.
    EXPECT_EQ(0u, text.find(L"before"));
}

// A failure's reason may carry the system's words in whatever bytes the
// locale gave them: a box shows them, never throws on them.
TEST_F(DisplayTexts, LocaleTextKeepsWhatReadsAndReplacesWhatDoesNot)
{
    EXPECT_EQ(L"Connection refused", LocaleText("Connection refused"));
    // The literal is split so that the hex escape cannot absorb the following 'b' as another hex
    // digit; the unreadable byte becomes U+FFFD and the readable letters on both sides stay.
    EXPECT_EQ(L"a\uFFFDb", LocaleText("a\xff" "b"));
    EXPECT_EQ(L"", LocaleText(""));
}

TEST_F(DisplayTexts, PostToWindowReachesALiveWindowOnly)
{
    tidemark::testing::test_application();
    std::vector<platform::WPARAM> seen;
    std::unique_ptr<platform::message_window> window(new platform::message_window(
        [&seen](platform::UINT, platform::WPARAM wParam, platform::LPARAM) { seen.push_back(wParam); }));
    // The handle is kept apart from the window so that it can still be posted to after the window
    // is destroyed.
    const platform::window_handle handle = window->handle();
    EXPECT_TRUE(PostToWindow(handle, platform::WM_USER + 11, 4, 0));
    // Posting only queues the message; it reaches the callback once events are pumped, hence the
    // wait.
    ASSERT_TRUE(tidemark::testing::pump_events_until([&] { return seen.size() == 1; }));
    EXPECT_EQ(4u, seen[0]);
    window.reset();
    // After reset the handle names a destroyed window, and a default-constructed handle names
    // none; PostToWindow reports false for both.
    EXPECT_FALSE(PostToWindow(handle, platform::WM_USER + 11, 8, 0));
    EXPECT_FALSE(PostToWindow(platform::window_handle(), platform::WM_USER + 11, 8, 0));
}

}  // namespace
