// Feeds arbitrary bytes to the reply-head reader the way an open reads a
// server's reply: status lines (skipping interim 100 replies), then the
// header block up to its empty line.
//
// Checked besides memory safety: a status line that reads has a status of
// 100 to 599 and ends in CR LF within the bytes given; a Location value
// taken from a header block holds no control byte but a TAB inside it (it
// becomes the next request's URL, which refuses that too) and no blank at
// either end; the transfer codings of a block are read the same way when
// their headers come in another case; the framing fields of a block agree
// with it (an agreed Content-Length is each header's length).

#include "urdl/http_wire_format.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool has_control_byte_but_tab(const std::string& text)
{
    for (const char c : text)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u <= 0x1F && c != '\t') || u == 0x7F)
            return true;
    }
    return false;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The length of the header block at the front of text, 0 when incomplete:
// up to its empty line, which is at once for a block without lines.
std::size_t header_block_length(const std::string& text)
{
    if (text.compare(0, 2, "\r\n") == 0)
        return 2;
    const std::size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? 0 : end + 4;
}

std::string ascii_upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void read_block(const std::string& block)
{
    std::string location = "unchanged";
    std::string codings;
    if (urdl::detail::read_header_block(block, location, codings))
    {
        require(!has_control_byte_but_tab(location));
        require(location.empty() || (!is_blank(location.front()) && !is_blank(location.back())));
        // Whether the body is framed does not depend on the case of the
        // list's words.
        require(urdl::detail::is_chunked_framing(codings) == urdl::detail::is_chunked_framing(ascii_upper(codings)));
    }

    // The fields a kept connection's framing is read from: the same block
    // reads the same; a length the headers agree on is the length of each
    // of them; a Connection option is found in either case.
    std::string again = "unchanged";
    urdl::detail::framing_fields fields;
    if (urdl::detail::read_header_block(block, again, fields))
    {
        require(again == location && fields.transfer_codings == codings);
        std::uint64_t length = 0;
        if (urdl::detail::read_length_list(fields.content_lengths, length))
        {
            for (const std::string& value : fields.content_lengths)
            {
                std::uint64_t one = 0;
                require(urdl::detail::read_length_list({value}, one) && one == length);
            }
        }
        require(urdl::detail::has_connection_option(fields.connection, "close")
                == urdl::detail::has_connection_option(ascii_upper(fields.connection), "close"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The readers alone, on the whole input.
    {
        int status = -1;
        std::size_t length = 0;
        if (urdl::detail::read_status_line(input.data(), input.size(), status, length))
        {
            require(status >= 100 && status <= 599);
            require(length >= 2 && length <= input.size());
            require(input.compare(length - 2, 2, "\r\n") == 0);
        }
        read_block(input);

        // Header names compare the same either way round.
        const std::string a = input.substr(0, input.size() / 2), b = input.substr(input.size() / 2);
        require(urdl::detail::same_header_name(a, b) == urdl::detail::same_header_name(b, a));
        require(urdl::detail::same_header_name(a, a));
    }

    // As an open reads them: each status line up to its CR LF, interim
    // replies skipped, then one header block.
    std::size_t pos = 0;
    for (int replies = 0; replies < 64; ++replies)
    {
        const std::size_t eol = input.find("\r\n", pos);
        if (eol == std::string::npos)
            return 0;
        const std::size_t line_size = eol + 2 - pos;
        int status = -1;
        std::size_t length = 0;
        if (!urdl::detail::read_status_line(input.data() + pos, line_size, status, length) || length != line_size)
            return 0;
        pos += line_size;
        const std::string rest = input.substr(pos);
        const std::size_t block_size = header_block_length(rest);
        if (block_size == 0)
            return 0;
        read_block(rest.substr(0, block_size));
        pos += block_size;
        if (status != 100)
            return 0;
    }
    return 0;
}
