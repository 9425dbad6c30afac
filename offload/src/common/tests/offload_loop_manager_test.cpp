#include "offload_loop_manager.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_clock.h"
#include "offload_test_log.h"

namespace Zok::Offload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class OffloadLoopIdle : public ::testing::Test {
protected:
    void SetUp() override { OffloadTest::TestLog::Get(); }

    // Time the idle step spent asleep during one call.
    ZokTest::FakeClock::Duration StepSleep(OffloadLoopManager& loop, ZokOffloadStatus expected = ZOK_SUCCESS)
    {
        auto before = clock.Now();
        EXPECT_EQ(loop.LoopIdleDeal(), expected);
        return clock.Now() - before;
    }

    ZokTest::FakeClock clock;
};

TEST_F(OffloadLoopIdle, TaskRunsOncePerFullPeriod)
{
    OffloadLoopManager loop(clock);
    int runs = 0;
    loop.AddScheduledTask([&runs] { ++runs; }, 86400);
    clock.Advance(seconds(86399));
    loop.LoopIdleDeal();
    EXPECT_EQ(runs, 0);
    clock.Advance(seconds(1));
    loop.LoopIdleDeal();
    EXPECT_EQ(runs, 1);
    // The next run is one period after the last one, not after the add.
    clock.Advance(seconds(86399));
    loop.LoopIdleDeal();
    EXPECT_EQ(runs, 1);
    clock.Advance(seconds(1));
    loop.LoopIdleDeal();
    EXPECT_EQ(runs, 2);
}

TEST_F(OffloadLoopIdle, TasksRunInOrderAndEmptyTaskOnlyMovesItsTime)
{
    OffloadLoopManager loop(clock);
    std::string order;
    loop.AddScheduledTask([&order] { order += "a"; }, 2);
    loop.AddScheduledTask(nullptr, 1);
    loop.AddScheduledTask([&order] { order += "b"; }, 1);
    clock.Advance(seconds(1));
    EXPECT_EQ(loop.RunScheduledTasks(loop.NowNs()), ZOK_SUCCESS);
    EXPECT_EQ(order, "b");
    // Elapsed seconds are truncated: 1.999 s is 1 s, 0.999 s is 0 s.
    clock.Advance(milliseconds(999));
    loop.RunScheduledTasks(loop.NowNs());
    EXPECT_EQ(order, "b");
    clock.Advance(milliseconds(1));
    loop.RunScheduledTasks(loop.NowNs());
    EXPECT_EQ(order, "bab");
}

TEST_F(OffloadLoopIdle, IdleLoopSleepsOnlyAfter500Milliseconds)
{
    OffloadLoopManager loop(clock);
    size_t mark = OffloadTest::TestLog::Get().Mark();
    clock.Advance(milliseconds(499));
    EXPECT_EQ(StepSleep(loop).count(), 0);
    clock.Advance(milliseconds(1));
    // Exactly 500 ms is not more than the threshold.
    EXPECT_EQ(StepSleep(loop).count(), 0);
    EXPECT_EQ(OffloadTest::TestLog::Count(OffloadTest::TestLog::Get().Since(mark), "enter usleep"), 0u);
    clock.Advance(milliseconds(1));
    // 501 ms: logs once and does not sleep yet.
    EXPECT_EQ(StepSleep(loop).count(), 0);
    EXPECT_EQ(OffloadTest::TestLog::Count(OffloadTest::TestLog::Get().Since(mark), "enter usleep"), 1u);
    // From the next pass on, each pass sleeps 100 microseconds.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(StepSleep(loop), std::chrono::microseconds(kIdleSleepUs));
    }
    EXPECT_EQ(OffloadTest::TestLog::Count(OffloadTest::TestLog::Get().Since(mark), "enter usleep"), 1u);
}

TEST_F(OffloadLoopIdle, WorkStartsANewIdlePeriod)
{
    OffloadLoopManager loop(clock);
    clock.Advance(milliseconds(600));
    StepSleep(loop);
    ASSERT_EQ(StepSleep(loop), std::chrono::microseconds(kIdleSleepUs));
    // A pass with work: the idle period starts over at this moment.
    loop.SetIdleFlag(false);
    EXPECT_EQ(StepSleep(loop).count(), 0);
    EXPECT_TRUE(loop.GetIdleFlag());
    clock.Advance(milliseconds(499));
    EXPECT_EQ(StepSleep(loop).count(), 0);
    EXPECT_EQ(StepSleep(loop).count(), 0);
    clock.Advance(milliseconds(2));
    EXPECT_EQ(StepSleep(loop).count(), 0);
    EXPECT_EQ(StepSleep(loop), std::chrono::microseconds(kIdleSleepUs));
}

TEST_F(OffloadLoopIdle, BusyLoopNeverSleepsButStillRunsTasks)
{
    OffloadLoopManager loop(clock);
    int runs = 0;
    loop.AddScheduledTask([&runs] { ++runs; }, 1);
    for (int pass = 0; pass < 30; ++pass) {
        loop.SetIdleFlag(false);
        clock.Advance(milliseconds(100));
        EXPECT_EQ(StepSleep(loop).count(), 0);
    }
    EXPECT_EQ(runs, 3);
}

TEST_F(OffloadLoopIdle, ThresholdAndSleepCanBeGiven)
{
    OffloadLoopManager loop({10, 250}, clock);
    clock.Advance(milliseconds(11));
    StepSleep(loop);
    EXPECT_EQ(StepSleep(loop), std::chrono::microseconds(250));
}

// A loop whose scheduled run reports a lost peer, as a heartbeat manager does.
class LostPeerLoop : public OffloadLoopManager {
public:
    using OffloadLoopManager::OffloadLoopManager;
    ZokOffloadStatus RunScheduledTasks(const int64_t& now) override
    {
        lastNow = now;
        return status;
    }
    ZokOffloadStatus status = ZOK_SUCCESS;
    int64_t lastNow = 0;
};

TEST_F(OffloadLoopIdle, IdleStepReturnsTheScheduledRunsStatus)
{
    LostPeerLoop loop(clock);
    loop.status = ZOK_ERROR_TARGET_LOST;
    size_t mark = OffloadTest::TestLog::Get().Mark();
    clock.Advance(milliseconds(800));
    // Idle state: 6003 comes back before the threshold is looked at.
    EXPECT_EQ(StepSleep(loop, ZOK_ERROR_TARGET_LOST).count(), 0);
    EXPECT_EQ(StepSleep(loop, ZOK_ERROR_TARGET_LOST).count(), 0);
    EXPECT_EQ(OffloadTest::TestLog::Count(OffloadTest::TestLog::Get().Since(mark), "enter usleep"), 0u);
    EXPECT_EQ(loop.lastNow, loop.NowNs());
    // Working state: the run gets the start of the new idle period.
    loop.SetIdleFlag(false);
    clock.Advance(milliseconds(5));
    EXPECT_EQ(loop.LoopIdleDeal(), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(loop.lastNow, loop.NowNs());
    // Sleeping state.
    loop.status = ZOK_SUCCESS;
    clock.Advance(milliseconds(501));
    StepSleep(loop);
    loop.status = ZOK_ERROR_TARGET_LOST;
    EXPECT_EQ(StepSleep(loop, ZOK_ERROR_TARGET_LOST), std::chrono::microseconds(kIdleSleepUs));
}

}  // namespace
}  // namespace Zok::Offload
