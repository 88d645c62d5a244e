#pragma once
// Builds GIF files block by block, for tests of the GIF walk: well-formed
// pieces (screen descriptor, colour tables, extensions, solid-colour images)
// and raw bytes for broken ones. Image data is LZW with 8-bit codes and a
// clear code every 120 pixels, so the code width never grows: valid for every
// decoder and simple to write.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tidemark {
namespace testing {

struct rgb {
    unsigned char r, g, b;
};

class gif_builder {
public:
    std::vector<unsigned char> bytes;

    // Header and logical screen descriptor; a global colour table when
    // `colours` is not empty (padded to the next power of two, at least 2).
    gif_builder& screen(int width, int height, const std::vector<rgb>& colours)
    {
        append("GIF89a");
        word(width);
        word(height);
        if (colours.empty()) {
            bytes.push_back(0x00);
        } else {
            bytes.push_back(static_cast<unsigned char>(0x80 | 0x70 | table_bits(colours.size())));
        }
        bytes.push_back(0);  // background index
        bytes.push_back(0);  // aspect ratio
        table(colours);
        return *this;
    }

    gif_builder& loop_extension()
    {
        bytes.insert(bytes.end(), {0x21, 0xFF, 0x0B});
        append("NETSCAPE2.0");
        bytes.insert(bytes.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
        return *this;
    }

    gif_builder& comment(const std::string& text)
    {
        bytes.insert(bytes.end(), {0x21, 0xFE});
        sub_blocks(std::vector<unsigned char>(text.begin(), text.end()));
        return *this;
    }

    // A graphic control extension; `transparent` < 0 for none.
    gif_builder& control(unsigned delay, int disposal, int transparent = -1)
    {
        bytes.insert(bytes.end(), {0x21, 0xF9, 0x04});
        bytes.push_back(static_cast<unsigned char>((disposal << 2) | (transparent >= 0 ? 1 : 0)));
        word(static_cast<int>(delay));
        bytes.push_back(static_cast<unsigned char>(transparent >= 0 ? transparent : 0));
        bytes.push_back(0);
        return *this;
    }

    // An image of one colour index; with `local` colours a local table.
    gif_builder& image(int left, int top, int width, int height, unsigned char index,
                       const std::vector<rgb>& local = {})
    {
        bytes.push_back(0x2C);
        word(left);
        word(top);
        word(width);
        word(height);
        bytes.push_back(local.empty() ? 0x00
                                      : static_cast<unsigned char>(0x80 | table_bits(local.size())));
        table(local);
        bytes.push_back(7);  // LZW minimum code size: 8-bit codes
        std::vector<unsigned char> codes;
        const std::size_t pixels = static_cast<std::size_t>(width) * height;
        for (std::size_t i = 0; i < pixels; ++i) {
            if (i % 120 == 0)
                codes.push_back(0x80);  // clear
            codes.push_back(index);
        }
        codes.push_back(0x81);  // end of information
        sub_blocks(codes);
        return *this;
    }

    gif_builder& trailer()
    {
        bytes.push_back(0x3B);
        return *this;
    }

    gif_builder& raw(const std::vector<unsigned char>& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }

    // The current length: where the next block will start.
    std::size_t mark() const { return bytes.size(); }

private:
    static unsigned table_bits(std::size_t colours)
    {
        unsigned bits = 0;
        while ((std::size_t(2) << bits) < colours)
            ++bits;
        return bits;
    }

    void table(const std::vector<rgb>& colours)
    {
        if (colours.empty())
            return;
        const std::size_t entries = std::size_t(2) << table_bits(colours.size());
        for (std::size_t i = 0; i < entries; ++i) {
            const rgb c = i < colours.size() ? colours[i] : rgb{0, 0, 0};
            bytes.insert(bytes.end(), {c.r, c.g, c.b});
        }
    }

    void sub_blocks(const std::vector<unsigned char>& data)
    {
        for (std::size_t i = 0; i < data.size(); i += 255) {
            const std::size_t n = std::min<std::size_t>(255, data.size() - i);
            bytes.push_back(static_cast<unsigned char>(n));
            bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                         data.begin() + static_cast<std::ptrdiff_t>(i + n));
        }
        bytes.push_back(0);
    }

    void word(int value)
    {
        bytes.push_back(static_cast<unsigned char>(value & 0xFF));
        bytes.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
    }

    void append(const std::string& text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
};

} // namespace testing
} // namespace tidemark
