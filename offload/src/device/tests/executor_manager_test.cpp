// The executor manager in the test process, with its IPC channel to the
// daemon replaced by a script and its heartbeat on a clock the test moves:
// start-up, "alive" towards the daemon, the IPC failure limit, commands.
// Each test ends the process's link, so ctest runs each in its own process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "device_test_layout.h"
#include "fake_clock.h"
#include "offload_executor_manager.h"
#include "offload_test_log.h"
#include "temp_dir.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Device {
namespace {

using namespace std::chrono_literals;
using OffloadTest::TestLog;

// A device layout for one executor: configuration, application list and the
// stand-in binding library; the process works in <root>/work.
class Layout {
private:
    ZokTest::TempDir root;

    // Writes the layout; the working directory.
    std::string Prepare()
    {
        TestLog::Get();
        setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
        setenv("ZOK_CONFIG_PATH", root.File("conf").c_str(), 1);
        DeviceTest::InstallDeviceFiles(root, ZokTest::FreePort(), ", \"thread_pool_nums\": 65");
        return root.Write("work/executor.conf", "{\"executor_tag\": 31, \"keepalive\": 1}").substr(
            0, root.File("work").size());
    }

    ZokTest::ScopedChdir into{Prepare()};
};

// The daemon's side as a script: commands the manager will receive (a
// result and a message), and what it sent.
class ScriptedManager : public OffloadExecutorManager {
public:
    explicit ScriptedManager(Zok::Clock& clock) : OffloadExecutorManager(clock) {}
    ~ScriptedManager() override { End(); }

    struct Sent {
        IPCMsgType type;
        int32_t value;
        int result;
    };

    void Script(int result, int32_t cmd = 0, int32_t queue = -1)
    {
        std::lock_guard<std::mutex> guard(lock);
        script.push_back(Entry{result, cmd, queue});
        changed.notify_all();
    }
    std::vector<Sent> SentSoFar()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    size_t Left()
    {
        std::lock_guard<std::mutex> guard(lock);
        return script.size();
    }
    // Waits until the manager has sent count messages of type.
    bool WaitSent(IPCMsgType type, size_t count, std::chrono::milliseconds wait = 5s)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, wait, [&] { return Count(type) >= count; });
    }
    size_t SentCount(IPCMsgType type)
    {
        std::lock_guard<std::mutex> guard(lock);
        return Count(type);
    }
    int sendResult = IPC_FRAME_SIZE;

protected:
    // Nothing scripted: a short real wait, as the IPC poll would, then 0.
    int ReceiveCommand(DaemonOffloadMsg& msg) override
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, 2ms, [this] { return !script.empty(); });
        if (script.empty()) {
            return 0;
        }
        Entry entry = script.front();
        script.pop_front();
        changed.notify_all();
        msg.cmd = entry.cmd;
        msg.queue = entry.queue;
        return entry.result;
    }
    int SendToDaemon(IPCMsgType type, ZokIPCDataBase& msg) override
    {
        std::lock_guard<std::mutex> guard(lock);
        int32_t value = type == EXECUTOR_PID_MSG ? static_cast<ExecutorPidMsg&>(msg).pid
                                                 : static_cast<ExecutorOffloadMsg&>(msg).status;
        sent.push_back(Sent{type, value, sendResult});
        changed.notify_all();
        return sendResult;
    }

private:
    struct Entry {
        int result;
        int32_t cmd;
        int32_t queue;
    };
    size_t Count(IPCMsgType type) const
    {
        size_t count = 0;
        for (const Sent& s : sent) {
            count += s.type == type ? 1 : 0;
        }
        return count;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Entry> script;
    std::vector<Sent> sent;
};

class ExecutorManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZokCommonIPCInit(), 0);
        ASSERT_EQ(ZokLinkInit(), 0);
    }
    void TearDown() override
    {
        if (loop.joinable()) {
            manager.Script(IPC_FRAME_SIZE, KILL_EXECUTOR);
            loop.join();
        }
    }
    void StartLoop()
    {
        loop = std::thread([this] { result = manager.MainLoop(); });
    }
    ZokOffloadStatus JoinLoop()
    {
        loop.join();
        return result;
    }
    // Lets the loop run a few passes at the current time.
    void Settle() { std::this_thread::sleep_for(60ms); }

    Layout layout;
    ZokTest::FakeClock clock;
    ScriptedManager manager{clock};
    std::thread loop;
    ZokOffloadStatus result = -1;
};

TEST_F(ExecutorManagerTest, StartsReportsItsPidAndTellsTheDaemonItIsAliveEvery120Seconds)
{
    ASSERT_EQ(manager.Init(ExecutorStartData{31}), ZOK_SUCCESS) << TestLog::Get().Text();
    EXPECT_TRUE(manager.TagMatched());
    EXPECT_TRUE(manager.KeepAlive());
    std::vector<ScriptedManager::Sent> sent = manager.SentSoFar();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].type, EXECUTOR_PID_MSG);
    EXPECT_EQ(sent[0].value, getpid());
    ASSERT_NE(manager.Images().cImage, nullptr) << "the binding library is in the C image slot";

    StartLoop();
    clock.Advance(119s);
    Settle();
    EXPECT_EQ(manager.SentCount(EXECUTOR_OFFLOAD_MSG), 0U);
    clock.Advance(2s);
    ASSERT_TRUE(manager.WaitSent(EXECUTOR_OFFLOAD_MSG, 1));
    EXPECT_EQ(manager.SentSoFar().back().value, ALIVE);
    Settle();  // the pass that sent it refreshes the entry as it ends
    // A successful "alive" refreshes the entry: the next one is 120 s later.
    clock.Advance(100s);
    Settle();
    EXPECT_EQ(manager.SentCount(EXECUTOR_OFFLOAD_MSG), 1U);
    clock.Advance(25s);
    ASSERT_TRUE(manager.WaitSent(EXECUTOR_OFFLOAD_MSG, 2));
    Settle();

    // Failing sends are tried 9 times 4 s apart, then never again.
    manager.sendResult = -1;
    size_t mark = TestLog::Get().Mark();
    for (int step = 0; step < 40; ++step) {
        clock.Advance(5s);
        Settle();
    }
    EXPECT_EQ(manager.SentCount(EXECUTOR_OFFLOAD_MSG), 2U + 9U);
    std::string log = TestLog::Get().Since(mark);
    EXPECT_NE(log.find("Heartbeat target is dead"), std::string::npos);
    EXPECT_NE(log.find("ZokCommonIPCSend error! ret is -1"), std::string::npos);

    manager.sendResult = IPC_FRAME_SIZE;
    manager.Script(IPC_FRAME_SIZE, KILL_EXECUTOR);
    EXPECT_EQ(JoinLoop(), ZOK_SUCCESS);
    manager.End();
    EXPECT_EQ(manager.SentSoFar().back().value, END);
}

TEST_F(ExecutorManagerTest, EndsWith2009AfterThe151stConsecutiveFailedReceive)
{
    for (int i = 0; i < 150; ++i) {
        manager.Script(-1);
    }
    // A message of no known command: a success that only resets the count.
    manager.Script(IPC_FRAME_SIZE, 99);
    for (int i = 0; i < 151; ++i) {
        manager.Script(-1);
    }
    size_t mark = TestLog::Get().Mark();
    StartLoop();
    EXPECT_EQ(JoinLoop(), ZOK_ERROR_DAEMON_CMD_RECV);
    EXPECT_EQ(manager.Left(), 0U) << "150 failures were tolerated, then counted afresh";
    std::string log = TestLog::Get().Since(mark);
    EXPECT_EQ(TestLog::Count(log, "IPCRecv DAEMON_OFFLOAD_MSG error! ret:-1 retry :150"), 2U);
    EXPECT_EQ(TestLog::Count(log, "ZokCommonIPCRecv DAEMON_OFFLOAD_MSG error! ret is -1, size is 64"), 1U);
}

TEST_F(ExecutorManagerTest, AddWithoutAQueueStartsNothingAndKillStopsTheLoop)
{
    manager.Script(IPC_FRAME_SIZE, ADD_EXECUTOR, -1);
    for (int i = 0; i < 30; ++i) {
        manager.Script(0);
    }
    manager.Script(IPC_FRAME_SIZE, KILL_EXECUTOR);
    size_t mark = TestLog::Get().Mark();
    StartLoop();
    EXPECT_EQ(JoinLoop(), ZOK_SUCCESS);
    EXPECT_EQ(manager.Left(), 0U) << "the loop ran until KILL: no queue was seen";
    EXPECT_EQ(manager.ExecutorCount(), 0U);
    std::string log = TestLog::Get().Since(mark);
    EXPECT_NE(log.find("recv ADD_EXECUTOR"), std::string::npos);
    EXPECT_NE(log.find("recv KILL_EXECUTOR"), std::string::npos);
}

TEST_F(ExecutorManagerTest, PoolSizeAbove64AddsNoQueueThread)
{
    size_t mark = TestLog::Get().Mark();
    EXPECT_EQ(manager.AddExecutor(0, 5), ZOK_ERROR_QUEUE_SETUP);
    EXPECT_EQ(manager.ExecutorCount(), 0U);
    EXPECT_NE(TestLog::Get().Since(mark).find("Executor thread pool num parameter config error. val=65"),
              std::string::npos);
}

}  // namespace
}  // namespace Zok::Offload::Device
