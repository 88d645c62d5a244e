#include "FfmpegGrammars.h"

#include <boost/spirit/include/classic_core.hpp>
#include <boost/spirit/include/classic_chset.hpp>

namespace sc = boost::spirit::classic;

namespace {

// Numbers of one or more digits that fit in 32 bits; a longer run of digits
// does not match at all.
const sc::uint_parser<std::uint32_t, 10, 1, -1> number_p = sc::uint_parser<std::uint32_t, 10, 1, -1>();

}  // namespace

template <typename ScannerT>
struct duration_parser::definition {
    explicit definition(const duration_parser& self)
    {
        blanks = *sc::chset<wchar_t>(L" \t\r\n");
        skip = *(sc::anychar_p - sc::str_p(L"Duration:"));
        duration = sc::str_p(L"Duration:") >> blanks
            >> number_p[([&self](std::uint32_t v) { self.on_hours(v); })] >> sc::ch_p(L':')
            >> number_p[([&self](std::uint32_t v) { self.on_minutes(v); })] >> sc::ch_p(L':')
            >> number_p[([&self](std::uint32_t v) { self.on_seconds(v); })] >> sc::ch_p(L'.')
            >> number_p >> sc::ch_p(L',');
        rest = *sc::anychar_p;
        top = skip >> duration >> rest;
    }

    const sc::rule<ScannerT>& start() const { return top; }

    sc::rule<ScannerT> top, skip, duration, rest, blanks;
};

void duration_parser::parse_text(const std::wstring& text) const
{
    const wchar_t* first = text.data();
    sc::parse(first, first + text.size(), *this);
}

template <typename ScannerT>
struct progress_parser::definition {
    explicit definition(const progress_parser& self)
    {
        // No line breaks here: a progress line ends with one.
        blanks = *sc::chset<wchar_t>(L" \t");
        skip = *(sc::anychar_p - sc::str_p(L"time="));
        time = sc::str_p(L"time=") >> blanks
            >> number_p[([&self](std::uint32_t v) { self.on_hours(v); })] >> sc::ch_p(L':')
            >> number_p[([&self](std::uint32_t v) { self.on_minutes(v); })] >> sc::ch_p(L':')
            >> number_p[([&self](std::uint32_t v) { self.on_seconds(v); })] >> sc::ch_p(L'.')
            >> number_p;
        bitrate = sc::str_p(L"bitrate=") >> blanks >> sc::real_p[([&self](double v) { self.on_bitrate(v); })];
        rest = *sc::anychar_p;
        top = skip >> time >> blanks >> bitrate >> rest;
    }

    const sc::rule<ScannerT>& start() const { return top; }

    sc::rule<ScannerT> top, skip, time, bitrate, rest, blanks;
};

void progress_parser::on_bitrate(double value) const
{
    // The whole part through a 64-bit integer, keeping its low 32 bits. A
    // figure outside the 64-bit range (or not a number) cannot be converted
    // without undefined behaviour and counts as no figure.
    if (!(value > -9.2e18 && value < 9.2e18)) {
        bitrate = 0;
        return;
    }
    bitrate = static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void progress_parser::parse_text(const std::wstring& text) const
{
    const wchar_t* first = text.data();
    sc::parse(first, first + text.size(), *this);
}
