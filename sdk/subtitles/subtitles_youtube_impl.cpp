#include "subtitles/subtitles_youtube_impl.hpp"

#include <algorithm>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/exception/info.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "base/errors.hpp"
#include "http/http_utils.hpp"
#include "http/text_decoding.hpp"
#include "parser/service_hosts.hpp"

namespace kestrel {
namespace downloader {

namespace youtube {

const std::size_t max_caption_answer_size = 4 * 1024 * 1024;

namespace {

// Deepest element nesting an answer may have. Caption answers are two
// levels deep; the XML reader descends recursively, so a hostile answer of
// millions of nested elements would otherwise exhaust the thread's stack.
const int max_xml_depth = 256;

[[noreturn]] void throw_subtitles_error()
{
    BOOST_THROW_EXCEPTION(kestrel::errors::error() << boost::errinfo_api_function("download_page"));
}

// The caption addresses come from the video's page: the page fetch asks
// only web addresses, and the request layer refuses an address with
// control bytes. Real caption tracks take tens to hundreds of KB, while the XML reader
// needs dozens of times an answer's size in memory: a longer answer counts
// as unreadable.
std::string fetch_caption_answer(const std::string& url)
{
    std::string headers;
    std::string body;
    if (!download_page(url, headers, body, std::string(), std::string(), max_caption_answer_size))
        throw_subtitles_error();
    return body;
}

std::string download_subtitle_xml_by_id(const std::string& video_id)
{
    return fetch_caption_answer("http://" + service_hosts::get(service_hosts::captions)
                                + "/timedtext?type=list&v=" + video_id);
}

std::string download_subtitles(const std::string& url)
{
    return fetch_caption_answer(url);
}

// Byte classes of the XML reader (the rapidxml parser inside
// Boost.PropertyTree), which the nesting count must share.
bool is_xml_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Element names run up to white space, "/", ">" or "?": quotes, "=" and
// "<" are part of a name.
bool is_element_name_char(char c)
{
    return c != '\0' && !is_xml_space(c) && c != '/' && c != '>' && c != '?';
}

bool is_attribute_name_char(char c)
{
    return is_element_name_char(c) && c != '<' && c != '=' && c != '!';
}

// Reads an answer's markup step by step as the XML reader does, building
// nothing and without recursion, to learn how deep its elements nest before
// the reader, which descends one call per level, is let at it. Only a start
// tag that the reader takes as one, ending in ">", opens a level, and only
// an end tag in element content closes one: what merely looks like markup
// in attribute values, comments, CDATA sections, processing instructions and
// document types counts for nothing, as it does for the reader. Where the
// reader would stop with an error, the scan reads on, which can only add
// levels: it never counts fewer than the reader will descend.
class xml_nesting_scan {
public:
    // The reader stops at the first NUL byte.
    explicit xml_nesting_scan(const std::string& xml)
        : xml_(xml), end_(std::min(xml.find('\0'), xml.size()))
    {
    }

    int deepest()
    {
        while ((at_ = xml_.find('<', at_)) < end_) {
            ++at_;
            if (peek() == '/') {
                end_tag();
            } else if (peek() == '?') {
                // "<?>" does not end there: the end is looked for behind the "?".
                ++at_;
                skip_past("?>");
            } else if (peek() == '!') {
                declaration();
            } else {
                start_tag();
            }
        }
        return deepest_;
    }

private:
    char peek(std::string::size_type ahead = 0) const
    {
        return at_ + ahead < end_ ? xml_[at_ + ahead] : '\0';
    }

    bool next_is(const char* text) const
    {
        const std::string::size_type n = std::char_traits<char>::length(text);
        return at_ + n <= end_ && xml_.compare(at_, n, text) == 0;
    }

    template <typename Predicate>
    void skip_while(Predicate wanted)
    {
        while (wanted(peek()))
            ++at_;
    }

    // Moves just behind the next `terminator`; to the end when there is none.
    void skip_past(const char* terminator)
    {
        const std::string::size_type found = xml_.find(terminator, at_);
        at_ = found < end_ ? found + std::char_traits<char>::length(terminator) : end_;
    }

    // At the name after "</".
    void end_tag()
    {
        depth_ = std::max(0, depth_ - 1);
        ++at_;
        skip_while(is_element_name_char);
        skip_while(is_xml_space);
        if (peek() == '>')
            ++at_;
    }

    // At the "!" after "<".
    void declaration()
    {
        if (next_is("!--")) {
            at_ += 3;
            skip_past("-->");
        } else if (next_is("![CDATA[")) {
            at_ += 8;
            skip_past("]]>");
        } else if (next_is("!DOCTYPE") && is_xml_space(peek(8))) {
            at_ += 9;
            document_type();
        } else {
            skip_past(">");
        }
    }

    // A document type ends at the first ">" outside square brackets, which
    // nest.
    void document_type()
    {
        int brackets = 0;
        for (; at_ < end_; ++at_) {
            const char c = xml_[at_];
            if (c == '[') {
                ++brackets;
            } else if (c == ']' && brackets > 0) {
                --brackets;
            } else if (c == '>' && brackets == 0) {
                ++at_;
                return;
            }
        }
    }

    // At the name after "<": the name, the attributes (name, "=", a value
    // in single or double quotes), then ">" (a level opens) or "/>".
    void start_tag()
    {
        skip_while(is_element_name_char);
        skip_while(is_xml_space);
        while (is_attribute_name_char(peek())) {
            skip_while(is_attribute_name_char);
            skip_while(is_xml_space);
            if (peek() != '=')
                return;
            ++at_;
            skip_while(is_xml_space);
            const char quote = peek();
            if (quote != '"' && quote != '\'')
                return;
            ++at_;
            const char terminator[] = {quote, '\0'};
            skip_past(terminator);
            skip_while(is_xml_space);
        }
        if (peek() == '>') {
            ++at_;
            deepest_ = std::max(deepest_, ++depth_);
        }
    }

    const std::string& xml_;
    const std::string::size_type end_;
    std::string::size_type at_ = 0;
    int depth_ = 0;
    int deepest_ = 0;
};

boost::property_tree::ptree read_caption_xml(const std::string& body)
{
    if (xml_nesting_scan(body).deepest() > max_xml_depth)
        throw std::runtime_error("caption answer nested too deeply");
    std::istringstream stream(body);
    boost::property_tree::ptree document;
    boost::property_tree::read_xml(stream, document);
    return document;
}

std::string attribute(const boost::property_tree::ptree& attributes, const char* name,
                      const char* fallback = "")
{
    return attributes.get<std::string>(name, fallback);
}

bool read_flag(const std::string& text)
{
    return text == "1" || text == "true";
}

} // namespace

std::vector<subtitle_track> load_subtitle_tracks(const std::string& video_id)
{
    const boost::property_tree::ptree document = read_caption_xml(download_subtitle_xml_by_id(video_id));
    const std::string host = service_hosts::get(service_hosts::captions);

    std::vector<subtitle_track> tracks;
    for (const auto& top : document) {
        for (const auto& element : top.second) {
            if (element.first != "track")
                continue;
            for (const auto& child : element.second) {
                if (child.first != "<xmlattr>")
                    continue;
                const boost::property_tree::ptree& attributes = child.second;
                subtitle_track track;
                track.id = attribute(attributes, "id");
                track.name = attribute(attributes, "name");
                track.lang_code = attribute(attributes, "lang_code");
                track.lang_original = attribute(attributes, "lang_original");
                track.lang_translated = attribute(attributes, "lang_translated");
                track.lang_default = read_flag(attribute(attributes, "lang_default", "false"));
                track.url = "http://" + host + "/timedtext?type=track&name=" + url_encode(track.name)
                            + "&lang=" + track.lang_code + "&v=" + video_id;
                tracks.push_back(track);
            }
        }
    }
    return tracks;
}

void load_subtitle_cues(const std::string& url, std::vector<subtitle_cue>& cues)
{
    const boost::property_tree::ptree document = read_caption_xml(download_subtitles(url));
    for (const auto& top : document) {
        for (const auto& element : top.second) {
            if (element.first != "text")
                continue;
            // A cue without a usable time is skipped; the others stay.
            try {
                const std::string text = element.second.data();
                for (const auto& child : element.second) {
                    if (child.first != "<xmlattr>")
                        continue;
                    const double start = boost::lexical_cast<double>(attribute(child.second, "start"));
                    const double dur = boost::lexical_cast<double>(attribute(child.second, "dur"));
                    subtitle_cue cue;
                    cue.start = start;
                    cue.dur = dur;
                    cue.text = text;
                    cues.push_back(cue);
                }
            } catch (...) {
            }
        }
    }
}

} // namespace youtube

subtitles_youtube_impl::subtitles_youtube_impl(const std::string& video_id, const std::string& asr_url)
{
    // Captions are an extra: nothing here may fail the analysis that asks.
    try {
        tracks_ = youtube::load_subtitle_tracks(video_id);
    } catch (...) {
        return;
    }

    std::vector<subtitle_cue> asr_cues;
    try {
        youtube::load_subtitle_cues(asr_url, asr_cues);
    } catch (...) {
        return;
    }

    try {
        if (!asr_cues.empty()) {
            subtitle_track track;
            track.name = "transcribed";
            track.lang_code = "en";
            track.lang_original = "English (transcribed)";
            track.lang_translated = "English (transcribed)";
            track.lang_default = false;
            track.url = asr_url;
            tracks_.push_back(track);
        }
    } catch (...) {
    }
}

const std::vector<subtitle_track>& subtitles_youtube_impl::tracks() const
{
    return tracks_;
}

void subtitles_youtube_impl::load(unsigned index, std::vector<subtitle_cue>& cues) const
{
    cues.clear();
    try {
        youtube::load_subtitle_cues(tracks_.at(index).url, cues);
    } catch (...) {
    }
}

} // namespace downloader
} // namespace kestrel
