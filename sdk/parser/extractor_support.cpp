#include "parser/extractor_support.hpp"

#include <limits>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "http/http_headers.hpp"
#include "http/http_utils.hpp"
#include "http/text_decoding.hpp"
#include "parser/url_parser.hpp"

namespace kestrel {
namespace downloader {

service_page fetch_service_page(const std::string& url, const std::string& connection)
{
    std::string headers;
    service_page page;
    if (!download_page(url, headers, page.body, std::string(), connection))
        throw url_parser::exception();
    page.cookies = collect_cookies(split_http_headers(headers));
    return page;
}

boost::shared_ptr<std::vector<unsigned char>> fetch_thumbnail(const std::string& url)
{
    try {
        std::string headers;
        std::string body;
        if (!download_page(url, headers, body, std::string(), std::string()))
            return boost::shared_ptr<std::vector<unsigned char>>();
        return boost::make_shared<std::vector<unsigned char>>(body.begin(), body.end());
    } catch (...) {
        return boost::shared_ptr<std::vector<unsigned char>>();
    }
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::int32_t duration_ms_from_seconds(const std::string& seconds)
{
    int value = 0;
    if (!boost::conversion::try_lexical_convert(seconds, value))
        return 0;
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max() / 1000)
        return 0;
    return static_cast<std::int32_t>(value * 1000);
}

std::string json_string_member_pattern(const std::string& key)
{
    return "\"" + key + "\"\\s*:\\s*\"([^\"]*)\"";
}

std::string json_string_value(const std::string& text, const std::string& key)
{
    return regex_first_group(json_string_member_pattern(key), text);
}

std::string json_number_value(const std::string& text, const std::string& key)
{
    return regex_first_group("\"" + key + "\"\\s*:\\s*([\\d]+)", text);
}

std::string chained_first_group(const std::string& text, const std::vector<std::string>& literals,
                                const std::string& tail)
{
    std::string::size_type position = 0;
    for (const std::string& literal : literals) {
        const std::string::size_type found = text.find(literal, position);
        if (found == std::string::npos)
            return std::string();
        position = found + literal.size();
    }
    return regex_first_group(tail, text.begin() + static_cast<std::ptrdiff_t>(position), text.end());
}

} // namespace downloader
} // namespace kestrel
