/*
 * Checks the HTTP error category reached through to_error_code: the message for each library value
 * and status, the category name, which codes match the generic permission-denied and missing-file
 * conditions, and that codes compare by both value and category. Values 1 to 5 are the library's
 * own failures and 100 and above are HTTP statuses. Unknown values, including 0, 306 and
 * negatives, share one fallback message.
 */
#include "urdl/http_error.hpp"

#include <gtest/gtest.h>

namespace {

namespace errc = boost::system::errc;

TEST(http_error, messages)
{
    // Known statuses sit next to values without a text of their own; 306, for example, lies
    // between 302 and 307 but still gets the fallback message.
    const struct { int value; const char* text; } cases[] = {
        {1, "Malformed status line"},     {2, "Malformed response headers"},
        {3, "Too many redirects"},        {4, "Malformed chunked body"},
        {5, "Chunked body cut short"},    {100, "Continue"},
        {200, "OK"},                      {203, "Non-authoritative information"},
        {206, "Partial content"},         {301, "Moved permanently"},
        {302, "Found"},                   {307, "Temporary redirect"},
        {404, "Not found"},               {408, "Request time-out"},
        {416, "Requested range not satisfiable"}, {505, "HTTP version not supported"},
        {306, "Unknown HTTP error"},      {0, "Unknown HTTP error"},
        {999, "Unknown HTTP error"},      {-1, "Unknown HTTP error"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.text, urdl::http::to_error_code(c.value).message()) << c.value;
        EXPECT_STREQ("HTTP", urdl::http::to_error_code(c.value).category().name());
    }
}

TEST(http_error, conditions_of_access_and_missing_resources)
{
    const auto denied = errc::make_error_condition(errc::permission_denied);
    const auto missing = errc::make_error_condition(errc::no_such_file_or_directory);
    // 404 matches the missing-file condition and 401 and 403 match permission denied, so callers
    // can test a generic condition without knowing the category; 500 matches neither.
    EXPECT_EQ(urdl::http::to_error_code(404), missing);
    EXPECT_NE(urdl::http::to_error_code(404), denied);
    EXPECT_EQ(urdl::http::to_error_code(401), denied);
    EXPECT_EQ(urdl::http::to_error_code(403), denied);
    EXPECT_NE(urdl::http::to_error_code(500), denied);
    EXPECT_NE(urdl::http::to_error_code(500), missing);
    // Other values stay in the category.
    const auto c = urdl::http::to_error_code(500).default_error_condition();
    EXPECT_EQ(500, c.value());
    EXPECT_EQ(&urdl::http::error_category(), &c.category());
}

TEST(http_error, codes_compare_by_value_and_category)
{
    EXPECT_EQ(urdl::http::to_error_code(206), urdl::http::to_error_code(206));
    EXPECT_NE(urdl::http::to_error_code(206), boost::system::error_code());
    EXPECT_TRUE(urdl::http::to_error_code(206));
    // Equality needs the same category as well as the same value, so HTTP value 2 differs from the
    // generic missing-file code even where the numbers coincide.
    EXPECT_NE(urdl::http::to_error_code(2), errc::make_error_code(errc::no_such_file_or_directory));
    EXPECT_EQ(urdl::http::to_error_code(1), boost::system::error_code(urdl::http::malformed_status_line));
    // The enumerators convert implicitly to an error_code in the HTTP category.
    boost::system::error_code ec = urdl::http::malformed_response_headers;
    EXPECT_EQ(2, ec.value());
    EXPECT_EQ(&urdl::http::error_category(), &ec.category());
}

} // namespace
