/*
 * Checks the link's version record: its first eight bytes and the major version read from it, and
 * that callers on several threads all receive the same record pointer as the first caller.
 */
#include "link_comm_version.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace Zok::Offload::Socket;

TEST(LinkVersionTest, RecordReadsOneThreeZeroWithOffloadFieldsEmpty)
{
    const uint8_t expected[8] = {3, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(ZokLinkGetVersion(), expected, sizeof(expected)), 0);
    EXPECT_EQ(GetLinkMajorVersion(), 1);
}

TEST(LinkVersionTest, EveryCallerSeesTheSameRecord)
{
    const void* first = ZokLinkGetVersion();
    std::vector<const void*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads fetch the record at once, and each pointer must equal the one fetched first.
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = ZokLinkGetVersion(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const void* p : seen) {
        EXPECT_EQ(p, first);
    }
}
