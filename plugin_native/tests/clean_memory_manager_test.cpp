// The registry of results handed to the host, with passes run by the test.
#include "clean_memory_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link_test_log.h"

namespace {

using jni::CleanMemoryManager;

// Each test starts from a fresh mark, so Logged() holds only the log lines written since that
// test's SetUp or its last explicit Mark.
class CleanMemoryManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ZokTest::LinkTestLog::Get().Mark(); }

    // A result of the given size, as the call-out copies it out of Java.
    static OffloadCleanInTy* Hand(CleanMemoryManager& registry, uint32_t size = 16)
    {
        void* bytes = std::malloc(size);
        std::memset(bytes, 0x5a, size);
        // The tests never free these bytes themselves: the registry frees them on a pass, on
        // release without a thread, or when the threaded registry stops.
        return registry.Add(bytes, size);
    }
    static std::string Logged() { return ZokTest::LinkTestLog::Get().Since(); }
};

TEST_F(CleanMemoryManagerTest, RecordNamesItsResult)
{
    CleanMemoryManager registry(CleanMemoryManager::Mode::Manual);
    void* bytes = std::malloc(8);
    OffloadCleanInTy* record = registry.Add(bytes, 8);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->magic, kOffloadCleanMagic);
    EXPECT_EQ(record->buffer, reinterpret_cast<uint64_t>(bytes));
    EXPECT_EQ(registry.HeldCount(), 1u);
}

TEST_F(CleanMemoryManagerTest, BucketsRotateAndStartAgainAfterAPassPastTheEnd)
{
    CleanMemoryManager registry(CleanMemoryManager::Mode::Manual);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Hand(registry)->bucket, i);
    }
    // This brings the count to 258. The expected bucket 2 after it shows that the bucket numbers
    // wrap instead of growing.
    for (uint32_t i = 3; i < 258; ++i) {
        Hand(registry);
    }
    // The counter stands at 258: the numbers wrap until a pass resets them.
    EXPECT_EQ(Hand(registry)->bucket, 2u);
    // A pass resets the counter, so the next two results get buckets 0 and 1 again.
    registry.RunPass();
    EXPECT_EQ(Hand(registry)->bucket, 0u);
    EXPECT_EQ(Hand(registry)->bucket, 1u);
}

TEST_F(CleanMemoryManagerTest, ReleasedResultGoesOnTheNextPassUnreleasedOnThe128th)
{
    CleanMemoryManager registry(CleanMemoryManager::Mode::Manual);
    OffloadCleanInTy* released = Hand(registry);
    Hand(registry);
    registry.Del(released);
    EXPECT_EQ(registry.HeldCount(), 2u) << "freed only by the clean-up pass";
    registry.RunPass();
    EXPECT_EQ(registry.HeldCount(), 1u);
    // Pass statistics: two results were held going into the pass, and one of them, the released
    // one, was cleaned.
    EXPECT_NE(Logged().find("current jni memory total[2], clean[1]"), std::string::npos);
    // This loop runs 126 passes, which makes 127 with the first one. The unreleased result must
    // outlive all of them and go on the next.
    for (int pass = 2; pass <= 127; ++pass) {
        registry.RunPass();
    }
    EXPECT_EQ(registry.HeldCount(), 1u) << "127 passes survived";
    registry.RunPass();
    EXPECT_EQ(registry.HeldCount(), 0u);
}

TEST_F(CleanMemoryManagerTest, SecondReleaseOfTheSameRecordWarns)
{
    CleanMemoryManager registry(CleanMemoryManager::Mode::Manual);
    OffloadCleanInTy* record = Hand(registry);
    registry.Del(record);
    EXPECT_EQ(Logged().find("cleanFlag had set true"), std::string::npos);
    registry.Del(record);
    EXPECT_NE(Logged().find("cleanFlag had set true, please check"), std::string::npos);
    // The doubled release still frees the bytes once: one pass empties the registry.
    registry.RunPass();
    EXPECT_EQ(registry.HeldCount(), 0u);
}

// The host names records by address; only records still held are touched.
TEST_F(CleanMemoryManagerTest, ReleaseOfForeignOrFreedRecordTouchesNothing)
{
    CleanMemoryManager registry(CleanMemoryManager::Mode::Manual);
    // This record was never handed out by the registry, and its bucket 300 is out of range. The
    // check at 259 proves that Del wrote nothing into it.
    OffloadCleanInTy stranger{kOffloadCleanMagic, 0, 300};
    registry.Del(&stranger);
    EXPECT_EQ(stranger.bucket, 300u);
    EXPECT_NE(Logged().find("not a held clean record"), std::string::npos);

    OffloadCleanInTy* record = Hand(registry);
    OffloadCleanInTy* other = Hand(registry);
    registry.Del(record);
    registry.RunPass();
    // A fresh mark separates this warning from the stranger's warning above.
    ZokTest::LinkTestLog::Get().Mark();
    // Freed memory: a read of it here would be caught by the sanitizer build.
    registry.Del(record);
    EXPECT_NE(Logged().find("not a held clean record"), std::string::npos);
    EXPECT_EQ(registry.HeldCount(), 1u);
    registry.Del(other);
    registry.RunPass();
    EXPECT_EQ(registry.HeldCount(), 0u);
}

TEST_F(CleanMemoryManagerTest, IdlePassesLogStatisticsEverySixtiethPass)
{
    CleanMemoryManager registry(CleanMemoryManager::Mode::Manual);
    // Passes 1 to 59 stay silent. The 60th logs the statistics even with nothing held.
    for (int pass = 1; pass < 60; ++pass) {
        registry.RunPass();
    }
    EXPECT_EQ(Logged().find("current jni memory"), std::string::npos);
    registry.RunPass();
    EXPECT_NE(Logged().find("current jni memory total[0], clean[0]"), std::string::npos);
}

TEST_F(CleanMemoryManagerTest, WithoutThreadResultsWaitInNoBucketAndGoOnRelease)
{
    CleanMemoryManager registry(CleanMemoryManager::Mode::NoThread);
    OffloadCleanInTy* record = Hand(registry);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->bucket, kCleanNoBucket);
    Hand(registry);
    // Without the thread, a release frees its result at once, with no pass: one of the two results
    // is left.
    registry.Del(record);
    EXPECT_EQ(registry.HeldCount(), 1u);
}

// The thread pauses 20 ms after each bucket; stopping wakes it at once and
// whatever is still held is freed.
TEST_F(CleanMemoryManagerTest, ThreadStopsPromptlyAndFreesWhatIsLeft)
{
    auto registry = std::make_unique<CleanMemoryManager>(CleanMemoryManager::Mode::Thread);
    // With the thread running, results are placed in real buckets.
    EXPECT_NE(Hand(*registry)->bucket, kCleanNoBucket);
    Hand(*registry);
    auto start = std::chrono::steady_clock::now();
    // Destroying the registry must wake and join the thread well within 500 ms, despite its 20 ms
    // pauses.
    registry.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_NE(Logged().find("LoopDeal end"), std::string::npos);
}

}  // namespace
