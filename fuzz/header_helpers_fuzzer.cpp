// Feeds arbitrary bytes to the readers of reply headers: as a raw header
// block (split, content type and length, cookies, content ranges) and as a
// single Set-Cookie or Content-Range value.
//
// Checked besides memory safety: no reader throws (but the documented
// bad_lexical_cast of a Content-Length that is not a number); split pairs
// hold no line break and no blank at either end of the value; a length
// reads only when every Content-Length agrees on it; a content range that
// reads has no negative number, and a reply range that reads is a range
// (start <= end < total < 2^63); a Retry-After that reads is a wait of no
// less than nothing; and the cookie reader gives what the pattern it
// replaced gives, wherever that pattern finishes.

#include "http/http_headers.hpp"
#include "http/retry_after.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The pattern the cookie reader followed before it became one pass; it
// gives up with std::runtime_error on tangled values.
bool reference_set_cookie(const std::string& value, std::string& cookie)
{
    static const boost::regex pair("\\s*([^=;]+)\\s*=\\s*([^;]*)");
    try
    {
        boost::smatch match;
        cookie = boost::regex_search(value, match, pair) ? match.str(1) + "=" + match.str(2) : std::string();
        return true;
    }
    catch (const std::runtime_error&)
    {
        return false;
    }
}

// Values longer than this are not matched against the old pattern, whose
// time grows with the cube of the length.
const std::size_t reference_limit = 128;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    const http_header_list headers = split_http_headers(input);
    for (const auto& header : headers)
    {
        require(!header.first.empty());
        require(header.first.find_first_of("\r\n\f") == std::string::npos);
        require(header.second.find_first_of("\r\n\f") == std::string::npos);
        const std::string& value = header.second;
        require(value.empty() || (value.front() != ' ' && value.front() != '\t'));
        require(value.empty() || (value.back() != ' ' && value.back() != '\t'));
    }

    std::string content_type;
    std::uint64_t length = 0;
    try
    {
        if (get_content_type_and_length(headers, content_type, length))
            require(content_type_is_video(content_type));
    }
    catch (const boost::bad_lexical_cast&)
    {
    }
    std::uint64_t reply_length = 7;
    const reply_length_header how = find_reply_length(headers, reply_length);
    require(how == reply_length_header::readable || reply_length == 7);
    std::uint64_t found = 0;
    require(find_content_length(headers, found) == (how == reply_length_header::readable));
    require(how != reply_length_header::readable || found == reply_length);
    std::string coding;
    if (find_body_encoding(headers, coding))
        require(!coding.empty());

    collect_cookies(headers);
    const std::string cookie = parse_set_cookie(input);
    if (!cookie.empty())
        require(cookie.find('=') != std::string::npos && cookie.find(';') == std::string::npos);
    std::string expected;
    if (input.size() <= reference_limit && reference_set_cookie(input, expected))
        require(cookie == expected);

    content_range range;
    if (parse_content_range(input, range))
        require(range.start >= 0 && range.end >= 0 && range.total >= 0);
    if (find_content_range(headers, range))
        require(range.start >= 0 && range.end >= 0 && range.total >= 0);

    // A reply range that reads is one a transfer can add and subtract with.
    const std::uint64_t range_limit = std::uint64_t(1) << 63;
    reply_range reply;
    if (parse_reply_range(input, reply))
    {
        require(reply.start <= reply.end && reply.end < range_limit && reply.total < range_limit);
        require(reply.satisfied || reply.total_known);
        require(!reply.satisfied || !reply.total_known || reply.end < reply.total);
    }
    find_reply_range(headers, reply);

    std::chrono::milliseconds wait(-1);
    if (kestrel::downloader::read_retry_after(headers, std::chrono::system_clock::now(), wait))
        require(wait.count() >= 0);
    if (kestrel::downloader::read_retry_after({{"Retry-After", input}}, std::chrono::system_clock::now(), wait))
        require(wait.count() >= 0);
    return 0;
}
