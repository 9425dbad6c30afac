// libqel through its exported calls: opening, recovery, master keys, due
// checks, failed writes and processes working on one store at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix_callbacks_support.h"
#include "qel_api.h"
#include "temp_dir.h"

namespace {

using KeylibTest::Notified;

// Each test starts with freshly registered callbacks and two store paths in its own temporary
// directory. It ends by closing the library and clearing the recorded notifications and the rename
// flag.
class QelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KeylibTest::RegisterFresh(), 0u);
        ksfa = dir.File("service.ksfa");
        ksfb = dir.File("service.ksfb");
    }
    void TearDown() override
    {
        PelkFinalizeEx();
        KeylibTest::Reset();
    }
    unsigned Open() { return KeylibTest::OpenStore(ksfa, ksfb); }
    // Collects every key by position, 0 to count-1; while no store is open the count is -1 and the
    // list comes back empty.
    std::vector<QelMkInfo> Keys()
    {
        std::vector<QelMkInfo> keys;
        int count = QelGetMkCount();
        for (int i = 0; i < count; ++i) {
            QelMkInfo info{};
            EXPECT_EQ(QelGetMk(static_cast<uint32_t>(i), &info), 0u);
            keys.push_back(info);
        }
        return keys;
    }

    ZokTest::TempDir dir;
    std::string ksfa;
    std::string ksfb;
};

TEST_F(QelTest, NewStoreHasOneActiveKeyInBothFiles)
{
    ASSERT_EQ(Open(), 0u);
    std::vector<QelMkInfo> keys = Keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].domainId, 0u);
    EXPECT_EQ(keys[0].keyId, 1u);
    EXPECT_EQ(keys[0].status, static_cast<uint32_t>(QEL_MK_ACTIVE));
    // A new key's expiry is its creation day plus the default lifetime, and both files hold
    // identical bytes.
    EXPECT_EQ(keys[0].expireDay - keys[0].createDay, QEL_MK_LIFETIME_DEFAULT_DAYS);
    std::string first = ZokTest::ReadFile(ksfa);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, ZokTest::ReadFile(ksfb));
    EXPECT_TRUE(Notified(PELK_QEL_NTF_MK_CHANGED));
}

TEST_F(QelTest, OnlyMissingFilesMakeANewStore)
{
    // Empty files may be all that is left of the keys that files on disk
    // need: a new store in their place would lose those files for good.
    struct Case {
        const char* name;
        const char* first;   // content, or null for no file
        const char* second;
    };
    const Case cases[] = {
        {"both empty", "", ""},
        {"first empty, second missing", "", nullptr},
        {"first missing, second damaged", nullptr, "damaged"},
    };
    // Each case gets its own directory, and the fixture's paths are pointed into it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZokTest::TempDir own;
        ksfa = own.File("service.ksfa");
        ksfb = own.File("service.ksfb");
        if (c.first != nullptr) {
            own.Write("service.ksfa", c.first);
        }
        if (c.second != nullptr) {
            own.Write("service.ksfb", c.second);
        }
        // Refused with PELK_ERR_CORRUPT and no store left open; a missing file stays missing and
        // existing contents are untouched.
        EXPECT_EQ(Open(), static_cast<unsigned>(PELK_ERR_CORRUPT));
        EXPECT_EQ(QelGetMkCount(), -1);
        EXPECT_EQ(access(ksfa.c_str(), F_OK) == 0, c.first != nullptr);
        EXPECT_EQ(access(ksfb.c_str(), F_OK) == 0, c.second != nullptr);
        EXPECT_EQ(ZokTest::ReadFile(ksfa), c.first == nullptr ? "" : c.first);
        EXPECT_EQ(ZokTest::ReadFile(ksfb), c.second == nullptr ? "" : c.second);
    }
}

TEST_F(QelTest, RefusesBadArgumentsAndMissingRegistration)
{
    // The same path given twice is refused, and so is 2 as the first argument.
    const char* same[] = {ksfa.c_str(), ksfa.c_str(), nullptr};
    EXPECT_EQ(PelkInitializeEx(1, same, 0, nullptr), static_cast<unsigned>(PELK_ERR_PARAM));
    const char* files[] = {ksfa.c_str(), ksfb.c_str(), nullptr};
    EXPECT_EQ(PelkInitializeEx(2, files, 0, nullptr), static_cast<unsigned>(PELK_ERR_PARAM));
    EXPECT_EQ(QelGetMkCount(), -1);
    uint32_t id = 0;
    EXPECT_EQ(QelCreateMkEx(0, &id), static_cast<unsigned>(PELK_ERR_NOT_OPEN));
    // A table with a slot missing, here procLock, is refused, as is no table at all.
    QltCallbackTable partial = KeylibTest::PosixCallbacks();
    partial.procLock = nullptr;
    EXPECT_EQ(PelkRegFuncEx(&partial), static_cast<unsigned>(PELK_ERR_PARAM));
    EXPECT_EQ(PelkRegFuncEx(nullptr), static_cast<unsigned>(PELK_ERR_PARAM));
    ASSERT_EQ(Open(), 0u);
    QltCallbackTable table = KeylibTest::PosixCallbacks();
    // Registration is refused as busy while a store is open, so the earlier attempts run before
    // Open.
    EXPECT_EQ(PelkRegFuncEx(&table), static_cast<unsigned>(PELK_ERR_BUSY));
}

TEST_F(QelTest, KeysSurviveReopening)
{
    ASSERT_EQ(Open(), 0u);
    uint32_t id = 0;
    ASSERT_EQ(QelCreateMkEx(0, &id), 0u);
    // Id 1 belongs to the key made with the store, so the first new key gets 2 and stays inactive.
    EXPECT_EQ(id, 2u);
    ASSERT_EQ(PelkFinalizeEx(), 0u);
    EXPECT_EQ(QelGetMkCount(), -1);
    ASSERT_EQ(Open(), 0u);
    std::vector<QelMkInfo> keys = Keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].keyId, 2u);
    EXPECT_EQ(keys[1].status, static_cast<uint32_t>(QEL_MK_INACTIVE));
}

TEST_F(QelTest, ActivationMovesTheActiveMarkAndRemovalSparesTheActiveKey)
{
    ASSERT_EQ(Open(), 0u);
    uint32_t id = 0;
    ASSERT_EQ(QelCreateMkEx(0, &id), 0u);
    // Activating an unknown id fails and leaves key 1 active.
    EXPECT_EQ(QelActivateMk(0, 99), static_cast<unsigned>(PELK_ERR_NO_KEY));
    ASSERT_EQ(QelActivateMk(0, id), 0u);
    std::vector<QelMkInfo> keys = Keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].status, static_cast<uint32_t>(QEL_MK_INACTIVE));
    EXPECT_EQ(keys[1].status, static_cast<uint32_t>(QEL_MK_ACTIVE));
    // The active key cannot be removed, and an id with no key is reported as missing.
    EXPECT_EQ(QelRmvMk(0, id), static_cast<unsigned>(PELK_ERR_KEY_ACTIVE));
    EXPECT_EQ(QelRmvMk(0, 42), static_cast<unsigned>(PELK_ERR_NO_KEY));
    ASSERT_EQ(QelRmvMk(0, 1), 0u);
    keys = Keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].keyId, id);
    QelMkInfo info{};
    // With one key left, position 1 is out of range.
    EXPECT_EQ(QelGetMk(1, &info), static_cast<unsigned>(PELK_ERR_NO_KEY));
    // Ids are never reused, so an old block can never meet a new key.
    uint32_t next = 0;
    ASSERT_EQ(QelCreateMkEx(0, &next), 0u);
    EXPECT_EQ(next, 3u);
}

TEST_F(QelTest, DueFollowsTheActiveKeysLifetime)
{
    // A lifetime setting, with the remaining days and due flag expected for an advance of 30 days.
    struct Case {
        const char* lifetime;
        uint32_t remaining;
        uint32_t due;
    };
    // Advance of 30 days; unusable settings fall back to the default.
    const Case cases[] = {
        {"10", 10, 1}, {"30", 30, 1}, {"31", 31, 0}, {nullptr, 180, 0}, {"0", 180, 0}, {"abc", 180, 0}, {"99999", 180, 0},
    };
    // Each case gets its own directory, so Open makes a new store whose key takes its lifetime
    // from the setting ScopedEnv puts in place. Due turns 1 once the remaining days are at most
    // the advance: 30 left gives 1, 31 left gives 0.
    for (const Case& c : cases) {
        ZokTest::TempDir own;
        ksfa = own.File("a");
        ksfb = own.File("b");
        ZokTest::ScopedEnv env(QEL_MK_LIFETIME_ENV, c.lifetime);
        ASSERT_EQ(Open(), 0u);
        // Outputs start at 7 so that a call which writes nothing is caught.
        uint32_t due = 7;
        uint32_t remaining = 7;
        QelMkInfo record{};
        ASSERT_EQ(QelAutoCheckDomainLatestMk(0, 30, &due, &record, &remaining), 0u);
        EXPECT_EQ(remaining, c.remaining) << (c.lifetime ? c.lifetime : "unset");
        EXPECT_EQ(due, c.due) << (c.lifetime ? c.lifetime : "unset");
        EXPECT_EQ(record.keyId, 1u);
        // A domain without an active key always wants one.
        ASSERT_EQ(QelAutoCheckDomainLatestMk(3, 30, &due, nullptr, &remaining), 0u);
        EXPECT_EQ(due, 1u);
        ASSERT_EQ(PelkFinalizeEx(), 0u);
    }
}

TEST_F(QelTest, DamagedFirstFileRecoversFromTheSecond)
{
    struct Case {
        const char* name;
        bool remove;
        std::string replacement;
    };
    const Case cases[] = {
        {"missing", true, ""},
        {"empty", false, ""},
        {"garbage", false, "not a key store at all"},
        {"truncated", false, "QKSF\x01"},
    };
    // Each case first builds a store with a second key, so recovery has to bring back more than a
    // new store would hold.
    for (const Case& c : cases) {
        ZokTest::TempDir own;
        ksfa = own.File("service.ksfa");
        ksfb = own.File("service.ksfb");
        ASSERT_EQ(Open(), 0u);
        uint32_t id = 0;
        ASSERT_EQ(QelCreateMkEx(0, &id), 0u);
        ASSERT_EQ(PelkFinalizeEx(), 0u);
        // The second file as it stood is what the first must match after recovery.
        std::string intact = ZokTest::ReadFile(ksfb);
        if (c.remove) {
            unlink(ksfa.c_str());
        } else {
            own.Write("service.ksfa", c.replacement);
        }
        // Clears notifications so the update checked below comes from recovery, not from the first
        // opening.
        KeylibTest::Reset();
        ASSERT_EQ(Open(), 0u) << c.name;
        EXPECT_EQ(QelGetMkCount(), 2) << c.name;
        EXPECT_EQ(ZokTest::ReadFile(ksfa), intact) << c.name;
        EXPECT_TRUE(Notified(PELK_QEL_NTF_KEY_STORE_UPDATE)) << c.name;
        ASSERT_EQ(PelkFinalizeEx(), 0u);
    }
}

TEST_F(QelTest, DamagedSecondFileIsRewrittenFromTheFirst)
{
    ASSERT_EQ(Open(), 0u);
    ASSERT_EQ(PelkFinalizeEx(), 0u);
    // On the next Open the second file has to be rewritten to match the first byte for byte.
    dir.Write("service.ksfb", "broken");
    ASSERT_EQ(Open(), 0u);
    EXPECT_EQ(ZokTest::ReadFile(ksfb), ZokTest::ReadFile(ksfa));
}

// The states of one store through a full rotation: new store, key 2
// created, key 2 active, key 1 removed.
std::vector<std::string> RotationStates(const std::string& ksfa, const std::string& ksfb)
{
    // Records the first file after each step; any failure gives an empty list, which callers catch
    // by checking for four states.
    std::vector<std::string> states;
    if (KeylibTest::OpenStore(ksfa, ksfb) != 0) {
        return states;
    }
    states.push_back(ZokTest::ReadFile(ksfa));
    uint32_t id = 0;
    unsigned rc = QelCreateMkEx(0, &id);
    states.push_back(ZokTest::ReadFile(ksfa));
    // rc gathers the failures of all three steps with bitwise or.
    rc |= QelActivateMk(0, id);
    states.push_back(ZokTest::ReadFile(ksfa));
    rc |= QelRmvMk(0, 1);
    states.push_back(ZokTest::ReadFile(ksfa));
    PelkFinalizeEx();
    return rc == 0 ? states : std::vector<std::string>();
}

TEST_F(QelTest, AFileOneStepBehindIsBroughtUpToTheOther)
{
    // What a write cut short between the two files leaves: either file one
    // step behind the other, at any step of a rotation.
    std::vector<std::string> states = RotationStates(ksfa, ksfb);
    // For steps 1 to 3 and for each side, both files are set to one state and then one of them to
    // the state before, six openings in all.
    ASSERT_EQ(states.size(), 4u);
    for (size_t step = 1; step < states.size(); ++step) {
        for (const std::string* behind : {&ksfa, &ksfb}) {
            SCOPED_TRACE("step " + std::to_string(step) + (behind == &ksfa ? ", first behind" : ", second behind"));
            dir.Write("service.ksfa", states[step]);
            dir.Write("service.ksfb", states[step]);
            dir.Write(behind == &ksfa ? "service.ksfa" : "service.ksfb", states[step - 1]);
            KeylibTest::Reset();
            ASSERT_EQ(Open(), 0u);
            EXPECT_EQ(ZokTest::ReadFile(ksfa), states[step]);
            EXPECT_EQ(ZokTest::ReadFile(ksfb), states[step]);
            // Bringing a file up to the other is reported as a store update.
            EXPECT_TRUE(Notified(PELK_QEL_NTF_KEY_STORE_UPDATE));
            ASSERT_EQ(PelkFinalizeEx(), 0u);
        }
    }
}

TEST_F(QelTest, FilesOfDifferentStoresAreRefusedAndLeftAlone)
{
    std::vector<std::string> own = RotationStates(ksfa, ksfb);
    ZokTest::TempDir elsewhere;
    // A second rotation in another directory gives a separate store that uses the same ids, 1 and
    // 2.
    std::vector<std::string> foreign = RotationStates(elsewhere.File("a"), elsewhere.File("b"));
    ASSERT_EQ(own.size(), 4u);
    ASSERT_EQ(foreign.size(), 4u);
    struct Case {
        const char* name;
        std::string first;
        std::string second;
    };
    // In the last case own[3] holds only key 2 and own[0] only key 1, so the two files share no
    // key.
    const Case cases[] = {
        // Another store's file, newer or older than ours: either may be the
        // one whose keys the cipher files on disk need.
        {"newer file of another store", foreign[3], own[0]},
        {"older file of another store", own[3], foreign[0]},
        {"another store at the same step", own[2], foreign[2]},
        // Our own file from before a whole rotation no longer shares a key
        // with the other: the library cannot tell it from another store.
        {"own file a whole rotation behind", own[3], own[0]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("service.ksfa", c.first);
        dir.Write("service.ksfb", c.second);
        // Each mix is refused with PELK_ERR_MISMATCH, no store stays open and neither file is
        // changed.
        EXPECT_EQ(Open(), static_cast<unsigned>(PELK_ERR_MISMATCH));
        EXPECT_EQ(QelGetMkCount(), -1);
        EXPECT_EQ(ZokTest::ReadFile(ksfa), c.first);
        EXPECT_EQ(ZokTest::ReadFile(ksfb), c.second);
    }
}

TEST_F(QelTest, BothFilesDamagedIsRefusedAndNothingIsOverwritten)
{
    dir.Write("service.ksfa", "junk one");
    dir.Write("service.ksfb", "junk two");
    // With no good copy, opening fails, the corruption is reported and both files keep their junk.
    EXPECT_EQ(Open(), static_cast<unsigned>(PELK_ERR_CORRUPT));
    EXPECT_TRUE(Notified(PELK_QEL_NTF_KEY_STORE_CORRUPT));
    EXPECT_EQ(ZokTest::ReadFile(ksfa), "junk one");
    EXPECT_EQ(ZokTest::ReadFile(ksfb), "junk two");
    EXPECT_EQ(QelGetMkCount(), -1);
}

TEST_F(QelTest, AFailedWriteIsReportedAndLeavesTheStoreAsItWas)
{
    ASSERT_EQ(Open(), 0u);
    std::string before = ZokTest::ReadFile(ksfa);
    // Every rename now fails, so creating a key cannot replace the first file.
    KeylibTest::FailRenames(true);
    uint32_t id = 0;
    EXPECT_EQ(QelCreateMkEx(0, &id), static_cast<unsigned>(PELK_ERR_WRITE));
    EXPECT_TRUE(Notified(PELK_QEL_NTF_WRI_KEY_STORE_FAIL));
    EXPECT_EQ(ZokTest::ReadFile(ksfa), before);
    // The failed write leaves no temporary file beside the first one.
    EXPECT_EQ(access((ksfa + ".tmp").c_str(), F_OK), -1);
    KeylibTest::FailRenames(false);
    // The key count stays at 1, so the store in memory is unchanged as well.
    EXPECT_EQ(QelGetMkCount(), 1);
}

TEST_F(QelTest, ProcessesCreatingKeysAtOnceLoseNone)
{
    ASSERT_EQ(Open(), 0u);
    constexpr int kProcesses = 4;
    constexpr int kKeysEach = 10;
    std::vector<pid_t> children;
    // Four children each create and activate ten keys at once on the same store.
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child opens the store for itself, as a daemon and its
            // executors do.
            PelkFinalizeEx();
            int failures = Open() == 0 ? 0 : 1;
            for (int k = 0; k < kKeysEach; ++k) {
                uint32_t id = 0;
                failures += QelCreateMkEx(0, &id) == 0 && QelActivateMk(0, id) == 0 ? 0 : 1;
            }
            // _exit skips atexit handlers and static destructors, so the test state inherited from
            // the parent is not torn down here; the exit status is the number of failed steps.
            _exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<QelMkInfo> keys = Keys();
    // 1 + 4 × 10 = 41 keys: the original plus every child's, none lost to a racing write.
    EXPECT_EQ(keys.size(), 1u + kProcesses * kKeysEach);
    int active = 0;
    for (const QelMkInfo& key : keys) {
        active += key.status == QEL_MK_ACTIVE ? 1 : 0;
    }
    // Every activation moved the mark, so exactly one key ends active.
    EXPECT_EQ(active, 1);
}

}  // namespace
