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
#include "without_root.h"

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

// A rename is durable only once its folder is flushed. A folder its owner
// may write and search but not read cannot be opened to be flushed: the
// replace and the rename into it fail and leave every name as it was.
TEST(ReplaceFileContent, FolderThatCannotBeFlushedFailsTheReplaceAndTheRename)
{
    ZokTest::TempDir dir;
    ZokTest::LogCapture log;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
    std::string folder = dir.MakeDir("unreadable");
    std::string old = dir.Write("unreadable/file", "old");
    std::string from = dir.Write("unreadable/from", "moved");
    for (const std::string& path : {folder, old, from}) {
        ASSERT_TRUE(ZokTest::GiveToChildUser(path)) << path;
    }
    ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
    int replaced = ZokTest::RunWithoutRoot([&] { return Replace(old, "new") ? 1 : 0; });
    int renamed = ZokTest::RunWithoutRoot([&] { return Zok::RenameDurably(from, folder + "/to") ? 1 : 0; });
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(renamed, 0);
    EXPECT_EQ(ReadFile(old), "old");
    EXPECT_EQ(Names(folder), (std::set<std::string>{"file", "from"}));
    EXPECT_TRUE(log.Contains("Cannot write " + old));
}

// A folder made for files that must survive a crash has its name flushed
// into its parent, also when it was made before; a parent that cannot be
// flushed fails it.
TEST(CreateFolderDurably, NewAndExistingFoldersAndAParentThatCannotBeFlushed)
{
    ZokTest::TempDir dir;
    ZokTest::LogCapture log;
    std::string made = dir.File("made/");
    EXPECT_TRUE(Zok::CreateFolderDurably(made, 0700));
    EXPECT_EQ(Mode(made), 0700u);
    EXPECT_TRUE(Zok::CreateFolderDurably(made, 0750));
    EXPECT_EQ(Mode(made), 0700u) << "an existing folder keeps its mode";

    ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
    std::string parent = dir.MakeDir("unreadable");
    ASSERT_TRUE(ZokTest::GiveToChildUser(parent));
    ASSERT_EQ(chmod(parent.c_str(), 0300), 0);
    int created = ZokTest::RunWithoutRoot([&] { return Zok::CreateFolderDurably(parent + "/sub", 0700) ? 1 : 0; });
    ASSERT_EQ(chmod(parent.c_str(), 0700), 0);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(Zok::CreateFolderDurably(dir.File("no-parent/sub"), 0700), false);
    EXPECT_TRUE(log.Contains("Cannot flush the folder of " + parent + "/sub"));
}

}  // namespace
