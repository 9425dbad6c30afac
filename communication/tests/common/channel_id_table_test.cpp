/*
 * Exercises ChannelIdTable, an id allocator whose ids 0..400 form a fixed part, with higher ids in
 * an overflow part that grows on demand. The tests check lowest-free-id allocation with fixed ids
 * taking precedence, and the per-instance empty value read for free or uncovered ids. They also
 * check growth through Get, destruction of owned values on Release, Clear and table end, and
 * references to overflow slots that stay valid. Finally, they check that ids stay unique under
 * concurrent Alloc and Release.
 */
#include "channel_id_table.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using Zok::Offload::Socket::ChannelIdTable;

namespace {

// Size of the fixed part: ids 0..400, so the first overflow id is 401.
constexpr uint32_t kFixed = 401;

template <typename T>
void FillFixed(ChannelIdTable<T>& table, T value)
{
    // ASSERT_EQ in a helper returns only from the helper on failure; the calling test keeps
    // running.
    for (uint32_t id = 0; id < kFixed; ++id) {
        ASSERT_EQ(table.Alloc(value), id);
    }
}

// Counts live objects so tests see when the table destroys what it owns.
struct Tracked {
    // The counter is held by reference, so it must outlive every Tracked built on it.
    explicit Tracked(int& live) : live(live) { ++live; }
    ~Tracked() { --live; }
    int& live;
};

}  // namespace

TEST(ChannelIdTableTest, HandsOutTheLowestFreeIdAndReusesReleasedOnes)
{
    ChannelIdTable<int> table(-1);
    EXPECT_EQ(table.Alloc(10), 0u);
    EXPECT_EQ(table.Alloc(11), 1u);
    EXPECT_EQ(table.Alloc(12), 2u);
    table.Release(1);
    EXPECT_EQ(table.Get(1), -1);
    // The hole left by releasing 1 is filled before the next unused id, 3.
    EXPECT_EQ(table.Alloc(13), 1u);
    EXPECT_EQ(table.Get(1), 13);
    EXPECT_EQ(table.Alloc(14), 3u);
}

TEST(ChannelIdTableTest, FreeIdsReadAsTheEmptyValueOfTheInstance)
{
    ChannelIdTable<int> fds(-1);
    ChannelIdTable<int64_t> stamps(-1);
    ChannelIdTable<int> events(100000);
    ChannelIdTable<std::string> ips("");
    // A default-constructed table: free slots read as a null pointer.
    ChannelIdTable<std::unique_ptr<int>> objects;
    // The ids 401 and 1000 lie beyond the fixed part; reading them still yields the empty value of
    // each instance.
    for (uint32_t id : {0u, 7u, 400u, 401u, 1000u}) {
        EXPECT_EQ(fds.Get(id), -1) << id;
        EXPECT_EQ(stamps.Get(id), -1) << id;
        EXPECT_EQ(events.Get(id), 100000) << id;
        EXPECT_EQ(ips.Get(id), "") << id;
        EXPECT_EQ(objects.Get(id), nullptr) << id;
    }
}

TEST(ChannelIdTableTest, OverflowIdsFollowTheFixedPartAndLowerIdsWin)
{
    ChannelIdTable<int> table(-1);
    FillFixed(table, 5);
    EXPECT_EQ(table.Capacity(), kFixed);
    EXPECT_EQ(table.Alloc(401), 401u);
    EXPECT_EQ(table.Alloc(402), 402u);
    // Capacity grows by one slot per overflow Alloc: 401, then 403 after ids 401 and 402.
    EXPECT_EQ(table.Capacity(), 403u);
    table.Release(401);
    // The released overflow id 401 is reused because no fixed id is free.
    EXPECT_EQ(table.Alloc(7), 401u);
    table.Release(7);
    // A free fixed id goes first even though overflow slots are free.
    table.Release(402);
    EXPECT_EQ(table.Alloc(70), 7u);
    EXPECT_EQ(table.Alloc(71), 402u);
    EXPECT_EQ(table.Get(401), 7);
    EXPECT_EQ(table.Get(402), 71);
}

TEST(ChannelIdTableTest, GetBeyondTheOverflowPartGrowsItWithFreeSlots)
{
    ChannelIdTable<int> table(-1);
    EXPECT_EQ(table.Get(1000), -1);
    // Get(1000) grows the overflow part to cover the id, so capacity becomes 1001 (ids 0..1000).
    EXPECT_EQ(table.Capacity(), 1001u);
    table.Get(1000) = 42;
    FillFixed(table, 1);
    // The 600 new slots are free; a slot written through Get is not allocated.
    EXPECT_EQ(table.Alloc(2), 401u);
    for (uint32_t id = 402; id < 1000; ++id) {
        ASSERT_EQ(table.Alloc(3), id);
    }
    // The slot written through Get is handed out like any free one, and Alloc overwrites the 42.
    EXPECT_EQ(table.Alloc(4), 1000u);
    EXPECT_EQ(table.Get(1000), 4);
    // With every slot taken, Alloc appends one more: id 1001, capacity 1002.
    EXPECT_EQ(table.Alloc(5), 1001u);
    EXPECT_EQ(table.Capacity(), 1002u);
}

TEST(ChannelIdTableTest, OwnedObjectsDieOnReleaseClearAndTableEnd)
{
    int live = 0;
    {
        ChannelIdTable<std::unique_ptr<Tracked>> table;
        uint32_t a = table.Alloc(std::make_unique<Tracked>(live));
        uint32_t b = table.Alloc(std::make_unique<Tracked>(live));
        EXPECT_EQ(live, 2);
        table.Release(a);
        EXPECT_EQ(live, 1);
        EXPECT_EQ(table.Get(a), nullptr);
        EXPECT_NE(table.Get(b), nullptr);
        table.Clear();
        EXPECT_EQ(live, 0);
        table.Alloc(std::make_unique<Tracked>(live));
        // A value placed through Get in an overflow slot is owned too and dies with the table.
        table.Get(900) = std::make_unique<Tracked>(live);
        EXPECT_EQ(live, 2);
    }
    EXPECT_EQ(live, 0);
}

TEST(ChannelIdTableTest, ClearStartsAgainFromIdZero)
{
    ChannelIdTable<int> table(-1);
    FillFixed(table, 9);
    table.Alloc(9);
    table.Get(600) = 9;
    table.Clear();
    // Clear shrinks the table back to the fixed part, dropping the overflow slots, including the
    // one written at 600.
    EXPECT_EQ(table.Capacity(), kFixed);
    EXPECT_EQ(table.Get(5), -1);
    EXPECT_EQ(table.Alloc(1), 0u);
}

TEST(ChannelIdTableTest, DoubleReleaseAndUncoveredIdsChangeNothing)
{
    ChannelIdTable<int> table(-1);
    EXPECT_EQ(table.Alloc(1), 0u);
    table.Release(0);
    // A duplicate release must not put id 0 on the free list twice, or both Allocs below would get
    // 0. Releasing 5000, beyond capacity, must not grow the table.
    table.Release(0);
    table.Release(5000);
    EXPECT_EQ(table.Capacity(), kFixed);
    EXPECT_EQ(table.Alloc(2), 0u);
    EXPECT_EQ(table.Alloc(3), 1u);
}

TEST(ChannelIdTableTest, ReferencesToOverflowSlotsSurviveGrowth)
{
    ChannelIdTable<int> table(-1);
    int& slot = table.Get(401);
    slot = 77;
    table.Get(5000);
    // Get(5000) grows the overflow part, and slot 401 must keep its address: growth may not move
    // existing overflow slots.
    EXPECT_EQ(&table.Get(401), &slot);
    EXPECT_EQ(table.Get(401), 77);
}

TEST(ChannelIdTableTest, ThreadsGetDistinctIdsAndReleasedIdsComeBack)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100;  // 800 ids: both parts are used
    ChannelIdTable<int> table(-1);
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&table, &got, t] {
            for (int i = 0; i < kPerThread; ++i) {
                uint32_t id = table.Alloc(t);
                got[t].push_back(id);
                // Readers of other ids run meanwhile.
                (void)table.Get(static_cast<uint32_t>(i * 7));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<uint32_t> all;
    for (int t = 0; t < kThreads; ++t) {
        for (uint32_t id : got[t]) {
            EXPECT_TRUE(all.insert(id).second) << "id " << id << " handed out twice";
            // Each thread wrote its own index t, so a slot overwritten by another thread's Alloc
            // shows up here.
            EXPECT_EQ(table.Get(id), t);
        }
    }
    EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
    // With 800 unique ids and 799 as the highest, they are exactly 0..799: lowest-free allocation
    // leaves no gap, even with concurrent callers.
    EXPECT_EQ(*all.rbegin(), uint32_t(kThreads * kPerThread - 1));

    // Release and reallocate concurrently: every id is still unique at the end.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&table, &got, t] {
            for (uint32_t& id : got[t]) {
                table.Release(id);
                // Each step frees one id and then takes one, so at most 800 stay in use and freed
                // low ids are taken again first.
                id = table.Alloc(t + 100);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    all.clear();
    for (int t = 0; t < kThreads; ++t) {
        for (uint32_t id : got[t]) {
            EXPECT_TRUE(all.insert(id).second) << "id " << id << " handed out twice";
            EXPECT_EQ(table.Get(id), t + 100);
        }
    }
    // The highest id is still 799, so the 800 unique ids again fill exactly 0..799 with nothing
    // beyond.
    EXPECT_EQ(*all.rbegin(), uint32_t(kThreads * kPerThread - 1));
}
