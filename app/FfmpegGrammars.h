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

#include <cstdint>
#include <string>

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
