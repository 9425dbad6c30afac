// Streams and their manager over a scripted link, stepped by the pipeline's
// passes: order, sticky failures, progress, waits, slots and spares, and the
// direct operations of the synchronous calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pipeline_fixture.h"

namespace {

using namespace HostTest;
using OffloadTest::TestLog;

constexpr uint64_t kFuncA = 0xA1;
constexpr uint64_t kFuncB = 0xB2;
constexpr uint64_t kFuncC = 0xC3;

class StreamTest : public PipelineFixture {};

TEST_F(StreamTest, OperationsGoOutInQueueOrderOneAtATime)
{
    OffloadContext& context = NewContext();
    OffloadStream& stream = NewStream(context);
    // Each round runs three passes before answering, so a run sent early would show up as an extra
    // entry. In round 0 exactly one run (kFuncA) must be out; in round 1, two, ending with kFuncB;
    // in round 2, three, ending with kFuncC.
    for (uint64_t func : {kFuncA, kFuncB, kFuncC}) {
        ASSERT_EQ(QueueRun(stream, func), ZOK_SUCCESS);
    }
    EXPECT_EQ(stream.GetOpNum(), 3U);
    for (size_t answered = 0; answered < 3; ++answered) {
        Passes(3);
        std::vector<size_t> sent = Sent(OFFLOAD_OP_FUNC_RUN);
        ASSERT_EQ(sent.size(), answered + 1) << "the next goes only after the answer";
        EXPECT_EQ(FuncOf(sent.back()), (std::vector<uint64_t>{kFuncA, kFuncB, kFuncC}[answered]));
        EXPECT_FALSE(stream.IsIdle());
        link.Complete(sent.back());
    }
    // The third answer is retired only by this pass, so the stream turns idle here and not at
    // Complete.
    Passes();
    EXPECT_TRUE(stream.IsIdle());
    EXPECT_EQ(stream.Synchronize(), ZOK_SUCCESS);
}

TEST_F(StreamTest, TheFirstFailureSticksUntilTheStreamIsReleased)
{
    OffloadContext& context = NewContext();
    OffloadStream& stream = NewStream(context);
    for (uint64_t func : {kFuncA, kFuncB, kFuncC}) {
        ASSERT_EQ(QueueRun(stream, func), ZOK_SUCCESS);
    }
    Passes();
    // The first run is answered with status 0 and the second with the failing status 2415, which
    // the stream then has to keep.
    link.Complete(Sent(OFFLOAD_OP_FUNC_RUN).back());
    Passes();
    link.Complete(Sent(OFFLOAD_OP_FUNC_RUN).back(), 2415);
    // Three more passes give the stream every chance to send the third run, so it staying unsent
    // shows that the failure stops the queue.
    Passes(3);
    EXPECT_EQ(Sent(OFFLOAD_OP_FUNC_RUN).size(), 2U) << "the third is never sent";
    EXPECT_EQ(stream.GetStatus(), 2415);
    EXPECT_EQ(stream.QueryProgress(), ZOK_SUCCESS) << "nothing on its way, nothing to be sent";
    EXPECT_EQ(stream.Synchronize(), 2415);
    // Once failed, each new queue attempt is refused with the dependent-failure status. The log
    // names the kept status exactly once for this one refused run.
    EXPECT_EQ(QueueRun(stream, kFuncA), ZOK_ERROR_DEPENDENT_OP_FAILED);
    EXPECT_EQ(TestLog::Count(Log(), "The dependent operation failed, res = 2415"), 1U);
    const MemExchangeData copy{0x1000, 8, 0x2000, 8};
    EXPECT_EQ(stream.MemExchangeAsync(copy), ZOK_ERROR_DEPENDENT_OP_FAILED);
    EXPECT_EQ(stream.MemFreeAsync(0x1000), ZOK_ERROR_DEPENDENT_OP_FAILED);
    // The count stays 1, the unsent third run, because each refused call adds nothing.
    EXPECT_EQ(stream.GetOpNum(), 1U) << "nothing more was queued";
    // Heartbeat is not refused by the kept failure and raises the count to 2.
    EXPECT_EQ(stream.Heartbeat(), ZOK_SUCCESS) << "a probe still queues";
    EXPECT_EQ(stream.GetOpNum(), 2U);

    // Releasing the stream clears the kept status and drops every operation, leaving it idle and
    // reusable.
    ASSERT_EQ(context.Streams().DelStream(&stream), ZOK_SUCCESS);
    EXPECT_EQ(stream.GetStatus(), ZOK_SUCCESS);
    EXPECT_EQ(stream.GetOpNum(), 0U);
    EXPECT_TRUE(stream.IsIdle());
}

// 0 promises that nothing of the stream is on its way or still to be sent,
// also in the moment between an answer and the pipeline's next step: an
// owner may then let go of the buffers its operations use.
TEST_F(StreamTest, ProgressTellsQueuedFromSentFromDone)
{
    OffloadContext& context = NewContext();
    OffloadStream& stream = NewStream(context);
    EXPECT_EQ(stream.QueryProgress(), ZOK_SUCCESS);
    ASSERT_EQ(QueueRun(stream, kFuncA), ZOK_SUCCESS);
    ASSERT_EQ(QueueRun(stream, kFuncB), ZOK_SUCCESS);
    EXPECT_EQ(stream.QueryProgress(), ZOK_STREAM_OP_QUEUED);
    Passes();
    EXPECT_EQ(stream.QueryProgress(), ZOK_STREAM_OP_SENT);
    // Complete answers on the link directly, with no pass between, so the next check sees the
    // pipeline before it notices the answer.
    link.Complete(Sent(OFFLOAD_OP_FUNC_RUN).back());
    EXPECT_EQ(stream.QueryProgress(), ZOK_STREAM_OP_QUEUED) << "answered, the next not yet sent";
    Passes();
    EXPECT_EQ(stream.QueryProgress(), ZOK_STREAM_OP_SENT);
    link.Complete(Sent(OFFLOAD_OP_FUNC_RUN).back());
    EXPECT_EQ(stream.QueryProgress(), ZOK_SUCCESS) << "answered, not yet retired";
    Passes();
    EXPECT_EQ(stream.QueryProgress(), ZOK_SUCCESS);
    EXPECT_TRUE(stream.IsIdle());
}

// The limit is kept on the host clock, whatever the waiting thread's
// sleeps: the wait ends when that clock reaches it, and not a millisecond
// before, while the stream itself goes on.
TEST_F(StreamTest, ATimedWaitEndsOnItsLimitWhileTheStreamGoesOnToSucceed)
{
    OffloadContext& context = NewContext();
    OffloadStream& stream = NewStream(context);
    ASSERT_EQ(QueueRun(stream, kFuncA), ZOK_SUCCESS);
    Passes();
    // Limits of 0 and below time out at once, even though a run is on its way.
    EXPECT_EQ(stream.TimeSynchronize(0), ZOK_ERROR_STREAM_SYNC_TIMEOUT) << "a limit of 0 does not wait";
    EXPECT_EQ(stream.TimeSynchronize(-5), ZOK_ERROR_STREAM_SYNC_TIMEOUT);
    for (int32_t limitMs : {40, 120}) {
        SCOPED_TRACE(limitMs);
        // The count of clock reads taken before the wait lets the test tell when the waiter has
        // begun reading the host clock.
        size_t reads = link.clock.Reads();
        auto waited = std::async(std::launch::async, [&] { return stream.TimeSynchronize(limitMs); });
        link.clock.WaitForReadsBeyond(reads);
        // Twice the limit in real time passes while the scripted clock stands still, so the wait
        // must still be pending.
        const auto aWhile = std::chrono::milliseconds(2 * limitMs);
        EXPECT_EQ(waited.wait_for(aWhile), std::future_status::timeout) << "the host clock has not moved";
        // With limit 40 the clock moves 39 ms, one short, and the wait must go on. The next 1 ms
        // reaches exactly 40 and ends it.
        link.clock.Advance(std::chrono::milliseconds(limitMs - 1));
        EXPECT_EQ(waited.wait_for(aWhile), std::future_status::timeout) << "a millisecond short of the limit";
        link.clock.Advance(std::chrono::milliseconds(1));
        EXPECT_EQ(waited.get(), ZOK_ERROR_STREAM_SYNC_TIMEOUT);
    }
    // A timed-out wait does not withdraw the operation; it stays sent and unanswered.
    EXPECT_EQ(stream.QueryProgress(), ZOK_STREAM_OP_SENT) << "the operation is still on its way";

    size_t reads = link.clock.Reads();
    // The scripted clock is never advanced here, so only the answer and pass below can end this
    // wait within 5000 ms.
    auto waited = std::async(std::launch::async, [&] { return stream.TimeSynchronize(5000); });
    link.clock.WaitForReadsBeyond(reads);
    link.Complete(Sent(OFFLOAD_OP_FUNC_RUN).back());
    Passes();
    EXPECT_EQ(waited.get(), ZOK_SUCCESS) << "the answer within the limit ends the wait";
    EXPECT_EQ(stream.Synchronize(), ZOK_SUCCESS);
}

TEST_F(StreamTest, AnAllocationAnsweredAfterItsWaiterGaveUpWritesNothingOfTheCaller)
{
    // The real clock is used so the 20 ms limit of the allocation below runs out without the test
    // moving time.
    Zok::Offload::Host::SetHostClock(Zok::SystemClock());
    OffloadContext& context = NewContext();
    OffloadStream& stream = NewStream(context);
    ASSERT_EQ(QueueRun(stream, kFuncA), ZOK_SUCCESS);
    Passes();
    uint64_t late = 0x5151;
    // The allocation queues behind the sent kFuncA, which is not answered, so it gives up after 20
    // ms and leaves late untouched.
    EXPECT_EQ(stream.MemAllocAsync(64, late, 20), ZOK_ERROR_STREAM_SYNC_TIMEOUT);
    link.Complete(Sent(OFFLOAD_OP_FUNC_RUN).back());
    Passes();
    // The allocation still goes out once the run is answered, and its late address 0x9000 is taken
    // by the stream, not written to late.
    link.Complete(Sent(OFFLOAD_OP_ALLOC).back(), 0, 0x9000);
    Passes();
    EXPECT_TRUE(stream.IsIdle());
    EXPECT_EQ(late, 0x5151U) << "the caller's location is left alone";

    uint64_t inTime = 0;
    // The first allocation was the late one, so this thread drives passes until a second is sent
    // and then answers it with 0xA000.
    std::thread answer([&] {
        while (Sent(OFFLOAD_OP_ALLOC).size() < 2) {
            Passes();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        link.Complete(Sent(OFFLOAD_OP_ALLOC).back(), 0, 0xA000);
        Passes();
    });
    // With no limit given, the call blocks until the helper thread's answer arrives.
    EXPECT_EQ(stream.MemAllocAsync(64, inTime), ZOK_SUCCESS);
    answer.join();
    EXPECT_EQ(inTime, 0xA000U);
    // Sizes of 0 and of 1 << 31 are both refused as invalid arguments.
    EXPECT_EQ(stream.MemAllocAsync(0, inTime), ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(stream.MemAllocAsync(1ULL << 31, inTime), ZOK_ERROR_INVALID_ARGUMENT);
}

TEST_F(StreamTest, SlotsHoldTheDefaultStreamAnd4094MoreThen1807)
{
    OffloadContext& context = NewContext();
    OffloadStreamManager& manager = context.Streams();
    // At first only slots up to 1 can hold a stream, so the walk limit is 2.
    EXPECT_EQ(manager.WalkLimit(), 2U) << "the default stream sits in slot 1";
    EXPECT_EQ(manager.SpareCount(), 16U);
    std::vector<OffloadStream*> streams;
    for (int i = 0; i < 4094; ++i) {
        OffloadStream* stream = nullptr;
        ASSERT_EQ(manager.NewStream(stream), ZOK_SUCCESS) << i;
        // Stream i lands in slot i + 2: the first new stream gets slot 2, and the last of the 4094
        // gets slot 4095.
        EXPECT_EQ(stream->slotIndex.load(), i + 2);
        streams.push_back(stream);
    }
    OffloadStream* refused = nullptr;
    // With every slot taken, one more request is refused, and the log names a maximum of 4096
    // once.
    EXPECT_EQ(manager.NewStream(refused), ZOK_ERROR_STREAM_LIMIT);
    EXPECT_EQ(TestLog::Count(Log(), "stream create fail, reach maximum number [4096]"), 1U);
    EXPECT_EQ(manager.SpareCount(), 1U) << "the unplaced stream waits as a spare";

    // A released slot is taken again; the walk limit never shrinks.
    ASSERT_EQ(manager.DelStream(streams[5]), ZOK_SUCCESS);
    // A second release of the same stream no longer finds it.
    EXPECT_EQ(manager.DelStream(streams[5]), ZOK_ERROR_STREAM_NOT_FOUND);
    OffloadStream* again = nullptr;
    ASSERT_EQ(manager.NewStream(again), ZOK_SUCCESS);
    // streams[5] held slot 5 + 2 = 7; the freed slot is handed out again.
    EXPECT_EQ(again->slotIndex.load(), 7);
    EXPECT_EQ(manager.WalkLimit(), 4096U);
}

TEST_F(StreamTest, ReleasedStreamsAreReusedFirstInFirstOut)
{
    OffloadContext& context = NewContext();
    OffloadStreamManager& manager = context.Streams();
    std::vector<OffloadStream*> initial;
    for (int i = 0; i < 18; ++i) {
        initial.push_back(&NewStream(context));
    }
    // a and b are the last two streams made, released in the order a, then b.
    OffloadStream* a = initial[16];
    OffloadStream* b = initial[17];
    ASSERT_EQ(manager.DelStream(a), ZOK_SUCCESS);
    ASSERT_EQ(manager.DelStream(b), ZOK_SUCCESS);
    // The new streams come back as a first, then b: the order they were released in.
    EXPECT_EQ(&NewStream(context), a);
    EXPECT_EQ(&NewStream(context), b);

    int notAStream = 123456;
    OffloadStream* found = nullptr;
    // A pointer to something that is not a stream is refused and leaves found null. Release
    // refuses it too, and refuses null, as not found.
    EXPECT_EQ(manager.GetStream(&notAStream, found), ZOK_ERROR_INVALID_STREAM);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(manager.DelStream(&notAStream), ZOK_ERROR_STREAM_NOT_FOUND);
    EXPECT_EQ(manager.DelStream(nullptr), ZOK_ERROR_STREAM_NOT_FOUND);
}

TEST_F(StreamTest, APassSendsAtMostOneAndRetiresAtMostOnePerStream)
{
    OffloadContext& context = NewContext();
    OffloadStream& stream = NewStream(context);
    ASSERT_EQ(QueueRun(stream, kFuncA), ZOK_SUCCESS);
    Passes();
    ASSERT_EQ(QueueRun(stream, kFuncB), ZOK_SUCCESS);
    ASSERT_EQ(QueueRun(stream, kFuncC), ZOK_SUCCESS);
    // One manager pass both retires kFuncA's answer and sends kFuncB, reporting a single step with
    // an answer heard; kFuncC stays unsent.
    link.Complete(Sent(OFFLOAD_OP_FUNC_RUN).back());
    StreamStep step;
    ASSERT_EQ(context.Streams().PerformWorkOp(step), ZOK_SUCCESS);
    EXPECT_EQ(step.steps, 1U);
    EXPECT_TRUE(step.heard);
    EXPECT_EQ(Sent(OFFLOAD_OP_FUNC_RUN).size(), 2U) << "retired one answer, sent exactly one more";
    EXPECT_EQ(stream.GetOpNum(), 1U);
}

TEST_F(StreamTest, ReleasingAStreamParksTheOperationStillAwaitingItsAnswer)
{
    auto& parked = OffloadFailedOperationMap::GetInstance();
    OffloadContext& context = NewContext();
    OffloadStream& stream = NewStream(context);
    ASSERT_EQ(QueueRun(stream, kFuncA), ZOK_SUCCESS);
    ASSERT_EQ(QueueRun(stream, kFuncB), ZOK_SUCCESS);
    Passes();
    size_t before = parked.Size();
    // kFuncA is still awaiting its answer, so releasing the stream parks it in the
    // failed-operation map.
    ASSERT_EQ(context.Streams().DelStream(&stream), ZOK_SUCCESS);
    EXPECT_EQ(parked.Size(), before + 1);
    // The late answer takes the parked entry out again.
    link.Complete(Sent(OFFLOAD_OP_FUNC_RUN).back());
    EXPECT_EQ(parked.Size(), before);
    Passes(2);
    EXPECT_EQ(Sent(OFFLOAD_OP_FUNC_RUN).size(), 1U) << "the dropped operation is never sent";
}

TEST_F(StreamTest, DirectOperationsBlockTheCallerUntilTheAnswer)
{
    OffloadContext& context = NewContext();
    OffloadStreamManager& manager = context.Streams();
    // status and address are what the link answers, expected is the call's result, and left is
    // what ptr holds afterwards.
    struct Case {
        uint16_t status;
        uint64_t address;
        ZokOffloadStatus expected;
        uint64_t left;
    };
    // A status-0 answer with address 0 is reported as ZOK_ERROR_ALLOC and writes 0. The failing
    // status 2004 is returned as is and leaves ptr at 0x1111.
    for (const Case& c : {Case{0, 0x7000, ZOK_SUCCESS, 0x7000}, Case{0, 0, ZOK_ERROR_ALLOC, 0},
                          Case{2004, 0x7000, 2004, 0x1111}}) {
        size_t before = Sent(OFFLOAD_OP_ALLOC).size();
        // The helper polls until this round's allocation has been sent, then answers it with the
        // case's status and address.
        std::thread answer([&] {
            while (Sent(OFFLOAD_OP_ALLOC).size() == before) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            link.Complete(Sent(OFFLOAD_OP_ALLOC).back(), c.status, c.address);
        });
        uint64_t ptr = 0x1111;
        EXPECT_EQ(manager.MemAllocSync(64, ptr), c.expected);
        answer.join();
        EXPECT_EQ(ptr, c.left);
    }
    uint64_t unchanged = 0x2222;
    EXPECT_EQ(manager.MemAllocSync(0, unchanged), ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(manager.MemcpyH2DSync(MemExchangeData{0x1000, 0, 0x2000, 0}), ZOK_ERROR_INVALID_ARGUMENT);
    // Three allocations were sent by the cases above, so the zero-size calls sent nothing.
    EXPECT_EQ(Sent(OFFLOAD_OP_ALLOC).size(), 3U) << "refused before anything was sent";
    EXPECT_EQ(unchanged, 0x2222U);

    // Run data of 29 arguments goes as two packets; the answer completes the call.
    std::vector<uint64_t> args(29, 7);
    RunData* data = nullptr;
    ASSERT_EQ(Create(RunRequest{kFuncA, args.data(), args.size()}, data), ZOK_SUCCESS);
    std::thread answer([&] {
        // The helper waits until both packets are sent and answers the last with 2415, which the
        // synchronous run then returns.
        while (Sent(OFFLOAD_OP_FUNC_RUN + kMultiPacketTypeOffset).size() < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        link.Complete(Sent(OFFLOAD_OP_FUNC_RUN + kMultiPacketTypeOffset).back(), 2415);
    });
    EXPECT_EQ(manager.OffloadRunSync(data, GetRunDataSize(*data)), 2415);
    answer.join();
    Free(data);
}

// A copy the link refuses part-way still has chunks on the wire, which write
// into the caller's buffer: its failure is reported only once they answered.
TEST_F(StreamTest, ACopyRefusedPartWayFailsOnlyOnceItsIssuedChunksHaveAnswered)
{
    OffloadContext& context = NewContext();
    // A host buffer of four 65536-byte blocks is read from device address 0x200000000.
    std::vector<uint8_t> host(4 * 65536);
    const MemExchangeData read{reinterpret_cast<uint64_t>(host.data()), host.size(), 0x200000000, host.size()};

    // The script lets the link take two sends and refuse the third with -3.
    link.Script({0, 0, -3});
    auto direct = std::async(std::launch::async, [&] { return context.Streams().MemcpyD2HSync(read); });
    while (link.Taken().size() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Two chunks are out and unanswered, so the direct copy must still be waiting despite the
    // refusal.
    EXPECT_EQ(direct.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    link.Complete(1);
    link.Complete(0);
    // Once chunks 1 and 0 answer, the refusal is reported as ZOK_ERROR_LINK_READ.
    EXPECT_EQ(direct.get(), ZOK_ERROR_LINK_READ);

    OffloadStream& stream = NewStream(context);
    link.Script({0, 0, -3});
    ASSERT_EQ(stream.MemcpyD2HAsync(read), ZOK_SUCCESS);
    ASSERT_EQ(QueueRun(stream, kFuncA), ZOK_SUCCESS);
    Passes(2);
    // Four chunks have been taken: two from the direct copy and two from this stream's copy.
    EXPECT_EQ(link.Taken().size(), 4U);
    EXPECT_EQ(stream.GetStatus(), ZOK_SUCCESS) << "two chunks are still on the wire";
    EXPECT_EQ(stream.QueryProgress(), ZOK_STREAM_OP_SENT);
    auto waited = std::async(std::launch::async, [&] { return stream.Synchronize(); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Chunk 2 answers with 2006, but the wait reports the earlier refusal, ZOK_ERROR_LINK_READ,
    // instead.
    link.Complete(2, 2006);
    link.Complete(3);
    Passes(2);
    EXPECT_EQ(waited.get(), ZOK_ERROR_LINK_READ) << "the refusal, reported once";
    EXPECT_TRUE(Sent(OFFLOAD_OP_FUNC_RUN).empty()) << "nothing after the failed copy is sent";
}

TEST_F(StreamTest, ADirectWaitEndsWith6003WhenTheContextIsLost)
{
    auto& parked = OffloadFailedOperationMap::GetInstance();
    OffloadContext& context = NewContext();
    size_t before = parked.Size();
    // The context is marked lost only after the free has been sent, so the direct call is already
    // waiting for its answer.
    std::thread loss([&] {
        while (Sent(OFFLOAD_OP_FREE).empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        context.MarkLost();
    });
    EXPECT_EQ(context.Streams().MemFreeSync(0x7000), ZOK_ERROR_TARGET_LOST);
    loss.join();
    EXPECT_EQ(parked.Size(), before + 1) << "kept for its late answer";
    link.Complete(Sent(OFFLOAD_OP_FREE).back());
    EXPECT_EQ(parked.Size(), before);
    // Once the context is lost, further direct calls return at once and send nothing.
    EXPECT_EQ(context.Streams().MemFreeSync(0x7000), ZOK_ERROR_TARGET_LOST) << "later calls end at once";
    EXPECT_EQ(Sent(OFFLOAD_OP_FREE).size(), 1U);
}

}  // namespace
