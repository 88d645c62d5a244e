#include "FfmpegGrammars.h"

#include <boost/spirit/include/classic_core.hpp>
#include <boost/spirit/include/classic_chset.hpp>

namespace sc = boost::spirit::classic;

namespace {

const wchar_t kDurationMark[] = L"Duration:";
const std::size_t kDurationMarkLength = sizeof kDurationMark / sizeof kDurationMark[0] - 1;

// Numbers of one or more digits that fit in 32 bits; a longer run of digits
// does not match at all.
const sc::uint_parser<std::uint32_t, 10, 1, -1> number_p = sc::uint_parser<std::uint32_t, 10, 1, -1>();

}  // namespace

template <typename ScannerT>
struct duration_parser::definition {
    explicit definition(const duration_parser& self)
    {
        blanks = *sc::chset<wchar_t>(L" \t\r\n");
        skip = *(sc::anychar_p - sc::str_p(kDurationMark));
        duration = sc::str_p(kDurationMark) >> blanks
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

void CDurationReader::Add(const std::wstring& text)
{
    if (m_known)
        return;
    m_kept += text;
    if (!m_haveMark) {
        // The mark may have been cut between two reads: what is kept is at
        // most its first characters.
        const std::size_t at = m_kept.find(kDurationMark);
        if (at == std::wstring::npos) {
            const std::size_t partial = kDurationMarkLength - 1;
            if (m_kept.size() > partial)
                m_kept.erase(0, m_kept.size() - partial);
            return;
        }
        // Nothing before the first mark is ever read.
        m_kept.erase(0, at);
        m_haveMark = true;
    }
    if (FigureEnded() || m_kept.size() >= kKeptLimit)
        Read();
}

bool CDurationReader::FigureEnded() const
{
    // The blanks after the mark may hold line breaks; they end nothing.
    const std::size_t figure = m_kept.find_first_not_of(L" \t\r\n", kDurationMarkLength);
    return figure != std::wstring::npos && m_kept.find_first_of(L",\r\n", figure) != std::wstring::npos;
}

void CDurationReader::Read()
{
    duration_parser parser;
    parser.parse_text(m_kept);
    m_seconds = parser.seconds;
    m_known = true;
    std::wstring().swap(m_kept);
}
