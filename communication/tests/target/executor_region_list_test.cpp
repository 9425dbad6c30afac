// The executor's handed-out memory: which bulk copies a region takes, the
// bounds it reports, and its removal while copies run in it.
#include "executor_region_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Zok::Offload::Socket::Device::Api::V1::AddrProperty;
using Zok::Offload::Socket::Device::Api::V1::ExecutorRegionList;
using Zok::Offload::Socket::Device::Api::V1::regionReadOnly;
using Zok::Offload::Socket::Device::Api::V1::regionReadWrite;

constexpr uint32_t kChannel = 9;
constexpr uint32_t kOtherChannel = 10;

class ExecutorRegionListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(list.Add(AddrProperty{Addr(queueBlock), kSize, regionReadWrite}, kChannel), 0);
        ASSERT_EQ(list.Add(AddrProperty{Addr(sharedBlock), kSize, regionReadOnly}, ExecutorRegionList::anyChannel),
                  0);
        ASSERT_EQ(list.Add(AddrProperty{Addr(ownBlock), kSize, regionReadWrite}, ExecutorRegionList::noChannel), 0);
    }
    static uint64_t Addr(const std::vector<uint8_t>& block) { return reinterpret_cast<uint64_t>(block.data()); }
    bool Takes(uint64_t addr, uint64_t size, bool isRead, uint32_t channel)
    {
        return static_cast<bool>(list.Take(addr, size, isRead, channel));
    }

    static constexpr int32_t kSize = 4096;
    std::vector<uint8_t> queueBlock = std::vector<uint8_t>(kSize);
    std::vector<uint8_t> sharedBlock = std::vector<uint8_t>(kSize);
    std::vector<uint8_t> ownBlock = std::vector<uint8_t>(kSize);
    ExecutorRegionList list;
};

TEST_F(ExecutorRegionListTest, CopiesTakeOnlyRegionsOfTheirChannelWithTheirAccess)
{
    struct Case {
        const char* name;
        uint64_t addr;
        uint64_t size;
        bool isRead;
        uint32_t channel;
        bool taken;
    };
    const uint64_t queue = Addr(queueBlock);
    const uint64_t shared = Addr(sharedBlock);
    const uint64_t own = Addr(ownBlock);
    const Case cases[] = {
        {"the queue's block, its channel writes", queue, kSize, false, kChannel, true},
        {"the queue's block, its channel reads at an offset", queue + 100, 200, true, kChannel, true},
        {"the queue's block, another channel writes", queue, 16, false, kOtherChannel, false},
        {"the queue's block, another channel reads", queue + 100, 16, true, kOtherChannel, false},
        {"a shared block, any channel reads", shared, kSize, true, kOtherChannel, true},
        {"a shared read-only block, a write", shared, 16, false, kChannel, false},
        {"the executor's own block, read", own, 16, true, kChannel, false},
        {"the executor's own block, write", own, 16, false, ExecutorRegionList::anyChannel, false},
        {"one byte past the queue's block", queue + kSize - 8, 9, true, kChannel, false},
        {"empty", queue, 0, true, kChannel, false},
        {"wrapping", queue, UINT64_MAX, true, kChannel, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Takes(c.addr, c.size, c.isRead, c.channel), c.taken) << c.name;
    }
}

TEST_F(ExecutorRegionListTest, BoundsAreThoseOfTheHoldingRegionWhateverItsOwner)
{
    EXPECT_EQ(list.BytesFrom(Addr(queueBlock)), static_cast<uint64_t>(kSize));
    EXPECT_EQ(list.BytesFrom(Addr(sharedBlock) + 100), static_cast<uint64_t>(kSize - 100));
    EXPECT_EQ(list.BytesFrom(Addr(ownBlock) + kSize - 1), 1U);
    EXPECT_EQ(list.BytesFrom(Addr(ownBlock) + kSize), 0U) << "past the end";
    uint8_t elsewhere = 0;
    EXPECT_EQ(list.BytesFrom(reinterpret_cast<uint64_t>(&elsewhere)), 0U);
    ASSERT_EQ(list.Remove(Addr(ownBlock)), 0);
    EXPECT_EQ(list.BytesFrom(Addr(ownBlock)), 0U);
}

// The regions of an ended channel are reached by no channel, the next one
// given its id included, until they are removed; others keep their owners.
TEST_F(ExecutorRegionListTest, RegionsOfAnEndedChannelAreReachedByNoChannel)
{
    std::vector<uint8_t> otherBlock(kSize);
    ASSERT_EQ(list.Add(AddrProperty{Addr(otherBlock), kSize, regionReadWrite}, kOtherChannel), 0);
    list.Disown(kChannel);
    EXPECT_FALSE(Takes(Addr(queueBlock), 16, true, kChannel));
    EXPECT_FALSE(Takes(Addr(queueBlock), 16, false, kChannel));
    EXPECT_FALSE(Takes(Addr(queueBlock), 16, true, ExecutorRegionList::anyChannel));
    EXPECT_TRUE(Takes(Addr(otherBlock), 16, false, kOtherChannel));
    EXPECT_TRUE(Takes(Addr(sharedBlock), 16, true, kChannel));
    EXPECT_EQ(list.BytesFrom(Addr(queueBlock)), static_cast<uint64_t>(kSize));
    EXPECT_EQ(list.Remove(Addr(queueBlock)), 0);
}

// A region's memory may be freed once its removal returns: the removal waits
// for the copies already in it, and no copy starts there meanwhile, while
// copies in other regions go on.
TEST_F(ExecutorRegionListTest, RemovalWaitsForTheCopiesUnderWayInItsRegion)
{
    std::optional<ExecutorRegionList::Use> copy(list.Take(Addr(queueBlock), 64, false, kChannel));
    ASSERT_TRUE(*copy);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_EQ(list.Remove(Addr(queueBlock)), 0);
        removed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(removed.load()) << "removed while a copy ran in the region";
    EXPECT_FALSE(Takes(Addr(queueBlock), 64, false, kChannel)) << "a copy started in a region being removed";
    EXPECT_TRUE(Takes(Addr(sharedBlock), 64, true, kChannel)) << "another region waits too";
    copy.reset();
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_FALSE(Takes(Addr(queueBlock), 64, false, kChannel));
    EXPECT_EQ(list.Remove(Addr(queueBlock)), -3) << "gone";
}

// The last copy leaving a region and the region's removal cross in the same
// instant: neither may touch the record after the other can have freed it
// (the sanitizer build reports any such read). Each round adds the region and
// removes it while every copier takes and leaves it a few times. Rounds:
// ZOK_TEST_REGION_ROUNDS.
TEST_F(ExecutorRegionListTest, LastCopyEndingAsItsRegionIsRemovedTouchesNothingFreed)
{
    const char* wanted = std::getenv("ZOK_TEST_REGION_ROUNDS");
    const long rounds = wanted != nullptr ? std::atol(wanted) : 100000;
    constexpr int kCopiesPerRound = 200;
    const uint64_t addr = Addr(queueBlock);
    ASSERT_EQ(list.Remove(addr), 0);
    std::atomic<long> round{0};
    std::atomic<bool> done{false};
    std::atomic<long> copies{0};
    std::vector<std::thread> copiers;
    for (int i = 0; i < 6; ++i) {
        // A few copies a round and then a wait outside the list's lock: an
        // endless crowd of lookups would keep the removal from that lock.
        copiers.emplace_back([&, i] {
            for (long seen = 0; !done.load();) {
                if (round.load() == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = round.load();
                for (int n = 0; n < kCopiesPerRound && list.Take(addr, 64, i % 2 == 0, kChannel); ++n) {
                    copies.fetch_add(1);
                }
            }
        });
    }
    long removed = 0;
    for (long r = 1; r <= rounds; ++r) {
        ASSERT_EQ(list.Add(AddrProperty{addr, kSize, regionReadWrite}, kChannel), 0);
        round.store(r);
        removed += list.Remove(addr) == 0 ? 1 : 0;
    }
    done.store(true);
    for (std::thread& copier : copiers) {
        copier.join();
    }
    EXPECT_EQ(removed, rounds);
    EXPECT_GT(copies.load(), 0) << "no copy ever met the region";
    EXPECT_FALSE(Takes(addr, 64, true, kChannel));
}

}  // namespace
