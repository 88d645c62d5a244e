#pragma once
// Takes the chunked framing of an HTTP/1.1 body off: chunk-size lines (with
// any extensions), the data of each chunk, the last chunk of size 0, its
// trailer lines (folded ones too) and the empty line that ends the body. We
// send HTTP/1.0 requests, but servers answer them as HTTP/1.1 all the same;
// without this the framing would be saved as part of a video or a page.
//
// The decoder is a state machine fed with whatever bytes have arrived, so it
// never waits for a whole line. It holds no more than a few numbers, and
// everything a server controls is bounded: the length of a size line and
// its extensions, the size itself (a size past 64 bits is malformed, not
// wrapped), and the trailer section. A framing that breaks any rule is
// malformed: its bytes never count as data.

#include <cstddef>
#include <cstdint>

namespace urdl {
namespace detail {

class chunked_decoder
{
public:
    enum result
    {
        more,       // the body goes on: feed it more bytes
        finished,   // the empty line after the trailers was read
        malformed   // the framing broke a rule; nothing more is decoded
    };

    // The longest chunk-size line accepted, extensions included, and the
    // most bytes of trailer lines, line ends not counted. A real server
    // stays far below both.
    static const std::size_t max_size_line = 4096;
    static const std::size_t max_trailers = 64 * 1024;

    chunked_decoder();

    // Reads framing from [in, in + in_size) and copies chunk data into
    // [out, out + out_size). `consumed` gets the input bytes used and
    // `produced` the data bytes written. Input is used up to the point
    // where data would no longer fit into out, so framing that follows the
    // last data byte (the last chunk and the trailers, say) is read in the
    // same call when it has arrived.
    result decode(const char* in, std::size_t in_size, char* out, std::size_t out_size, std::size_t& consumed,
                  std::size_t& produced);

    bool is_finished() const { return state_ == done; }
    bool is_malformed() const { return state_ == failed; }

    // Back to the start of a body.
    void reset();

private:
    enum state_t
    {
        size_first_digit,
        size_digits,
        extension,
        size_line_lf,
        data,
        data_cr,
        data_lf,
        trailer_start,
        trailer_line,
        trailer_lf,
        final_lf,
        done,
        failed
    };

    // One framing byte; false when it breaks the framing.
    bool take_framing_byte(char c);

    state_t state_;
    std::uint64_t chunk_left_;
    std::size_t line_length_;
    std::size_t trailer_length_;
};

} // namespace detail
} // namespace urdl
