// Whole-file replacement: readers see the old or the new
// bytes, and a failed write leaves the old file and no debris.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "zok_log_capture.h"
#include "zok_file_replace.h"
#include "temp_dir.h"

namespace {

using ZokTest::ReadFile;

std::set<std::string> Names(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

unsigned Mode(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool Replace(const std::string& path, const std::string& text)
{
    return Zok::ReplaceFileContent(path, text.data(), text.size());
}

TEST(ReplaceFileContent, NewAndExistingFiles)
{
    ZokTest::TempDir dir;
    std::string fresh = dir.File("fresh");
    ASSERT_TRUE(Replace(fresh, "one"));
    EXPECT_EQ(ReadFile(fresh), "one");
    EXPECT_EQ(Mode(fresh), 0600u);

    std::string shared = dir.Write("shared", "a much longer old content", 0640);
    ASSERT_TRUE(Replace(shared, "new"));
    EXPECT_EQ(ReadFile(shared), "new");
    EXPECT_EQ(Mode(shared), 0640u) << "the replaced file's mode is kept";
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"fresh", "shared"}));
}

TEST(ReplaceFileContent, SymbolicLinkKeepsPointingAtTheNewContent)
{
    ZokTest::TempDir dir;
    std::string target = dir.Write("real-file", "old");
    std::string link = dir.File("link");
    ASSERT_EQ(symlink("real-file", link.c_str()), 0);
    ASSERT_TRUE(Replace(link, "new"));
    struct stat info {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ReadFile(target), "new");
}

TEST(ReplaceFileContent, FailedWriteLeavesTheOldFileAndNoDebris)
{
    ZokTest::TempDir dir;
    ZokTest::LogCapture log;
    std::string folder = dir.MakeDir("a-folder");
    EXPECT_FALSE(Replace(folder, "x"));
    // No room for a temporary name beside a file whose name is at the limit.
    std::string longName(250, 'n');
    std::string longPath = dir.Write(longName, "old");
    EXPECT_FALSE(Replace(longPath, "new"));
    EXPECT_EQ(ReadFile(longPath), "old");
    EXPECT_FALSE(Replace(dir.File("no-folder/file"), "x"));
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"a-folder", longName}));
    EXPECT_TRUE(log.Contains("Cannot write " + folder));
    EXPECT_TRUE(log.Contains("Cannot create a file beside"));
}

}  // namespace
