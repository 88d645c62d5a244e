// Feeds arbitrary text to the URL parser and to the path decoder.
//
// Checked besides memory safety: a URL that parses (with a protocol)
// composes back into a text that parses to the same parts; its path passes
// the path check; a port it names is one of 1 to 65535; and when it is
// allowed into a request head, the head it gives has exactly its own line
// breaks (no byte of the URL starts a line).

#include "urdl/http_wire_format.hpp"
#include "urdl/option_set.hpp"
#include "urdl/url_parts.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool same_parts(const urdl::url_parts& a, const urdl::url_parts& b)
{
    return a.protocol == b.protocol && a.user_info == b.user_info && a.host == b.host && a.port == b.port &&
           a.path == b.path && a.query == b.query && a.fragment == b.fragment && a.ipv6_host == b.ipv6_host;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The parser reads a NUL-terminated text: a NUL in the input ends it.
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string decoded;
    urdl::url_parts::decode_path(input, decoded);

    boost::system::error_code ec;
    const urdl::url_parts url = urdl::url_parts::parse(input.c_str(), ec);
    if (ec)
    {
        require(same_parts(url, urdl::url_parts()));
        return 0;
    }

    require(urdl::url_parts::decode_path(url.path, decoded));
    require(decoded == url.decoded_path());
    // A written port that parses is one of 1 to 65535, never a wrapped one.
    require(url.port.empty() || url.port_number() != 0);

    // Empty parts compose without their marks: a URL without protocol
    // loses its "://", an empty user info before a host holding "@" its
    // "@". Every other URL comes back.
    const bool comes_back =
        !url.protocol.empty() && !(url.user_info.empty() && url.host.find('@') != std::string::npos);
    if (comes_back)
    {
        const std::string text = url.compose(urdl::url_parts::all_components);
        boost::system::error_code again_ec;
        const urdl::url_parts again = urdl::url_parts::parse(text.c_str(), again_ec);
        require(!again_ec);
        require(same_parts(url, again));
    }

    if (urdl::detail::fits_request_head(url))
    {
        // Request line, Host, Accept and "Connection: close", then the
        // empty line: five line ends, and no other CR or LF.
        const urdl::option_set defaults;
        const std::string head = urdl::detail::format_request(url, defaults);
        require(count(head, "\r\n") == 5);
        require(count(head, "\r") == 5 && count(head, "\n") == 5);
    }
    return 0;
}
