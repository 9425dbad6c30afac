// Canonical file opening: the directory part is resolved, the file name kept.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "../../common/tests/zok_log_capture.h"
#include "cannonical_open.h"
#include "temp_dir.h"

namespace {

using ZokTest::LogCapture;

// Resolves the temporary folder itself, which may lie under a symlink, so expected paths match
// what CannonicalPath returns; empty on failure.
std::string Real(const std::string& path)
{
    char resolved[PATH_MAX] = {0};
    return realpath(path.c_str(), resolved) == nullptr ? "" : resolved;
}

// Calls CannonicalPath with a buffer of the given size and returns "<null>" on failure, so
// EXPECT_EQ can compare both outcomes as strings.
std::string Canonical(const std::string& path, unsigned size = 4096)
{
    std::string out(size, '\0');
    char* result = Zok::CannonicalPath(path.c_str(), &out[0], size);
    return result == nullptr ? "<null>" : std::string(result);
}

TEST(CannonicalPath, ResolvesTheFolderAndKeepsTheName)
{
    ZokTest::TempDir dir;
    std::string real = Real(dir.Path());
    dir.MakeDir("sub");
    // The relative target "sub" is resolved against the link's own folder.
    ASSERT_EQ(symlink("sub", dir.File("link-to-sub").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", dir.File("link-file").c_str()), 0);
    struct Case {
        std::string path;
        std::string expected;
    };
    // "sub/../not-yet" folds even though the file does not exist yet; a link in the folder part is
    // followed, but a link as the final name is kept as is.
    const Case cases[] = {
        {dir.File("sub/../not-yet"), real + "/not-yet"},
        {dir.File("link-to-sub/f"), real + "/sub/f"},
        // The last component is never followed.
        {dir.File("link-file"), real + "/link-file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Canonical(c.path), c.expected) << c.path;
    }
    // A bare name is resolved against the current directory, here sub.
    ZokTest::ScopedChdir into(dir.Path() + "/sub");
    EXPECT_EQ(Canonical("bare-name"), real + "/sub/bare-name");
}

TEST(CannonicalPath, FailuresAreLogged)
{
    ZokTest::TempDir dir;
    LogCapture log;
    EXPECT_EQ(Canonical(dir.File("missing/file")), "<null>");
    EXPECT_TRUE(log.Contains("Canonical file path failed."));
    std::string path = dir.File("a-long-file-name");
    // The folder plus 5 bytes cannot hold "/a-long-file-name", so the call fails and logs the
    // name.
    EXPECT_EQ(Canonical(path, static_cast<unsigned>(Real(dir.Path()).size() + 5)), "<null>");
    EXPECT_TRUE(log.Contains("snprintf_s failed for a-long-file-name"));
    // Exactly long enough: the text and its terminating zero.
    std::string expected = Real(dir.Path()) + "/a-long-file-name";
    // expected.size() + 1 is the smallest size that fits; one byte less would fail like the case
    // above.
    EXPECT_EQ(Canonical(path, static_cast<unsigned>(expected.size() + 1)), expected);
}

TEST(CannonicalOpen, CreatesMissingFilesWithTheGivenMode)
{
    ZokTest::TempDir dir;
    dir.MakeDir("sub");
    // "sub/../created" is created as dir/created, which the stat below checks.
    int fd = Zok::CannonicalOpen(dir.File("sub/../created").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat info {};
    ASSERT_EQ(stat(dir.File("created").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    LogCapture log;
    // Without O_CREAT a missing file gives -1 and a log line.
    EXPECT_EQ(Zok::CannonicalOpen(dir.File("absent").c_str(), O_RDONLY, 0), -1);
    EXPECT_TRUE(log.Contains("Open file failed"));

    FILE* file = Zok::CannonicalOpenFile(dir.File("stream").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fclose(file);
    // The folder "no" does not exist, so the stream cannot be opened and the result is null.
    EXPECT_EQ(Zok::CannonicalOpenFile(dir.File("no/stream").c_str(), "wb"), nullptr);
}

}  // namespace
