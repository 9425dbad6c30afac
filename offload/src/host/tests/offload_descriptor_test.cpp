// Descriptors against a scripted link: what each puts on the wire, how
// overload answers are retried, how completions (in any order) complete a
// descriptor, and that an abandoned descriptor lives until its last answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "../../common/tests/offload_test_log.h"
#include "offload_host_dma.h"
#include "offload_host_multi.h"
#include "offload_host_op.h"
#include "scripted_link.h"

namespace Zok::Offload::Host {
namespace {

using HostTest::LinkRequest;
using HostTest::ScriptedLink;
using OffloadTest::TestLog;

// These ids appear in the logged text, as in "deviceId = 3, sqId = 5".
constexpr uint32_t kDevice = 3;
constexpr uint32_t kQueue = 5;

// The i / 251 term stops the bytes from repeating every 256 positions: byte 0 is 1, and byte 251
// is (1757 + 1 + 1) mod 256 = 223.
std::vector<uint8_t> Pattern(uint64_t size)
{
    std::vector<uint8_t> data(size);
    for (uint64_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
    }
    return data;
}

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t value = 0;
    // memcpy reads a possibly unaligned 32-bit field in host byte order.
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

std::unique_ptr<OffloadHostOp> PreparedOp(uint32_t opType, uint64_t size)
{
    auto op = std::make_unique<OffloadHostOp>(opType);
    // `data` goes out of scope on return, so anything sent later comes from what OffloadPrepare
    // kept; tests compare against a fresh Pattern(size).
    std::vector<uint8_t> data = Pattern(size);
    EXPECT_EQ(op->OffloadPrepare(data.data(), size), ZOK_SUCCESS);
    return op;
}

class DescriptorTest : public ::testing::Test {
protected:
    void SetUp() override { mark = TestLog::Get().Mark(); }
    std::string Log() const { return TestLog::Get().Since(mark); }

    // Tests that loop make their own ScriptedLink each round, so offers, taken requests and the
    // clock start fresh each round.
    ScriptedLink link;
    size_t mark = 0;
};

// The link refuses with overload a number of times, then answers `last`.
struct RetryCase {
    // Consecutive overload answers before the final one.
    int overloads;
    int last;
    // Expected return of ZokLinkSendRetry; expectedRun is the expected return of OpRun.
    int expectedSend;
    ZokOffloadStatus expectedRun;
    size_t offers;
    // Smallest "retry = N" expected in the log, which must also be the lowest one; -1 skips that
    // check.
    int lowestRetryLogged;
};

TEST_F(DescriptorTest, OverloadIsRetriedEveryTenthOfASecondAHundredTimes)
{
    // The retry counter counts down from 100. With 100 overloads, retries 100 to 1 are logged and
    // the 101st offer succeeds. With 101 overloads, retry 0 is logged as well and the overload is
    // returned. A plain error (-3) is returned after a single offer with no retry.
    const RetryCase cases[] = {
        {100, 0, 0, ZOK_SUCCESS, 101, 1},
        {101, 0, kLinkOverload, ZOK_ERROR_LINK_SEND, 101, 0},
        {0, -3, -3, ZOK_ERROR_LINK_SEND, 1, -1},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.overloads);
        // The same script is run through the raw send helper and through a descriptor; the
        // descriptor turns any failure into LINK_SEND.
        for (bool viaOp : {false, true}) {
            ScriptedLink fresh;
            fresh.ScriptRepeated(kLinkOverload, static_cast<size_t>(c.overloads));
            fresh.Script({c.last});
            size_t logMark = TestLog::Get().Mark();
            auto start = fresh.clock.Now();
            auto op = PreparedOp(OFFLOAD_OP_FUNC_RUN, 16);
            if (viaOp) {
                EXPECT_EQ(op->OpRun(kDevice, kQueue), c.expectedRun);
            } else {
                // An 8-byte message sent straight through the link helper, without a descriptor
                // header.
                uint64_t message = 0x1234;
                ZokLinkDataCtx ctx;
                ctx.hostVAddr = reinterpret_cast<uint64_t>(&message);
                ctx.len = sizeof(message);
                EXPECT_EQ(ZokLinkSendRetry(kDevice, kQueue, ctx), c.expectedSend);
            }
            EXPECT_EQ(fresh.Offers(), c.offers);
            std::string log = TestLog::Get().Since(logMark);
            // Capped at 101 because the budget allows at most 101 offers.
            EXPECT_EQ(TestLog::Count(log, "Network overload, deviceId = 3, sqId = 5, retry = "),
                      static_cast<size_t>(c.overloads > 100 ? 101 : c.overloads));
            EXPECT_EQ(TestLog::Count(log, "Failed to send, sqId = 5"), c.expectedSend == 0 ? 0U : 1U);
            if (c.lowestRetryLogged >= 0) {
                EXPECT_NE(log.find("retry = " + std::to_string(c.lowestRetryLogged) + "\n"), std::string::npos);
                EXPECT_EQ(log.find("retry = " + std::to_string(c.lowestRetryLogged - 1) + "\n"), std::string::npos);
            }
            // The pauses were taken on the host clock: 100 ms before each new offer.
            EXPECT_EQ(fresh.clock.Now() - start,
                      std::chrono::milliseconds(100) * std::min(c.overloads, 100));
            // A descriptor that got onto the wire waits for its answer (SENT); one that failed is
            // finished at once (DONE).
            if (viaOp) {
                EXPECT_EQ(op->GetOpState(), c.expectedRun == 0 ? OP_SENT : OP_DONE);
            }
        }
    }
}

TEST_F(DescriptorTest, ADeferringOwnerGetsOverloadBackInsteadOfASleep)
{
    auto op = PreparedOp(OFFLOAD_OP_FUNC_RUN, 16);
    // After this, an overload makes OpRun return kOpRunLater with a retry time instead of sleeping
    // on the calling thread.
    op->DeferOverload();
    link.ScriptRepeated(kLinkOverload, 101);
    auto start = link.clock.Now();
    for (int offer = 0; offer < 100; ++offer) {
        ASSERT_EQ(op->OpRun(kDevice, kQueue), kOpRunLater);
        EXPECT_EQ(op->GetOpState(), OP_CREATED) << "nothing is on the wire";
        int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(link.clock.Now().time_since_epoch()).count();
        // The retry time is the host clock plus 100 ms in nanoseconds, matching the pause the
        // non-deferring path sleeps.
        EXPECT_EQ(op->RetryAtNs(), now + 100000000);
    }
    EXPECT_EQ(link.clock.Now(), start) << "the running thread never slept";
    // The 101st overload uses up the budget: the descriptor fails with LINK_SEND and is done.
    EXPECT_EQ(op->OpRun(kDevice, kQueue), ZOK_ERROR_LINK_SEND);
    EXPECT_EQ(op->GetOpState(), OP_DONE);

    // A message that gets through after a few overloads starts the next one with a full budget.
    auto next = PreparedOp(OFFLOAD_OP_FUNC_RUN, 16);
    next->DeferOverload();
    link.Script({kLinkOverload, 0});
    // One deferral, then success: the budget is kept per descriptor, so `next` is not affected by
    // the 100 overloads above.
    EXPECT_EQ(next->OpRun(kDevice, kQueue), kOpRunLater);
    EXPECT_EQ(next->OpRun(kDevice, kQueue), ZOK_SUCCESS);
    EXPECT_EQ(next->GetOpState(), OP_SENT);
}

TEST_F(DescriptorTest, SingleMessageCarriesHeaderAndDataAndCompletesOnItsAnswer)
{
    for (uint64_t size : {0, 4, 16, 248}) {
        SCOPED_TRACE(size);
        ScriptedLink fresh;
        auto op = PreparedOp(OFFLOAD_OP_LOAD_IMAGE, size);
        ASSERT_EQ(op->OpRun(kDevice, kQueue), ZOK_SUCCESS);
        std::vector<LinkRequest> taken = fresh.Taken();
        ASSERT_EQ(taken.size(), 1U);
        EXPECT_EQ(taken[0].deviceId, 3);
        EXPECT_EQ(taken[0].channelId, 5);
        // Header is the 32-bit op type, then the 32-bit message id, then the data. Size 0 sends
        // the 8-byte header alone, and 248 is the most data one message carries.
        ASSERT_EQ(taken[0].bytes.size(), size + 8);
        EXPECT_EQ(U32At(taken[0].bytes, 0), OFFLOAD_OP_LOAD_IMAGE);
        EXPECT_EQ(U32At(taken[0].bytes, 4), op->GetMsgId());
        std::vector<uint8_t> data = Pattern(size);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), taken[0].bytes.begin() + 8));
        EXPECT_EQ(taken[0].user, op.get());
        EXPECT_EQ(op->GetOpState(), OP_SENT);
        // Answers request index 0 with status 2415 and value 9. With no handler set, the value is
        // dropped and 2415 becomes the result.
        fresh.Complete(0, 2415, 9);
        EXPECT_EQ(op->GetOpState(), OP_DONE);
        EXPECT_EQ(op->GetOpResult(), 2415) << "without a handler the device's status is the result";
    }
    auto tooLong = std::make_unique<OffloadHostOp>(OFFLOAD_OP_FUNC_RUN);
    std::vector<uint8_t> data = Pattern(249);
    // 249 bytes is one more than a single message can carry, so it is refused when prepared.
    EXPECT_EQ(tooLong->OffloadPrepare(data.data(), data.size()), ZOK_ERROR_INVALID_ARGUMENT);
}

struct AllocAnswer {
    // The device's answer status, then the address value it answers with.
    uint16_t status;
    uint64_t address;
    // The operation result the test expects, and whether the holder must have been written.
    ZokOffloadStatus expected;
    bool written;
};

TEST_F(DescriptorTest, AllocationAnswerLandsInMemoryTheOperationOwns)
{
    // A status of 0 with address 0 still writes the holder but fails with ALLOC. A device status
    // of 2004 becomes the result and leaves the holder unwritten and 0.
    const AllocAnswer cases[] = {
        {0, 0x7000, ZOK_SUCCESS, true},
        {0, 0, ZOK_ERROR_ALLOC, true},
        {2004, 0x7000, 2004, false},
    };
    for (const AllocAnswer& c : cases) {
        SCOPED_TRACE(c.status);
        auto holder = std::make_shared<AddressResult>();
        AllocData record{};
        ASSERT_EQ(MakeAllocData(64, record), ZOK_SUCCESS);
        auto op = std::make_unique<OffloadHostOp>(OFFLOAD_OP_ALLOC);
        ASSERT_EQ(op->OffloadPrepare(&record, sizeof(record)), ZOK_SUCCESS);
        op->SetCallback([holder](ZokOffloadStatus status, Data64Type& result) {
            return StoreResultPointer(*holder, status, result);
        });
        ASSERT_EQ(op->OpRun(kDevice, kQueue), ZOK_SUCCESS);
        // The fixture's link is shared by all cases, so the newest request is the last one taken.
        link.Complete(link.Taken().size() - 1, c.status, c.address);
        EXPECT_EQ(op->GetOpResult(), c.expected);
        EXPECT_EQ(holder->written.load(), c.written);
        EXPECT_EQ(holder->devicePtr.load(), c.written ? c.address : 0);
    }
}

TEST_F(DescriptorTest, SizesTheWireCannotCarryAreRefusedBeforeAnythingIsSent)
{
    // Sizes from 1 to 0x7FFFFFFF are accepted. (1 << 32) + 16 is refused even though its low 32
    // bits (16) would pass, so the check uses the full 64-bit value.
    const std::pair<uint64_t, ZokOffloadStatus> allocs[] = {
        {0, ZOK_ERROR_INVALID_ARGUMENT},           {1, ZOK_SUCCESS},
        {0x7FFFFFFF, ZOK_SUCCESS},                 {0x80000000, ZOK_ERROR_INVALID_ARGUMENT},
        {(1ULL << 32) + 16, ZOK_ERROR_INVALID_ARGUMENT},
    };
    for (const auto& [size, expected] : allocs) {
        AllocData record{};
        EXPECT_EQ(MakeAllocData(size, record), expected) << size;
        if (expected == ZOK_SUCCESS) {
            EXPECT_EQ(record.size, size);
            EXPECT_EQ(record.devicePtr, 0U);
        }
    }
    const uint64_t host = 0x10000;
    const uint64_t dev = 0x200000000;
    // Refused copies: zero length, one byte over kMaxCopyLength, beyond 32 bits, destination and
    // source lengths that differ, a null destination, and a null source.
    const MemExchangeData copies[] = {
        {dev, 0, host, 0},
        {dev, kMaxCopyLength + 1, host, kMaxCopyLength + 1},
        {dev, (1ULL << 32) + 1, host, (1ULL << 32) + 1},
        {dev, 64, host, 32},
        {0, 64, host, 64},
        {dev, 64, 0, 64},
    };
    for (const MemExchangeData& copy : copies) {
        SCOPED_TRACE(copy.srcLen);
        EXPECT_EQ(CheckCopy(copy), ZOK_ERROR_INVALID_ARGUMENT);
        OffloadHostDma dma(copy, DMA_WRITE);
        // OpRun applies the same check, finishing the descriptor (DONE) with nothing offered to
        // the link.
        EXPECT_EQ(dma.OpRun(kDevice, kQueue), ZOK_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(dma.GetOpState(), OP_DONE);
    }
    EXPECT_EQ(link.Offers(), 0U);
    // Exactly kMaxCopyLength is accepted and issued as kMaxCopyLength / kDmaChunkSize chunk
    // requests, the last at dev + kMaxCopyLength − kDmaChunkSize.
    OffloadHostDma longest(MemExchangeData{dev, kMaxCopyLength, host, kMaxCopyLength}, DMA_WRITE);
    EXPECT_EQ(longest.OpRun(kDevice, kQueue), ZOK_SUCCESS);
    std::vector<LinkRequest> taken = link.Taken();
    ASSERT_EQ(taken.size(), kMaxCopyLength / kDmaChunkSize);
    EXPECT_EQ(taken.back().deviceAddr, dev + kMaxCopyLength - kDmaChunkSize);
}

TEST_F(DescriptorTest, WaiterBlocksUntilTheAnswerOrTheLossOfTheDevice)
{
    auto op = PreparedOp(OFFLOAD_OP_FUNC_RUN, 16);
    ASSERT_EQ(op->OpRun(kDevice, kQueue), ZOK_SUCCESS);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_EQ(op->WaitOpDone(), ZOK_SUCCESS);
        returned = true;
    });
    // The 20 ms pause gives the waiter time to return too early if it were going to; it must still
    // be blocked here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    link.Complete(0);
    waiter.join();
    EXPECT_TRUE(returned.load());

    auto unanswered = PreparedOp(OFFLOAD_OP_FUNC_RUN, 16);
    ASSERT_EQ(unanswered->OpRun(kDevice, kQueue), ZOK_SUCCESS);
    std::atomic<bool> lost{false};
    // Setting the lost flag and then calling Wake releases the waiter with TARGET_LOST while the
    // descriptor is still SENT, with its answer still due.
    std::thread lostWaiter([&] { EXPECT_EQ(unanswered->WaitOpDone(&lost), ZOK_ERROR_TARGET_LOST); });
    lost = true;
    unanswered->Wake();
    lostWaiter.join();
    EXPECT_EQ(unanswered->GetOpState(), OP_SENT);
    // Abandoned while its answer is due, so it is parked in the failed-operation map rather than
    // destroyed. The late answer for request 1 then removes it.
    Abandon(std::move(unanswered));
    EXPECT_EQ(OffloadFailedOperationMap::GetInstance().Size(), 1U);
    link.Complete(1);
    EXPECT_EQ(OffloadFailedOperationMap::GetInstance().Size(), 0U) << "the late answer deleted it";
}

// Data size, packets, data bytes in the last packet.
struct PacketCase {
    // Bytes of data, packets expected, and data bytes in the final packet.
    uint64_t size;
    size_t packets;
    uint64_t lastBytes;
};

TEST_F(DescriptorTest, MultiPacketTrainSplitsTheDataAndOnlyTheLastPacketAsksForTheAnswer)
{
    // Every packet is 256 bytes. The first carries a 12-byte header (type + 1024, message id,
    // packet count) and 244 data bytes; later ones carry an 8-byte header and 248. So 245 = 244 +
    // 1, 492 = 244 + 248, 493 needs a third packet, and 1000 = 244 + 3 × 248 + 12.
    const PacketCase cases[] = {{245, 2, 1}, {492, 2, 248}, {493, 3, 1}, {1000, 5, 12}};
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.size);
        ScriptedLink fresh;
        size_t logMark = TestLog::Get().Mark();
        std::vector<uint8_t> data = Pattern(c.size);
        OffloadHostMulti op(OFFLOAD_OP_FUNC_RUN);
        ASSERT_EQ(op.OffloadPrepare(data.data(), data.size()), ZOK_SUCCESS);
        ASSERT_EQ(op.OpRun(kDevice, kQueue), ZOK_SUCCESS);
        std::vector<LinkRequest> taken = fresh.Taken();
        ASSERT_EQ(taken.size(), c.packets);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < taken.size(); ++i) {
            const std::vector<uint8_t>& packet = taken[i].bytes;
            ASSERT_EQ(packet.size(), 256U);
            EXPECT_EQ(U32At(packet, 0), OFFLOAD_OP_FUNC_RUN + 1024);
            EXPECT_EQ(U32At(packet, 4), op.GetMsgId());
            bool last = i + 1 == taken.size();
            // Only the last packet carries a callback and the descriptor as user data, so one
            // answer completes the whole train.
            EXPECT_EQ(taken[i].callback != nullptr, last);
            EXPECT_EQ(taken[i].user, last ? &op : nullptr);
            size_t offset = i == 0 ? 12 : 8;
            uint64_t carried = i == 0 ? 244 : (last ? c.lastBytes : 248);
            if (i == 0) {
                EXPECT_EQ(U32At(packet, 8), c.packets) << "packet count";
            }
            joined.insert(joined.end(), packet.begin() + offset, packet.begin() + offset + carried);
        }
        EXPECT_EQ(joined, data);
        std::string log = TestLog::Get().Since(logMark);
        EXPECT_EQ(TestLog::Count(log, "OffloadHostMulti send message"), c.packets);
        EXPECT_EQ(TestLog::Count(log, "Send multi message, msgId = " + std::to_string(op.GetMsgId())), 1U);
        EXPECT_EQ(op.GetOpState(), OP_SENT);
        // Answering the last packet completes the train; packets before it are never answered.
        fresh.Complete(c.packets - 1, 0, 77);
        EXPECT_EQ(op.GetOpState(), OP_DONE);
    }
}

TEST_F(DescriptorTest, MultiPacketRefusalStopsTheTrainAndOverloadResumesAtThePacketRefused)
{
    std::vector<uint8_t> data = Pattern(700);
    OffloadHostMulti refused(OFFLOAD_OP_FUNC_RUN);
    ASSERT_EQ(refused.OffloadPrepare(data.data(), data.size()), ZOK_SUCCESS);
    // The first packet is taken and the second refused: sending stops there. Because the
    // answer-bearing last packet never went out, the descriptor is done at once.
    link.Script({0, -3});
    EXPECT_EQ(refused.OpRun(kDevice, kQueue), ZOK_ERROR_LINK_SEND);
    EXPECT_EQ(link.Offers(), 2U) << "the third packet is not offered";
    EXPECT_EQ(refused.GetOpState(), OP_DONE) << "no answer is due";

    ScriptedLink fresh;
    OffloadHostMulti deferred(OFFLOAD_OP_FUNC_RUN);
    ASSERT_EQ(deferred.OffloadPrepare(data.data(), data.size()), ZOK_SUCCESS);
    deferred.DeferOverload();
    // An overload on the second packet defers the train. The next OpRun resumes at that packet, so
    // 700 bytes give 244 + 248 + 208 over three packets, with the first sent only once.
    fresh.Script({0, kLinkOverload});
    EXPECT_EQ(deferred.OpRun(kDevice, kQueue), kOpRunLater);
    EXPECT_EQ(deferred.OpRun(kDevice, kQueue), ZOK_SUCCESS);
    std::vector<LinkRequest> taken = fresh.Taken();
    ASSERT_EQ(taken.size(), 3U);
    EXPECT_EQ(U32At(taken[0].bytes, 8), 3U) << "the first packet went once";
    EXPECT_TRUE(std::equal(data.begin() + 244, data.begin() + 492, taken[1].bytes.begin() + 8));
    EXPECT_TRUE(std::equal(data.begin() + 492, data.end(), taken[2].bytes.begin() + 8));
}

// Copy length, requests, bytes of the last request.
struct ChunkCase {
    // Copy length in bytes, chunk requests expected, and bytes in the final request.
    uint64_t length;
    size_t requests;
    int32_t lastLength;
};

TEST_F(DescriptorTest, BulkCopyIssuesEveryChunkAtOnceAndCompletesOnTheLastAnswerInAnyOrder)
{
    // Chunks are 65536 bytes. 65537 gives a 1-byte second chunk, and 64 MiB gives 1024 full
    // chunks.
    const ChunkCase cases[] = {
        {1, 1, 1},          {65535, 1, 65535},   {65536, 1, 65536},
        {65537, 2, 1},      {131072, 2, 65536},  {64ULL << 20, 1024, 65536},
    };
    const uint64_t dev = 0x200000000;
    for (const ChunkCase& c : cases) {
        for (uint32_t direction : {DMA_READ, DMA_WRITE}) {
            SCOPED_TRACE(std::to_string(c.length) + (direction == DMA_READ ? " read" : " write"));
            ScriptedLink fresh;
            std::vector<uint8_t> host(c.length, 0xEE);
            auto hostAddr = reinterpret_cast<uint64_t>(host.data());
            // A read copies device to host, so the host address is the destination; a write is the
            // reverse.
            MemExchangeData copy = direction == DMA_READ ? MemExchangeData{hostAddr, c.length, dev, c.length}
                                                         : MemExchangeData{dev, c.length, hostAddr, c.length};
            OffloadHostDma dma(copy, direction);
            ASSERT_EQ(dma.OpRun(kDevice, kQueue), ZOK_SUCCESS);
            std::vector<LinkRequest> taken = fresh.Taken();
            ASSERT_EQ(taken.size(), c.requests);
            for (size_t i = 0; i < taken.size(); ++i) {
                EXPECT_EQ(taken[i].kind, direction == DMA_READ ? LinkRequest::READ : LinkRequest::WRITE);
                EXPECT_EQ(taken[i].hostAddr, hostAddr + i * 65536);
                EXPECT_EQ(taken[i].deviceAddr, dev + i * 65536);
                EXPECT_EQ(taken[i].len, i + 1 == taken.size() ? c.lastLength : 65536);
                EXPECT_EQ(taken[i].user, &dma);
            }
            // Answers come last chunk first, then the others from the front.
            std::vector<size_t> order;
            // The last chunk is answered first and the rest from the front. The state must stay
            // SENT until every chunk has answered, whatever the order.
            order.push_back(taken.size() - 1);
            for (size_t i = 0; i + 1 < taken.size(); ++i) {
                order.push_back(i);
            }
            for (size_t k = 0; k < order.size(); ++k) {
                ASSERT_EQ(dma.GetOpState(), OP_SENT) << "after " << k << " answers";
                // The fourth argument fills a read chunk with its own index, so byte `at` should
                // equal at / 65536.
                fresh.Complete(order[k], 0, 0, static_cast<uint8_t>(order[k]));
            }
            EXPECT_EQ(dma.GetOpState(), OP_DONE);
            EXPECT_EQ(dma.GetOpResult(), ZOK_SUCCESS);
            if (direction == DMA_READ) {
                // A step of 4093 samples bytes at many offsets inside each chunk, not only chunk
                // starts.
                for (uint64_t at = 0; at < c.length; at += 4093) {
                    ASSERT_EQ(host[at], static_cast<uint8_t>(at / 65536)) << at;
                }
            }
        }
    }
}

TEST_F(DescriptorTest, AFailingChunkFailsTheCopyOnceAllChunksHaveAnswered)
{
    std::vector<uint8_t> host(3 * 65536);
    OffloadHostDma dma(MemExchangeData{0x200000000, host.size(), reinterpret_cast<uint64_t>(host.data()), host.size()},
                       DMA_WRITE);
    ASSERT_EQ(dma.OpRun(kDevice, kQueue), ZOK_SUCCESS);
    // Chunk 1 fails with 2006, but the copy stays SENT until chunk 0 also answers; the result is
    // then 2006, logged once.
    link.Complete(1, 2006);
    link.Complete(2);
    EXPECT_EQ(dma.GetOpState(), OP_SENT);
    link.Complete(0);
    EXPECT_EQ(dma.GetOpState(), OP_DONE);
    EXPECT_EQ(dma.GetOpResult(), 2006);
    EXPECT_EQ(TestLog::Count(Log(), "Failed to OffloadHostDma, status = 2006"), 1U);
}

TEST_F(DescriptorTest, ARefusedChunkLeavesTheCopyAliveUntilTheIssuedChunksHaveAnswered)
{
    auto& parked = OffloadFailedOperationMap::GetInstance();
    std::vector<uint8_t> host(4 * 65536);
    auto hostAddr = reinterpret_cast<uint64_t>(host.data());

    // Refused at the third chunk: two requests are on the wire.
    link.Script({0, 0, -3});
    // Four chunks with the third refused: OpRun returns LINK_WRITE, but two chunks are on the
    // wire, so the copy remains SENT.
    auto write = std::make_unique<OffloadHostDma>(MemExchangeData{0x200000000, host.size(), hostAddr, host.size()},
                                                  DMA_WRITE);
    EXPECT_EQ(write->OpRun(kDevice, kQueue), ZOK_ERROR_LINK_WRITE);
    EXPECT_EQ(link.Taken().size(), 2U);
    EXPECT_EQ(write->GetOpState(), OP_SENT);
    Abandon(std::move(write));
    EXPECT_EQ(parked.Size(), 1U);
    // After one of the two issued chunks answers, the copy stays parked; the second answer deletes
    // it.
    link.Complete(1);
    EXPECT_EQ(parked.Size(), 1U);
    link.Complete(0);
    EXPECT_EQ(parked.Size(), 0U) << "deleted by the last issued chunk's answer";

    // Refused at the first chunk: nothing is due, the copy is done at once.
    ScriptedLink first;
    first.Script({-1});
    auto read = std::make_unique<OffloadHostDma>(MemExchangeData{hostAddr, host.size(), 0x200000000, host.size()},
                                                 DMA_READ);
    // Refused at the first chunk, nothing was issued, so the copy is DONE and abandoning it parks
    // nothing.
    EXPECT_EQ(read->OpRun(kDevice, kQueue), ZOK_ERROR_LINK_READ);
    EXPECT_EQ(read->GetOpState(), OP_DONE);
    Abandon(std::move(read));
    EXPECT_EQ(parked.Size(), 0U);

    // The issued chunks answered before the owner gave the copy up.
    ScriptedLink answered;
    answered.Script({0, -3});
    auto early = std::make_unique<OffloadHostDma>(MemExchangeData{0x200000000, host.size(), hostAddr, host.size()},
                                                  DMA_WRITE);
    EXPECT_EQ(early->OpRun(kDevice, kQueue), ZOK_ERROR_LINK_WRITE);
    answered.Complete(0);
    EXPECT_EQ(early->GetOpState(), OP_DONE);
    // The refusal status is kept as the result even though the one issued chunk answered with
    // success.
    EXPECT_EQ(early->GetOpResult(), ZOK_ERROR_LINK_WRITE);
    Abandon(std::move(early));
    EXPECT_EQ(parked.Size(), 0U);
}

TEST_F(DescriptorTest, AbandonedDescriptorsAreParkedOnlyWhileTheirAnswerIsDue)
{
    auto& parked = OffloadFailedOperationMap::GetInstance();
    std::unique_ptr<OffloadDescriptor> unsent = PreparedOp(OFFLOAD_OP_FUNC_RUN, 16);
    // A descriptor never sent has no answer due: MarkFailed leaves it with the caller and parks
    // nothing.
    parked.MarkFailed(unsent);
    EXPECT_NE(unsent, nullptr) << "never sent: the caller keeps it";
    EXPECT_EQ(parked.Size(), 0U);

    std::unique_ptr<OffloadDescriptor> sent = PreparedOp(OFFLOAD_OP_FUNC_RUN, 16);
    ASSERT_EQ(sent->OpRun(kDevice, kQueue), ZOK_SUCCESS);
    const void* address = sent.get();
    // A sent descriptor is taken over by the map, which nulls the caller's pointer.
    parked.MarkFailed(sent);
    EXPECT_EQ(sent, nullptr);
    EXPECT_EQ(parked.Size(), 1U);
    std::ostringstream text;
    // The expected text is built with the same stream formatting of the pointer that the log line
    // uses.
    text << "mark offload op " << address << "as failed.";
    EXPECT_EQ(TestLog::Count(Log(), text.str()), 1U);

    std::unique_ptr<OffloadDescriptor> another = PreparedOp(OFFLOAD_OP_FUNC_RUN, 16);
    ASSERT_EQ(another->OpRun(kDevice, kQueue), ZOK_SUCCESS);
    parked.MarkFailed(another);
    EXPECT_EQ(parked.Size(), 2U);
    // The answers arrive in reverse order, one with status 0xFFFF. Each still deletes its own
    // parked descriptor.
    link.Complete(1, 0xFFFF);
    link.Complete(0);
    EXPECT_EQ(parked.Size(), 0U) << "each deleted by its own late answer";
}

TEST_F(DescriptorTest, AnAnswerRacingTheParkingNeverLeavesADescriptorBehind)
{
    auto& parked = OffloadFailedOperationMap::GetInstance();
    for (int round = 0; round < 300; ++round) {
        ScriptedLink fresh;
        std::unique_ptr<OffloadDescriptor> op = PreparedOp(OFFLOAD_OP_FUNC_RUN, 16);
        ASSERT_EQ(op->OpRun(kDevice, kQueue), ZOK_SUCCESS);
        // The answer is delivered on another thread while Abandon runs, so over 300 rounds both
        // orders occur. Either way, nothing may be left parked.
        std::thread answer([&] { fresh.Complete(0); });
        Abandon(std::move(op));
        answer.join();
        ASSERT_EQ(parked.Size(), 0U) << "round " << round;
    }
}

class CountingListener : public OpDoneListener {
public:
    void OnOpDone() override { ++calls; }
    // Atomic, so the count can be read safely from any thread.
    std::atomic<int> calls{0};
};

TEST_F(DescriptorTest, TheOwnersListenerHearsOfEachCompletedDescriptorOnce)
{
    auto listener = std::make_shared<CountingListener>();
    std::vector<uint8_t> host(2 * 65536);
    OffloadHostDma dma(MemExchangeData{0x200000000, host.size(), reinterpret_cast<uint64_t>(host.data()), host.size()},
                       DMA_WRITE);
    dma.SetDoneListener(listener);
    ASSERT_EQ(dma.OpRun(kDevice, kQueue), ZOK_SUCCESS);
    link.Complete(0);
    // The first of two chunks has answered: the listener has not been called, and it hears only
    // when the last chunk completes the copy.
    EXPECT_EQ(listener->calls.load(), 0);
    link.Complete(1);
    EXPECT_EQ(listener->calls.load(), 1);
}

}  // namespace
}  // namespace Zok::Offload::Host
