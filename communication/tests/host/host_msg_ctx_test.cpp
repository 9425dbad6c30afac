/*
 * Tests the host's per-request record. MsgCtx::Create builds the record and its request frame, and
 * the frame's context field holds the record's own address. Complete finishes the record only once
 * and runs the callback, and Destroy releases the record. Bulk-write frames may come from a shared
 * HostFramePool, which takes blocks back and hands them out again for the same size.
 */
#include "host_msg_ctx.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace Zok::Offload::Socket;
using namespace Zok::Offload::Socket::Host::Api::V1;

namespace {

// Callback recorder for these tests; only calls is atomic, because status and result are read only
// after the racing threads are joined.
struct Completion {
    std::atomic<int> calls{0};
    unsigned short status = 0;
    unsigned long result = 0;
};

void Record(void* ctx, unsigned short status, unsigned long result)
{
    auto* c = static_cast<Completion*>(ctx);
    c->status = status;
    c->result = result;
    c->calls.fetch_add(1);
}

}  // namespace

TEST(MsgCtxTest, NewRecordWaitsAndItsFrameNamesIt)
{
    Completion done;
    MsgCtx* msg = MsgCtx::Create(Pio, Record, &done, 256, kLinkReqFlagAck);
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(msg->IsWaiting());
    EXPECT_EQ(msg->magic, 0x6f);
    EXPECT_EQ(msg->opCode, Pio);
    ASSERT_NE(msg->req, nullptr);
    EXPECT_EQ(msg->req->Magic(), 'Q');
    EXPECT_EQ(msg->req->OpCode(), Pio);
    EXPECT_EQ(msg->req->Flag(), 1);
    // With a 256-byte payload the frame reports 272 bytes, so the size includes 16 bytes beyond
    // the payload asked for.
    EXPECT_EQ(msg->req->GetSize(), 272);
    EXPECT_EQ(msg->req->Context(), reinterpret_cast<uintptr_t>(msg));
    MsgCtx::Destroy(msg);
    // Destroying null is accepted, and neither Destroy runs the callback, as the count below
    // shows.
    MsgCtx::Destroy(nullptr);
    EXPECT_EQ(done.calls.load(), 0);
}

TEST(MsgCtxTest, RecordWithoutFrameIsNotMade)
{
    // A negative payload size yields no record at all.
    EXPECT_EQ(MsgCtx::Create(DmaRead, nullptr, nullptr, -1), nullptr);
}

TEST(MsgCtxTest, CompletesExactlyOnceEvenWhenThreadsRace)
{
    Completion done;
    MsgCtx* msg = MsgCtx::Create(DmaRead, Record, &done, 24);
    ASSERT_NE(msg, nullptr);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([msg, &winners, i] {
            // Each thread offers a distinct status i and result 100 + i, so the later check that
            // result equals 100 plus status proves both fields came from the one winning call.
            if (msg->Complete(static_cast<unsigned short>(i), 100ul + i)) {
                winners.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.result, 100ul + done.status);
    EXPECT_FALSE(msg->IsWaiting());
    // A second answer with the same context finds the record finished.
    EXPECT_FALSE(msg->Complete(0, 0));
    EXPECT_EQ(done.calls.load(), 1);
    MsgCtx::Destroy(msg);
}

TEST(MsgCtxTest, RecordWithoutCallbackFinishesSilently)
{
    MsgCtx* msg = MsgCtx::Create(Pio, nullptr, nullptr, 256);
    ASSERT_NE(msg, nullptr);
    // With a null callback Complete still returns true and clears the waiting state.
    EXPECT_TRUE(msg->Complete(kLinkFailStatus, 0));
    EXPECT_FALSE(msg->IsWaiting());
    MsgCtx::Destroy(msg);
}

TEST(MsgCtxTest, ForeignMagicIsInvalid)
{
    MsgCtx* msg = MsgCtx::Create(Pio, nullptr, nullptr, 256);
    ASSERT_NE(msg, nullptr);
    // Changing magic makes the record both invalid and no longer waiting, so IsWaiting rests on
    // the magic check.
    msg->magic = 0x70;
    EXPECT_FALSE(msg->IsValid());
    EXPECT_FALSE(msg->IsWaiting());
    MsgCtx::Destroy(msg);
}

// Bulk-write frames come from their channel's pool and go back to it: a
// frame of the same size reuses the block, within the pool's limit.
TEST(HostFramePoolTest, BlocksAreReusedBySizeWithinTheLimit)
{
    auto pool = std::make_shared<HostFramePool>();
    // The payload is 24 + 65536 = 65560 bytes, and the block's capacity covers that plus
    // LinkReqHead::kSize.
    MsgCtx* first = MsgCtx::Create(DmaWrite, nullptr, nullptr, 24 + 65536, 0, pool);
    ASSERT_NE(first, nullptr);
    LinkReqHead* block = first->req;
    EXPECT_EQ(block->OpCode(), DmaWrite);
    EXPECT_EQ(block->Length(), 24u + 65536u);
    EXPECT_EQ(block->Context(), reinterpret_cast<uintptr_t>(first));
    EXPECT_GE(first->frameCapacity, LinkReqHead::kSize + 24 + 65536);
    MsgCtx::Destroy(first);
    // The freed block is kept whole: the pool's free bytes are 17 block steps, the rounded size of
    // this one block.
    EXPECT_EQ(pool->FreeBytes(), HostFramePool::kBlockStep * 17);

    // The same size again takes the block back, with its own head.
    MsgCtx* again = MsgCtx::Create(DmaWrite, nullptr, nullptr, 24 + 65536, 0, pool);
    EXPECT_EQ(again->req, block);
    EXPECT_EQ(again->req->Context(), reinterpret_cast<uintptr_t>(again));
    EXPECT_EQ(pool->FreeBytes(), 0u);
    // Another size gets a block of its own.
    MsgCtx* other = MsgCtx::Create(DmaWrite, nullptr, nullptr, 24 + 524288, 0, pool);
    EXPECT_NE(other->req, block);
    MsgCtx::Destroy(again);
    MsgCtx::Destroy(other);

    // Beyond the limit blocks are freed, not kept.
    std::vector<MsgCtx*> many;
    size_t bytes = 24 + 524288;
    // Creates floor(kMaxFreeBytes / bytes) + 1 records, so destroying them all offers the pool
    // more than its limit.
    for (size_t kept = 0; kept <= HostFramePool::kMaxFreeBytes; kept += bytes) {
        many.push_back(MsgCtx::Create(DmaWrite, nullptr, nullptr, static_cast<int>(bytes), 0, pool));
    }
    for (MsgCtx* msg : many) {
        MsgCtx::Destroy(msg);
    }
    EXPECT_LE(pool->FreeBytes(), HostFramePool::kMaxFreeBytes);
    // The pool keeps blocks up to the limit rather than dropping them all, so it ends within two
    // blocks of it.
    EXPECT_GT(pool->FreeBytes(), HostFramePool::kMaxFreeBytes - 2 * bytes);
}

// A record may outlive its channel: its frame goes back to the pool the record shares.
TEST(HostFramePoolTest, RecordKeepsItsPoolAlive)
{
    auto pool = std::make_shared<HostFramePool>();
    std::weak_ptr<HostFramePool> watch = pool;
    MsgCtx* msg = MsgCtx::Create(DmaWrite, nullptr, nullptr, 100, 0, pool);
    // Only the record's reference keeps the pool alive now, and Destroy drops that last one.
    pool.reset();
    EXPECT_FALSE(watch.expired());
    MsgCtx::Destroy(msg);
    EXPECT_TRUE(watch.expired());
}
