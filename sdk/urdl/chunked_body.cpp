#include "urdl/chunked_body.hpp"

#include "base/hex_digit.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace urdl {
namespace detail {

namespace {

// Text of a line: printable bytes, bytes above 0x7F and TAB; a CR or LF
// elsewhere than at the line's end, or any other control byte, is not.
bool is_line_text(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7F);
}

} // namespace

const std::size_t chunked_decoder::max_size_line;
const std::size_t chunked_decoder::max_trailers;

chunked_decoder::chunked_decoder()
{
    reset();
}

void chunked_decoder::reset()
{
    state_ = size_first_digit;
    chunk_left_ = 0;
    line_length_ = 0;
    trailer_length_ = 0;
}

chunked_decoder::result chunked_decoder::decode(const char* in, std::size_t in_size, char* out,
                                                std::size_t out_size, std::size_t& consumed,
                                                std::size_t& produced)
{
    consumed = 0;
    produced = 0;
    while (consumed < in_size && state_ != done && state_ != failed)
    {
        if (state_ == data)
        {
            const std::size_t room = out_size - produced;
            if (room == 0)
                break;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunk_left_, std::min(room, in_size - consumed)));
            std::memcpy(out + produced, in + consumed, n);
            produced += n;
            consumed += n;
            chunk_left_ -= n;
            if (chunk_left_ == 0)
                state_ = data_cr;
            continue;
        }
        if (!take_framing_byte(in[consumed]))
            state_ = failed;
        ++consumed;
    }
    if (state_ == failed)
        return malformed;
    return state_ == done ? finished : more;
}

bool chunked_decoder::take_framing_byte(char c)
{
    switch (state_)
    {
    case size_first_digit:
    case size_digits:
    {
        if (c == '\r' && state_ == size_digits)
        {
            state_ = size_line_lf;
            return true;
        }
        if (++line_length_ > max_size_line)
            return false;
        const int digit = hex_digit_value(c);
        if (digit >= 0)
        {
            // A size past 64 bits is no size: refused rather than wrapped
            // into a small one.
            if (chunk_left_ > (std::numeric_limits<std::uint64_t>::max() >> 4))
                return false;
            chunk_left_ = (chunk_left_ << 4) | static_cast<std::uint64_t>(digit);
            state_ = size_digits;
            return true;
        }
        if (state_ == size_first_digit)
            return false;
        // Extensions (";name=value"), with the blanks allowed before them;
        // their meaning is not ours.
        if (c == ';' || c == ' ' || c == '\t')
        {
            state_ = extension;
            return true;
        }
        return false;
    }
    case extension:
        if (c == '\r')
        {
            state_ = size_line_lf;
            return true;
        }
        return ++line_length_ <= max_size_line && is_line_text(c);
    case size_line_lf:
        if (c != '\n')
            return false;
        line_length_ = 0;
        state_ = chunk_left_ == 0 ? trailer_start : data;
        return true;
    case data_cr:
        if (c != '\r')
            return false;
        state_ = data_lf;
        return true;
    case data_lf:
        if (c != '\n')
            return false;
        state_ = size_first_digit;
        return true;
    case trailer_start:
        if (c == '\r')
        {
            state_ = final_lf;
            return true;
        }
        // A trailer line is a header line. One that begins with a blank
        // continues the line before it (an old way of folding a long value,
        // which a client must still accept); as the first line it would
        // continue a header that is not there.
        if ((c == ' ' || c == '\t') && trailer_length_ == 0)
            return false;
        if (!is_line_text(c))
            return false;
        state_ = trailer_line;
        return ++trailer_length_ <= max_trailers;
    case trailer_line:
        if (c == '\r')
        {
            state_ = trailer_lf;
            return true;
        }
        return ++trailer_length_ <= max_trailers && is_line_text(c);
    case trailer_lf:
        if (c != '\n')
            return false;
        state_ = trailer_start;
        return true;
    case final_lf:
        if (c != '\n')
            return false;
        state_ = done;
        return true;
    case data:
    case done:
    case failed:
        break;
    }
    return false;
}

} // namespace detail
} // namespace urdl
