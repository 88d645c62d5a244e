/*
 * Tests how CJobSettings builds the source and output file names from its title, source container
 * and convert target, and when it reports that a conversion is needed. It also covers the free
 * helpers GetFolderPart, GetModuleFolder and FindConverter. Each test makes its own job or scratch
 * folder, so no state is shared between tests; the one test that changes PATH puts it back right
 * after its call.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "JobSettings.h"
#include "app/app_test_support.hpp"
#include "base/string_conv.hpp"

namespace {

// One row: the container and target put into a job, the names it must give and whether
// NeedsConversion must answer true.
struct FileNameCase {
    ESourceContainer source;
    EConvertTarget target;
    const wchar_t* source_name;
    const wchar_t* output_name;
    bool converts;
};

TEST(JobSettings, FileNamesAndConversionByContainerAndTarget)
{
    // Rows pin the combinations as they stand. For example, an FLV source with TargetAviMpeg4
    // keeps the .flv output name yet counts as converting, and an MP4 source with TargetAviXvid
    // neither renames nor converts.
    const FileNameCase cases[] = {
        {SourceFlv, TargetAviXvid, L"clip.flv", L"clip.avi", true},
        {SourceFlv, TargetMp4, L"clip.flv", L"clip.mp4", true},
        {SourceFlv, TargetNone, L"clip.flv", L"clip.flv", false},
        {SourceFlv, TargetAviMpeg4, L"clip.flv", L"clip.flv", true},
        {SourceWebM, TargetAviMpeg4, L"clip.mkv", L"clip.avi", true},
        {SourceWebM, TargetNone, L"clip.mkv", L"clip.mkv", false},
        {SourceWebM, TargetMp4, L"clip.mkv", L"clip.mkv", true},
        {SourceMp4, TargetNone, L"clip.mp4", L"clip.mp4", false},
        {SourceMp4, TargetAviXvid, L"clip.mp4", L"clip.mp4", false},
        {static_cast<ESourceContainer>(7), TargetAviXvid, L"clip.flv", L"clip.mp4", true},
    };
    for (const FileNameCase& c : cases) {
        CJobSettings job;
        job.m_title = L"clip";
        job.m_folder = L"/v";
        job.m_sourceContainer = c.source;
        job.m_convertTarget = c.target;
        // Every row runs inside this one test, so the trace names the failing row by its enum
        // values.
        SCOPED_TRACE(testing::Message() << "source " << c.source << " target " << c.target);
        EXPECT_EQ(c.source_name, job.GetSourceFileName());
        EXPECT_EQ(c.output_name, job.GetOutputFileName());
        EXPECT_EQ(c.converts, job.NeedsConversion());
    }
}

// The name is the title followed by the extension, with blanks, quotes, $, backslashes and
// non-ASCII text neither trimmed nor escaped.
TEST(JobSettings, TitleIsKeptExactly)
{
    CJobSettings job;
    job.m_title = L" -a \"b\" $c \\d \u00e9 ";
    job.m_sourceContainer = SourceWebM;
    job.m_convertTarget = TargetAviMpeg4;
    EXPECT_EQ(L" -a \"b\" $c \\d \u00e9 .mkv", job.GetSourceFileName());
    EXPECT_EQ(L" -a \"b\" $c \\d \u00e9 .avi", job.GetOutputFileName());
}

// The result is the text before the last slash. With no slash the whole name comes back, and a
// slash at the start gives an empty folder.
TEST(JobSettings, FolderPart)
{
    EXPECT_EQ(L"name", GetFolderPart(L"name"));
    EXPECT_EQ(L"a/b", GetFolderPart(L"a/b/c"));
    EXPECT_EQ(L"", GetFolderPart(L"/x"));
    EXPECT_EQ(L"a/b", GetFolderPart(L"a/b/"));
    EXPECT_EQ(L"", GetFolderPart(L""));
}

TEST(JobSettings, ModuleFolderIsThisTestProgramsFolder)
{
    const std::wstring folder = GetModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(L'/', folder[0]);
    struct stat st;
    // The folder must hold this test binary, app_tests, so it is the running program's own folder.
    const std::string self = wide_to_utf8(folder) + "/app_tests";
    EXPECT_EQ(0, ::stat(self.c_str(), &st)) << self;
}

using tidemark::testing::ScratchFolder;

// An ffmpeg in the given folder wins only once it is executable. The first half expects an
// executable ffmpeg somewhere on PATH.
TEST(JobSettings, ConverterBesideTheExecutableComesFirst)
{
    ScratchFolder folder;
    const std::string beside = folder.path() + "/ffmpeg";
    {
        FILE* f = std::fopen(beside.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
    }
    // Not executable: the one on the PATH is taken.
    const std::wstring on_path = FindConverter(utf8_to_wide(folder.path()));
    EXPECT_NE(utf8_to_wide(beside), on_path);
    EXPECT_EQ(0, ::access(wide_to_utf8(on_path).c_str(), X_OK)) << wide_to_utf8(on_path);

    ASSERT_EQ(0, ::chmod(beside.c_str(), 0700));
    EXPECT_EQ(utf8_to_wide(beside), FindConverter(utf8_to_wide(folder.path())));
}

TEST(JobSettings, ConverterFoundNowhereIsNamedBesideTheExecutable)
{
    ScratchFolder folder;
    const char* saved = std::getenv("PATH");
    const std::string saved_path = saved ? saved : "";
    ::setenv("PATH", folder.path().c_str(), 1);
    const std::wstring found = FindConverter(L"/nonexistent/bin");
    ::setenv("PATH", saved_path.c_str(), 1);
    // With nothing found, the name beside the given folder comes back even though no such file
    // exists.
    EXPECT_EQ(L"/nonexistent/bin/ffmpeg", found);
}

TEST(JobSettings, StartsEmptyWithoutConversion)
{
    CJobSettings job;
    EXPECT_TRUE(job.m_folder.empty());
    EXPECT_TRUE(job.m_title.empty());
    EXPECT_EQ(TargetNone, job.m_convertTarget);
    // A new job already has a converter path, ending in ffmpeg.
    EXPECT_FALSE(job.m_ffmpegPath.empty());
    EXPECT_EQ(L"ffmpeg", job.m_ffmpegPath.substr(job.m_ffmpegPath.size() - 6));
}

}  // namespace
