/*
 * Runs a loopback imitation of the YouTube pages for the parser and application tests. The
 * constructor points the service hosts at the loopback site, then registers each page and route,
 * reading fixture texts with {{HOST}} replaced by the site's address. HEAD probes of
 * /videoplayback are answered from two static stream tables, one for the watch answer and one for
 * the embed answer. serve_streams and fail_every_probe later register new /videoplayback routes,
 * and count reads the server's request log. scratch_directory makes a temporary folder with
 * mkdtemp and moves the working directory into it until it is destroyed.
 */
#include "support/services/youtube_stand_in.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "parser/service_hosts.hpp"

namespace kd = kestrel::downloader;

namespace tidemark {
namespace testing {

// Appears in the short-link, embed and thumbnail paths the constructor registers.
const char* const stand_in_video_id = "tmk4Ab9xYz1";

namespace {

// Content-Type always comes first, followed by `extra` in its given order; the status is left at
// site_reply's default.
site_reply reply_of(const std::string& body, const std::string& content_type,
                    const header_pairs& extra = header_pairs())
{
    site_reply reply;
    reply.headers = {{"Content-Type", content_type}};
    reply.headers.insert(reply.headers.end(), extra.begin(), extra.end());
    reply.body = body;
    return reply;
}

// The body stays empty, and Content-Type is text/html whatever the status.
site_reply status_reply(int status, const std::string& reason)
{
    site_reply reply;
    reply.status = status;
    reply.reason = reason;
    reply.headers = {{"Content-Type", "text/html"}};
    return reply;
}

// The HEAD answers of the embed page's streams (the older map form).
const std::vector<stand_in_stream>& embed_streams()
{
    // Built once, on the first call; the returned reference stays valid for the rest of the
    // program.
    static const std::vector<stand_in_stream> streams = {
        {"e22", 22, 200, "video/mp4", 4000},
        {"e18", 18, 200, "video/mp4", 1800},
    };
    return streams;
}

// The first stream whose id matches wins. A stream with a non-200 status answers with that status
// and the reason "Not Found" (s36 gives 404). A 200 stream announces its table length with no
// body, and an unknown id gives 404.
site_reply probe_reply(const site_request& request)
{
    const std::string id = request.query_value("id");
    // The watch list is searched before the embed list, so an id found in both would get the watch
    // answer.
    for (const auto* list : {&youtube_stand_in::watch_streams(), &embed_streams()}) {
        for (const stand_in_stream& s : *list) {
            if (s.id != id)
                continue;
            if (s.status != 200)
                return status_reply(s.status, "Not Found");
            site_reply reply;
            reply.headers = {{"Content-Type", s.content_type}};
            reply.content_length = static_cast<std::int64_t>(s.length);
            return reply;
        }
    }
    return status_reply(404, "Not Found");
}

} // namespace

const std::vector<stand_in_stream>& youtube_stand_in::watch_streams()
{
    // In the order of fixtures/youtube/video_info.txt.
    static const std::vector<stand_in_stream> streams = {
        {"s22", 22, 200, "video/mp4", 5000},
        {"s43", 43, 200, "video/webm", 3000},
        {"s34", 34, 200, "video/x-flv", 3000},   // the length of s43 again: the same stream
        {"s18", 18, 200, "video/mp4", 2000},
        {"s5", 5, 200, "video/x-flv", 1000},
        {"s36", 36, 404, "", 0},                 // the probe fails
        {"s17", 17, 200, "text/html", 900},      // not a video
        {"s13", 13, 200, "video/3gpp", 700},     // an itag the table does not know
    };
    return streams;
}

std::string youtube_stand_in::thumbnail_bytes()
{
    return random_bytes(1536, 7);
}

youtube_stand_in::youtube_stand_in()
{
    // The stand-in's address must read as a YouTube host, and every address
    // the extractor and the caption reader build must come here.
    kd::service_hosts::set(kd::service_hosts::youtube, "127.0.0.1");
    kd::service_hosts::set(kd::service_hosts::youtube_site, host());
    kd::service_hosts::set(kd::service_hosts::captions, host());

    const std::string id = stand_in_video_id;
    const std::string watch = fixture("watch.html");
    const std::string html = "text/html; charset=utf-8";
    site_.page("/watch", watch, html, {{"Set-Cookie", "b=2; path=/"}});
    site_.page("/" + id, watch, html, {{"Set-Cookie", "b=2; path=/"}});
    site_.page("/embed/" + id, fixture("embed.html"), html, {{"Set-Cookie", "e=3; path=/; HttpOnly"}});

    // Both answers are read once here and captured by value, so each request gets a copy instead
    // of rereading the fixture.
    const site_reply watch_info =
        reply_of(fixture("video_info.txt"), "application/x-www-form-urlencoded", {{"Set-Cookie", "a=1; path=/"}});
    const site_reply embed_info = reply_of(fixture("video_info_old.txt"), "application/x-www-form-urlencoded");
    site_.route("GET", "/get_video_info", [watch_info, embed_info](const site_request& r) {
        // Only an "el" value of exactly "embedded" gets the older map form; any other value, or no
        // "el" at all, gets the watch answer.
        return r.query_value("el") == "embedded" ? embed_info : watch_info;
    });

    site_.page("/vi/" + id + "/hqdefault.jpg", thumbnail_bytes(), "image/jpeg");
    site_.page("/timedtext", fixture("caption_list.xml"), "text/xml; charset=utf-8");
    site_.page("/api/timedtext", fixture("caption_asr.xml"), "text/xml; charset=utf-8");
    // serve_streams and fail_every_probe later route this same method and path again.
    site_.route("HEAD", "/videoplayback", probe_reply);

    site_.page("/playlist", fixture("playlist.html"), html);
    const site_reply batch = reply_of(fixture("batch_answer.json"), "application/json");
    // Every POST gets the same answer, whatever its body.
    site_.route("POST", "/video_info_ajax", [batch](const site_request&) { return batch; });
}

youtube_stand_in::~youtube_stand_in()
{
    kd::service_hosts::restore_defaults();
}

std::string youtube_stand_in::fixture(const std::string& name) const
{
    // Replaces every occurrence, so a fixture may name the host any number of times.
    return boost::algorithm::replace_all_copy(fixture_text("youtube", name), "{{HOST}}", host());
}

void youtube_stand_in::serve_streams(const std::vector<std::string>& ids, const std::string& content_type,
                                     const std::string& bytes)
{
    // `ids` is copied into the lambda because the routes outlive the caller's vector; matching is
    // exact on the "id" query value.
    const auto served = [ids](const site_request& r) {
        return std::find(ids.begin(), ids.end(), r.query_value("id")) != ids.end();
    };
    site_.route("HEAD", "/videoplayback", [served, content_type, bytes](const site_request& r) {
        // Streams that are not served keep their table answer, so s36 still probes 404.
        if (!served(r))
            return probe_reply(r);
        site_reply reply;
        reply.headers = {{"Content-Type", content_type}};
        reply.content_length = static_cast<std::int64_t>(bytes.size());
        return reply;
    });
    site_.route("GET", "/videoplayback", [served, content_type, bytes](const site_request& r) {
        // A GET of an unserved id is 404 even where its HEAD succeeds.
        return served(r) ? stream_reply(r, content_type, bytes) : status_reply(404, "Not Found");
    });
}

void youtube_stand_in::fail_every_probe()
{
    // Ignores the id, so it also covers streams passed to serve_streams before.
    site_.route("HEAD", "/videoplayback", [](const site_request&) { return status_reply(404, "Not Found"); });
}

std::size_t youtube_stand_in::count(const std::string& method, const std::string& path) const
{
    const std::vector<site_request> seen = site_.requests();
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const site_request& r) {
        return r.head.method == method && r.path == path;
    }));
}

scratch_directory::scratch_directory()
{
    std::error_code error;
    // The error_code overloads report failure instead of throwing.
    previous_ = std::filesystem::current_path(error).string();
    std::string pattern = (std::filesystem::temp_directory_path(error) / "tidemark-parser-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, which is why the string's own buffer is passed. On
    // failure the working directory is left unchanged.
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("cannot make a scratch directory");
    path_ = pattern;
    // This overload throws if the move fails.
    std::filesystem::current_path(path_);
}

scratch_directory::~scratch_directory()
{
    std::error_code error;
    std::filesystem::current_path(previous_, error);
    // The owner's rights on the top folder are restored first, so remove_all can still delete its
    // entries if a test took those rights away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
    std::filesystem::remove_all(path_, error);
}

std::vector<std::string> scratch_directory::log_files() const
{
    std::vector<std::string> files;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(path_) / "Logs";
    // The loop stops at the first error, so a missing Logs folder gives an empty list; subfolders
    // are listed like files.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        files.push_back(it->path().string());
    // Every entry shares the same folder prefix, so sorting the full paths orders them by file
    // name.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace testing
} // namespace tidemark
