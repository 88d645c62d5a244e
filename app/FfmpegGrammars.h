#pragma once
// Two small grammars over ffmpeg's console text. ffmpeg tells how far it has
// come only by what it prints: the input's length once in its header
// ("Duration: 00:03:25.12, start: ...") and the media time reached in every
// progress line ("... time=00:00:49.36 bitrate=1699.5kbits/s ...").
//
// Each grammar scans a wide text from its first to its last character
// without a skipper and adds what it reads into its own fields. Actions run
// as soon as their number has matched, so a text that breaks off after the
// seconds still leaves the seconds counted; whether the whole text matched
// is never looked at, only the fields. Make a fresh object for every parse.
//
// Two readers follow the output as it comes: one for the input's length,
// one for the reason a conversion failed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/spirit/include/classic_grammar.hpp>

// Finds the first "Duration:" and reads its hours, minutes and seconds (the
// fraction of a second is dropped). Leaves 0 for a text without one, or one
// without numbers ("Duration: N/A").
struct duration_parser : public boost::spirit::classic::grammar<duration_parser> {
    duration_parser() : seconds(0) {}

    template <typename ScannerT>
    struct definition;

    void on_hours(std::uint32_t value) const { seconds += value * 3600u; }
    void on_minutes(std::uint32_t value) const { seconds += value * 60u; }
    void on_seconds(std::uint32_t value) const { seconds += value; }

    // Parses all of `text`; the result is in `seconds`. (Not "parse": that
    // name is the grammar base's own entry point.)
    void parse_text(const std::wstring& text) const;

    // Written by the actions, which see the grammar as const.
    mutable std::uint32_t seconds;
};

// Reads the first "time=" of a progress line and the "bitrate=" figure that
// follows it (a real number, kept as its whole part). A text without
// "time=", "time=N/A" or a negative time leaves both fields 0; "bitrate=N/A"
// leaves the bitrate 0.
struct progress_parser : public boost::spirit::classic::grammar<progress_parser> {
    progress_parser() : seconds(0), bitrate(0) {}

    template <typename ScannerT>
    struct definition;

    void on_hours(std::uint32_t value) const { seconds += value * 3600u; }
    void on_minutes(std::uint32_t value) const { seconds += value * 60u; }
    void on_seconds(std::uint32_t value) const { seconds += value; }
    void on_bitrate(double value) const;

    void parse_text(const std::wstring& text) const;

    mutable std::uint32_t seconds;
    mutable std::uint32_t bitrate;
};

// Collects ffmpeg's output until its header has told the input's length.
// ffmpeg may print anything before that header, and a converter that never
// prints one must not make us keep all it says: until "Duration:" appears
// only the few characters that may be the start of a cut mark are kept, and
// from the mark on at most kKeptLimit characters. The figure is read once it
// is whole, that is once a comma, a line feed or a carriage return follows
// it ("Duration: 00:01:40.00, start: ..." or a line that ends after the
// seconds); a line that stays open past the limit is read as it stands.
class CDurationReader {
public:
    static constexpr std::size_t kKeptLimit = 64 * 1024;

    CDurationReader() : m_known(false), m_seconds(0), m_haveMark(false) {}

    // Takes the next piece of output; does nothing once the length is known.
    void Add(const std::wstring& text);

    // The length has been read (0 seconds when the line held no figure,
    // such as "Duration: N/A").
    bool Known() const { return m_known; }
    std::uint32_t Seconds() const { return m_seconds; }

    // How many characters of output are held back for the header.
    std::size_t KeptSize() const { return m_kept.size(); }

private:
    bool FigureEnded() const;
    void Read();

    bool m_known;
    std::uint32_t m_seconds;
    bool m_haveMark;      // m_kept starts with "Duration:"
    std::wstring m_kept;
};

// Follows ffmpeg's output for why a conversion failed. Asked to with
// LevelTagOptions(), ffmpeg tags every line with the level it logs it at,
// after the names of the parts that speak ("[error] clip.flv: Invalid
// data...", "[flv @ 0x55d0c8] [error] illegal ac vlc code at 2x11"); without
// the tags its errors could not be told from its other chatter. The reader
// keeps the last line of level error or worse, as a message box may show it:
// printable (what is not becomes U+FFFD), one line, at most kMessageLimit
// characters. It also notes when such a line gives a reason that only
// writing a file can have ("No space left on device"): the output is the one
// file ffmpeg writes, so the output could not be written.
class CConverterErrors {
public:
    // The characters of one line that are looked at; the rest of a longer
    // line is dropped, so that a child that never ends its line costs no
    // more than this.
    static constexpr std::size_t kLineLimit = 4096;
    // The longest message kept. A longer one keeps its beginning and its
    // end, with "\u2026" between: ffmpeg names the file before the reason,
    // and a long name must not push the reason out.
    static constexpr std::size_t kMessageLimit = 240;

    CConverterErrors() : m_lineCut(false), m_writeError(0) {}

    // The options, to come before all others, that make ffmpeg tag its lines.
    static const std::vector<std::wstring>& LevelTagOptions();

    // Takes the next piece of output; lines may be cut anywhere between two
    // pieces.
    void Add(const std::wstring& text);
    // The output has ended: a last line without a line break counts too.
    void End();

    // ffmpeg's last error message; empty when it reported none.
    const std::wstring& LastError() const { return m_lastError; }
    // The error number of the reason ffmpeg gave for a failed write of the
    // output (ENOSPC, EDQUOT, EFBIG, EROFS); 0 when it gave none.
    int WriteError() const { return m_writeError; }

private:
    void TakeLine();

    std::wstring m_line;  // the current line, at most kLineLimit characters
    bool m_lineCut;       // characters of the current line were dropped
    std::wstring m_lastError;
    int m_writeError;
};

// `text` as a message box may show it, on one line: spaces of every kind
// (tabs, line breaks, Unicode's separators) become blanks, every other
// character that is not printable (controls, format and private-use
// characters, surrogates, values past U+10FFFF) U+FFFD; blanks at either
// end go; a text longer than `limit` characters keeps its beginning and end
// around "\u2026".
std::wstring MakeShowableMessage(const std::wstring& text, std::size_t limit);
