// Feeds arbitrary bytes to the caption reader as whole answers of the
// captions host: the input up to its first NUL byte is the track list, the
// rest the caption text that the automatic-caption address and every track
// address answer with. The answers come from the in-process page stand-in.
//
// Checked besides memory safety: nothing leaves the reader (captions never
// fail an analysis); every track address is a plain http:// address on
// the captions host, or the automatic-caption address for the transcribed
// track, which is added only when the caption text is readable XML; a
// track index past the end loads nothing.

#include "fuzz_support.hpp"
#include "page_source.hpp"

#include "subtitles/subtitles_youtube_impl.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrel::downloader;
using fuzz::require;

namespace {

const char asr_url[] = "http://captions.invalid/api/timedtext?v=clip&kind=asr";

// Whether Boost.PropertyTree reads the text as XML. Asked only of a text
// the caption reader has read, whose nesting it has bounded for the
// reader's recursion.
bool is_readable_xml(const std::string& text)
{
    try
    {
        std::istringstream in(text);
        boost::property_tree::ptree document;
        boost::property_tree::read_xml(in, document);
        return true;
    }
    catch (const boost::property_tree::ptree_error&)
    {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string::size_type split = input.find('\0');
    const std::string list = input.substr(0, split);
    const std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);

    page_source::serve([&](const page_source::request& request, std::string& headers, std::string& body) {
        require(request.method == "GET");
        headers = "Content-Type: text/xml\r\n";
        body = request.url.find("type=list") != std::string::npos ? list : text;
        return true;
    });

    const subtitles_youtube_impl captions("clip", asr_url);
    const std::vector<subtitle_track>& tracks = captions.tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i)
    {
        const subtitle_track& track = tracks[i];
        if (i + 1 == tracks.size() && track.name == "transcribed" && track.url == asr_url)
            require(is_readable_xml(text));
        else
            require(track.url.compare(0, 7, "http://") == 0 && track.url.find("/timedtext?type=track&name=") != std::string::npos);
    }

    std::vector<subtitle_cue> cues(1);
    for (std::size_t i = 0; i < tracks.size() && i < 4; ++i)
        captions.load(static_cast<unsigned>(i), cues);
    captions.load(static_cast<unsigned>(tracks.size()), cues);
    require(cues.empty());
    return 0;
}
