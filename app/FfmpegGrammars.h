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

// Tells whether a text, handed over one character at a time, holds a
// given piece (Knuth, Morris and Pratt's way): what it keeps is the piece
// and a table as long, however long the text grows.
class CTextWatch {
public:
    explicit CTextWatch(const std::wstring& piece);

    // The next character of the text.
    void Add(wchar_t c);
    // A new text begins.
    void Restart();
    // The text so far holds the piece (never for an empty piece).
    bool Found() const { return m_found; }

private:
    std::wstring m_piece;
    // For each length of a match so far, the length of the longest proper
    // end of the matched part that is also a start of the piece.
    std::vector<std::size_t> m_fallback;
    std::size_t m_matched;
    bool m_found;
};

// Follows ffmpeg's output for why a conversion failed. Asked to with
// LevelTagOptions(), ffmpeg tags every line with the level it logs it at,
// after the names of the parts that speak ("[error] clip.flv: Invalid
// data...", "[flv @ 0x55d0c8] [error] illegal ac vlc code at 2x11"); without
// the tags its errors could not be told from its other chatter. The reader
// keeps, as a message box may show them (printable, what is not becomes
// U+FFFD, one line, at most kMessageLimit characters):
// - the last line of level error or worse;
// - the first such line that names the output file: ffmpeg names the file
//   in every error it reports on writing, finishing or closing it ("Error
//   writing trailer of PATH: Input/output error", "Error closing file
//   PATH: ..."), whatever went wrong, and ffmpeg 5.1 still ends with 0
//   after them, though the file is cut short;
// - the last line of all, for a converter that ends badly without an error
//   line of its own.
// It also notes when an error line gives a reason that only writing a file
// can have ("No space left on device"): the output is the one file ffmpeg
// writes, so the output could not be written.
//
// A line of any length is looked at whole for the output's name and by its
// first kLineLimit and last kTailLimit characters for the rest (the tags
// come first, the reason last), so that a child that never ends its line
// costs no more than that.
class CConverterErrors {
public:
    // The first characters of a line that are kept.
    static constexpr std::size_t kLineLimit = 4096;
    // The last characters of a longer line that are kept.
    static constexpr std::size_t kTailLimit = 1024;
    // The longest message kept. A longer one keeps its beginning and its
    // end, with "\u2026" between: ffmpeg names the file before the reason,
    // and a long name must not push the reason out.
    static constexpr std::size_t kMessageLimit = 240;

    // `outputPath`: the output file as ffmpeg was given it, as it prints it
    // in its lines; empty when there is none to watch for.
    explicit CConverterErrors(const std::wstring& outputPath = std::wstring());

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
    // ffmpeg's first error message that names the output file: the output
    // is not whole. Empty when there was none.
    const std::wstring& OutputError() const { return m_outputError; }
    // The last line that holds anything printable, without ffmpeg's tags;
    // empty when there was none.
    const std::wstring& LastLine() const { return m_lastLine; }

    // How many characters of the current line are held.
    std::size_t KeptSize() const { return m_line.size() + m_tail.size(); }

private:
    void TakeLine();

    CTextWatch m_output;  // watches each line for the output's name
    std::wstring m_line;  // the first kLineLimit characters of the line
    std::wstring m_tail;  // the line's last characters past m_line (up to twice kTailLimit)
    bool m_tailCut;       // characters between m_line and m_tail were dropped
    std::wstring m_lastError;
    std::wstring m_outputError;
    std::wstring m_lastLine;
    int m_writeError;
};

// `text` as a message box may show it, on one line: spaces of every kind
// (tabs, line breaks, Unicode's separators) become blanks, every other
// character that is not printable (controls, format and private-use
// characters, surrogates, values past U+10FFFF) U+FFFD; blanks at either
// end go; a text longer than `limit` characters keeps its beginning and end
// around "\u2026".
std::wstring MakeShowableMessage(const std::wstring& text, std::size_t limit);
