// The heads of a stream's answers as HTTP allows them, and as it does not,
// through the real program offscreen, for the single request and for the
// ranged transfer: blanks around a value, no blank after the colon, an
// empty value, a list of equal lengths, codings that leave the bytes as
// they are and a folded trailer give the video; lengths that disagree or
// do not read, and a chunked framing applied twice, fail the download
// saying why, with nothing written.

#include <filesystem>
#include <string>
#include <tuple>

#include "app/app_test_support.hpp"
#include "gui/tidemark_fixture.hpp"
#include "http/reply_fault.hpp"
#include "media/media_downloader.hpp"
#include "support/loopback_server.hpp"
#include "support/range_answer_server.hpp"
#include "support/services/service_test_support.hpp"
#include "support/test_files.hpp"

using namespace tidemark::testing;
using kestrel::downloader::media_downloader;

namespace {

// The stream. With the check's length and a duration of 100 s the ranged
// transfer asks for ranges of 2800 bytes.
const std::string& stream()
{
    static const std::string bytes = random_bytes(8000, 73);
    return bytes;
}

std::string plain(const std::string& body)
{
    return body;
}

// The body in chunked framing, in pieces of 1000 bytes.
std::string chunked(const std::string& body)
{
    return chunked_framing(body, 1000);
}

std::string chunked_twice(const std::string& body)
{
    return chunked(chunked(body));
}

std::string chunked_with_a_folded_trailer(const std::string& body)
{
    return chunked_framing(body, 1000, "", "X-Digest: first part\r\n  second part\r\n\tthird part\r\nX-End: 1\r\n");
}

struct head_case {
    const char* name;
    // The answer's header lines (each ending in CR LF) for a body of n
    // bytes, besides Content-Type and Content-Range.
    std::string (*fields)(std::size_t n);
    std::string (*frame)(const std::string& body);
    // The first answer's body stops after 10 bytes and the connection
    // closes; the later answers are whole.
    bool cut_short;
    // Null: the download completes with the stream. Otherwise it fails,
    // with nothing written, and this second line in its box. Empty: it
    // either fails (any second line) or, continued from the bytes written,
    // completes with the stream; it never completes with less.
    const char* reason;
    // The check gave the stream's size; without it only the answer's own
    // length tells a whole answer from a cut one.
    bool checked = true;
};

void PrintTo(const head_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string n_text(std::size_t n)
{
    return std::to_string(n);
}

const std::string length_fault = kestrel::downloader::length_fault();
const std::string chunked_twice_fault = kestrel::downloader::encoding_fault("chunked");

const head_case head_cases[] = {
    {"BlanksAndATabAroundTheLength",
     [](std::size_t n) { return "Content-Length:    " + n_text(n) + "   \t\r\n"; }, plain, false, nullptr},
    {"NoBlankAfterTheColonAndAnEmptyValue",
     [](std::size_t n) { return "Content-Length:" + n_text(n) + "\r\nX-Empty:\r\n"; }, plain, false, nullptr},
    {"ListOfEqualLengths", [](std::size_t n) { return "Content-Length: " + n_text(n) + ", " + n_text(n) + "\r\n"; },
     plain, false, nullptr},
    // The length still tells that the answer came short.
    {"ListOfEqualLengthsCutShortOnce",
     [](std::size_t n) { return "Content-Length: " + n_text(n) + ", " + n_text(n) + "\r\n"; }, plain, true, "",
     false},
    {"ListOfDifferentLengths",
     [](std::size_t n) { return "Content-Length: " + n_text(n) + ", " + n_text(n + 1) + "\r\n"; }, plain, false,
     length_fault.c_str()},
    {"TwoHeadersOfDifferentLengths",
     [](std::size_t n) { return "Content-Length: " + n_text(n) + "\r\nContent-Length: " + n_text(n + 1) + "\r\n"; },
     plain, false, length_fault.c_str()},
    {"LengthThatIsNoNumber", [](std::size_t) { return std::string("Content-Length: lots\r\n"); }, plain, false,
     length_fault.c_str()},
    {"ChunkedThenIdentity", [](std::size_t) { return std::string("Transfer-Encoding: chunked, identity\r\n"); },
     chunked, false, nullptr},
    {"ChunkedTwice", [](std::size_t) { return std::string("Transfer-Encoding: chunked, chunked\r\n"); },
     chunked_twice, false, chunked_twice_fault.c_str()},
    {"FoldedTrailer", [](std::size_t) { return std::string("Transfer-Encoding: chunked\r\n"); },
     chunked_with_a_folded_trailer, false, nullptr},
};

// The answer to one request in the case's shape: the whole stream for a
// request from its start without an end (the single request), the part
// asked for otherwise.
std::string answer(const head_case& c, const range_request& r)
{
    const std::string& content = stream();
    const bool whole = r.first == 0 && r.last == std::string::npos;
    const std::size_t last = std::min(r.last, content.size() - 1);
    if (r.first >= content.size())
        return range_reply(content, r);
    const std::string body = content.substr(r.first, last - r.first + 1);
    std::string head = whole ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
    head += "Content-Type: video/mp4\r\n";
    if (!whole)
        head += "Content-Range: bytes " + n_text(r.first) + "-" + n_text(last) + "/" + n_text(content.size()) + "\r\n";
    head += c.fields(body.size()) + "\r\n";
    const std::string sent = c.frame(body);
    return head + (c.cut_short && r.n == 0 ? sent.substr(0, 10) : sent);
}

class AnswerHeadsTest : public TidemarkFixture, public ::testing::WithParamInterface<std::tuple<head_case, bool>> {
protected:
    // Offers the MP4 stream at `url`, of the stream's size by the check or
    // of none, and picks it from the devices' menu; as a YouTube video of
    // 100 s it goes by ranges.
    void choose_stream(const std::string& url, bool ranged, bool checked)
    {
        const std::uint64_t size = checked ? stream().size() : kestrel::downloader::unknown_content_length;
        answer_check({format(url, "video/mp4", size, 7, 3, ranged ? 100000 : 0)}, "clip");
        main->GetStep1().BuildFormatMenus();
        ASSERT_TRUE(choose_entry(false, 100, folder.path()));
    }

    // The stream's own address names the service: the loopback server
    // passes for YouTube, so a download with a duration goes by ranges.
    host_override youtube{kd::service_hosts::youtube, "127.0.0.1"};
    ScratchFolder folder;
};

TEST_P(AnswerHeadsTest, GiveTheVideoOrFailSayingWhy)
{
    const head_case& c = std::get<0>(GetParam());
    const bool ranged = std::get<1>(GetParam());
    range_answer_server server([&c](const range_request& r) { return answer(c, r); });
    open_main();
    ASSERT_NO_FATAL_FAILURE(choose_stream(server.url(), ranged, c.checked));

    const std::string clip = folder.file("clip.mp4");
    if (c.reason && *c.reason == '\0') {
        ASSERT_TRUE(gui_pump_until(
            [&] {
                return reports_have(WM_DOWNLOAD_STATE, media_downloader::stateError)
                       || (main->GetShownPage() == 3
                           && reports_have(WM_DOWNLOAD_STATE, media_downloader::stateCompleted));
            },
            std::chrono::seconds(60)));
        deliver();
        if (reports_have(WM_DOWNLOAD_STATE, media_downloader::stateCompleted)) {
            EXPECT_TRUE(boxes.empty()) << box_texts();
            EXPECT_TRUE(read_file(clip) == stream()) << "completed with " << read_file(clip).size() << " bytes";
        } else {
            ASSERT_EQ(boxes.size(), 1u) << box_texts();
            EXPECT_EQ(boxes[0].text.section(QLatin1Char('\n'), 0, 0), kDownloadError);
        }
    } else if (!c.reason) {
        ASSERT_TRUE(wait_for_page(3)) << box_texts();
        EXPECT_TRUE(boxes.empty()) << box_texts();
        EXPECT_EQ(main->GetStep3().GetCaption().GetText(), QStringLiteral("Downloading Complete!"));
        EXPECT_TRUE(read_file(clip) == stream()) << "clip.mp4 is not the stream";
    } else {
        ASSERT_NO_FATAL_FAILURE(expect_download_error(c.reason));
        EXPECT_FALSE(std::filesystem::exists(clip));
    }
    // The transfer meant went.
    ASSERT_FALSE(server.ranges().empty());
    EXPECT_EQ(server.ranges()[0].empty(), !ranged) << server.ranges()[0];
}

INSTANTIATE_TEST_SUITE_P(Heads, AnswerHeadsTest, ::testing::Combine(::testing::ValuesIn(head_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<head_case, bool>>& info) {
                             return std::string(std::get<0>(info.param).name)
                                    + (std::get<1>(info.param) ? "_Ranged" : "_Single");
                         });

} // namespace
