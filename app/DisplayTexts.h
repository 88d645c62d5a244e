#ifndef TIDEMARK_DISPLAY_TEXTS_H
#define TIDEMARK_DISPLAY_TEXTS_H

// The texts the dialogs show for the numbers of the rest of the program:
// quality, resolution and container names, byte counts, times; plus the
// printf-style formatter every dialog text goes through, and the post of a
// window message.

#include <cstdint>
#include <string>

#include "platform/window_handle.hpp"

// By the quality code of a stream (media_quality): "High Definition",
// "1080p"... "Unknown" for a code of unrecognised quality or out of range.
std::wstring GetQualityName(int quality);
std::wstring GetResolutionName(int quality);

// By the container code of a stream: "MP4", "3GP", "MKV" (a WebM stream is
// saved as .mkv), "FLV" for every other code.
std::wstring GetContainerName(int container);

// A byte count in B, KB, MB, GB or TB (steps of 1024, one decimal above B).
std::wstring FormatSize(std::int64_t bytes);

// A format menu entry: "quality(resolution)  container  size"; a stream
// whose length is not known (all bits set) leaves the size out.
std::wstring FormatEntryText(int quality, int container, std::uint64_t contentLength);

// Page 2's line of download figures: "remaining - received of total
// (speed/sec)"; without a known total neither the total nor a remaining
// time can be told, and the line is "received (speed/sec)".
std::wstring FormatDownloadFigures(std::uint32_t remaining, std::uint64_t received, std::uint64_t total,
                                   std::uint32_t speed);

// Page 2's line once the download is complete and its file is being
// written to the drive (which a slow stick or network drive takes a while
// to confirm): "Writing 3.0 MB to the drive..."
std::wstring FormatWritingLine(std::uint64_t received);

// Seconds as the largest unit that is not zero: "3 days", "2 hrs", "5 min",
// "42 sec".
std::wstring FormatRemainingTime(std::int32_t seconds);

// Seconds as "mm:ss", "hh:mm:ss", or "N days" from one day on.
std::wstring FormatDuration(std::int32_t seconds);

// printf-style formatting into a new wide string. The conversions follow the
// convention of the wide formatting functions the dialog texts were written
// for: in this wide format "%s" and "%c" take wide text (const wchar_t*,
// wchar_t), "%S" and "%C" narrow text; "%ls", "%hs", "%lc" and "%hc" say so
// explicitly. Any length is fine. Narrow text that is not valid in the
// current locale ends the text at that point.
std::wstring FormatString(const wchar_t* format, ...);

// Text in the locale's encoding (the system's words, or a sentence of the
// SDK's that may carry them, such as a failed connection's reason), for a
// box or a label. Never fails: bytes that do not read become replacement
// characters.
std::wstring LocaleText(const std::string& text);

// The system's own words for error number `error` ("No space left on
// device"), in the user's language, for a box that tells why something
// failed. Never fails, whatever bytes the system's text holds.
std::wstring SystemErrorText(int error);

// The system's own words for signal `signal` ("Killed"), in the user's
// language, as SystemErrorText gives them for an error number.
std::wstring SystemSignalText(int signal);

// Posts a message to a window; false when the window is gone (then nothing
// happens). Safe from any thread.
bool PostToWindow(const platform::window_handle& window, platform::UINT message, platform::WPARAM wParam,
                  platform::LPARAM lParam);

#endif
