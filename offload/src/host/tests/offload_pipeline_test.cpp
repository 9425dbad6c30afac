// The pipeline: the heartbeat watch on the hand-driven clock (probes, loss,
// what loss does to waiting and later calls), overload retries that leave the
// other contexts running, and the thread itself, which sleeps until woken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "pipeline_fixture.h"
#include "thread_use.h"

namespace {

using namespace HostTest;
using OffloadTest::TestLog;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kFunc = 0xA1;

class PipelineTest : public PipelineFixture {
protected:
    // Runs a pass every `step` of the clock for `span`, answering each
    // heartbeat probe with `probeStatus` unless the device is silent.
    void Live(std::chrono::milliseconds span, std::chrono::milliseconds step, bool silent, uint16_t probeStatus = 0)
    {
        for (auto done = milliseconds(0); done < span; done += step) {
            link.clock.Advance(step);
            Passes();
            if (silent) {
                continue;
            }
            for (size_t index : Sent(OFFLOAD_OP_HEARTBEAT)) {
                if (answered.insert(index).second) {
                    link.Complete(index, probeStatus);
                }
            }
        }
    }

    std::set<size_t> answered;
};

TEST_F(PipelineTest, ASilentDeviceIsLostAndEveryWaitingAndLaterCallEndsWith6003)
{
    OffloadContext& context = NewContext();
    OffloadStream& stream = NewStream(context);
    ASSERT_EQ(QueueRun(stream, kFunc), ZOK_SUCCESS);
    Passes();
    ASSERT_EQ(Sent(OFFLOAD_OP_FUNC_RUN).size(), 1U);

    std::atomic<ZokOffloadStatus> streamWait{-1};
    std::atomic<ZokOffloadStatus> directWait{-1};
    std::thread streamWaiter([&] { streamWait = stream.Synchronize(); });
    std::thread directWaiter([&] { directWait = context.Streams().MemFreeSync(0x7000); });
    while (Sent(OFFLOAD_OP_FREE).empty()) {
        std::this_thread::sleep_for(milliseconds(1));
    }

    auto start = link.clock.Now();
    while (!context.IsLost() && link.clock.Now() - start < seconds(400)) {
        Live(milliseconds(100), milliseconds(100), true);
    }
    auto lostAfter = std::chrono::duration_cast<seconds>(link.clock.Now() - start).count();
    ASSERT_TRUE(context.IsLost());
    // One probe after 120 s of silence (its send counts as traffic), then
    // after 120 s more nine probes 4 s apart; the tenth due is the end, about
    // 276 s after the device was last heard from.
    EXPECT_GE(lostAfter, 272);
    EXPECT_LE(lostAfter, 280);
    EXPECT_EQ(TestLog::Count(Log(), "Send heartbeat, deviceId = 0"), 10U);
    EXPECT_EQ(Sent(OFFLOAD_OP_HEARTBEAT).size(), 1U) << "later probes queue behind the unanswered one";

    directWaiter.join();
    EXPECT_EQ(directWait.load(), ZOK_ERROR_TARGET_LOST);
    Passes();
    streamWaiter.join();
    EXPECT_EQ(streamWait.load(), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(context.Streams().MemFreeSync(0x7000), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(context.Streams().SynchronizeAll(), ZOK_ERROR_TARGET_LOST);

    // Nothing more is sent to the lost device.
    OffloadStream& later = NewStream(context);
    size_t before = link.Taken().size();
    ASSERT_EQ(QueueRun(later, kFunc), ZOK_SUCCESS);
    Passes();
    EXPECT_EQ(link.Taken().size(), before);
    EXPECT_EQ(later.Synchronize(), ZOK_ERROR_TARGET_LOST);
}

TEST_F(PipelineTest, ADeviceThatAnswersItsProbesStaysAliveEvenWhenAProbeFails)
{
    OffloadContext& context = NewContext();
    Live(seconds(130), milliseconds(500), false, 2415);
    EXPECT_EQ(Sent(OFFLOAD_OP_HEARTBEAT).size(), 1U);
    OffloadStream* probes = nullptr;
    ASSERT_EQ(context.Streams().GetStream(probes), ZOK_SUCCESS);
    EXPECT_EQ(probes->GetStatus(), ZOK_SUCCESS) << "a failed probe does not fail the default stream";
    Live(seconds(900), milliseconds(500), false);
    EXPECT_FALSE(context.IsLost());
    EXPECT_GE(Sent(OFFLOAD_OP_HEARTBEAT).size(), 7U) << "probed about every 120 s";
}

TEST_F(PipelineTest, AWorkQueueThatRefusesEverySendEndsInLoss)
{
    OffloadContext& context = NewContext();
    link.ScriptChannel(1, -1, 100);
    auto start = link.clock.Now();
    while (!context.IsLost() && link.clock.Now() - start < seconds(400)) {
        Live(milliseconds(100), milliseconds(100), true);
    }
    ASSERT_TRUE(context.IsLost()) << "a refused probe is no sign of the device";
    // Ten probes 4 s apart from 120 s on, none of them taken: lost about 156 s after the last traffic.
    auto lostAfter = std::chrono::duration_cast<seconds>(link.clock.Now() - start).count();
    EXPECT_GE(lostAfter, 156);
    EXPECT_LE(lostAfter, 162);
    EXPECT_TRUE(Sent(OFFLOAD_OP_HEARTBEAT).empty());
}

TEST_F(PipelineTest, ASetUpWaitingForItsAnswerEndsWith6003WhenTheDeviceIsLost)
{
    OffloadContext& context = NewContext();
    auto first = std::async(std::launch::async, [&] { return context.InitDevice(); });
    while (Sent(OFFLOAD_OP_INIT_DEVICE).empty()) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    auto second = std::async(std::launch::async, [&] { return context.InitDevice(); });
    EXPECT_EQ(first.wait_for(milliseconds(50)), std::future_status::timeout) << "no answer yet";
    EXPECT_EQ(second.wait_for(milliseconds(1)), std::future_status::timeout);
    context.MarkLost();
    EXPECT_EQ(first.get(), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(second.get(), ZOK_ERROR_TARGET_LOST);
}

TEST_F(PipelineTest, AFullLinkOnOneContextLeavesTheOthersRunning)
{
    OffloadContext& full = NewContext();
    OffloadContext& other = NewContext();
    link.ScriptChannel(1, kLinkOverload, 101);
    OffloadStream& blocked = NewStream(full);
    OffloadStream& free = NewStream(other);
    ASSERT_EQ(QueueRun(blocked, kFunc), ZOK_SUCCESS);
    ASSERT_EQ(QueueRun(free, kFunc), ZOK_SUCCESS);
    auto start = link.clock.Now();
    Passes();
    EXPECT_EQ(link.clock.Now(), start) << "the pipeline did not sleep on the full link";
    EXPECT_EQ(Sent(OFFLOAD_OP_FUNC_RUN, 2).size(), 1U);
    link.Complete(Sent(OFFLOAD_OP_FUNC_RUN, 2).back());
    Passes();
    EXPECT_TRUE(free.IsIdle());

    PassReport report = pipeline.RunPass();
    EXPECT_EQ(report.nextRetryNs, pipeline.NowNs() + 100000000) << "the next offer falls due in 100 ms";
    EXPECT_EQ(pipeline.NextDueNs(report), report.nextRetryNs);
    for (int offer = 0; offer < 100; ++offer) {
        link.clock.Advance(milliseconds(100));
        Passes();
    }
    EXPECT_EQ(blocked.GetStatus(), ZOK_ERROR_LINK_SEND) << "101 offers, then the stream fails";
    EXPECT_EQ(Sent(OFFLOAD_OP_FUNC_RUN, 1).size(), 0U);
}

TEST_F(PipelineTest, NextDueTimeFollowsTheHeartbeatWhenNothingElseWaits)
{
    PassReport idle = pipeline.RunPass();
    EXPECT_EQ(pipeline.NextDueNs(idle), 0) << "no context, no checks: sleep until woken";
    NewContext();
    int64_t watchedAt = pipeline.NowNs();
    PassReport report = pipeline.RunPass();
    EXPECT_EQ(pipeline.NextDueNs(report), watchedAt + 120001000000) << "first probe just after 120 s of silence";

    // A lost context is probed no more: nothing falls due until it is released.
    OffloadContext& lost = NewContext();
    link.clock.Advance(seconds(300));
    lost.MarkLost();
    (void)pipeline.Unwatch(lost);
    table.ForEach([&](OffloadContext& context) {
        if (&context != &lost) {
            context.MarkLost();
            (void)pipeline.Unwatch(context);
        }
    });
    EXPECT_EQ(pipeline.NextDueNs(pipeline.RunPass()), 0) << "no wake-ups for lost contexts";
}

// One context with one stream, on a pipeline of the test's own that it may
// start, stop or destroy; destroyed before the contexts, as at process exit.
class OwnPipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = new OffloadContext(nullptr, 0, 1, 0, "zok");
        ASSERT_EQ(context->CreateStreams(pipeline->Listener()), ZOK_SUCCESS);
        table.Insert(context);
        ASSERT_EQ(context->Streams().NewStream(stream), ZOK_SUCCESS);
    }

    ScriptedLink link;
    OffloadContextTable table;
    std::unique_ptr<OffloadPipeline> pipeline = std::make_unique<OffloadPipeline>(table, link.clock);
    OffloadContext* context = nullptr;
    OffloadStream* stream = nullptr;
};

class PipelineExit : public OwnPipeline {};
class PipelineThread : public OwnPipeline {};

// At process exit the pipeline goes before the contexts: an answer that
// arrives in between still finds the wake-up the operation was given.
TEST_F(PipelineExit, AnAnswerAfterThePipelineIsGoneFindsItsWakeUp)
{
    ASSERT_EQ(QueueRun(*stream, kFunc), ZOK_SUCCESS);
    pipeline->RunPass();
    ASSERT_EQ(link.Taken().size(), 1U);
    pipeline.reset();
    link.Complete(0);
    EXPECT_EQ(stream->QueryProgress(), ZOK_SUCCESS) << "answered";
}

// An operation abandoned while on the wire stays parked when the pipeline
// stops: the contexts' work queues are closed after it, and the link then
// completes each request still waiting, this one included.
TEST_F(PipelineExit, AStoppedPipelineLeavesParkedOperationsToTheirLastCompletion)
{
    auto& parked = OffloadFailedOperationMap::GetInstance();
    ASSERT_EQ(pipeline->PipelineCreate(), ZOK_SUCCESS);
    ASSERT_EQ(QueueRun(*stream, kFunc), ZOK_SUCCESS);
    ASSERT_TRUE(link.WaitForTaken(1));
    size_t before = parked.Size();
    ASSERT_EQ(context->Streams().DelStream(stream), ZOK_SUCCESS);
    ASSERT_EQ(parked.Size(), before + 1);
    pipeline->PipelineDestroy();
    EXPECT_EQ(parked.Size(), before + 1) << "its request is still with the link";
    link.Complete(0, 0xFFFF);
    EXPECT_EQ(parked.Size(), before) << "freed by its last completion";
}

// The thread on the link's hand clock, which stands still: the only timer
// the pipeline could wake for is the first probe, 120 s off, so an operation
// sent, and an answer retired, before it can only have been woken by the new
// work or the completion itself.
TEST_F(PipelineThread, SleepsWhenIdleAndWakesAtOnceForNewWork)
{
    pipeline->Watch(*context);
    ASSERT_EQ(pipeline->PipelineCreate(), ZOK_SUCCESS);

    ZokTest::Measured idle = ZokTest::Measure([] { return ZokTest::UseOfThreads(getpid(), "*"); },
                                              [] { std::this_thread::sleep_for(milliseconds(300)); });
    // An idle pipeline sleeps through the window; one that polled woke every few milliseconds.
    EXPECT_LE(idle.use.sleeps, 10u) << idle.Text();
    EXPECT_LT(idle.Share(), ZokTest::kSpinningShare) << idle.Text();
    RecordProperty("idle", idle.Text());

    for (size_t round = 1; round <= 3; ++round) {
        ASSERT_EQ(QueueRun(*stream, kFunc), ZOK_SUCCESS);
        ASSERT_TRUE(link.WaitForTaken(round)) << "the new work woke the pipeline";
        auto retired = std::async(std::launch::async, [&] { return stream->Synchronize(); });
        link.Complete(round - 1);
        ASSERT_EQ(retired.wait_for(seconds(10)), std::future_status::ready) << "the answer woke the pipeline";
        EXPECT_EQ(retired.get(), ZOK_SUCCESS);
    }
    pipeline->PipelineDestroy();
}

}  // namespace
