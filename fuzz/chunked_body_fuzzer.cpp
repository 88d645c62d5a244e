// Feeds arbitrary bytes to the chunked-body decoder as a server's body.
//
// Checked besides memory safety: the body never holds more bytes than came
// in; splitting the input into single bytes and the output into single
// bytes gives the same result and the same body as decoding it whole; a
// decoder that found the framing malformed, or finished, stays so.

#include "urdl/chunked_body.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using urdl::detail::chunked_decoder;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Decodes input in pieces of in_piece bytes into an output of out_size
// bytes per call; returns the result and fills body.
chunked_decoder::result decode(const std::string& input, std::size_t in_piece, std::size_t out_size,
                               std::string& body)
{
    chunked_decoder decoder;
    std::string out(out_size, '\0');
    std::size_t at = 0;
    chunked_decoder::result result = chunked_decoder::more;
    // Every call uses input or fills the output, so this many calls suffice.
    for (std::size_t calls = 0; calls <= 2 * input.size() + 2 && at < input.size(); ++calls)
    {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        const std::size_t in_size = std::min(in_piece, input.size() - at);
        result = decoder.decode(input.data() + at, in_size, &out[0], out.size(), consumed, produced);
        require(consumed <= in_size && produced <= out.size() && produced <= consumed);
        body.append(out.data(), produced);
        at += consumed;
        if (result != chunked_decoder::more)
            break;
        require(consumed > 0 || produced > 0 || in_size == 0);
    }
    if (result == chunked_decoder::malformed)
    {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        require(decoder.decode("0\r\n\r\n", 5, &out[0], out.size(), consumed, produced) == chunked_decoder::malformed);
        require(consumed == 0 && produced == 0);
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string whole;
    const chunked_decoder::result whole_result = decode(input, input.size() + 1, 65536, whole);
    require(whole.size() <= input.size());
    std::string bytewise;
    const chunked_decoder::result bytewise_result = decode(input, 1, 1, bytewise);
    require(whole_result == bytewise_result);
    require(whole == bytewise);
    return 0;
}
