// Page 1: the format menus built from a video's formats, the title taken
// from the page, the checks before a download, and the URL check's outcomes.

#include "gui/Step1Dialog.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/app_test_support.hpp"
#include "base/string_conv.hpp"
#include "gui/CustomUrlEdit.h"
#include "gui/tidemark_fixture.hpp"
#include "media/media_types.hpp"
#include "support/loopback_server.hpp"

using namespace tidemark::testing;
using kestrel::downloader::media_format;

namespace {

const std::uint64_t MiB = 1024 * 1024;

class Step1Test : public TidemarkFixture {
protected:
    // Shorthand for the page under test; `main` is set by `open_main()`, so this may be called
    // only after it.
    CStep1Dialog& page() { return main->GetStep1(); }

    // Lists a menu's entries as (command id, label) pairs in menu order, so a whole menu can be
    // compared in one expectation.
    std::vector<std::pair<int, std::string>> entries(platform::popup_menu* menu)
    {
        std::vector<std::pair<int, std::string>> all;
        // A null menu gives an empty list instead of a crash, so a page that built no menu
        // compares equal to an empty expectation.
        for (int i = 0; menu && i < menu->GetMenuItemCount(); ++i)
            all.emplace_back(menu->GetMenuItemID(i), menu->GetMenuString(i).toStdString());
        return all;
    }
};

TEST_F(Step1Test, MenusFollowTheFormatsInQualityOrder)
{
    open_main();
    // FLV at quality 8, MP4 at 5, WebM at 6: sorted 5, 6, 8.
    answer_check({format("http://127.0.0.1/a", "video/x-flv", 3 * MiB, 8, 2),
                  format("http://127.0.0.1/b", "video/mp4", 10 * MiB, 5, 3),
                  format("http://127.0.0.1/c", "video/webm", 5 * MiB, 6, 5)},
                 "clip");
    page().BuildFormatMenus();

    // Entry ids run 100, 101, 102, 103 across both menus, in the same order as the choices below.
    // Devices get the MP4 and the FLV-to-MP4 choice, players the WebM and the FLV-to-AVI choice.
    const std::vector<std::pair<int, std::string>> devices = {
        {100, "High Definition(720p)  MP4  10.0 MB"}, {102, "Normal Quality(360p)  FLV  3.0 MB"}};
    const std::vector<std::pair<int, std::string>> players = {
        {101, "High Quality(480p)  MKV  5.0 MB"}, {103, "Normal Quality(360p)  FLV  3.0 MB"}};
    EXPECT_EQ(entries(page().GetDevicesMenu()), devices);
    EXPECT_EQ(entries(page().GetPlayersMenu()), players);

    // Three formats give four choices because FLV is offered twice, once per menu. `formatIndex`
    // follows the sorted order: 0 is MP4 (quality 5), 1 is WebM (6), 2 is FLV (8).
    const std::vector<SFormatChoice>& choices = page().GetChoices();
    ASSERT_EQ(choices.size(), 4u);
    auto is = [](const SFormatChoice& c, int index, int source, int target) {
        return c.formatIndex == index && c.sourceContainer == source && c.convertTarget == target;
    };
    EXPECT_TRUE(is(choices[0], 0, SourceMp4, TargetNone));
    EXPECT_TRUE(is(choices[1], 1, SourceWebM, TargetAviMpeg4));
    EXPECT_TRUE(is(choices[2], 2, SourceFlv, TargetMp4));
    EXPECT_TRUE(is(choices[3], 2, SourceFlv, TargetAviXvid));
    EXPECT_TRUE(page().GetPlayersButton().isEnabled());
    EXPECT_TRUE(page().GetDevicesButton().isEnabled());
    EXPECT_TRUE(page().GetTitleEdit().isEnabled());
    EXPECT_EQ(page().GetTitleEdit().text(), QStringLiteral("clip"));
}

// Each menu button is enabled only when its menu has at least one entry, and the title edit
// follows whether any choice exists at all.
TEST_F(Step1Test, ButtonsAreEnabledByWhatTheirMenusHold)
{
    open_main();
    answer_check({format("http://127.0.0.1/b", "video/mp4", MiB, 4, 3)}, "only mp4");
    page().BuildFormatMenus();
    // A lone MP4 lands only in the devices menu, so the players button stays off.
    EXPECT_TRUE(page().GetDevicesButton().isEnabled());
    EXPECT_FALSE(page().GetPlayersButton().isEnabled());

    // A format whose content type says nothing is judged by its description.
    answer_check({format("http://127.0.0.1/w", "application/octet-stream", MiB, 1, 5)}, "webm");
    page().BuildFormatMenus();
    EXPECT_FALSE(page().GetDevicesButton().isEnabled());
    EXPECT_TRUE(page().GetPlayersButton().isEnabled());
    // With no usable quality the label falls back to "Unknown(Unknown)", and the players menu
    // names the container MKV.
    EXPECT_EQ(entries(page().GetPlayersMenu()).at(0).second, "Unknown(Unknown)  MKV  1.0 MB");

    // Only 3GPP: the manager selects nothing, the page offers nothing.
    answer_check({format("http://127.0.0.1/g", "video/3gpp", MiB, 11, 4)}, "phone");
    page().BuildFormatMenus();
    EXPECT_FALSE(page().GetDevicesButton().isEnabled());
    EXPECT_FALSE(page().GetPlayersButton().isEnabled());
    // With no choice at all the title edit is disabled and emptied, so no stale title is left from
    // the previous check.
    EXPECT_FALSE(page().GetTitleEdit().isEnabled());
    EXPECT_TRUE(page().GetTitleEdit().text().isEmpty());
}

TEST_F(Step1Test, OpeningAMenuWithoutChoosingStartsNothing)
{
    open_main();
    answer_check({format("http://127.0.0.1/b", "video/mp4", MiB, 4, 3)}, "clip");
    page().BuildFormatMenus();
    // An id that no entry has is no choice; nothing reaches the handler.
    EXPECT_FALSE(page().GetDevicesButton().choose(999));
    EXPECT_TRUE(boxes.empty());
    // Nothing was started: no box was shown and the manager holds no media downloader.
    EXPECT_EQ(g_pDownloadManager->GetMediaDownloader(), nullptr);
}

struct TitleCase {
    std::wstring page_title;
    std::wstring shown;
};

class DecodeTitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(DecodeTitleTest, DecodesEscapesAndKeepsTheFileNameSafe)
{
    // Only the page title is given to `finish_video_entry`; every other argument is empty or null,
    // so `DecodeTitle` sees nothing but the raw title.
    const auto item = kestrel::downloader::finish_video_entry({}, wide_to_utf8(GetParam().page_title), nullptr, 0,
                                                              "", nullptr);
    EXPECT_EQ(DecodeTitle(*item), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Titles, DecodeTitleTest,
    ::testing::Values(TitleCase{L"Caf\\u00e9 clip", L"Caf\u00e9 clip"}, TitleCase{L"\\u00e9", L"\u00e9"},
                      TitleCase{L"\\u00e", L"\\u00e"}, TitleCase{L"Caf\\u00", L"Caf\\u00"},
                      TitleCase{L"ab\\u00zz!", L"ab"},  // "00" reads as 0: the title ends there
                      TitleCase{L"x\\u4g00y", L"x y"},  // longest hexadecimal prefix: a control character
                      TitleCase{L"AC/DC live", L"AC_DC live"}, TitleCase{L"../../etc/passwd", L".._.._etc_passwd"},
                      TitleCase{L"line\\u000abreak\ttab", L"line break tab"},
                      TitleCase{L"smile \\ud83d\\ude00 now", L"smile \U0001F600 now"},
                      TitleCase{L"half \\ud83d only", L"half \uFFFD only"},
                      TitleCase{L"\\u002f\\u002e\\u002e", L"_.."},
                      // Direction overrides would show "invoice\u202Efdp.exe.pdf" as ending in ".exe.pdf";
                      // line separators would break the captions that show the name.
                      TitleCase{L"invoice\u202Efdp.exe", L"invoice fdp.exe"},
                      TitleCase{L"a\\u2028b\\u2029c", L"a b c"},
                      TitleCase{L"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069",
                                std::wstring(12, L' ')},
                      // The joiner that emoji sequences need, and other format characters, stay.
                      TitleCase{L"\U0001F468\u200D\U0001F469 \u200Bx\u2067", L"\U0001F468\u200D\U0001F469 \u200Bx "}));

// Each é is 2 bytes of UTF-8. 125 of them are 250 bytes, plus 4 for ".mkv" makes 254, which fits
// in 255; 126 would make 256. So the cut keeps the most whole characters that still fit.
TEST(DecodeTitle, LongTitlesAreCutAtACharacterBoundarySoTheNameFits)
{
    // 200 two-byte characters: 400 bytes of UTF-8.
    const std::wstring title(200, L'\u00e9');
    const auto item = kestrel::downloader::finish_video_entry({}, wide_to_utf8(title), nullptr, 0, "", nullptr);
    const std::wstring shown = DecodeTitle(*item);
    EXPECT_EQ(shown, std::wstring(125, L'\u00e9'));
    EXPECT_LE(wide_to_utf8(shown + L".mkv").size(), 255u);
}

struct TargetCase {
    std::string name;
    bool folder_exists;
    std::wstring title;
    // For example, "link:clip.flv" makes `clip.flv` a symbolic link to a path that does not exist.
    std::vector<std::string> existing;  // files already in the folder ("link:" a dangling link)
    std::string message;                // empty: accepted without a box
    // Nonzero answers are queued for the message box. `platform::IDYES` means replace,
    // `platform::IDNO` means keep.
    int answer;                         // to the question whether to replace; 0: an error, no question
};

class ValidateTargetTest : public TidemarkFixture, public ::testing::WithParamInterface<TargetCase> {};

// Uses `lstat` rather than `stat`, so a dangling link counts as an entry that exists.
bool entry_exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

TEST_P(ValidateTargetTest, RefusesWhatCannotOrMustNotBeWritten)
{
    const TargetCase& c = GetParam();
    CTidemarkDlg& dlg = open_main();
    CStep1Dialog& page = dlg.GetStep1();
    ScratchFolder folder;
    std::vector<std::string> paths;
    for (const std::string& name : c.existing) {
        // `rfind(prefix, 0) == 0` is a prefix test: only names that start with "link:" become
        // links.
        if (name.rfind("link:", 0) == 0) {
            paths.push_back(folder.file(name.substr(5)));
            ASSERT_EQ(::symlink("/nonexistent/target", paths.back().c_str()), 0);
        } else {
            paths.push_back(folder.file(name));
            std::ofstream(paths.back()) << "keep me";
        }
    }
    // A folder that does not exist is a name inside the scratch folder that is never created.
    page.GetFolderEdit().setText(QString::fromStdString(c.folder_exists ? folder.path() : folder.file("missing")));
    page.GetTitleEdit().setText(QString::fromStdWString(c.title));
    // No answer is queued when no question is expected, so a question asked by mistake would find
    // nothing to answer.
    if (c.answer)
        answers.push_back(c.answer);

    // The choice is FLV converted to AVI. The names checked are therefore the source `clip.flv`
    // and the output `clip.avi`; a `clip.mp4` is not checked.
    const bool accepted = page.ValidateTarget(SFormatChoice{0, SourceFlv, TargetAviXvid});
    // The target is accepted with no box, or after a replace question answered yes; every error
    // and every "no" refuses it.
    EXPECT_EQ(accepted, c.message.empty() || c.answer == platform::IDYES);
    if (c.message.empty()) {
        EXPECT_TRUE(boxes.empty());
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.toStdString(), c.message);
        if (c.answer) {
            // A replace question is a yes/no warning with the second button, No, as the default.
            EXPECT_EQ(boxes[0].caption, QStringLiteral("Warning"));
            EXPECT_EQ(boxes[0].type, platform::MB_YESNO | platform::MB_ICONEXCLAMATION | platform::MB_DEFBUTTON2);
        } else {
            EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
            EXPECT_EQ(boxes[0].type, platform::MB_ICONERROR);
        }
    }
    // Replaced means gone before the download writes; a link goes itself.
    for (const std::string& path : paths)
        EXPECT_EQ(entry_exists(path), c.answer != platform::IDYES) << path;
}

const char kBadFolder[] = "Please specify valid path to store video file";
const char kEmptyTitle[] = "Video file name is unfortunately empty";
const char kDots[] = "Video file name cannot be \".\" or \"..\"";
const char kBadCharacters[] = "Video file name cannot contain \"/\" or control characters";
// With the title "clip", the FLV-to-AVI choice checks `clip.flv` and `clip.avi`, so these three
// texts cover one, the other, or both existing.
const char kReplaceSource[] = "File \"clip.flv\" already exists in this folder. Do you want to replace it?";
const char kReplaceOutput[] = "File \"clip.avi\" already exists in this folder. Do you want to replace it?";
const char kReplaceBoth[] =
    "Files \"clip.flv\" and \"clip.avi\" already exist in this folder. Do you want to replace them?";
const int kNo = platform::IDNO;
const int kYes = platform::IDYES;

// "too_long" uses 252 characters: with ".flv" that is 256 bytes, one over 255. The missing-folder
// case with an empty title shows that the folder is checked before the title.
INSTANTIATE_TEST_SUITE_P(
    Targets, ValidateTargetTest,
    ::testing::Values(
        TargetCase{"accepted", true, L"clip", {}, "", 0},
        TargetCase{"accepted_beside_other_files", true, L"clip", {"clip.mp4", "other.avi"}, "", 0},
        TargetCase{"missing_folder", false, L"clip", {}, kBadFolder, 0},
        TargetCase{"missing_folder_reported_before_empty_title", false, L"", {}, kBadFolder, 0},
        TargetCase{"empty_title", true, L"", {}, kEmptyTitle, 0},
        TargetCase{"dot", true, L".", {}, kDots, 0},
        TargetCase{"dot_dot", true, L"..", {}, kDots, 0},
        TargetCase{"slash", true, L"../escape", {}, kBadCharacters, 0},
        TargetCase{"control_character", true, L"a\nb", {}, kBadCharacters, 0},
        TargetCase{"too_long", true, std::wstring(252, L'x'), {}, "Video file name is too long", 0},
        TargetCase{"existing_source_kept_on_no", true, L"clip", {"clip.flv"}, kReplaceSource, kNo},
        TargetCase{"existing_output_kept_on_no", true, L"clip", {"clip.avi"}, kReplaceOutput, kNo},
        TargetCase{"both_are_named_when_both_exist", true, L"clip", {"clip.avi", "clip.flv"}, kReplaceBoth, kNo},
        TargetCase{"both_replaced_on_yes", true, L"clip", {"clip.avi", "clip.flv"}, kReplaceBoth, kYes},
        TargetCase{"dangling_link_named_like_the_source", true, L"clip", {"link:clip.flv"}, kReplaceSource, kNo},
        TargetCase{"a_link_is_replaced_not_followed", true, L"clip", {"link:clip.flv"}, kReplaceSource, kYes}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

TEST_F(Step1Test, AnEmptyAddressIsRefusedWithoutACheck)
{
    open_main();
    page().GetUrlEdit().setText(QString());
    // The request id is compared before and after, so an unchanged id proves that no URL check was
    // sent.
    const long before = g_pDownloadManager->GetRequestId();
    page().OnCheckUrl();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please specify valid URL"));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(g_pDownloadManager->GetRequestId(), before);
}

// Port 1 on the loopback address stands for a site no handler supports. Exactly one box is
// expected, and the menus and title from the earlier check are cleared.
TEST_F(Step1Test, AnUnsupportedSiteIsSaidOnceAndOffersNothing)
{
    open_main();
    // A previous video's menus go as well.
    answer_check({format("http://127.0.0.1/b", "video/mp4", MiB, 4, 3)}, "clip");
    page().BuildFormatMenus();
    ASSERT_TRUE(page().GetDevicesButton().isEnabled());

    page().GetUrlEdit().setText(QStringLiteral("http://127.0.0.1:1/not-a-video-site"));
    page().OnCheckUrl();
    ASSERT_EQ(boxes.size(), 1u) << box_texts();
    EXPECT_EQ(boxes[0].text, QStringLiteral("Sorry, this website is not supported"));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].type, platform::MB_ICONERROR);
    EXPECT_FALSE(page().GetDevicesButton().isEnabled());
    EXPECT_FALSE(page().GetPlayersButton().isEnabled());
    EXPECT_TRUE(page().GetTitleEdit().text().isEmpty());
}

TEST_F(Step1Test, TheUnsupportedSiteBoxStandsOverTheMainWindow)
{
    CTidemarkDlg& dlg = open_main();
    dlg.move(120, 90);
    // The real box this time, read and closed from inside its own loop.
    platform::set_message_box_hook(platform::message_box_hook());
    QRect box;
    QString text;
    QTimer closeBox;
    // Every 10 ms the timer looks for the active modal box. It records the box's geometry and
    // text, then closes it, which lets `check_url` return from the box's own event loop.
    QObject::connect(&closeBox, &QTimer::timeout, [&] {
        if (auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box = shown->geometry();
            text = shown->text();
            shown->done(QMessageBox::Ok);
        }
    });
    closeBox.start(10);
    check_url(QStringLiteral("http://127.0.0.1:1/not-a-video-site"));
    closeBox.stop();
    ASSERT_EQ(text, QStringLiteral("Sorry, this website is not supported"));
    // The box's center must lie within 4 pixels (Manhattan distance) of the main window's center,
    // after the window was moved away from its default place.
    const QPoint offset = box.center() - dlg.geometry().center();
    EXPECT_LE(offset.manhattanLength(), 4) << "box at " << box.x() << "," << box.y() << ", main window at "
                                           << dlg.x() << "," << dlg.y();
}

TEST_F(Step1Test, ChoosingAnEntryFillsTheJobAndStartsTheDownload)
{
    open_main();
    ScratchFolder folder;
    // The server gives 64 KiB with an FLV content type, matching the single FLV format offered to
    // the page.
    loopback_file_server server(random_bytes(64 * 1024), [] {
        file_server_options options;
        options.content_type = "video/x-flv";
        return options;
    }());
    answer_check({format(server.url("/clip.flv"), "video/x-flv", 64 * 1024, 7, 2)}, "clip");
    page().BuildFormatMenus();
    page().GetFolderEdit().setText(QString::fromStdString(folder.path()));

    // With one FLV format the choices are FLV to MP4 (id 100) and FLV to AVI (id 101), so 101
    // picks the conversion checked below.
    ASSERT_TRUE(page().GetPlayersButton().choose(101));  // FLV to AVI
    EXPECT_TRUE(boxes.empty()) << box_texts();
    EXPECT_EQ(g_pJobSettings->m_title, L"clip");
    EXPECT_EQ(g_pJobSettings->m_folder, folder.wide());
    EXPECT_EQ(g_pJobSettings->m_sourceContainer, SourceFlv);
    EXPECT_EQ(g_pJobSettings->m_convertTarget, TargetAviXvid);
    // A media downloader now exists, so choosing the entry also started the download.
    EXPECT_NE(g_pDownloadManager->GetMediaDownloader(), nullptr);
}

} // namespace
