// The callbacks the key-management library calls: files, locks, log lines,
// notifications, entropy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../../common/tests/zok_log_capture.h"
#include "../src/qlt_callbacks.h"
#include "key_store_lock.h"
#include "qel_api.h"
#include "qel_notify_listener.h"
#include "temp_dir.h"

namespace {

using namespace Zok;
using ZokTest::LogCapture;
using ZokTest::ReadFile;

// Opens a file through the callback and closes it when the test ends.
class Handle {
public:
    // The handle may be null when the open fails; the destructor still passes it to the close
    // callback, which returns -1 for null instead of failing.
    Handle(const std::string& path, int mode) : file(QltCallbackFopen(path.c_str(), mode)) {}
    ~Handle() { QltCallbackFclose(file); }
    void* Get() const { return file; }

private:
    void* file;
};

TEST(QltCallbacks, FillWritesTheKnownSlotsOnly)
{
    // Value-initialising the table starts every slot at null. Presetting getRandom and each
    // reserved entry to a non-null sentinel lets the checks tell a slot that filling wrote from
    // one it left alone.
    QltCallbackTable table{};
    void* sentinel = &table;
    table.getRandom = sentinel;
    for (void*& slot : table.reserved) {
        slot = sentinel;
    }
    QltFillCallbacks(table);
    // Reads the table as a flat array of pointers, so these checks depend on every member being
    // one pointer wide and laid out in declaration order.
    auto slots = reinterpret_cast<void* const*>(&table);
    for (int i = 0; i <= 29; ++i) {
        if (i == 25) {
            EXPECT_EQ(slots[i], nullptr) << "the random-number slot stays empty";
        } else {
            EXPECT_NE(slots[i], nullptr) << "slot " << i;
        }
    }
    // Slots 30 to 40 are the reserved entries, which must still hold the sentinel after filling.
    for (int i = 30; i <= 40; ++i) {
        EXPECT_EQ(slots[i], sentinel) << "slot " << i;
    }
}

TEST(QltCallbacks, OpenModesNeverTruncate)
{
    ZokTest::TempDir dir;
    std::string path = dir.Write("store", "0123456789");
    {
        // Opening for writing keeps the existing bytes, so writing "ab" at offset 0 turns
        // "0123456789" into "ab23456789" instead of a two-byte file.
        Handle file(path, QLT_FILE_WRITE);
        ASSERT_NE(file.Get(), nullptr);
        EXPECT_TRUE(QltCallbackFwrite("ab", 2, file.Get()));
    }
    EXPECT_EQ(ReadFile(path), "ab23456789");
    // A mode value outside the defined ones gives null and creates nothing, as the existence check
    // below confirms.
    EXPECT_EQ(QltCallbackFopen(dir.File("other").c_str(), 3), nullptr);
    EXPECT_EQ(QltCallbackFopen(nullptr, QLT_FILE_READ), nullptr);
    EXPECT_FALSE(QltCallbackFexist(dir.File("other").c_str()));
    LogCapture log;
    // A failed open is logged, unlike the short read in the next test.
    EXPECT_EQ(QltCallbackFopen(dir.File("missing").c_str(), QLT_FILE_READ), nullptr);
    EXPECT_TRUE(log.Contains("Open file failed"));
    {
        Handle created(dir.File("new"), QLT_FILE_READ_WRITE);
        ASSERT_NE(created.Get(), nullptr);
    }
    struct stat info {};
    ASSERT_EQ(stat(dir.File("new").c_str(), &info), 0);
    // The read-write open created the missing file with owner-only read and write permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(QltCallbacks, ShortReadIsFalseWithoutALogLine)
{
    ZokTest::TempDir dir;
    Handle file(dir.Write("f", "abc"), QLT_FILE_READ);
    char buffer[8] = {0};
    LogCapture log;
    // Asking for 8 bytes from a 3-byte file is reported as failure, not as a partial count, and it
    // is not logged.
    EXPECT_FALSE(QltCallbackFread(buffer, sizeof(buffer), file.Get()));
    EXPECT_EQ(log.Text(), "");
    // The seek callback returns the resulting offset rather than 0 for success, so seeking to 0
    // returns 0 here and seeking to 2 below returns 2.
    EXPECT_EQ(QltCallbackFseek(file.Get(), 0, QLT_SEEK_SET), 0);
    EXPECT_TRUE(QltCallbackFread(buffer, 3, file.Get()));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_FALSE(QltCallbackFread(nullptr, 1, file.Get()));
    EXPECT_FALSE(QltCallbackFwrite(buffer, 1, nullptr));
    // Writing to a file opened for reading is an error of the call itself.
    EXPECT_FALSE(QltCallbackFwrite("x", 1, file.Get()));
    EXPECT_TRUE(log.Contains("write error in callback "));
}

TEST(QltCallbacks, SeekTellAndEndOfFile)
{
    ZokTest::TempDir dir;
    Handle file(dir.Write("f", "abcdef"), QLT_FILE_READ);
    EXPECT_EQ(QltCallbackFseek(file.Get(), 2, QLT_SEEK_SET), 2);
    // An unknown whence value gives -1 and leaves the position at 2, as the next tell shows.
    EXPECT_EQ(QltCallbackFseek(file.Get(), 1, 3), -1);
    EXPECT_EQ(QltCallbackFtell(file.Get()), 2);
    int atEnd = -1;
    // The end-of-file query reports through its pointer argument and does not move the position.
    // At offset 2 of 6 it writes 0.
    EXPECT_EQ(QltCallbackFeof(file.Get(), &atEnd), 0);
    EXPECT_EQ(atEnd, 0);
    EXPECT_EQ(QltCallbackFtell(file.Get()), 2);
    EXPECT_EQ(QltCallbackFseek(file.Get(), 0, QLT_SEEK_END), 6);
    EXPECT_EQ(QltCallbackFeof(file.Get(), &atEnd), 0);
    // Unlike C's feof, the flag is set by standing at the end after a seek, without any read past
    // it.
    EXPECT_EQ(atEnd, 1);
    EXPECT_EQ(QltCallbackFtell(file.Get()), 6);
    // Every file callback rejects a null handle or a null out-pointer with -1.
    EXPECT_EQ(QltCallbackFeof(file.Get(), nullptr), -1);
    EXPECT_EQ(QltCallbackFeof(nullptr, &atEnd), -1);
    EXPECT_EQ(QltCallbackFtell(nullptr), -1);
    EXPECT_EQ(QltCallbackFseek(nullptr, 0, QLT_SEEK_SET), -1);
    EXPECT_EQ(QltCallbackFsync(nullptr), -1);
    EXPECT_EQ(QltCallbackFclose(nullptr), -1);
    EXPECT_EQ(QltCallbackFremove(nullptr), -1);
}

TEST(QltCallbacks, RenameReplacesTheTarget)
{
    ZokTest::TempDir dir;
    std::string from = dir.Write("new", "fresh");
    std::string to = dir.Write("old", "stale");
    // Renaming onto an existing file replaces it, and the source name no longer exists afterwards.
    EXPECT_EQ(QltCallbackFrename(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(ReadFile(to), "fresh");
    EXPECT_FALSE(QltCallbackFexist(from.c_str()));
    // With the source gone, the second rename fails and the target keeps its content.
    EXPECT_EQ(QltCallbackFrename(from.c_str(), to.c_str()), -1);
    EXPECT_EQ(ReadFile(to), "fresh");
}

TEST(QltCallbacks, EntropyLengthsAndBuffer)
{
    // Lengths 0 and 1025 fall outside the accepted range and leave the out-pointer null; 1024 is
    // accepted below.
    for (size_t length : {size_t{0}, size_t{1025}}) {
        unsigned char* out = nullptr;
        EXPECT_FALSE(QltCallbackGetEntropy(&out, length)) << length;
        EXPECT_EQ(out, nullptr) << length;
    }
    EXPECT_FALSE(QltCallbackGetEntropy(nullptr, 16));
    unsigned char* out = nullptr;
    ASSERT_TRUE(QltCallbackGetEntropy(&out, 1024));
    ASSERT_NE(out, nullptr);
    // 1024 random bytes are never all zero.
    bool anySet = false;
    // The chance of 1024 uniformly random bytes all being zero is 2 to the power -8192, so this
    // check cannot fail by chance in practice.
    for (size_t i = 0; i < 1024; ++i) {
        anySet = anySet || out[i] != 0;
    }
    EXPECT_TRUE(anySet);
    QltCallbackCleanupEntropy(out, 1024);
    // Cleaning up a null buffer must be tolerated.
    QltCallbackCleanupEntropy(nullptr, 8);
}

TEST(QltCallbacks, ReadProcIntTakesTheFirstNumber)
{
    ZokTest::TempDir dir;
    int value = -1;
    // Leading whitespace is skipped, so " 42\n" yields 42.
    EXPECT_TRUE(QltReadProcInt(dir.Write("n", " 42\n").c_str(), &value));
    EXPECT_EQ(value, 42);
    // A readable file with no number still returns true but leaves the output untouched.
    EXPECT_TRUE(QltReadProcInt(dir.Write("t", "none").c_str(), &value));
    EXPECT_EQ(value, 42) << "a file without a number leaves the value";
    EXPECT_FALSE(QltReadProcInt(dir.File("missing").c_str(), &value));
    // Needs a Linux kernel that exposes this proc file.
    EXPECT_TRUE(QltReadProcInt("/proc/sys/kernel/random/entropy_avail", &value));
}

TEST(QltCallbacks, ThreadLocks)
{
    LogCapture log;
    void* lock = nullptr;
    ASSERT_EQ(QltCallbackCreateThreadLock(&lock), 1);
    void* kept = lock;
    // A second create on an already-set pointer returns 0, keeps the existing mutex and logs.
    EXPECT_EQ(QltCallbackCreateThreadLock(&lock), 0);
    EXPECT_EQ(lock, kept);
    EXPECT_TRUE(log.Contains("phMutex already exist"));
    QltCallbackThreadLock(lock);
    QltCallbackThreadUnlock(lock);
    QltCallbackDestroyThreadLock(lock);
    EXPECT_EQ(QltCallbackCreateThreadLock(nullptr), 0);
    QltCallbackThreadLock(nullptr);
    // The two log lines come from the null create and the null lock call.
    EXPECT_EQ(log.Count("phMutex is NULL"), 2u);
    QltCallbackDestroyThreadLock(nullptr);
}

// Whether another process could take the lock file's flock right now.
bool OtherProcessCanLock(const std::string& lockPath)
{
    // The child opens the file itself. A flock belongs to an open file description, so the child's
    // new description conflicts with one the parent holds. Duplicated descriptors inherited across
    // fork would share the parent's lock instead.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(lockPath.c_str(), O_RDWR);
        // _exit skips the test framework's exit handlers and stdio flushes in the child.
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // True only when the child exited normally with 0, meaning its non-blocking exclusive flock
    // succeeded.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(QltCallbacks, ProcessLockExcludesOtherProcesses)
{
    ZokTest::TempDir dir;
    std::string lockPath = dir.File("service.ksfa.lock");
    void* lock = nullptr;
    // Creating the lock works on a path that does not exist yet, within an existing directory.
    ASSERT_EQ(QltCallbackCreateProcLock(&lock, lockPath.c_str()), 1);
    EXPECT_EQ(QltCallbackCreateProcLock(&lock, lockPath.c_str()), 0) << "an existing lock is kept";
    ASSERT_EQ(QltCallbackProcLock(lock), 1);
    // While this process holds the lock, a separate process's non-blocking attempt fails.
    EXPECT_FALSE(OtherProcessCanLock(lockPath));
    ASSERT_EQ(QltCallbackProcUnlock(lock), 1);
    EXPECT_TRUE(OtherProcessCanLock(lockPath));
    QltCallbackDestroyProcLock(lock);
    EXPECT_EQ(QltCallbackProcLock(nullptr), 0);
    void* none = nullptr;
    // Creation fails and leaves the pointer null when the directory is missing.
    EXPECT_EQ(QltCallbackCreateProcLock(&none, dir.File("no/such.lock").c_str()), 0);
    EXPECT_EQ(none, nullptr);
}

TEST(QltCallbacks, StoreLockHoldsTheLockFileAcrossCalls)
{
    ZokTest::TempDir dir;
    std::string lockPath = dir.Write("service.ksfa.lock", "");
    {
        // Without a process lock created, a KeyStoreLock takes nothing.
        KeyStoreLock noStore;
        EXPECT_TRUE(OtherProcessCanLock(lockPath)) << "nothing to hold while no store is open";
    }
    void* lock = nullptr;
    ASSERT_EQ(QltCallbackCreateProcLock(&lock, lockPath.c_str()), 1);
    {
        KeyStoreLock hold;
        EXPECT_FALSE(OtherProcessCanLock(lockPath));
        // The library's own calls inside the hold nest with it.
        ASSERT_EQ(QltCallbackProcLock(lock), 1);
        // Unlocking the nested call does not drop the hold; the flock stays held until the hold
        // ends.
        ASSERT_EQ(QltCallbackProcUnlock(lock), 1);
        EXPECT_FALSE(OtherProcessCanLock(lockPath));
        // So do another thread's: the threads of a process share the lock.
        std::promise<bool> shared;
        std::future<bool> sharedResult = shared.get_future();
        std::thread other([&] {
            // Another thread in the same process locks without blocking while the hold is active.
            bool locked = QltCallbackProcLock(lock) == 1;
            shared.set_value(locked && QltCallbackProcUnlock(lock) == 1);
        });
        // The timeout keeps the test from hanging if the other thread blocks. On timeout the
        // thread is detached rather than joined, since a join would never return.
        bool done = sharedResult.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(done && sharedResult.get());
        done ? other.join() : other.detach();
        EXPECT_FALSE(OtherProcessCanLock(lockPath));
    }
    EXPECT_TRUE(OtherProcessCanLock(lockPath));
    {
        // A hold outlives the library's end of the lock.
        KeyStoreLock hold;
        // Destroying the library's lock inside a hold does not release the flock; only ending the
        // hold does.
        QltCallbackDestroyProcLock(lock);
        EXPECT_FALSE(OtherProcessCanLock(lockPath));
    }
    EXPECT_TRUE(OtherProcessCanLock(lockPath));
    // Once the library's lock is destroyed, a new hold takes nothing.
    KeyStoreLock afterTheEnd;
    EXPECT_TRUE(OtherProcessCanLock(lockPath));
}

TEST(QltCallbacks, NotificationsReachTheListenerAfterTheirLogLines)
{
    // Static, so the capture-less lambda can reach it.
    static std::vector<unsigned> heard;
    heard.clear();
    SetQelNotifyListener([](unsigned code, const void*) { heard.push_back(code); });
    QelKeyFileNotify file{"/x/service.ksfb"};
    LogCapture log;
    QltCallbackNotify(PELK_QEL_NTF_ONE_KSF_CORRUPT, &file);
    QltCallbackNotify(99, &file);
    // Null data is not forwarded, which is why only the first two codes are heard; the unknown
    // code 99 is forwarded.
    QltCallbackNotify(PELK_QEL_NTF_ONE_KSF_CORRUPT, nullptr);
    SetQelNotifyListener(nullptr);
    // After the listener is cleared, notifications are only logged.
    QltCallbackNotify(PELK_QEL_NTF_KEY_STORE_UPDATE, &file);
    EXPECT_EQ(heard, (std::vector<unsigned>{PELK_QEL_NTF_ONE_KSF_CORRUPT, 99}));
    EXPECT_TRUE(log.Contains("one key file is corrupt and failed to fixed /x/service.ksfb"));
}

TEST(QltCallbacks, LogLevelsAndMalformedRequests)
{
    struct Case {
        int level;
        const char* expected;  // "" when nothing is logged
        const char* levelTag;
    };
    const Case cases[] = {
        {QLT_LOG_TRACE, "", ""},
        {QLT_LOG_WARNING, "M:qel-F:Load-L:12:text 1", "[warning]"},
        {QLT_LOG_ERROR, "M:qel-F:Load-L:12:text 2", "[error]"},
        {7, "level not match M:qel-F:Load-L:12:text 7", "[error]"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::string text = "text " + std::to_string(c.level);
        QltCallbackWriteLog(c.level, "qel", "Load", 12, text.c_str());
        if (*c.expected == '\0') {
            EXPECT_EQ(log.Text(), "");
        } else {
            std::string line = log.Line(c.expected);
            EXPECT_NE(line.find(c.levelTag), std::string::npos) << line;
            EXPECT_NE(line.find("QltCallbackWriteLog"), std::string::npos) << line;
        }
    }
    LogCapture log;
    QltCallbackWriteLog(QLT_LOG_TRACE, "", "Load", 1, "x");
    QltCallbackWriteLog(QLT_LOG_ERROR, "qel", nullptr, 1, "x");
    QltCallbackWriteLog(QLT_LOG_ERROR, "qel", "Load", 1, nullptr);
    // Each of the three calls has one bad argument: an empty module name, a null function name or
    // null text.
    EXPECT_EQ(log.Count("module name or function name or logCtx invalid"), 3u);
}

TEST(QltCallbacks, NotificationsOnlyLog)
{
    for (unsigned code : {0u, 1u, 3u, 5u, 12u, 99u}) {
        LogCapture log;
        QltCallbackNotify(code, nullptr);
        EXPECT_TRUE(log.Contains("QltCallbackNotify pData is null")) << code;
    }
    QelMkChangedNotify change{};
    change.domainId = 0;
    change.keyId = 4;
    struct Case {
        int changeType;
        const char* word;
    };
    // A change type outside the known ones is logged with the word "Unknow".
    for (const Case& c : {Case{0, "Active"}, Case{2, "Remove"}, Case{3, "ToBeActive"}, Case{7, "Unknow"}}) {
        LogCapture log;
        change.changeType = c.changeType;
        QltCallbackNotify(PELK_QEL_NTF_MK_CHANGED, &change);
        EXPECT_TRUE(log.Contains("master key (domainID=0;keyID=4) had been " + std::string(c.word))) << log.Text();
        EXPECT_TRUE(log.Contains("changeType=" + std::to_string(c.changeType)));
    }
    LogCapture log;
    QelKeyFileNotify noPath{nullptr};
    QltCallbackNotify(PELK_QEL_NTF_ONE_KSF_CORRUPT, &noPath);
    // A key-file notification whose path is null logs "null ptr" in place of the path.
    EXPECT_TRUE(log.Contains("one key file is corrupt and failed to fixed null ptr"));
    QelKeyFileNotify path{"/x/service.ksfb"};
    QltCallbackNotify(PELK_QEL_NTF_KEY_STORE_UPDATE, &path);
    EXPECT_TRUE(log.Contains("keystore had been updated /x/service.ksfb"));
    QelWriteFailNotify failure{28};
    QltCallbackNotify(PELK_QEL_NTF_WRI_KEY_STORE_FAIL, &failure);
    EXPECT_TRUE(log.Contains("[PELK_QEL_NTF_WRI_KEY_STORE_FAIL], ErrorCode = 28"));
    QltCallbackNotify(14, &path);
    EXPECT_TRUE(log.Contains("Notify code 14 is not supported"));
}

TEST(QltCallbacks, MemcmpTreatsMissingBuffersAsDifferent)
{
    LogCapture log;
    // A null buffer counts as different: the result is 1 and a log line is written.
    EXPECT_EQ(QltCallbackMemcmp(nullptr, "a", 1), 1);
    EXPECT_TRUE(log.Contains("QltCallbackMemcmp buffA or buffB is nullptr"));
    EXPECT_EQ(QltCallbackMemcmp("ab", "ab", 2), 0);
    // Asking for zero bytes yields null.
    EXPECT_EQ(QltAllocZero(0), nullptr);
}

}  // namespace
