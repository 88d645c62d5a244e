#pragma once
// What the user chose for the current job (folder, title, source container,
// conversion target) and where the converter program lives. Every file name
// and path of a job is derived from here, so the downloaded file (the source
// file) and the file the user finally gets (the output file) are named by
// one set of rules.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The container of the stream that is downloaded. A 32-bit integer: any
// value may arrive (the names below cover the ones page 1 stores).
enum ESourceContainer : std::int32_t {
    SourceWebM = 0,  // saved as ".mkv"
    SourceFlv = 1,
    SourceMp4 = 2,
};

// What the source file is converted to after the download.
enum EConvertTarget : std::int32_t {
    TargetNone = 0,
    TargetAviMpeg4 = 1,  // AVI with MPEG-4 video and MP3 audio
    TargetAviXvid = 2,   // AVI with the video tagged "xvid"
    TargetMp4 = 3,
};

class CJobSettings {
public:
    // The converter is the "ffmpeg" beside the executable when there is one,
    // else the one found on the PATH (see FindConverter).
    CJobSettings();

    // Title plus the source container's extension; no folder.
    std::wstring GetSourceFileName() const;
    // Title plus the extension of what the user finally gets; no folder.
    std::wstring GetOutputFileName() const;

    // The one test of whether a conversion follows the download.
    bool NeedsConversion() const;

    std::wstring m_ffmpegPath;  // full path of the converter program
    std::wstring m_folder;      // as typed or picked; no separator is added
    std::wstring m_title;       // the file name stem, exactly as typed
    ESourceContainer m_sourceContainer;
    EConvertTarget m_convertTarget;
};

// The process's job settings, made at start-up and deleted at exit.
extern std::unique_ptr<CJobSettings> g_pJobSettings;

// Every full path of a job is folder + this separator + file name.
extern const wchar_t kPathSeparator[];

// The part of `path` before its last "/"; a text without one is returned whole.
std::wstring GetFolderPart(const std::wstring& path);

// The folder of the running executable (from /proc/self/exe); empty when it
// cannot be read or its name is not UTF-8.
std::wstring GetModuleFolder();

// The converter's full path: moduleFolder/ffmpeg when an executable file is
// there, else the first executable "ffmpeg" in a folder of the PATH. When
// neither exists the path beside the executable is returned anyway, so that
// starting it fails and the conversion reports its failure.
std::wstring FindConverter(const std::wstring& moduleFolder);

// A title from a page is a stranger's text, about to become a file name:
// "/" becomes "_", control characters, bidirectional controls and the line
// and paragraph separators become blanks, UTF-16 surrogate pairs become
// their character (a lone half becomes U+FFFD), and the title is cut, at a
// character boundary, so that with its extension the name fits the 255
// bytes a file name may have.
std::wstring MakeTitleFileNameSafe(const std::wstring& title);

// The longest title, in UTF-8 bytes, whose file name still fits.
const std::size_t kMaxTitleBytes = 255 - 4;

// The length of `text` in UTF-8 bytes.
std::size_t Utf8Length(const std::wstring& text);

// C0 and C1 control characters and DEL: never part of a file name.
bool IsControlChar(wchar_t c);
