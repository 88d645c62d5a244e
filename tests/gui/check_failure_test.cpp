// Checks that fail for a request, through the real program offscreen: the
// URL check's "Sorry, can't parse URL" says on a second line why the page
// could not be fetched or its streams not reached, so that it reads
// differently from a page that came but could not be read.

#include <functional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "gui/tidemark_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/services/service_test_support.hpp"
#include "support/slow_name_lookup.hpp"

using namespace tidemark::testing;

namespace {

const QString kCantParse = QStringLiteral("Sorry, can't parse URL");
const std::string kPagePath = "/video/video.php?v=1015";

std::string system_text(boost::asio::error::basic_errors error)
{
    return boost::system::error_code(error).message();
}

site_reply status_reply(int status, const char* reason)
{
    site_reply reply;
    reply.status = status;
    reply.reason = reason;
    reply.body = "<html>no</html>";
    return reply;
}

// A Facebook video page, served by `site` or named elsewhere; returns the
// address to check. The second line the error box must show; empty: none.
struct check_failure_case {
    const char* name;
    std::function<std::string(loopback_site_server& site)> serve;
    std::string second_line;
};

class CheckFailureTest : public TidemarkFixture {
protected:
    const slow_name_lookup names;
    const host_override facebook{kd::service_hosts::facebook, "127.0.0.1"};
};

TEST_F(CheckFailureTest, TheBoxSaysWhyThePageCouldNotBeFetchedOrItsStreamsReached)
{
    const auto answering = [](int status, const char* reason) {
        return [status, reason](loopback_site_server& site) {
            site.route("GET", "/video/video.php", [status, reason](const site_request&) {
                return status_reply(status, reason);
            });
            return site.url(kPagePath);
        };
    };
    const check_failure_case cases[] = {
        {"the page's host refuses", [](loopback_site_server&) { return "http://" + refusing_authority() + kPagePath; },
         system_text(boost::asio::error::connection_refused)},
        {"the page is forbidden", answering(403, "Forbidden"), "The server answered 403 Forbidden"},
        {"the page is not found", answering(404, "Not Found"), "The server answered 404 Not Found"},
        {"the server fails", answering(500, "Internal Server Error"),
         "The server answered 500 Internal Server Error"},
        {"the page's host name is unknown",
         [this](loopback_site_server&) {
             kd::service_hosts::set(kd::service_hosts::facebook, "slow-lookup.test");
             return "http://" + names.missing_host() + kPagePath;
         },
         "The name \"" + names.missing_host() + "\" could not be found"},
        {"the name server fails to look the page's host up",
         [this](loopback_site_server&) {
             kd::service_hosts::set(kd::service_hosts::facebook, "slow-lookup.test");
             return "http://" + names.failing_host() + kPagePath;
         },
         "The name server failed to look up \"" + names.failing_host() + "\""},
        {"the stream host refuses every probe",
         [](loopback_site_server& site) {
             site.page("/video/video.php", fixture("facebook", "video.html", refusing_authority()));
             return site.url(kPagePath);
         },
         system_text(boost::asio::error::connection_refused)},
        // After checks that said why: a page that came but cannot be read
        // (its title is not UTF-8) has no second line.
        {"the page cannot be read",
         [](loopback_site_server& site) {
             site.page("/video/video.php", "<script>x(\"video_title\", \"caf\xe9\");</script>");
             return site.url(kPagePath);
         },
         ""},
    };
    CTidemarkDlg& dlg = open_main();
    for (const check_failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        kd::service_hosts::set(kd::service_hosts::facebook, "127.0.0.1");
        loopback_site_server site;
        check_url(QString::fromStdString(c.serve(site)));
        ASSERT_FALSE(timed_out);
        ASSERT_EQ(boxes.size(), 1u) << box_texts();
        const QString expected =
            c.second_line.empty() ? kCantParse : kCantParse + QLatin1Char('\n') + QString::fromStdString(c.second_line);
        EXPECT_EQ(boxes[0].text, expected);
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
        EXPECT_EQ(boxes[0].type, platform::MB_ICONERROR);
        EXPECT_FALSE(dlg.GetStep1().GetPlayersButton().isEnabled());
        EXPECT_FALSE(dlg.GetStep1().GetDevicesButton().isEnabled());
        EXPECT_EQ(dlg.GetShownPage(), 1);
    }
}

} // namespace
