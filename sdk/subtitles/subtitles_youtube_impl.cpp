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

// Position just after the first `terminator` at or after from; the end of
// the text when there is none.
std::string::size_type skip_past(const std::string& xml, std::string::size_type from,
                                 const char* terminator)
{
    const std::string::size_type at = xml.find(terminator, from);
    return at == std::string::npos ? xml.size() : at + std::char_traits<char>::length(terminator);
}

// The deepest element nesting of an XML text, read the way the XML reader
// reads tags: start tags open a level unless they end in "/>", end tags
// close one; comments, CDATA sections, declarations and processing
// instructions are passed over, and quoted attribute values may hold ">".
// Where the text is malformed the count errs on the high side.
int xml_nesting_depth(const std::string& xml)
{
    int depth = 0;
    int deepest = 0;
    std::string::size_type i = xml.find('<');
    while (i != std::string::npos && i < xml.size()) {
        if (xml.compare(i, 4, "<!--") == 0) {
            i = skip_past(xml, i + 4, "-->");
        } else if (xml.compare(i, 9, "<![CDATA[") == 0) {
            i = skip_past(xml, i + 9, "]]>");
        } else if (xml.compare(i, 2, "<?") == 0) {
            i = skip_past(xml, i + 2, "?>");
        } else if (xml.compare(i, 2, "<!") == 0) {
            i = skip_past(xml, i + 2, ">");
        } else if (xml.compare(i, 2, "</") == 0) {
            depth = std::max(0, depth - 1);
            i = skip_past(xml, i + 2, ">");
        } else {
            deepest = std::max(deepest, ++depth);
            char quote = '\0';
            char last = '\0';
            ++i;
            for (; i < xml.size(); ++i) {
                const char c = xml[i];
                if (quote != '\0') {
                    if (c == quote)
                        quote = '\0';
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
                last = c;
            }
            if (i < xml.size() && last == '/')
                --depth;
            if (i < xml.size())
                ++i;
        }
        i = xml.find('<', i);
    }
    return deepest;
}

boost::property_tree::ptree read_caption_xml(const std::string& body)
{
    if (xml_nesting_depth(body) > max_xml_depth)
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
