// The executor side's connect attempts on a clock the test drives: how they
// are paced, how a receive waits for them, and when a run of failures is
// reported as an error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../src/ipc_channel.h"
#include "fake_clock.h"
#include "ipc_test_support.h"
#include "temp_dir.h"

using namespace Zok;
using namespace std::chrono_literals;
using ZokTest::ScopedChdir;

namespace {

// Pause between connect attempts, and the longest wait of one receive.
constexpr auto kAttemptPause = 100ms;
constexpr auto kRecvWait = 10ms;

class ExecutorChannelPacing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZokTest::ServiceLog::Get();
        daemonDir = root.MakeDir("daemon");
        executorDir = root.MakeDir("zok_user/app");
    }

    ZokTest::TempDir root;
    std::string daemonDir;
    std::string executorDir;
    std::string user = "bob";
    ZokTest::FakeClock clock;
};

TEST_F(ExecutorChannelPacing, SendsDoNotWaitAndReceivesWaitForTheNextAttempt)
{
    constexpr int tag = 21;
    ScopedChdir inExecutor(executorDir);
    IPCChannel executor(user, tag, IPC_ROLE_EXECUTOR, clock);
    ASSERT_EQ(executor.Init(), IPC_CONNECT_FAILED);
    const auto failedAt = clock.Now();

    // The daemon comes up just after the failed attempt.
    IPCChannel daemon(user, tag, IPC_ROLE_DAEMON);
    {
        ScopedChdir inDaemon(daemonDir);
        ASSERT_EQ(daemon.Init(), IPC_OK);
    }
    ExecutorPidMsg pid;
    pid.pid = 42;
    // Neither waits nor connects before the pause has passed.
    EXPECT_EQ(executor.Send(pid, -1), 0);
    EXPECT_EQ(clock.Now(), failedAt);
    DaemonOffloadMsg cmd;
    for (int wait = 1; wait < kAttemptPause / kRecvWait; ++wait) {
        ASSERT_EQ(executor.Recv(DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), 0);
        ASSERT_EQ(clock.Now() - failedAt, wait * kRecvWait);
        ASSERT_EQ(executor.Send(pid, -1), 0) << "connected before the pause had passed";
    }
    // The receive that reaches the end of the pause connects.
    EXPECT_EQ(executor.Recv(DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), 0);
    EXPECT_EQ(clock.Now() - failedAt, kAttemptPause);
    EXPECT_EQ(executor.Send(pid, -1), IPC_FRAME_SIZE);
    ExecutorPidMsg got;
    EXPECT_EQ(daemon.Recv(EXECUTOR_PID_MSG, got, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    EXPECT_EQ(got.pid, 42);
    // Connected, a receive waits in poll, not on the clock.
    const auto connectedAt = clock.Now();
    EXPECT_EQ(executor.Recv(DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), 0);
    EXPECT_EQ(clock.Now(), connectedAt);
}

TEST_F(ExecutorChannelPacing, FailedConnectsAreReportedAfterASecondInARowAndCountAfresh)
{
    // An executor ends after this many errors in a row.
    constexpr size_t kExecutorErrorLimit = 151;
    ScopedChdir inExecutor(executorDir);
    auto& log = ZokTest::ServiceLog::Get();
    IPCChannel executor(user, 22, IPC_ROLE_EXECUTOR, clock);
    ASSERT_EQ(executor.Init(), IPC_CONNECT_FAILED);
    const auto start = clock.Now();
    log.Mark();
    std::vector<std::chrono::milliseconds> errorsAt;
    size_t receives = 0;
    DaemonOffloadMsg cmd;
    while (errorsAt.size() < kExecutorErrorLimit && receives < 100000) {
        int ret = executor.Recv(DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE);
        ++receives;
        if (ret == IPC_ERROR) {
            errorsAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start));
        } else {
            ASSERT_EQ(ret, 0) << "receive " << receives;
        }
    }
    ASSERT_EQ(errorsAt.size(), kExecutorErrorLimit);
    // The first run began with the failed creation; each later one begins
    // with the attempt after the error.
    for (size_t n = 0; n < errorsAt.size(); ++n) {
        EXPECT_EQ(errorsAt[n], 1s + n * (1s + kAttemptPause)) << "error " << n;
    }
    EXPECT_LT(errorsAt.back(), 3min) << "an executor whose daemon is gone ends within minutes";
    EXPECT_EQ(receives, errorsAt.size() * (1s + kAttemptPause) / kRecvWait - kAttemptPause / kRecvWait);
    std::string text = log.Since();
    EXPECT_EQ(ZokTest::CountOf(text, "fail too much , error:"), kExecutorErrorLimit);
    // Each run writes the warning once, at its first failed receive.
    EXPECT_EQ(ZokTest::CountOf(text, "connect:-1 fail, error:"), kExecutorErrorLimit);
}

}  // namespace
