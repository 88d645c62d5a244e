// The program end to end through the real URL check, offscreen, against the
// loopback stand-in of YouTube (the configured hosts point at it): an
// address is pasted and checked, the FLV entry of the players' menu is
// chosen, the stream is downloaded and converted by the real ffmpeg, and
// the job ends on the summary with an AVI on disk and the source gone.

#include <cstdio>
#include <fstream>
#include <string>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "support/services/youtube_stand_in.hpp"

using namespace tidemark::testing;

namespace {

class YouTubeEndToEndTest : public TidemarkFixture {
protected:
    ScratchFolder folder;
};

TEST_F(YouTubeEndToEndTest, FlvOfMenuOneIsCheckedDownloadedAndConvertedToAnAvi)
{
    youtube_stand_in site;
    const std::string made = folder.file("made.flv");
    ASSERT_TRUE(make_clip(ClipKind::flv, made, 1));
    const std::string clip = read_file(made);
    std::remove(made.c_str());
    ASSERT_FALSE(clip.empty());
    // Both FLV streams of the watch page serve the clip, whichever the menu
    // lists first.
    site.serve_streams({"s34", "s5"}, "video/x-flv", clip);

    CTidemarkDlg& dlg = open_main();
    check_url(QString::fromStdString(site.url(std::string("/watch?v=") + stand_in_video_id)));
    ASSERT_FALSE(timed_out);
    ASSERT_TRUE(boxes.empty()) << box_texts();
    CStep1Dialog& page1 = dlg.GetStep1();
    ASSERT_TRUE(page1.GetPlayersButton().isEnabled());
    const std::wstring title = page1.GetTitleEdit().text().toStdWString();
    ASSERT_FALSE(title.empty());

    const int flv_to_avi = entry_for(SourceFlv, TargetAviXvid);
    ASSERT_NE(0, flv_to_avi);
    ASSERT_TRUE(choose_entry(true, flv_to_avi, folder.path()));

    // Page 2 shows while ffmpeg converts; then the summary.
    bool converting_seen = false;
    ASSERT_TRUE(gui_pump_until(
        [&] {
            if (dlg.GetShownPage() == 2 && dlg.GetStep2().IsConverting())
                converting_seen = true;
            return dlg.GetShownPage() == 3;
        },
        std::chrono::seconds(120)))
        << box_texts();
    ASSERT_TRUE(wait_for_page(3)) << box_texts();
    EXPECT_TRUE(converting_seen);
    EXPECT_TRUE(boxes.empty()) << box_texts();

    EXPECT_EQ(dlg.GetStep3().GetCaption().GetText(), QStringLiteral("Downloading/Conversion Complete!"));
    EXPECT_TRUE(dlg.GetStep3().GetSummary().GetText().startsWith(
        QString::fromStdWString(L"File: " + title + L".avi\nPath: " + folder.wide() + L"\n")))
        << dlg.GetStep3().GetSummary().GetText().toStdString();
    const std::string avi = folder.file(wide_to_utf8(title) + ".avi");
    const std::string probed = probe(avi);
    EXPECT_NE(probed.find("format_name=avi"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_tag_string=xvid"), std::string::npos) << probed;
    EXPECT_FALSE(std::ifstream(folder.file(wide_to_utf8(title) + ".flv")).good());
    EXPECT_GE(site.count("GET", "/videoplayback"), 1u);
}

} // namespace
