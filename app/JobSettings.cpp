#include "JobSettings.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/string_conv.hpp"

std::unique_ptr<CJobSettings> g_pJobSettings;

const wchar_t kPathSeparator[] = L"/";

namespace {

const wchar_t kConverterName[] = L"ffmpeg";

// A regular file that we may execute. Directories named "ffmpeg" (or files
// without the execute bit) are skipped like absent ones, as a shell would.
bool is_executable_file(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::size_t Utf8Length(wchar_t c) {
    const unsigned long u = static_cast<unsigned long>(c);
    return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
}

}  // namespace

CJobSettings::CJobSettings()
    : m_ffmpegPath(FindConverter(GetModuleFolder()))
    , m_sourceContainer(SourceFlv)
    , m_convertTarget(TargetNone)
{
}

std::wstring CJobSettings::GetSourceFileName() const
{
    switch (m_sourceContainer) {
    case SourceWebM:
        return m_title + L".mkv";
    case SourceMp4:
        return m_title + L".mp4";
    case SourceFlv:
    default:
        return m_title + L".flv";
    }
}

std::wstring CJobSettings::GetOutputFileName() const
{
    if (m_sourceContainer == SourceFlv) {
        if (m_convertTarget == TargetAviXvid)
            return m_title + L".avi";
        if (m_convertTarget == TargetMp4)
            return m_title + L".mp4";
        return m_title + L".flv";
    }
    if (m_sourceContainer == SourceWebM)
        return m_title + (m_convertTarget == TargetAviMpeg4 ? L".avi" : L".mkv");
    return m_title + L".mp4";
}

bool CJobSettings::NeedsConversion() const
{
    return m_sourceContainer != SourceMp4 && m_convertTarget != TargetNone;
}

std::size_t Utf8Length(const std::wstring& text) {
    std::size_t bytes = 0;
    for (wchar_t c : text) {
        bytes += Utf8Length(c);
    }
    return bytes;
}

bool IsControlChar(wchar_t c) {
    const unsigned long u = static_cast<unsigned long>(c);
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

namespace {

// Characters that reorder or break the text around them: a title holding
// them can show "invoice<RLO>fdp.exe.pdf" as a name ending in ".exe", or
// split a caption into lines. The zero-width joiner is not among them:
// emoji sequences need it.
bool IsDirectionOrLineControl(unsigned long c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::wstring MakeTitleFileNameSafe(const std::wstring& title) {
    std::wstring safe;
    safe.reserve(title.size());
    for (std::size_t i = 0; i < title.size(); ++i) {
        unsigned long c = static_cast<unsigned long>(title[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < title.size()) {
            const unsigned long low = static_cast<unsigned long>(title[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        } else if (c == L'/') {
            c = L'_';
        } else if (IsControlChar(static_cast<wchar_t>(c)) || IsDirectionOrLineControl(c)) {
            c = L' ';
        }
        safe.push_back(static_cast<wchar_t>(c));
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < safe.size(); ++i) {
        bytes += Utf8Length(safe[i]);
        if (bytes > kMaxTitleBytes) {
            safe.resize(i);
            break;
        }
    }
    return safe;
}

std::wstring GetFolderPart(const std::wstring& path)
{
    const std::wstring::size_type last = path.rfind(kPathSeparator[0]);
    return last == std::wstring::npos ? path : path.substr(0, last);
}

std::wstring GetModuleFolder()
{
    // The link's target has no length limit we could know in advance: grow
    // the buffer until the name fits.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::wstring();
        if (static_cast<std::size_t>(n) < buffer.size()) {
            try {
                return GetFolderPart(utf8_to_wide(std::string(buffer.data(), static_cast<std::size_t>(n))));
            } catch (const std::exception&) {
                // File names are bytes; one that is not UTF-8 cannot become
                // a wide path that would name the same file again.
                return std::wstring();
            }
        }
        if (buffer.size() >= (1u << 20))
            return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring FindConverter(const std::wstring& moduleFolder)
{
    const std::wstring beside = moduleFolder + kPathSeparator + kConverterName;
    if (!moduleFolder.empty() && is_executable_file(wide_to_utf8(beside)))
        return beside;

    if (const char* path = std::getenv("PATH")) {
        const std::string folders(path);
        std::string::size_type begin = 0;
        for (;;) {
            const std::string::size_type end = folders.find(':', begin);
            std::string folder = folders.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            // An empty entry means the current folder; a relative result
            // would change meaning with the working folder, so it is skipped.
            if (!folder.empty() && folder[0] == '/') {
                const std::string candidate = folder + "/" + wide_to_utf8(kConverterName);
                if (is_executable_file(candidate)) {
                    try {
                        return utf8_to_wide(candidate);
                    } catch (const std::exception&) {
                        // not representable as a wide path; keep looking
                    }
                }
            }
            if (end == std::string::npos)
                break;
            begin = end + 1;
        }
    }
    return beside;
}
