// Streams, direct operations and the pipeline thread on the real host link
// against the scripted device: ordered runs, a sticky failure, a timed wait
// that runs out while the stream goes on, copies through a stream and
// directly, and an idle process that uses no CPU.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "offload_context_table.h"
#include "offload_op_message.h"
#include "offload_pipeline.h"
#include "offload_test_device.h"
#include "test_device_env.h"
#include "thread_use.h"
#include "version_record.h"
#include "zok_link_host_if.h"

namespace Zok::Offload::Host {
namespace {

using HostTest::TestDeviceEnv;
using OffloadTest::TestLog;


class StreamLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestDeviceEnv::Get();
        // The host link is started first, and SetUp stops at once if it returns nonzero, because
        // the streams created below are built on it.
        ASSERT_EQ(ZokLinkHostInit(), 0);
        context = new OffloadContext(nullptr, 0, 1, 0, "streams");
        // The context is added to the table the pipeline was built on; without the insert the
        // pipeline's passes would not reach it.
        table.Insert(context);
        ASSERT_EQ(context->CreateStreams(pipeline.Listener()), ZOK_SUCCESS);
        uint32_t queue = 0;
        ASSERT_EQ(context->Streams().GetQueueId(queue), ZOK_SUCCESS);
        // The init record carries the version record, the queue id that the stream manager just
        // reported, device type 1 and the app name; it is packed into an INIT_DEVICE op and sent
        // as a direct call, before the pipeline thread exists.
        OffloadOpInitDeviceData record{};
        record.version = GetVersionRecord();
        record.queueId = queue;
        record.deviceType = 1;
        ASSERT_EQ(SetAppName(record, "streams"), ZOK_SUCCESS);
        OffloadHostOp init(OFFLOAD_OP_INIT_DEVICE);
        ASSERT_EQ(init.OffloadPrepare(&record, sizeof(record)), ZOK_SUCCESS);
        ASSERT_EQ(context->Streams().InitDevice(init), ZOK_SUCCESS);
        // Watch comes before PipelineCreate, so the context is already being watched when the
        // thread starts.
        pipeline.Watch(*context);
        ASSERT_EQ(pipeline.PipelineCreate(), ZOK_SUCCESS);
    }
    // Stops the pipeline thread; the table and the pipeline members are destroyed after TearDown
    // returns.
    void TearDown() override { pipeline.PipelineDestroy(); }

    OffloadStream& NewStream()
    {
        OffloadStream* stream = nullptr;
        // EXPECT rather than ASSERT, because a function that returns a reference cannot use
        // ASSERT.
        EXPECT_EQ(context->Streams().NewStream(stream), ZOK_SUCCESS);
        return *stream;
    }

    // Builds a RunData for a function id and its arguments through Create; the unique_ptr's
    // deleter hands the record to Free when it goes out of scope.
    static std::unique_ptr<RunData, void (*)(RunData*)> RunRecord(uint64_t func, std::vector<uint64_t> args)
    {
        RunData* data = nullptr;
        EXPECT_EQ(Create(RunRequest{func, args.data(), args.size()}, data), ZOK_SUCCESS);
        return {data, [](RunData* record) { Free(record); }};
    }

    static ZokOffloadStatus Queue(OffloadStream& stream, uint64_t func, std::vector<uint64_t> args = {})
    {
        // The record is freed when Queue returns, right after OffloadRunAsync hands it and its
        // size to the stream.
        auto record = RunRecord(func, std::move(args));
        return stream.OffloadRunAsync(record.get(), GetRunDataSize(*record));
    }

    OffloadContextTable table;
    // Unlike the fixture on the hand-driven clock, this pipeline runs on the system clock, so its
    // timers fire in real time.
    OffloadPipeline pipeline{table, Zok::SystemClock()};
    OffloadContext* context = nullptr;
};

TEST_F(StreamLinkTest, RunsGoInOrderAndTheFirstFailureStopsTheRest)
{
    OffloadStream& stream = NewStream();
    // Only the device-log text written after this offset is counted, so lines from earlier tests
    // do not add to the count.
    size_t mark = TestDeviceEnv::Get().DeviceLog().size();
    ASSERT_EQ(Queue(stream, HostTest::FUNC_SLEEP, {30}), ZOK_SUCCESS);
    ASSERT_EQ(Queue(stream, HostTest::FUNC_FAIL, {2415}), ZOK_SUCCESS);
    ASSERT_EQ(Queue(stream, HostTest::FUNC_NULL), ZOK_SUCCESS);
    // The wait ends with the failing run's own status, 2415, and not with a generic error.
    EXPECT_EQ(stream.Synchronize(), 2415);
    // The stream keeps the failure: any later queueing is refused with DEPENDENT_OP_FAILED.
    EXPECT_EQ(Queue(stream, HostTest::FUNC_NULL), ZOK_ERROR_DEPENDENT_OP_FAILED);
    // Gives a stray third run time to reach the device log before the log is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string log = TestDeviceEnv::Get().DeviceLog().substr(mark);
    EXPECT_EQ(TestLog::Count(log, "op 104 size"), 2U) << "the run after the failure never reached the device";
}

// The device holds the call until the test lets it go: the timed wait can
// only end on its limit (how close to it is shown on a hand clock in the
// stream tests), and the stream goes on to succeed afterwards.
TEST_F(StreamLinkTest, ATimedWaitRunsOutWhileTheStreamGoesOnAndLaterSucceeds)
{
    OffloadStream& stream = NewStream();
    size_t mark = TestDeviceEnv::Get().DeviceLog().size();
    ASSERT_EQ(Queue(stream, HostTest::FUNC_HOLD), ZOK_SUCCESS);
    // Waits until the device has logged the held run, so the timed wait starts with the call
    // already on the device.
    ASSERT_TRUE(TestDeviceEnv::Get().WaitForDeviceLog("op 104 size", mark));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream.TimeSynchronize(100), ZOK_ERROR_STREAM_SYNC_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The timeout does not cancel anything; the held run is still reported as sent.
    EXPECT_EQ(stream.QueryProgress(), ZOK_STREAM_OP_SENT);
    auto release = RunRecord(HostTest::FUNC_RELEASE, {});
    // The release goes as a direct call, because on this stream it would queue behind the run it
    // must release.
    EXPECT_EQ(context->Streams().OffloadRunSync(release.get(), GetRunDataSize(*release)), ZOK_SUCCESS);
    EXPECT_EQ(stream.Synchronize(), ZOK_SUCCESS);
}

TEST_F(StreamLinkTest, BytesRoundTripThroughAStreamAndThroughDirectCalls)
{
    OffloadStream& stream = NewStream();
    constexpr uint64_t kSize = 200000;
    uint64_t device = 0;
    // Twice the size: the first half is the copy source on the device and the second half is the
    // exchange target.
    ASSERT_EQ(stream.MemAllocAsync(2 * kSize, device), ZOK_SUCCESS);
    ASSERT_NE(device, 0U);
    std::vector<uint8_t> out(kSize);
    for (uint64_t i = 0; i < kSize; ++i) {
        // The pattern repeats every 251 bytes, so byte 251 is 0 again; a block landing at a wrong
        // offset would not match.
        out[i] = static_cast<uint8_t>(i % 251);
    }
    auto outAddr = reinterpret_cast<uint64_t>(out.data());
    std::vector<uint8_t> in(kSize, 0);
    auto inAddr = reinterpret_cast<uint64_t>(in.data());
    // Host to first half, first half to second half, second half back to the host, all in stream
    // order, so a single Synchronize covers all three.
    ASSERT_EQ(stream.MemcpyH2DAsync(MemExchangeData{device, kSize, outAddr, kSize}), ZOK_SUCCESS);
    ASSERT_EQ(stream.MemExchangeAsync(MemExchangeData{device + kSize, kSize, device, kSize}), ZOK_SUCCESS);
    ASSERT_EQ(stream.MemcpyD2HAsync(MemExchangeData{inAddr, kSize, device + kSize, kSize}), ZOK_SUCCESS);
    ASSERT_EQ(stream.Synchronize(), ZOK_SUCCESS);
    EXPECT_TRUE(in == out);
    ASSERT_EQ(stream.MemFreeAsync(device), ZOK_SUCCESS);
    EXPECT_EQ(stream.Synchronize(), ZOK_SUCCESS);

    OffloadStreamManager& direct = context->Streams();
    uint64_t block = 0;
    ASSERT_EQ(direct.MemAllocSync(kSize, block), ZOK_SUCCESS);
    std::vector<uint8_t> back(kSize, 0);
    EXPECT_EQ(direct.MemcpyH2DSync(MemExchangeData{block, kSize, outAddr, kSize}), ZOK_SUCCESS);
    EXPECT_EQ(direct.MemcpyD2HSync(MemExchangeData{reinterpret_cast<uint64_t>(back.data()), kSize, block, kSize}),
              ZOK_SUCCESS);
    EXPECT_TRUE(back == out);
    // Forty arguments, each 3.
    auto sum = RunRecord(HostTest::FUNC_SUM, std::vector<uint64_t>(40, 3));
    EXPECT_EQ(direct.OffloadRunSync(sum.get(), GetRunDataSize(*sum)), ZOK_SUCCESS);
    auto fail = RunRecord(HostTest::FUNC_FAIL, {2415});
    EXPECT_EQ(direct.OffloadRunSync(fail.get(), GetRunDataSize(*fail)), 2415);
    // The source 0x10 is not any block allocated here, and the exchange fails with MEM_EXCHANGE.
    EXPECT_EQ(direct.MemExchangeSync(MemExchangeData{block, kSize, 0x10, kSize}), ZOK_ERROR_MEM_EXCHANGE);
    EXPECT_EQ(direct.MemFreeSync(block), ZOK_SUCCESS);
}

TEST_F(StreamLinkTest, AnIdleProcessUsesNoCpu)
{
    OffloadStream& stream = NewStream();
    ASSERT_EQ(Queue(stream, HostTest::FUNC_NULL), ZOK_SUCCESS);
    ASSERT_EQ(stream.Synchronize(), ZOK_SUCCESS);
    ZokTest::Measured idle = ZokTest::Measure([] { return ZokTest::UseOfThreads(getpid(), "*"); },
                                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    // The pipeline and the link sleep while nothing happens: the link's two
    // threads look every 20 ms, one that polled each millisecond woke 500 times.
    EXPECT_LE(idle.use.sleeps, idle.window / std::chrono::milliseconds(5) + 10) << idle.Text();
    EXPECT_LT(idle.Share(), ZokTest::kSpinningShare) << idle.Text();
    RecordProperty("idle", idle.Text());
}

}  // namespace
}  // namespace Zok::Offload::Host
