/*
 * Forwards each conversion straight to Boost's UTF-8 routines, adding no checks of its own.
 */
#include "base/string_conv.hpp"

#include <boost/program_options/detail/convert.hpp>

std::wstring utf8_to_wide(const std::string& utf8)
{
    return boost::from_utf8(utf8);
}

std::string wide_to_utf8(const std::wstring& wide)
{
    return boost::to_utf8(wide);
}
