// Addresses as people paste them into page 1, through the real URL check,
// offscreen, against the loopback stand-in of YouTube: blanks, tabs and
// line breaks that a copy from a page or a terminal brings at either end
// (invisible in the box), and schemes and host names in capitals. Each is
// checked as the address it names, and the box then shows it trimmed; a box
// of blanks alone counts as empty.

#include <QApplication>
#include <QClipboard>

#include <ostream>
#include <string>

#include "gui/tidemark_fixture.hpp"
#include "support/services/service_test_support.hpp"
#include "support/services/youtube_stand_in.hpp"

using namespace tidemark::testing;

namespace {

struct pasted_case {
    const char* name;
    // What is pasted; "{{PORT}}" stands for the stand-in's port, "{{ID}}"
    // for its video id (whose case matters).
    std::string pasted;
    // What the box shows after the check.
    std::string shown;
    // The message the check ends with; empty for a check that finds the
    // video.
    std::string message;
};

void PrintTo(const pasted_case& c, std::ostream* out)
{
    *out << c.name;
}

class PastedAddressTest : public TidemarkFixture, public ::testing::WithParamInterface<pasted_case> {
protected:
    scratch_directory scratch;  // the page logs go here
    youtube_stand_in site;
    // A host name with letters, which the stand-in answers as YouTube.
    host_override youtube{kd::service_hosts::youtube, "localhost"};

    std::string filled_in(const std::string& text)
    {
        std::string filled = boost::algorithm::replace_all_copy(text, "{{PORT}}", std::to_string(site.site().port()));
        return boost::algorithm::replace_all_copy(filled, "{{ID}}", stand_in_video_id);
    }
};

TEST_P(PastedAddressTest, IsCheckedAsTheAddressItNames)
{
    const pasted_case& c = GetParam();
    CTidemarkDlg& dlg = open_main();
    CCustomUrlEdit& box = dlg.GetStep1().GetUrlEdit();

    QApplication::clipboard()->setText(QString::fromStdString(filled_in(c.pasted)));
    box.clear();
    box.paste();
    ASSERT_EQ(box.text().toStdString(), filled_in(c.pasted)) << "the box holds what was pasted";
    check_url(box.text());
    ASSERT_FALSE(timed_out);

    EXPECT_EQ(box.text().toStdString(), filled_in(c.shown));
    if (c.message.empty()) {
        EXPECT_TRUE(boxes.empty()) << box_texts();
        EXPECT_TRUE(dlg.GetStep1().GetDevicesButton().isEnabled());
        EXPECT_FALSE(dlg.GetStep1().GetTitleEdit().text().isEmpty());
        EXPECT_GE(site.count("GET", "/watch"), 1u);
    } else {
        ASSERT_EQ(boxes.size(), 1u) << box_texts();
        EXPECT_EQ(boxes[0].text.toStdString(), c.message);
        EXPECT_EQ(site.count("GET", "/watch"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pasted, PastedAddressTest,
    ::testing::Values(
        pasted_case{"trailing_line_feed", "http://localhost:{{PORT}}/watch?v={{ID}}\n",
                    "http://localhost:{{PORT}}/watch?v={{ID}}", ""},
        pasted_case{"leading_blank_and_tab", " \thttp://localhost:{{PORT}}/watch?v={{ID}}",
                    "http://localhost:{{PORT}}/watch?v={{ID}}", ""},
        pasted_case{"trailing_carriage_return_and_line_feed", "http://localhost:{{PORT}}/watch?v={{ID}}\r\n",
                    "http://localhost:{{PORT}}/watch?v={{ID}}", ""},
        pasted_case{"line_feed_blank_and_tab_around_an_address_without_scheme",
                    "\n localhost:{{PORT}}/watch?v={{ID}} \t", "localhost:{{PORT}}/watch?v={{ID}}", ""},
        pasted_case{"only_blanks_tabs_and_line_breaks", " \t\r\n ", "", "Please specify valid URL"},
        pasted_case{"scheme_and_host_in_capitals", "HTTP://LOCALHOST:{{PORT}}/watch?v={{ID}}",
                    "HTTP://LOCALHOST:{{PORT}}/watch?v={{ID}}", ""},
        pasted_case{"host_in_mixed_case_without_scheme", "LocalHost:{{PORT}}/watch?v={{ID}}",
                    "LocalHost:{{PORT}}/watch?v={{ID}}", ""}),
    [](const ::testing::TestParamInfo<pasted_case>& info) { return std::string(info.param.name); });

} // namespace
