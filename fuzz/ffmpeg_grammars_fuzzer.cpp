// Feeds arbitrary text (each byte one wide character) to the two ffmpeg
// output grammars, and compares their fields with a plain reading of the
// same rules: the first "Duration:" (or "time="), blanks, then hours,
// minutes and seconds, each counted as soon as its number is read, a
// number of more digits than 32 bits hold ending the reading.
//
// Checked besides memory safety: the grammars' seconds equal the plain
// reading's; a bitrate written as plain digits reads as that number. The
// same text, in pieces, goes to the reader of ffmpeg's errors, watching for
// an output named by the text's first characters: what it holds of a line
// stays bounded, each message it keeps is bounded, one printable line
// without blanks at either end, and its write failure one of the four it
// knows.

#include "fuzz_support.hpp"

#include "FfmpegGrammars.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <QChar>

using fuzz::require;

namespace {

// Reads a number of one or more digits at pos into value; false when
// there is none or it does not fit 32 bits.
bool read_number(const std::wstring& text, std::size_t& pos, std::uint32_t& value)
{
    std::uint64_t n = 0;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9')
    {
        n = n * 10 + static_cast<std::uint64_t>(text[pos] - L'0');
        if (n > 0xFFFFFFFFull)
            return false;
        ++pos;
    }
    value = static_cast<std::uint32_t>(n);
    return pos > start;
}

void skip_blanks(const std::wstring& text, std::size_t& pos, const wchar_t* blanks)
{
    while (pos < text.size() && std::wstring(blanks).find(text[pos]) != std::wstring::npos)
        ++pos;
}

// The seconds counted after the first key; pos ends after the seconds'
// fraction when all of hours:minutes:seconds.fraction was read, else npos.
std::uint32_t plain_seconds(const std::wstring& text, const std::wstring& key, const wchar_t* blanks, std::size_t& pos)
{
    std::uint32_t total = 0;
    pos = text.find(key);
    if (pos == std::wstring::npos)
        return 0;
    pos += key.size();
    skip_blanks(text, pos, blanks);
    const std::uint32_t factors[] = {3600u, 60u, 1u};
    const wchar_t after[] = {L':', L':', L'.'};
    for (int i = 0; i < 3; ++i)
    {
        std::uint32_t value = 0;
        if (!read_number(text, pos, value))
            break;
        total += value * factors[i];
        if (pos >= text.size() || text[pos] != after[i])
            break;
        ++pos;
        std::uint32_t fraction = 0;
        if (i == 2 && read_number(text, pos, fraction))
            return total;
    }
    pos = std::wstring::npos;
    return total;
}

} // namespace

// A message fit for a message box: bounded, one printable line without
// blanks at either end.
void check_showable(const std::wstring& shown)
{
    require(shown.size() <= CConverterErrors::kMessageLimit);
    if (!shown.empty())
        require(shown.front() != L' ' && shown.back() != L' ');
    for (const wchar_t c : shown)
    {
        const std::uint32_t code = static_cast<std::uint32_t>(c);
        require(code <= 0x10FFFF);
        const char32_t u = static_cast<char32_t>(code);
        require(c == L' ' || (QChar::isPrint(u) && !QChar::isSpace(u)));
    }
}

// Feeds `text` to the error reader in pieces of 1 to 64 characters, their
// lengths taken from the text itself, and checks what it keeps.
void check_errors(const std::wstring& text)
{
    const std::size_t named = text.empty() ? 0 : static_cast<std::size_t>(text[0]) % 16;
    CConverterErrors errors(text.substr(0, named));
    for (std::size_t pos = 0; pos < text.size();)
    {
        const std::size_t piece = 1 + static_cast<std::size_t>(text[pos]) % 64;
        errors.Add(text.substr(pos, piece));
        pos += piece;
        require(errors.KeptSize() < CConverterErrors::kLineLimit + 2 * CConverterErrors::kTailLimit);
    }
    errors.End();
    check_showable(errors.LastError());
    check_showable(errors.OutputError());
    check_showable(errors.LastLine());
    const int error = errors.WriteError();
    require(error == 0 || error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::wstring text;
    for (std::size_t i = 0; i < size; ++i)
        text.push_back(static_cast<wchar_t>(data[i]));
    check_errors(text);

    std::size_t pos = 0;
    const duration_parser duration;
    duration.parse_text(text);
    require(duration.seconds == plain_seconds(text, L"Duration:", L" \t\r\n", pos));

    const progress_parser progress;
    progress.parse_text(text);
    require(progress.seconds == plain_seconds(text, L"time=", L" \t", pos));
    if (pos == std::wstring::npos)
    {
        require(progress.bitrate == 0);
        return 0;
    }
    skip_blanks(text, pos, L" \t");
    const std::wstring key = L"bitrate=";
    if (text.compare(pos, key.size(), key) != 0)
        return 0;
    pos += key.size();
    skip_blanks(text, pos, L" \t");
    // Up to nine digits and then no more of a number: the figure itself.
    std::size_t end = pos;
    std::uint32_t figure = 0;
    if (read_number(text, end, figure) && end - pos <= 9 &&
        (end == text.size() || std::wstring(L"0123456789.eE").find(text[end]) == std::wstring::npos))
        require(progress.bitrate == figure);
    return 0;
}
