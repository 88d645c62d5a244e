#pragma once
// The entry to page analysis: which service a text names, and the analysis
// of a page on a thread of its own, reported through a callback.

#include <exception>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "base/cancellation.hpp"
#include "media/media_download_list.hpp"
#include "media/url_parser_result.hpp"

namespace kestrel {
namespace downloader {

// The service a text names (url_parser::detect_site).
enum site_kind {
    site_none = 0,          // no URL in the text
    site_unknown = 1,       // a URL of a service that is not supported
    site_youtube = 2,
    site_vimeo = 4,
    site_dailymotion = 5,
    site_facebook = 6,
    site_metacafe = 8,
    site_rai = 10           // the RAI web-TV site
};

// A single-video extractor: reads the page at the given address (the
// normalised text exactly as the parse holds it) and returns the finished
// entry (finish_video_entry), possibly without formats. Throws
// url_parser::exception when a page it needs cannot be fetched or lacks
// what it must find; other errors of the layers below may pass.
typedef boost::function<boost::shared_ptr<media_download_list>(const std::string&)>
    single_video_extractor;

// A playlist extractor: one entry per video of the page.
typedef boost::function<std::vector<boost::shared_ptr<media_download_list>>(const std::string&)>
    playlist_extractor;

class url_parser {
public:
    enum ParseMode { single_video = 0, playlist = 1 };

    // The outcome given to the parse callback with the result.
    enum ErrorCode {
        no_error = 0,       // the result holds at least one entry
        parse_error = 1,    // an exception ended the analysis; no result
        nothing_found = 2   // no result, or a result without entries
    };

    // The extractors' failure.
    class exception : public virtual std::exception {
    public:
        // A page that was fetched but lacks what the extractor must find.
        exception() = default;
        // A page that could not be fetched: fault says why, in the words of
        // reply_fault.hpp; an empty fault is the same as none.
        explicit exception(const std::string& fault);

        const char* what() const noexcept override;

        // Why the request for the page failed; empty when the page came.
        const std::string& fault() const noexcept { return fault_; }

    private:
        std::string fault_;
    };

    // Called on the parse thread with the result, its code, and why a
    // request of the analysis left it without a video to offer: the page
    // or answer that could not be fetched (parse_error), or the streams
    // that could not be reached when every probe failed (no_error, the
    // entry without formats). The fault is empty for every other outcome,
    // among them pages that came but could not be read. May be empty, then
    // the outcome is dropped.
    typedef boost::function<void(boost::shared_ptr<url_parser_result>, ErrorCode, const std::string& fault)>
        parse_callback;

    // The service of the first URL in text ("http://" is put in front of a
    // text without "http://" or "https://" in any case), by its host name;
    // schemes and host names are read without regard to case. Sends
    // nothing. Throws boost::system::system_error when that URL is not a
    // valid URL.
    static site_kind detect_site(const std::string& text);

    // Starts parse_thread(url, single_video, callback, work) on a new
    // thread and returns it; dropping the pointer leaves the thread running
    // detached.
    static boost::shared_ptr<boost::thread> parse_async(
        const std::string& url, const parse_callback& callback,
        const boost::shared_ptr<cancellation>& work = boost::shared_ptr<cancellation>());

    // Normalises the address (a scheme in front when it names none, its
    // scheme and host in lower case, plain HTTP), runs parse and hands the
    // result, its code and its fault to the callback on this thread. Never
    // throws.
    // Cancelling `work` (when given) gives the analysis up: the request
    // under way ends at once with its connection, no further one is made,
    // and the callback soon gets parse_error.
    static void parse_thread(const std::string& url, ParseMode mode, const parse_callback& callback,
                             const boost::shared_ptr<cancellation>& work = boost::shared_ptr<cancellation>());

    // Runs the extractor of the address's site synchronously; an empty
    // pointer when the site has none. The extractor's exceptions pass.
    static boost::shared_ptr<url_parser_result> parse(const std::string& url, ParseMode mode);
};

// Replaces every "https://" by "http://".
void url_https_to_http(std::string& url);

// True when "https://" occurs anywhere in the text.
bool url_contains_https(const std::string& url);

} // namespace downloader
} // namespace kestrel
