#include "RefusedNames.h"

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "DisplayTexts.h"
#include "base/string_conv.hpp"

namespace {

// What FAT, exFAT and NTFS refuse in a name, beyond what no Linux file
// system takes ("/" and control characters, which page 1 refuses itself).
const wchar_t kCharactersDrivesRefuse[] = L"\\:*?\"<>|";

// The errno values with which drivers refuse a name (vfat, ntfs-3g, the
// exFAT driver, FUSE ones).
bool refuses_names_with(int error) {
    return error == EINVAL || error == ENOENT || error == EPERM || error == EILSEQ;
}

// How many names a check tries before it gives up on finding a free one.
const int kNamesToTry = 16;

enum class EMade { Yes, No, Taken };

// Makes, and at once removes, the file `name` in `folder`; never touches an
// entry that stands there.
EMade MakeAndRemove(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno == EEXIST ? EMade::Taken : EMade::No;
    }
    ::close(fd);
    ::unlink(path.c_str());
    return EMade::Yes;
}

// Whether the drive of `folder` makes a file whose name holds `character`
// (none: a plain name); false also when no free name was found to try.
bool DriveMakes(const std::string& folder, const std::wstring& character) {
    static std::atomic<unsigned> checks(0);
    for (int attempt = 0; attempt < kNamesToTry; ++attempt) {
        const std::string name = ".tidemark-name-check-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(++checks) + wide_to_utf8(character);
        switch (MakeAndRemove(folder, name)) {
        case EMade::Yes:
            return true;
        case EMade::No:
            return false;
        case EMade::Taken:
            break;
        }
    }
    return false;
}

}  // namespace

std::wstring FindRefusedCharacters(const std::wstring& folder, const std::wstring& name, int error) {
    if (!refuses_names_with(error)) {
        return std::wstring();
    }
    std::wstring candidates;
    for (wchar_t c : name) {
        if (std::wstring(kCharactersDrivesRefuse).find(c) != std::wstring::npos &&
            candidates.find(c) == std::wstring::npos) {
            candidates.push_back(c);
        }
    }
    if (candidates.empty()) {
        return std::wstring();
    }
    std::string native;
    try {
        native = wide_to_utf8(folder);
    } catch (...) {
        return std::wstring();
    }
    if (!DriveMakes(native, std::wstring())) {
        return std::wstring();
    }
    std::wstring refused;
    for (wchar_t c : candidates) {
        if (!DriveMakes(native, std::wstring(1, c))) {
            refused.push_back(c);
        }
    }
    return refused;
}

std::wstring RefusedCharactersText(const std::wstring& characters) {
    std::wstring list;
    for (wchar_t c : characters) {
        if (!list.empty()) {
            list += L' ';
        }
        list += c;
    }
    return FormatString(L"The drive does not allow the characters %s in file names. Please change the title or "
                        L"choose another folder.",
                        list.c_str());
}
