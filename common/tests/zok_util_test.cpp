/*
 * Tests the file, hash, split, lock and JSON helpers of Utils against real files in a fresh
 * temporary folder, checking both result codes and the exact error lines captured from the log.
 * The restore and copy tests require that a refused or failed call leaves the destination's bytes
 * and folder listing unchanged. Two tests hold an exclusive flock from the test thread, wait until
 * /proc/locks shows the helper thread blocked on it, and then inspect or rewrite files before
 * releasing the lock.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "zok_log_capture.h"
#include "zok_util.h"

using ZokTest::LogCapture;
using ZokTest::ReadFile;
using ZokTest::TempDir;

namespace {

// Lower-case hex digests that the tests expect for the empty input and for "abc"; upper-cased
// copies made by Upper must be refused, so digest comparison is case-sensitive.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Sorted so that a listing compares equal whatever order the directory yields; the tests use it to
// prove no temporary or extra file was left behind. A missing dir throws from directory_iterator.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The cast to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

TEST(UtilTest, GetLoginUserIsTheRealUsersName)
{
    struct passwd* entry = getpwuid(getuid());
    // A null entry stops the test here rather than being dereferenced below.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Utils::GetLoginUser(), entry->pw_name);
}

TEST(UtilTest, SplitTakesOneCharacterSeparators)
{
    struct Case {
        std::string text;
        std::string separator;
        std::vector<std::string> pieces;
    };
    // The expected pieces show the rules: a separator at the start or right after another stays in
    // the next piece ("1..2" gives "1" and ".2"), a trailing one yields an empty last piece, and
    // empty text yields none.
    const std::vector<Case> cases = {
        {"10.0.0.1", ".", {"10", "0", "0", "1"}},
        {"1..2", ".", {"1", ".2"}},
        {".1", ".", {".1"}},
        {"1.", ".", {"1", ""}},
        {"12", ".", {"12"}},
        {"", ".", {}},
        {"a,b,,c", ",", {"a", "b", ",c"}},
        {"-Xmx1g -Xss1m", " ", {"-Xmx1g", "-Xss1m"}},
    };
    for (const Case& c : cases) {
        // Seeded with leftovers, so the test also proves that Split replaces the vector's contents
        // instead of appending to it.
        std::vector<std::string> pieces = {"left", "over"};
        EXPECT_EQ(Utils::Split(c.text, c.separator, pieces), static_cast<int>(c.pieces.size())) << c.text;
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

TEST(UtilTest, Sha256OfStringsAndFiles)
{
    EXPECT_EQ(Utils::GetStringSHA256(""), kEmptySha);
    EXPECT_EQ(Utils::GetStringSHA256("abc"), kAbcSha);
    // Every byte counts, zero bytes included.
    std::string withZero("abc\0", 4);
    EXPECT_NE(Utils::GetStringSHA256(withZero), kAbcSha);
    EXPECT_EQ(Utils::GetStringSHA256(withZero).size(), 64u);

    TempDir dir;
    EXPECT_EQ(Utils::GetFileSHA256(dir.Write("empty", "")), kEmptySha);
    EXPECT_EQ(Utils::GetFileSHA256(dir.Write("abc", "abc")), kAbcSha);
    // 13,305 zero bytes, more than three 4096-byte blocks plus a partial one, so the file digest
    // must match the string digest however the file is read.
    std::string big(3 * 4096 + 17, '\0');
    EXPECT_EQ(Utils::GetFileSHA256(dir.Write("big", big)), Utils::GetStringSHA256(big));

    LogCapture log;
    EXPECT_EQ(Utils::GetFileSHA256(dir.File("missing")), "");
    // Line returns the captured line holding the text; the test also demands that it was logged at
    // error level.
    EXPECT_NE(log.Line("Open file :" + dir.File("missing") + " failed").find("[error]"), std::string::npos);
    // A folder opens but cannot be read: no digest either.
    EXPECT_EQ(Utils::GetFileSHA256(dir.Path()), "");
}

TEST(UtilTest, FileHashVerifyComparesExactly)
{
    TempDir dir;
    std::string file = dir.Write("abc", "abc");
    EXPECT_TRUE(Utils::FileHashVerify(file, kAbcSha));
    EXPECT_FALSE(Utils::FileHashVerify(file, Upper(kAbcSha)));
    EXPECT_FALSE(Utils::FileHashVerify(file, kEmptySha));
    EXPECT_FALSE(Utils::FileHashVerify(file, ""));

    LogCapture log;
    EXPECT_FALSE(Utils::FileHashVerify(dir.File("missing"), kAbcSha));
    EXPECT_TRUE(log.Contains("Hash check file :" + dir.File("missing") + " does not exist or can't read"));
}

TEST(UtilTest, FileRecoveryRestoresExactBytes)
{
    TempDir dir;
    std::string backup = dir.Write("bak/service.crt", "good certificate");
    std::string target = dir.Write("certs/service.crt", "a much longer damaged certificate file", 0640);
    // The damaged file is longer than the backup, so an exact match after restore shows that its
    // old tail was cut off.
    EXPECT_EQ(Utils::FileRecovery(backup, Utils::GetStringSHA256("good certificate"), dir.File("certs")), 0);
    EXPECT_EQ(ReadFile(target), "good certificate");
    // The replaced file keeps its permission bits; nothing else is left behind.
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(Names(dir.File("certs")), std::vector<std::string>{"service.crt"});

    // A file that did not exist is created for the owner only.
    std::string other = dir.Write("bak/ca.crt", "ca");
    // A trailing slash on the destination folder must be accepted.
    EXPECT_EQ(Utils::FileRecovery(other, Utils::GetStringSHA256("ca"), dir.File("certs") + "/"), 0);
    ASSERT_EQ(stat(dir.File("certs/ca.crt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(dir.File("certs/ca.crt")), "ca");
}

TEST(UtilTest, FileRecoveryThroughLinkTakesTargetName)
{
    TempDir dir;
    dir.Write("bak/real.crt", "bytes");
    dir.MakeDir("certs");
    // The backup is a link to real.crt; the restored file must take the link target's name, not
    // the link's.
    ASSERT_EQ(symlink(dir.File("bak/real.crt").c_str(), dir.File("bak/service.crt").c_str()), 0);
    EXPECT_EQ(Utils::FileRecovery(dir.File("bak/service.crt"), Utils::GetStringSHA256("bytes"), dir.File("certs")), 0);
    EXPECT_EQ(Names(dir.File("certs")), std::vector<std::string>{"real.crt"});
}

TEST(UtilTest, FileRecoveryRefusals)
{
    TempDir dir;
    std::string backup = dir.Write("bak/service.crt", "good");
    std::string target = dir.Write("certs/service.crt", "current");
    std::string sha = Utils::GetStringSHA256("good");
    struct Case {
        const char* name;
        std::string backup;
        std::string sha;
        std::string destination;
        std::string line;  // "" when nothing is logged
    };
    // Each refusal must return -1 and leave the current certificate and folder listing alone; only
    // some cases log a line to check.
    const std::vector<Case> cases = {
        {"wrong digest", backup, Utils::GetStringSHA256("other"), dir.File("certs"), ""},
        {"upper-case digest", backup, Upper(sha), dir.File("certs"), ""},
        {"missing backup", dir.File("bak/none"), sha, dir.File("certs"),
         "Recovery file :" + dir.File("bak/none") + " does not exist or can't read"},
        {"missing destination", backup, sha, dir.File("nowhere"),
         "Destination path :" + dir.File("nowhere") + " does not exist or can't read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(Utils::FileRecovery(c.backup, c.sha, c.destination), -1);
        EXPECT_EQ(ReadFile(target), "current");
        EXPECT_EQ(Names(dir.File("certs")), std::vector<std::string>{"service.crt"});
        if (!c.line.empty()) {
            EXPECT_NE(log.Line(c.line).find("[error]"), std::string::npos);
        }
    }
}

TEST(UtilTest, FailedCopyLeavesDestinationUntouched)
{
    TempDir dir;
    std::string target = dir.Write("out/file", "keep me");
    dir.MakeDir("folder");
    LogCapture log;
    // A folder opens but reading it fails part-way through the copy.
    EXPECT_EQ(Utils::FileCopy(dir.File("folder"), target), -1);
    EXPECT_TRUE(log.Contains("Copy file: " + dir.File("folder") + "to: " + target + " failed"));
    // The failed copy must not truncate or replace the existing target.
    EXPECT_EQ(ReadFile(target), "keep me");
    EXPECT_EQ(Names(dir.File("out")), std::vector<std::string>{"file"});

    EXPECT_EQ(Utils::FileCopy(dir.File("none"), target), -1);
    EXPECT_TRUE(log.Contains("Source file :" + dir.File("none") + " can't open"));
    // The destination's folder does not exist, so opening it fails.
    EXPECT_EQ(Utils::FileCopy(dir.Write("src", "x"), dir.File("no/dir/file")), -1);
    EXPECT_TRUE(log.Contains("Destination file :" + dir.File("no/dir/file") + " can't open"));
    EXPECT_EQ(Utils::FileOverWrite(dir.File("none"), target), -1);
    EXPECT_TRUE(log.Contains("Recovery file :" + dir.File("none") + " can't open"));
    EXPECT_EQ(ReadFile(target), "keep me");
}

namespace {

// Whether some process waits for an flock on the file: /proc/locks lists a
// waiter with "->" before its lock, and names the file by device and inode.
bool SomeoneWaitsForTheLock(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    // Wide enough for two hex device numbers and any unsigned long inode.
    char file[64];
    // For device 8:1 and inode 1234 this gives " 08:01:1234 "; the surrounding spaces stop inode
    // 12 from matching a line for inode 123.
    snprintf(file, sizeof(file), " %02x:%02x:%lu ", major(info.st_dev), minor(info.st_dev),
             static_cast<unsigned long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // A waiter's line carries "->" before its FLOCK entry, so a granted lock on the same file
        // does not count.
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(file) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Runs work on a thread while this thread holds an exclusive flock on path;
// whileHeld runs once work is waiting for the lock. Returns work's result.
int RunWhileLocked(const std::string& path, const std::function<int()>& work, const std::function<void()>& whileHeld)
{
    // EXPECT rather than ASSERT, since ASSERT only works in functions returning void.
    int held = open(path.c_str(), O_RDONLY);
    EXPECT_GE(held, 0);
    EXPECT_EQ(Utils::FileWLock(held), 0);
    std::atomic<int> result{1};
    std::thread worker([&] { result = work(); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool waiting = false;
    // Polls every millisecond for up to ten seconds; without this the lock could be released
    // before the worker ever blocked, and the test would prove nothing.
    while (!(waiting = SomeoneWaitsForTheLock(path)) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting) << "the work never waited for the lock on " << path;
    whileHeld();
    // The lock is released before join; joining first would wait forever on a worker blocked by
    // this lock.
    Utils::FileUnLock(held);
    worker.join();
    close(held);
    return result.load();
}

}  // namespace

TEST(UtilTest, FileOverWriteWaitsForTheLockOnTheSource)
{
    TempDir dir;
    std::string source = dir.Write("source", "new");
    std::string target = dir.Write("target", "old");
    // The target must still read "old" while the source's lock is held, so the overwrite has not
    // started writing.
    int result = RunWhileLocked(
        source, [&] { return Utils::FileOverWrite(source, target); },
        [&] { EXPECT_EQ(ReadFile(target), "old"); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(target), "new");
}

TEST(UtilTest, FileRecoveryRefusesBackupChangedAfterTheCheck)
{
    TempDir dir;
    std::string backup = dir.Write("bak/service.crt", "good");
    std::string target = dir.Write("certs/service.crt", "current");
    // The restore checks the digest, then waits for the lock while the backup changes.
    int result = RunWhileLocked(
        backup, [&] { return Utils::FileRecovery(backup, Utils::GetStringSHA256("good"), dir.File("certs")); },
        [&] {
            // Truncating and rewriting keeps the same inode, so the lock still held covers the
            // changed file.
            std::ofstream rewrite(backup, std::ios::binary | std::ios::trunc);  // same file, new bytes
            rewrite << "evil";
        });
    // The restore must refuse once the bytes no longer match the digest it already checked.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ReadFile(target), "current");
    EXPECT_EQ(Names(dir.File("certs")), std::vector<std::string>{"service.crt"});
}

TEST(UtilTest, LockFunctionsReportBadDescriptors)
{
    LogCapture log;
    // A bad descriptor must yield -1 and an error line rather than a crash.
    EXPECT_EQ(Utils::FileWLock(-1), -1);
    EXPECT_TRUE(log.Contains("Lock file :-1 failed"));
    Utils::FileUnLock(-1);
    EXPECT_TRUE(log.Contains("UnLock file :-1 failed"));
}

TEST(UtilTest, JsonDumpReplacesInvalidUtf8)
{
    nlohmann::json value = {{"user_name", std::string("bad\xff\xfe")}};
    // nlohmann's plain dump throws on the invalid UTF-8 bytes.
    EXPECT_THROW(value.dump(), nlohmann::json::type_error);
    // Each invalid byte becomes one U+FFFD replacement character (EF BF BD), so two bad bytes give
    // two.
    EXPECT_EQ(Utils::JsonDump(value), "{\"user_name\":\"bad\xef\xbf\xbd\xef\xbf\xbd\"}");
    // The second argument is the indent width: one space per level.
    EXPECT_EQ(Utils::JsonDump(nlohmann::json::parse(R"({"a":[1]})"), 1), "{\n \"a\": [\n  1\n ]\n}");
}
