// The second lines of the error boxes: what a failed request, a cut-short
// answer or a changed video tells the user.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "http/answer_validators.hpp"
#include "http/reconnect_pacing.hpp"
#include "http/reply_fault.hpp"
#include "urdl/http_error.hpp"
#include "urdl/name_lookup_error.hpp"

namespace {

using kestrel::downloader::request_fault;

// One row of the failure-sentence table: a label shown when the row fails, the error code, the
// address whose host a name-lookup sentence quotes, and the sentence expected back. The sentence
// is empty when the code carries no error.
struct fault_case {
    const char* name;
    boost::system::error_code ec;
    const char* url;
    std::string sentence;
};

// HTTP statuses read "The server answered" plus the number and, where known, its reason phrase;
// 599 has none, so only the number shows. Both name-lookup errors give one sentence quoting only
// the host, not the whole address. operation_not_supported against an https address gives the
// secure-address sentence. Refused and reset connections fall back to the system's own message for
// the code.
TEST(RequestFault, SaysWhatWentWrongInTheUsersWords)
{
    const std::vector<fault_case> cases = {
        {"no error", boost::system::error_code(), "http://h/v", ""},
        {"forbidden", urdl::http::to_error_code(403), "http://h/v", "The server answered 403 Forbidden"},
        {"not found", urdl::http::to_error_code(404), "http://h/v", "The server answered 404 Not Found"},
        {"server error", urdl::http::to_error_code(500), "http://h/v",
         "The server answered 500 Internal Server Error"},
        {"busy", urdl::http::to_error_code(503), "http://h/v", "The server answered 503 Service Unavailable"},
        {"unknown status", urdl::http::to_error_code(599), "http://h/v", "The server answered 599"},
        {"garbled head", urdl::http::malformed_response_headers, "http://h/v",
         "The server's answer could not be read"},
        {"redirect loop", urdl::http::too_many_redirects, "http://h/v",
         "The server redirected the request too many times"},
        {"unknown name", boost::asio::error::host_not_found, "http://cdn.example/v",
         "The name \"cdn.example\" could not be found"},
        {"name server down", boost::asio::error::host_not_found_try_again, "http://cdn.example/v",
         "The name \"cdn.example\" could not be found"},
        {"name server failed", urdl::name_server_failed, "http://cdn.example/v",
         "The name server failed to look up \"cdn.example\""},
        {"name server silent", urdl::name_server_silent, "http://cdn.example/v",
         "The name server did not answer for \"cdn.example\""},
        {"secure redirect", boost::asio::error::operation_not_supported, "https://cdn.example/v",
         "The server sent the video to a secure (https) address"},
        {"refused", boost::asio::error::connection_refused, "http://h/v",
         boost::system::error_code(boost::asio::error::connection_refused).message()},
        {"reset", boost::asio::error::connection_reset, "http://h/v",
         boost::system::error_code(boost::asio::error::connection_reset).message()},
    };
    // Each row is checked on its own; its name in the failure output tells which one broke.
    for (const fault_case& c : cases)
        EXPECT_EQ(c.sentence, request_fault(c.ec, urdl::url_parts(c.url))) << c.name;
}

// The host name comes from a page or a redirect: what the box shows of it
// is printable, short and cannot close the quotes early.
TEST(RequestFault, ShowsAHostNameSafely)
{
    // The host is overwritten after parsing, so the shown text can be tested with names no address
    // would parse to.
    urdl::url_parts at("http://h/v");
    at.host = std::string(200, 'x');
    const std::string shown = request_fault(boost::asio::error::host_not_found, at);
    // A 200-character name is cut to its first 40 characters followed by "...".
    EXPECT_EQ("The name \"" + std::string(40, 'x') + "...\" could not be found", shown);
    // The quote and the byte above 0x7f each become '?', so the shown name cannot end the quotes
    // it sits in.
    at.host = "a\"b\xff";
    EXPECT_EQ("The name \"a?b?\" could not be found", request_fault(boost::asio::error::host_not_found, at));
}

TEST(TransferFaults, NameHowFarTheDownloadCame)
{
    using namespace kestrel::downloader;
    // With the total known (true) the sentence names both counts: 27983872 of 67108865.
    EXPECT_EQ("The server stopped sending after 27983872 of 67108865 bytes",
              cut_short_fault(27983872, true, 67108865));
    // With the total unknown (false) the total argument is ignored and only the count received
    // shows.
    EXPECT_EQ("The server stopped sending after 10 bytes", cut_short_fault(10, false, 0));
    // stall_fault takes milliseconds: 300000 reads as 300 s, and 250 reads as 1 s rather than 0 s.
    EXPECT_EQ("The server sent nothing for 300 s", stall_fault(300000));
    EXPECT_EQ("The server sent nothing for 1 s", stall_fault(250));
}

// The header lists of a first and a later answer, and whether they must count as the same version.
struct version_case {
    const char* name;
    http_header_list first;
    http_header_list later;
    bool same;
};

TEST(AnswerValidators, TellAnotherVersionByWhatBothAnswersCarry)
{
    using namespace kestrel::downloader;
    const std::string date = "Sun, 13 Dec 2026 10:00:00 GMT";
    const std::string other_date = "Sun, 13 Dec 2026 11:00:00 GMT";
    // A strong ETag on both sides decides alone, with names matched in any case and blanks around
    // the value ignored. Weak (W/) tags decide nothing, so Last-Modified does. A validator carried
    // by only one side decides nothing; with nothing to compare, the answers count as the same.
    const std::vector<version_case> cases = {
        {"nothing to compare", {}, {}, true},
        {"same strong tag", {{"ETag", "\"a\""}}, {{"etag", " \"a\" "}}, true},
        {"another strong tag", {{"ETag", "\"a\""}}, {{"ETag", "\"b\""}}, false},
        {"tag decides over the date", {{"ETag", "\"a\""}, {"Last-Modified", date}},
         {{"ETag", "\"a\""}, {"Last-Modified", other_date}}, true},
        {"weak tags fall back to the date", {{"ETag", "W/\"a\""}, {"Last-Modified", date}},
         {{"ETag", "W/\"a\""}, {"Last-Modified", other_date}}, false},
        {"only one carries a tag", {{"ETag", "\"a\""}, {"Last-Modified", date}}, {{"Last-Modified", date}}, true},
        {"another date", {{"Last-Modified", date}}, {{"Last-Modified", other_date}}, false},
        {"the date only on one side", {{"Last-Modified", date}}, {}, true},
    };
    for (const version_case& c : cases)
        EXPECT_EQ(c.same, same_version(read_validators(c.first), read_validators(c.later))) << c.name;
}

// Delays double after each attempt that brought nothing: 1000, 2000, 4000. After three,
// may_try_again turns false.
TEST(ReconnectPacing, WaitsLongerEachFruitlessAttemptAndStartsAgainAfterProgress)
{
    kestrel::downloader::reconnect_pacing pacing(1000);
    std::vector<long> delays;
    while (pacing.may_try_again())
        delays.push_back(pacing.next_attempt());
    EXPECT_EQ((std::vector<long>{1000, 2000, 4000}), delays);
    // Progress starts the count again, so the next attempt waits the first delay again.
    pacing.note_progress();
    ASSERT_TRUE(pacing.may_try_again());
    EXPECT_EQ(1000, pacing.next_attempt());
}

} // namespace
