#include "DisplayTexts.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <system_error>

#include <QString>

#include "media/media_downloader.hpp"

namespace {

struct quality_names {
    int quality;
    const wchar_t* name;
    const wchar_t* resolution;
};

const quality_names quality_table[] = {
    {2, L"Original Quality", L"4k"},     {3, L"High Definition", L"1080p"},
    {4, L"High Definition", L"720p"},    {5, L"High Definition", L"720p"},
    {6, L"High Quality", L"480p"},       {7, L"Normal Quality", L"360p"},
    {8, L"Normal Quality", L"360p"},     {9, L"Normal Quality", L"240p"},
    {10, L"Normal Quality", L"240p"},    {11, L"Low Resolution", L"QCIF"},
};

const quality_names* find_quality(int quality) {
    for (const quality_names& entry : quality_table) {
        if (entry.quality == quality) {
            return &entry;
        }
    }
    return nullptr;
}

// Days, hours, minutes and seconds of a signed count of seconds. Computed in
// days as a double, with half a second added away from zero so that the
// whole-number parts come out exact; for s >= 0 this is the plain integer
// split. Every intermediate value stays far inside int's range.
struct time_parts {
    int days;
    int hours;
    int minutes;
    int secs;
};

time_parts split_seconds(std::int32_t s) {
    const double half_second_in_days = 0.5 / 86400.0;
    const double d = static_cast<double>(s) / 86400.0;
    const double r = d >= 0 ? d + half_second_in_days : d - half_second_in_days;
    time_parts parts;
    parts.days = static_cast<int>(std::trunc(r));
    parts.hours = static_cast<int>(std::fmod(std::trunc(r * 24) - std::trunc(r) * 24, 24.0));
    parts.minutes = static_cast<int>(std::fmod(std::trunc(r * 1440) - std::trunc(r * 24) * 60, 60.0));
    parts.secs = static_cast<int>(std::fmod(std::trunc(r * 86400) - std::trunc(r * 1440) * 60, 60.0));
    return parts;
}

bool is_length_modifier(wchar_t c) {
    return c == L'h' || c == L'l' || c == L'L' || c == L'q' || c == L'j' || c == L'z' || c == L'Z' ||
           c == L't';
}

// Rewrites a format written for the wide formatting convention in which %s
// and %c are wide and %S and %C narrow, into the C library's, in which
// a plain %s and %c are narrow even in a wide format.
std::wstring to_c_library_format(const wchar_t* format) {
    std::wstring out;
    const wchar_t* p = format;
    while (*p) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == L'%') {
            out += *p++;
            continue;
        }
        // Position, flags, width and precision.
        while (*p && std::wcschr(L"0123456789$-+ #'.*", *p)) {
            out += *p++;
        }
        std::wstring length;
        while (*p && is_length_modifier(*p)) {
            length += *p++;
        }
        if (!*p) {
            out += length;
            break;
        }
        const wchar_t conversion = *p++;
        if (conversion == L's' || conversion == L'c') {
            // Plain means wide; "h" asks for narrow explicitly.
            out += (length == L"h") ? L"" : L"l";
            out += conversion;
        } else if (conversion == L'S' || conversion == L'C') {
            // The capital forms are the narrow ones; the l form stays wide.
            out += (length == L"l") ? L"l" : L"";
            out += static_cast<wchar_t>(conversion == L'S' ? L's' : L'c');
        } else {
            out += length;
            out += conversion;
        }
    }
    return out;
}

}  // namespace

std::wstring GetQualityName(int quality) {
    const quality_names* entry = find_quality(quality);
    return entry ? entry->name : L"Unknown";
}

std::wstring GetResolutionName(int quality) {
    const quality_names* entry = find_quality(quality);
    return entry ? entry->resolution : L"Unknown";
}

std::wstring GetContainerName(int container) {
    switch (container) {
    case 3:
        return L"MP4";
    case 4:
        return L"3GP";
    case 5:
        return L"MKV";
    default:
        return L"FLV";
    }
}

std::wstring FormatSize(std::int64_t bytes) {
    if (bytes < 1024) {
        return FormatString(L"%d B", static_cast<int>(bytes));
    }
    const double step = 1.0 / 1024;
    double x = static_cast<double>(bytes) * step;
    if (x < 1024) {
        return FormatString(L"%.1f KB", x);
    }
    x *= step;
    if (x < 1024) {
        return FormatString(L"%.1f MB", x);
    }
    x *= step;
    if (x < 1024) {
        return FormatString(L"%.1f GB", x);
    }
    return FormatString(L"%.1f TB", x * step);
}

std::wstring FormatEntryText(int quality, int container, std::uint64_t contentLength) {
    const std::wstring name = FormatString(L"%s(%s)  %s", GetQualityName(quality).c_str(),
                                           GetResolutionName(quality).c_str(), GetContainerName(container).c_str());
    if (contentLength == kestrel::downloader::unknown_content_length) {
        return name;
    }
    return FormatString(L"%s  %s", name.c_str(), FormatSize(static_cast<std::int64_t>(contentLength)).c_str());
}

std::wstring FormatDownloadFigures(std::uint32_t remaining, std::uint64_t received, std::uint64_t total,
                                   std::uint32_t speed) {
    const std::wstring receivedText = FormatSize(static_cast<std::int64_t>(received));
    const std::wstring speedText = FormatSize(speed);
    if (total == kestrel::downloader::unknown_content_length) {
        return FormatString(L"%s (%s/sec)", receivedText.c_str(), speedText.c_str());
    }
    return FormatString(L"%s remaining - %s of %s (%s/sec)",
                        FormatRemainingTime(static_cast<std::int32_t>(remaining)).c_str(), receivedText.c_str(),
                        FormatSize(static_cast<std::int64_t>(total)).c_str(), speedText.c_str());
}

std::wstring FormatWritingLine(std::uint64_t received) {
    return FormatString(L"Writing %s to the drive...", FormatSize(static_cast<std::int64_t>(received)).c_str());
}

std::wstring FormatRemainingTime(std::int32_t seconds) {
    const time_parts t = split_seconds(seconds);
    if (t.days > 0) {
        return FormatString(L"%d days", t.days);
    }
    if (t.hours > 0) {
        return FormatString(L"%d hrs", t.hours);
    }
    if (t.minutes > 0) {
        return FormatString(L"%d min", t.minutes);
    }
    return FormatString(L"%d sec", t.secs);
}

std::wstring FormatDuration(std::int32_t seconds) {
    const time_parts t = split_seconds(seconds);
    if (t.days > 0) {
        return FormatString(L"%d days", t.days);
    }
    if (t.hours > 0) {
        return FormatString(L"%02d:%02d:%02d", t.hours, t.minutes, t.secs);
    }
    return FormatString(L"%02d:%02d", t.minutes, t.secs);
}

std::wstring LocaleText(const std::string& text) {
    // Bytes the locale cannot read become replacement characters rather
    // than an exception in a dialog.
    return QString::fromLocal8Bit(text.c_str()).toStdWString();
}

std::wstring SystemErrorText(int error) {
    return LocaleText(std::generic_category().message(error));
}

std::wstring SystemSignalText(int signal) {
    const char* text = ::strsignal(signal);
    return LocaleText(text ? text : "");
}

std::wstring FormatString(const wchar_t* format, ...) {
    if (!format) {
        return std::wstring();
    }
    const std::wstring c_format = to_c_library_format(format);

    // A memory stream grows as needed, so no text is cut at a buffer size,
    // and a conversion error (narrow text the locale cannot read) is not
    // mistaken for a buffer that is too small.
    wchar_t* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_wmemstream(&buffer, &size);
    if (!stream) {
        return std::wstring();
    }
    va_list args;
    va_start(args, format);
    std::vfwprintf(stream, c_format.c_str(), args);
    va_end(args);
    std::fclose(stream);

    std::wstring text(buffer ? buffer : L"", size);
    std::free(buffer);
    return text;
}

bool PostToWindow(const platform::window_handle& window, platform::UINT message, platform::WPARAM wParam,
                  platform::LPARAM lParam) {
    return platform::post_message(window, message, wParam, lParam);
}
