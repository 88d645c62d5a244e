#pragma once
// Conversions between UTF-8 byte text and wide text.

#include <string>

// Each UTF-8 sequence becomes one wide character. Malformed input, or a
// sequence cut off at the end, throws std::logic_error
// ("character conversion failed").
std::wstring utf8_to_wide(const std::string& utf8);

// Each wide character becomes one UTF-8 sequence.
std::string wide_to_utf8(const std::wstring& wide);
