// Feeds arbitrary titles to the rule that makes a page's title fit for a
// file name, and builds the job's file names from the result for every
// container and conversion target. The first byte picks how the rest is
// read: one wide character per byte, or per four bytes (any 32-bit value:
// surrogate halves, values past U+10FFFF, negative ones).
//
// Checked besides memory safety: every file name, in UTF-8, holds no "/"
// and no control byte, is neither "." nor "..", and has at most 255 bytes;
// the rule changes nothing in a title it already made safe.

#include "fuzz_support.hpp"

#include "JobSettings.h"
#include "base/string_conv.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using fuzz::require;

namespace {

std::wstring read_title(const std::uint8_t* data, std::size_t size)
{
    std::wstring title;
    if (size == 0)
        return title;
    const bool wide = data[0] & 1;
    for (std::size_t i = 1; i < size; i += wide ? 4 : 1)
    {
        if (!wide)
        {
            title.push_back(static_cast<wchar_t>(data[i]));
            continue;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, data + i, std::min<std::size_t>(4, size - i));
        title.push_back(static_cast<wchar_t>(value));
    }
    return title;
}

void check_name(const std::wstring& name)
{
    const std::string bytes = wide_to_utf8(name);
    require(bytes != "." && bytes != "..");
    require(bytes.size() <= 255);
    for (const char c : bytes)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        require(u != '/' && u >= 0x20 && u != 0x7F);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::wstring safe = MakeTitleFileNameSafe(read_title(data, size));
    require(MakeTitleFileNameSafe(safe) == safe);

    // Made once: making one looks for the converter on the PATH.
    static CJobSettings job;
    job.m_title = safe;
    for (std::int32_t source = 0; source < 4; ++source)
        for (std::int32_t target = 0; target < 5; ++target)
        {
            job.m_sourceContainer = static_cast<ESourceContainer>(source);
            job.m_convertTarget = static_cast<EConvertTarget>(target);
            check_name(job.GetSourceFileName());
            check_name(job.GetOutputFileName());
        }
    return 0;
}
