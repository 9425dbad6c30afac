/*
 * Tests small shared helpers: errno and IPv4 address text, path resolution with an access check,
 * reading ZOK_CONFIG_PATH, the application-name rule and setting close-on-exec on a descriptor.
 * File tests use a throwaway TempDir, and environment tests restore the variable through
 * ScopedEnv.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "zok_common_interface.h"
#include "zok_log_capture.h"

using Zok::Common::CheckAppName;
using Zok::Common::GetRealPath;
using Zok::Common::GetZokConfigPath;
using Zok::Common::StringErrno;
using Zok::Common::StringInetNtop;
using ZokTest::LogCapture;
using ZokTest::ScopedEnv;
using ZokTest::TempDir;

TEST(CommonUtilsTest, StringErrnoGivesTheSystemText)
{
    EXPECT_EQ(StringErrno(EACCES), "Permission denied");
    EXPECT_EQ(StringErrno(EBADF), "Bad file descriptor");
    // A number with no system entry gives the generic text followed by the number itself.
    EXPECT_EQ(StringErrno(123456), "Unknown error 123456");
}

TEST(CommonUtilsTest, StringInetNtopGivesDottedText)
{
    for (const char* text : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.10.200"}) {
        in_addr address{};
        ASSERT_EQ(inet_pton(AF_INET, text, &address), 1);
        EXPECT_EQ(StringInetNtop(address), text);
    }
}

// GetRealPath resolves links and dot segments, then checks access. On failure it empties the
// output instead of keeping the old value, which is why resolved is set to "stale" before a
// failing case.
TEST(CommonUtilsTest, GetRealPathChecksExistenceAndAccess)
{
    TempDir dir;
    std::string file = dir.Write("data.txt", "x", 0644);
    ASSERT_EQ(symlink(file.c_str(), dir.File("link").c_str()), 0);
    char real[PATH_MAX] = {0};
    ASSERT_NE(realpath(file.c_str(), real), nullptr);

    std::string resolved = "stale";
    GetRealPath(dir.File("link"), resolved, R_OK);
    EXPECT_EQ(resolved, real);
    // Resolution fails on the missing "sub" folder even though ".." would cancel it, because every
    // component must exist.
    GetRealPath(dir.Path() + "/./sub/../data.txt", resolved, R_OK | W_OK);
    EXPECT_EQ(resolved, "");  // no such folder "sub"
    GetRealPath(dir.File("missing"), resolved, F_OK);
    EXPECT_EQ(resolved, "");
    resolved = "stale";
    // Even root lacks execute access to a file without any execute bit.
    GetRealPath(file, resolved, X_OK);
    EXPECT_EQ(resolved, "");
    // Root passes read checks whatever the mode bits are, so the write-only case runs only as
    // another user.
    if (geteuid() != 0) {
        chmod(file.c_str(), 0200);
        GetRealPath(file, resolved, R_OK);
        EXPECT_EQ(resolved, "");
    }
}

TEST(CommonUtilsTest, GetZokConfigPathIsTheVariableUnchanged)
{
    {
        ScopedEnv env("ZOK_CONFIG_PATH", nullptr);
        // An unset variable gives "./", but an empty one is returned empty; no value is
        // normalised.
        EXPECT_EQ(GetZokConfigPath(), "./");
    }
    {
        ScopedEnv env("ZOK_CONFIG_PATH", "");
        EXPECT_EQ(GetZokConfigPath(), "");
    }
    ScopedEnv env("ZOK_CONFIG_PATH", "conf/../x");
    EXPECT_EQ(GetZokConfigPath(), "conf/../x");
    // Read on every call.
    setenv("ZOK_CONFIG_PATH", "/other", 1);
    EXPECT_EQ(GetZokConfigPath(), "/other");
}

TEST(CommonUtilsTest, CheckAppNameRule)
{
    // The rule is a letter or underscore first, then letters, digits or underscores. A long name
    // passes, while non-ASCII bytes, dots, slashes, spaces and an embedded NUL fail.
    for (const char* good : {"_a1", "app_2", "A", "_", "Zz09_", "averyveryveryveryveryveryveryveryverylongname"}) {
        EXPECT_TRUE(CheckAppName(good)) << good;
    }
    for (const std::string& bad : {std::string(""), std::string("1app"), std::string("a-b"), std::string("a b"),
                                   std::string("caf\xc3\xa9"), std::string("\x80"), std::string("a.b"),
                                   std::string("../x"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(CheckAppName(bad)) << bad;
    }
}

TEST(CommonUtilsTest, SetFdCloexecSetsTheFlag)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A fresh pipe has no FD_CLOEXEC, so the later check proves the helper set it.
    EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(ZokCommonSetFdCloexec(fds[0]));
    EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    close(fds[0]);
    close(fds[1]);
}

TEST(CommonUtilsTest, SetFdCloexecOnBadDescriptorWarns)
{
    LogCapture log;
    EXPECT_FALSE(ZokCommonSetFdCloexec(-1));
    // The failure is logged at warning level with the descriptor and the errno text.
    EXPECT_NE(log.Line("fcntl F_GETFD failed. Fd=-1 err=Bad file descriptor").find("[warning]"), std::string::npos);
}
