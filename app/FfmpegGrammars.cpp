#include "FfmpegGrammars.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <locale.h>

#include <QChar>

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

CTextWatch::CTextWatch(const std::wstring& piece)
    : m_piece(piece), m_fallback(piece.size() + 1, 0), m_matched(0), m_found(false)
{
    for (std::size_t length = 2; length <= m_piece.size(); ++length) {
        std::size_t border = m_fallback[length - 1];
        while (border > 0 && m_piece[length - 1] != m_piece[border])
            border = m_fallback[border];
        if (m_piece[length - 1] == m_piece[border])
            ++border;
        m_fallback[length] = border;
    }
}

void CTextWatch::Add(wchar_t c)
{
    if (m_found || m_piece.empty())
        return;
    while (m_matched > 0 && m_piece[m_matched] != c)
        m_matched = m_fallback[m_matched];
    if (m_piece[m_matched] == c)
        ++m_matched;
    m_found = m_matched == m_piece.size();
}

void CTextWatch::Restart()
{
    m_matched = 0;
    m_found = false;
}

namespace {

// The level tags ffmpeg puts on its lines, and those of an error or worse.
const wchar_t* const kLevels[] = {L"panic", L"fatal", L"error", L"warning", L"info", L"verbose", L"debug", L"trace"};
const wchar_t* const kErrorLevels[] = {L"error", L"fatal", L"panic"};

template <std::size_t N>
bool one_of(const std::wstring& tag, const wchar_t* const (&names)[N])
{
    for (const wchar_t* name : names) {
        if (tag == name)
            return true;
    }
    return false;
}

// The level tag of a line ffmpeg logged, and in `message` where the message
// after it begins. Before the level stand at most two names of the parts
// that speak ("[mp4 @ 0x55d0c8] "). A line without a level is not one
// ffmpeg logged (its prompt, say): its level is empty and its message is
// all of it.
std::wstring line_level(const std::wstring& line, std::size_t& message)
{
    message = 0;
    std::size_t pos = 0;
    for (int tags = 0; tags < 3 && pos < line.size() && line[pos] == L'['; ++tags) {
        const std::size_t close = line.find(L"] ", pos);
        if (close == std::wstring::npos)
            break;
        std::wstring tag = line.substr(pos + 1, close - pos - 1);
        pos = close + 2;
        if (tag.find(L" @ ") != std::wstring::npos)
            continue;
        if (one_of(tag, kLevels))
            message = pos;
        else
            tag.clear();
        return tag;
    }
    return std::wstring();
}

// The reasons only a write can have, with the words ffmpeg gives them.
// ffmpeg sets no locale of its own, so it words them as the C library does
// in the "C" locale, whatever the user's language is.
const std::vector<std::pair<int, std::wstring>>& write_error_texts()
{
    static const std::vector<std::pair<int, std::wstring>> texts = [] {
        std::vector<std::pair<int, std::wstring>> all;
        const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        for (int error : {ENOSPC, EDQUOT, EFBIG, EROFS}) {
            const char* text = c_locale ? ::strerror_l(error, c_locale) : nullptr;
            if (!text || !*text)
                continue;
            all.emplace_back(error, std::wstring(text, text + std::strlen(text)));
        }
        if (c_locale)
            ::freelocale(c_locale);
        return all;
    }();
    return texts;
}

int write_error_in(const std::wstring& message)
{
    for (const auto& known : write_error_texts()) {
        if (message.find(known.second) != std::wstring::npos)
            return known.first;
    }
    return 0;
}

// `path` as ffmpeg's log prints it: the control characters that do not
// move the cursor become "?".
std::wstring as_logged(std::wstring path)
{
    for (wchar_t& c : path) {
        if (c < 0x08 || (c > 0x0D && c < 0x20))
            c = L'?';
    }
    return path;
}

}  // namespace

CConverterErrors::CConverterErrors(const std::wstring& outputPath)
    : m_output(as_logged(outputPath)), m_tailCut(false), m_writeError(0)
{
}

const std::vector<std::wstring>& CConverterErrors::LevelTagOptions()
{
    // "info" is ffmpeg's own default level: the header and the progress
    // lines still come, behind "[info] ".
    static const std::vector<std::wstring> options = {L"-loglevel", L"level+info"};
    return options;
}

void CConverterErrors::Add(const std::wstring& text)
{
    for (const wchar_t c : text) {
        if (c == L'\n' || c == L'\r') {
            if (!m_line.empty())
                TakeLine();
            continue;
        }
        m_output.Add(c);
        if (m_line.size() < kLineLimit) {
            m_line.push_back(c);
            continue;
        }
        // Dropped a block at a time, so that a long line costs no more than
        // a short one per character.
        m_tail.push_back(c);
        if (m_tail.size() >= 2 * kTailLimit) {
            m_tail.erase(0, m_tail.size() - kTailLimit);
            m_tailCut = true;
        }
    }
}

void CConverterErrors::End()
{
    if (!m_line.empty())
        TakeLine();
}

void CConverterErrors::TakeLine()
{
    std::wstring line;
    line.swap(m_line);
    if (!m_tail.empty()) {
        const std::size_t dropped = m_tail.size() > kTailLimit ? m_tail.size() - kTailLimit : 0;
        if (m_tailCut || dropped > 0)
            line += L'\u2026';
        line.append(m_tail, dropped, std::wstring::npos);
    }
    const bool namesOutput = m_output.Found();
    m_tail.clear();
    m_tailCut = false;
    m_output.Restart();

    std::size_t start = 0;
    const std::wstring level = line_level(line, start);
    const std::wstring message = line.substr(start);
    std::wstring shown = MakeShowableMessage(message, kMessageLimit);
    if (shown.empty())
        return;
    m_lastLine = shown;
    if (!one_of(level, kErrorLevels))
        return;
    if (m_writeError == 0)
        m_writeError = write_error_in(message);
    if (namesOutput && m_outputError.empty())
        m_outputError = shown;
    m_lastError.swap(shown);
}

std::wstring MakeShowableMessage(const std::wstring& text, std::size_t limit)
{
    std::wstring shown;
    shown.reserve(text.size() < limit ? text.size() : limit);
    for (const wchar_t c : text) {
        const std::uint32_t code = static_cast<std::uint32_t>(c);
        if (code > 0x10FFFF)
            shown.push_back(L'\uFFFD');
        else if (QChar::isSpace(static_cast<char32_t>(code)))
            shown.push_back(L' ');  // tabs, line breaks and Unicode's separators alike
        else if (!QChar::isPrint(static_cast<char32_t>(code)))
            shown.push_back(L'\uFFFD');
        else
            shown.push_back(c);
    }
    const std::size_t first = shown.find_first_not_of(L' ');
    if (first == std::wstring::npos)
        return std::wstring();
    shown = shown.substr(first, shown.find_last_not_of(L' ') - first + 1);
    if (shown.size() > limit) {
        if (limit == 0)
            return std::wstring();
        const std::size_t head = (limit - 1) / 3;
        const std::size_t tail = limit - 1 - head;
        shown = shown.substr(0, head) + L'\u2026' + shown.substr(shown.size() - tail);
    }
    return shown;
}
