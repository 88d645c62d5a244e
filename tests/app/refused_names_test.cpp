// Which characters of a name a drive refused: only where the drive really
// refuses them (a drive that takes them, a folder that is gone, another
// kind of failure keep the system's own reason), and nothing is left
// behind by the look.

#include "RefusedNames.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "support/fault_drive.hpp"

namespace {

using tidemark::testing::fault_drive;
using tidemark::testing::fault_drive_options;
using tidemark::testing::ScratchFolder;

enum class Place { RefusingDrive, PlainFolder, MissingFolder };

struct RefusedCase {
    const char* name;
    Place place;
    const wchar_t* fileName;
    int error;  // why making the file failed
    const wchar_t* refused;
};

TEST(RefusedNames, AreFoundOnlyWhereTheDriveRefusesThem)
{
    const std::vector<RefusedCase> cases = {
        {"a drive that refuses them", Place::RefusingDrive, L"Interview: why? \"A|B\" <*>\\.mp4", EINVAL,
         L":?\"|<*>\\"},
        {"each once, in their order", Place::RefusingDrive, L"a?b:c?d:.mp4", ENOENT, L"?:"},
        {"a name without them", Place::RefusingDrive, L"Interview.mp4", EINVAL, L""},
        {"another failure", Place::RefusingDrive, L"Interview: why?.mp4", EACCES, L""},
        {"a drive that takes them", Place::PlainFolder, L"Interview: why?.mp4", EPERM, L""},
        {"a folder that is gone", Place::MissingFolder, L"Interview: why?.mp4", ENOENT, L""},
    };
    if (!tidemark::testing::fault_drives_available())
        GTEST_SKIP() << "this process cannot mount a drive of its own";
    ScratchFolder scratch;
    fault_drive_options options;
    options.refused_name_error = EINVAL;
    fault_drive drive(scratch.path(), options);
    ASSERT_EQ("", drive.error());
    ScratchFolder plain;
    for (const RefusedCase& c : cases) {
        std::string folder = drive.path();
        if (c.place == Place::PlainFolder)
            folder = plain.path();
        else if (c.place == Place::MissingFolder)
            folder = plain.file("gone");
        EXPECT_EQ(std::wstring(c.refused), FindRefusedCharacters(utf8_to_wide(folder), c.fileName, c.error))
            << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(drive.path()));
    EXPECT_TRUE(std::filesystem::is_empty(plain.path()));
}

} // namespace
