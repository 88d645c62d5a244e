/*
 * Exercises base pieces: an SDK error thrown with BOOST_THROW_EXCEPTION is caught as
 * kestrel::errors::dt_error or std::exception with fixed text, keeps its API-function tag and
 * throw line, and survives a boost::exception_ptr round trip. It also checks that impl_base cannot
 * be copied but has a virtual destructor, and that UTF-8 to wide conversion round-trips while
 * malformed input throws. Last, it checks that the trace streams stay good under writes from four
 * threads at once.
 */
#include <atomic>
#include <iomanip>
#include <stdexcept>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/impl_base.hpp"
#include "base/string_conv.hpp"
#include "base/trace.hpp"

namespace {

void throw_sdk_error()
{
    // BOOST_THROW_EXCEPTION records the throw location, which the first test reads back as
    // throw_line, besides the "connect" tag attached here.
    BOOST_THROW_EXCEPTION(kestrel::errors::error() << boost::errinfo_api_function("connect"));
}

TEST(SdkErrors, EveryErrorReadsTheSameAndCarriesItsOperation)
{
    try {
        throw_sdk_error();
        // Reached only if throw_sdk_error returned without throwing.
        FAIL() << "no exception";
    } catch (const kestrel::errors::dt_error& e) {
        EXPECT_STREQ("kestrel sdk error", e.what());
        const char* const* api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(nullptr, api);
        EXPECT_STREQ("connect", *api);
        EXPECT_NE(nullptr, boost::get_error_info<boost::throw_line>(e));
    }
}

TEST(SdkErrors, CaughtAsStdExceptionAndCopiedIntoAnExceptionPointer)
{
    boost::exception_ptr held;
    try {
        throw_sdk_error();
    } catch (const std::exception& e) {
        EXPECT_STREQ("kestrel sdk error", e.what());
        held = boost::current_exception();
    }
    ASSERT_TRUE(held);
    EXPECT_THROW(boost::rethrow_exception(held), kestrel::errors::error);
}

TEST(SdkErrors, ImplBaseIsNotCopyable)
{
    EXPECT_FALSE(std::is_copy_constructible<kestrel::impl_base>::value);
    EXPECT_TRUE(std::has_virtual_destructor<kestrel::impl_base>::value);
}

TEST(StringConversion, RoundTripsAndEdges)
{
    EXPECT_EQ(L"", utf8_to_wide(""));
    EXPECT_EQ("\xC3\xA9", wide_to_utf8(L"\u00e9"));
    // U+1F600 takes four UTF-8 bytes and lies outside the Basic Multilingual Plane, so this covers
    // the longest sequence.
    EXPECT_EQ(L"caf\u00e9 \u4e2d\U0001F600", utf8_to_wide("caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80"));
    const std::wstring mixed = L"a\u00e9\u4e2d\U0001F600z";
    EXPECT_EQ(mixed, utf8_to_wide(wide_to_utf8(mixed)));
}

TEST(StringConversion, MalformedUtf8Throws)
{
    // Cases: a two-byte sequence cut off at the end, a byte never valid in UTF-8, and a
    // continuation byte with no lead byte.
    for (const std::string& bad : {std::string("abc\xC3"), std::string("\xFF"), std::string("a\x80z")}) {
        try {
            utf8_to_wide(bad);
            ADD_FAILURE() << "accepted malformed text of " << bad.size() << " bytes";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ("character conversion failed", e.what());
        }
    }
}

TEST(TraceStream, SwallowsEverythingFromManyThreads)
{
    std::atomic<int> good_writers(0);
    boost::thread_group writers;
    for (int t = 0; t < 4; ++t)
        writers.create_thread([&good_writers] {
            for (int i = 0; i < 10000; ++i)
                trace_stream << "line " << std::setw(8) << std::hex << i << 2.5 << std::string("s") << std::endl;
            if (trace_stream.good())
                ++good_writers;
        });
    writers.join_all();
    EXPECT_EQ(4, good_writers);
    EXPECT_TRUE(trace_stream.good());
    wtrace_stream << L"wide " << 42 << std::endl;
    EXPECT_TRUE(wtrace_stream.good());
    EXPECT_EQ("Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)", default_user_agent);
}

} // namespace
