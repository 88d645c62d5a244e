#pragma once
// A loopback stand-in of the YouTube service for the extractor tests and
// the application's end-to-end tests: watch, short-link and embed pages,
// information answers in both stream-map forms, caption lists and tracks, a
// thumbnail, stream files that answer HEAD (and, when a test serves a clip,
// GET), and the playlist page with its batch answer. Its pages are the
// fixture files under tests/parser/fixtures/youtube, with {{HOST}} standing
// for the stand-in's own address.
//
// While a stand-in lives, the configured YouTube, YouTube-site and captions
// hosts point at it; its destructor puts the defaults back.
//
// Also here: a scratch working directory for the page logs. The bounded
// waits for a parse's outcome are those of service_test_support.hpp.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "media/url_parser_result.hpp"
#include "parser/url_parser.hpp"
#include "support/loopback_site_server.hpp"
#include "support/services/service_test_support.hpp"

namespace tidemark {
namespace testing {

// The id every stand-in page is about.
extern const char* const stand_in_video_id;

// One stream the information answer of the watch page names.
struct stand_in_stream {
    std::string id;            // the "id" query value of its address
    int itag;
    int status;                // the HEAD answer's status
    std::string content_type;  // of the HEAD answer
    std::uint64_t length;      // announced Content-Length
};

class youtube_stand_in {
public:
    youtube_stand_in();
    ~youtube_stand_in();

    youtube_stand_in(const youtube_stand_in&) = delete;
    youtube_stand_in& operator=(const youtube_stand_in&) = delete;

    loopback_site_server& site() { return site_; }

    // "127.0.0.1:PORT".
    std::string host() const { return site_.authority(); }
    std::string url(const std::string& path_and_query) const { return site_.url(path_and_query); }

    // A fixture with {{HOST}} replaced by this stand-in's address.
    std::string fixture(const std::string& name) const;

    // The streams of the watch page's information answer, in map order,
    // with the HEAD answers the stand-in gives them.
    static const std::vector<stand_in_stream>& watch_streams();
    // The bytes the thumbnail address serves.
    static std::string thumbnail_bytes();

    // The streams `ids` of the information answer are served from now on
    // with these bytes (a real clip, for a download): HEAD announces their
    // length, GET sends them, in ranges when asked. The others answer HEAD
    // as before.
    void serve_streams(const std::vector<std::string>& ids, const std::string& content_type,
                       const std::string& bytes);

    // Every HEAD of /videoplayback answers 404 from now on.
    void fail_every_probe();

    // Requests of (method, path) seen so far.
    std::size_t count(const std::string& method, const std::string& path) const;

private:
    loopback_site_server site_;
};

// For the length of a test: a fresh, empty working directory (so the page
// logs land in a "Logs" folder of their own), then back to the previous
// one and the scratch directory removed.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();

    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    const std::string& path() const { return path_; }

    // The files in "<path>/Logs", sorted by name; empty when the folder is
    // missing.
    std::vector<std::string> log_files() const;

private:
    std::string previous_;
    std::string path_;
};


} // namespace testing
} // namespace tidemark
