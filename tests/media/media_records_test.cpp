/*
 * Tests the media records: how a MIME type maps to a container code, what the URL and info handles
 * keep, and how finish_video_entry builds a video entry. finish_video_entry sorts the formats by
 * quality, lowest first, keeping input order among equal qualities, and turns the UTF-8 title into
 * a wide string. Copies of media_download_list share one Impl record through its shared pointer.
 * url_parser_result holds shared owners of its entries, so they outlive the vector they were built
 * from.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "media/media_download_list.hpp"
#include "media/media_types.hpp"
#include "media/url_parser_result.hpp"

namespace kd = kestrel::downloader;

namespace {

// Only the quality and the URL vary here. Tests use the URL as a label and read it back after
// sorting to see where each format ended up.
kd::media_format make_format(std::int32_t quality, const std::string& url)
{
    return kd::media_format(
        boost::make_shared<kd::media_url_handle>(url, "video/mp4", 100, "", ""),
        boost::make_shared<kd::media_info_handle>(0, quality, kd::container_mp4, 2, 2, 0));
}

// Only exact lowercase strings map to a container: a capital letter, parameters after a semicolon,
// another type or the empty string all give container_unknown.
TEST(MediaTypeFromMime, ExactMimeTypesOnly)
{
    const struct {
        const char* mime;
        int container;
    } cases[] = {
        {"video/flv", kd::container_flv},
        {"video/x-flv", kd::container_flv},
        {"video/mp4", kd::container_mp4},
        {"video/3gpp", kd::container_3gp},
        {"video/webm", kd::container_webm},
        {"video/MP4", kd::container_unknown},
        {"video/mp4; codecs=\"avc1.42001E\"", kd::container_unknown},
        {"text/html", kd::container_unknown},
        {"", kd::container_unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.container, kd::media_type_from_mime(c.mime)) << c.mime;
}

TEST(MediaHandles, KeepWhatTheProbeFoundAndNoReservedValue)
{
    // An all-ones length (~0 in 64 bits, 18446744073709551615) comes back unchanged, so it is not
    // truncated on the way in.
    const kd::media_url_handle url("http://h/v", "video/flv", ~std::uint64_t(0), "a=1", "");
    EXPECT_EQ("http://h/v", url.url());
    EXPECT_EQ("video/flv", url.content_type());
    EXPECT_EQ(18446744073709551615ull, url.content_length());
    EXPECT_EQ("a=1", url.cookies());

    // Here 77 goes in as the first argument and reserved() still reads 0, while a negative
    // duration of -1 is kept as given.
    const kd::media_info_handle info(77, 5, kd::container_flv, 3, 3, -1);
    EXPECT_EQ(0, info.reserved());
    EXPECT_EQ(5, info.quality());
    EXPECT_EQ(-1, info.duration_ms());
}

TEST(FinishVideoEntry, SortsByQualityKeepingProbeOrderAmongEquals)
{
    // Qualities 8, 1, 5, 8 must come out as 1, 5, 8, 8, with "first 8" still ahead of "second 8",
    // so the sort has to be stable.
    std::vector<kd::media_format> formats = {make_format(8, "first 8"), make_format(1, "unknown"),
                                             make_format(5, "720"), make_format(8, "second 8")};
    const auto thumbnail = boost::make_shared<std::vector<unsigned char>>(3, 0xFF);
    // The title goes in as the UTF-8 bytes of "café": title() gives the wide form, and title_utf8
    // keeps the bytes.
    const auto entry = kd::finish_video_entry(formats, "caf\xC3\xA9", thumbnail, 61000,
                                              "http://h/watch", boost::shared_ptr<kd::subtitles_youtube>());
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->parsed);
    const std::vector<kd::media_format>& sorted = entry->impl->formats;
    ASSERT_EQ(4u, sorted.size());
    const char* order[] = {"unknown", "720", "first 8", "second 8"};
    for (std::size_t i = 0; i < sorted.size(); ++i)
        EXPECT_EQ(order[i], sorted[i].first->url());
    EXPECT_EQ(L"caf\u00e9", entry->title());
    EXPECT_EQ("caf\xC3\xA9", entry->impl->title_utf8);
    // Comparing shared_ptrs compares pointers, so the entry must hold the same thumbnail buffer,
    // not a copy.
    EXPECT_EQ(thumbnail, entry->impl->thumbnail);
    EXPECT_EQ(61000, entry->impl->duration_ms);
    EXPECT_EQ("http://h/watch", entry->impl->page_url);
    EXPECT_FALSE(entry->impl->subtitles);
}

TEST(FinishVideoEntry, EqualCodesKeepProbeOrderInLongLists)
{
    std::vector<kd::media_format> formats;
    // Even i gets quality 7 and odd i gets 4, which makes twenty ties on each side instead of one
    // pair.
    for (int i = 0; i < 40; ++i)
        formats.push_back(make_format(i % 2 ? 4 : 7, std::to_string(i)));
    const auto entry = kd::finish_video_entry(formats, "t", nullptr, 0, "p", nullptr);
    const std::vector<kd::media_format>& sorted = entry->impl->formats;
    ASSERT_EQ(40u, sorted.size());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const int q0 = sorted[i - 1].second->quality(), q1 = sorted[i].second->quality();
        ASSERT_LE(q0, q1);
        if (q0 == q1) {
            // The labels are compared as numbers, because as strings "10" sorts before "9".
            EXPECT_LT(std::stoi(sorted[i - 1].first->url()), std::stoi(sorted[i].first->url()));
        }
    }
}

TEST(FinishVideoEntry, EntryWithoutFormatsKeepsEverythingElse)
{
    const auto thumbnail = boost::make_shared<std::vector<unsigned char>>(1, 1);
    // An empty format list still yields a full entry.
    const auto entry = kd::finish_video_entry({}, "title", thumbnail, 5, "http://h/p", nullptr);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->impl->formats.empty());
    EXPECT_EQ(L"title", entry->title());
    EXPECT_EQ(thumbnail, entry->impl->thumbnail);
    EXPECT_EQ(5, entry->impl->duration_ms);
    EXPECT_EQ("http://h/p", entry->impl->page_url);
}

TEST(FinishVideoEntry, MalformedUtf8TitleThrows)
{
    // "\xC3" is a UTF-8 lead byte with nothing after it, and the title conversion throws
    // logic_error instead of returning an entry.
    EXPECT_THROW(kd::finish_video_entry({}, "\xC3", nullptr, 0, "p", nullptr), std::logic_error);
}

TEST(MediaDownloadList, CopiesShareOneRecord)
{
    // The record is built directly with a wide title; the false passed on the next line becomes
    // the copy's parsed flag.
    const auto impl = boost::make_shared<kd::media_download_list::Impl>(L"w", "u", nullptr, 0, "p", nullptr);
    const kd::media_download_list a(impl, false);
    const kd::media_download_list b = a;
    EXPECT_EQ(a.impl, b.impl);
    EXPECT_FALSE(b.parsed);
    EXPECT_EQ(L"w", b.title());
    // A list with a null record answers title() with an empty wide string.
    EXPECT_EQ(std::wstring(), kd::media_download_list(nullptr, true).title());
}

TEST(UrlParserResult, EmptyItemGivesNoEntries)
{
    // A null item gives zero entries, not one null entry.
    const kd::url_parser_result result{boost::shared_ptr<kd::media_download_list>()};
    EXPECT_EQ(0u, result.size());
    EXPECT_THROW(result.get(0), std::out_of_range);
}

TEST(UrlParserResult, HoldsItsEntriesAndReleasesThemWhenDestroyed)
{
    const auto one = kd::finish_video_entry({}, "1", nullptr, 0, "p1", nullptr);
    const auto two = kd::finish_video_entry({}, "2", nullptr, 0, "p2", nullptr);
    boost::weak_ptr<kd::media_download_list> watched;
    boost::shared_ptr<kd::url_parser_result> result;
    {
        std::vector<boost::shared_ptr<kd::media_download_list>> items = {one, two};
        // A third, separate record copied from one, seen only through a weak pointer so the test
        // can tell when its last owner lets go.
        auto held = boost::make_shared<kd::media_download_list>(*one);
        watched = held;
        items.push_back(held);
        // When the block ends, the vector and held are destroyed; after that, the result is the
        // only owner of the third record.
        result = boost::make_shared<kd::url_parser_result>(items);
    }
    // The list and the third entry's own pointer are gone; the result keeps
    // its copy.
    ASSERT_EQ(3u, result->size());
    EXPECT_EQ(one, result->get(0));
    EXPECT_EQ(two, result->get(1));
    // Indexes run 0 to 2 here, so 3 throws.
    EXPECT_THROW(result->get(3), std::out_of_range);
    EXPECT_FALSE(watched.expired());
    // Dropping the result releases its entries, and the third record, having no other owner, is
    // freed.
    result.reset();
    EXPECT_TRUE(watched.expired());

    // The single-pointer constructor gives exactly one entry.
    const kd::url_parser_result single(one);
    ASSERT_EQ(1u, single.size());
    EXPECT_EQ(one, single.get(0));
}

} // namespace
