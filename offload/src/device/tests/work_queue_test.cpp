// One work queue's machinery below its thread: the descriptor pool, the
// message manager on a real link channel, multi-packet joining, the
// scheduling pass and the worker pool.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_test_link.h"
#include "fake_clock.h"
#include "msg_manager.h"
#include "multi_packet.h"
#include "offload_op_schedule.h"
#include "offload_thread_pool.h"

namespace Zok::Offload::Device {
namespace {

using namespace std::chrono_literals;
using DeviceTest::TestLink;
using OffloadTest::TestLog;
using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;

// ---- descriptor pool ----

TEST(MsgPoolTest, EmptyPoolGrowsBySixteenAndRecyclesPooledDescriptors)
{
    // A fresh pool holds nothing; the first GetMsgDesc makes it grow by sixteen and hands one out,
    // so the test expects fifteen left (16 - 1 = 15).
    MsgPool pool;
    MsgDescPtr desc = pool.GetMsgDesc();
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(pool.Size(), 15U);
    // Pooled descriptors get a buffer of the pool's buffer size, which the test pins at 256 bytes,
    // and are not standalone.
    EXPECT_EQ(desc->buffer.size(), pool.GetBufferSize());
    EXPECT_EQ(pool.GetBufferSize(), 256U);
    EXPECT_FALSE(desc->standalone);

    // These fields are dirtied on purpose, so the checks after the refill show that a recycled
    // descriptor comes back with status 0, result 0 and valid set.
    desc->status = 1004;
    desc->result = 7;
    desc->valid = false;
    MsgDesc* first = desc.get();
    // PutMsgDesc takes the caller's pointer and nulls it, so the caller cannot keep using a
    // descriptor the pool now owns; the count returns to 16.
    pool.PutMsgDesc(desc);
    EXPECT_EQ(desc, nullptr);
    EXPECT_EQ(pool.Size(), 16U);
    // Taken from the front, given back at the back: the 15 older ones come first.
    std::vector<MsgDescPtr> taken;
    for (int i = 0; i < 16; ++i) {
        taken.push_back(pool.GetMsgDesc());
    }
    // After sixteen takes, the one given back comes out last, reset, and the pool is at zero
    // without having grown a second time.
    EXPECT_EQ(taken.back().get(), first);
    EXPECT_EQ(taken.back()->status, 0U);
    EXPECT_EQ(taken.back()->result, 0U);
    EXPECT_TRUE(taken.back()->valid);
    EXPECT_EQ(pool.Size(), 0U);
}

TEST(MsgPoolTest, StandaloneDescriptorIsFreedNotPooled)
{
    MsgPool pool;
    // CreateMsgDesc makes a descriptor outside the pool, with the capacity asked for rather than
    // the pool's buffer size, and marks it standalone.
    MsgDescPtr desc = MsgPool::CreateMsgDesc(1000);
    ASSERT_NE(desc, nullptr);
    EXPECT_TRUE(desc->standalone);
    EXPECT_EQ(desc->capacity, 1000U);
    // Pooled and standalone descriptors share one return call: this one is freed, the caller's
    // pointer is still nulled, and the pool count stays at 0.
    pool.PutMsgDesc(desc);
    EXPECT_EQ(desc, nullptr);
    EXPECT_EQ(pool.Size(), 0U);
}

// ---- message manager ----

// A manager whose answers go to a list instead of the link; the link can
// report its answer queue full a number of times first.
class RecordingManager : public MsgManager {
public:
    // Device type 0 with the caller's queue id; the injected clock is the one Send waits on
    // between retries, so its waits show up on a fake clock.
    explicit RecordingManager(Zok::Clock& clock, uint32_t queueId = 1) : MsgManager(0, queueId, clock) {}
    struct Answer {
        void* ctx;
        uint64_t result;
        uint16_t status;
    };
    std::vector<Answer> answers;
    // Number of further calls that report a full queue; a negative value never counts down to
    // zero, so the queue stays full for good.
    int fullReports = 0;
    // Counts every FillCompletion call, refused ones included.
    int calls = 0;

protected:
    // Stands in for handing an answer to the link: -2 reports the answer queue full, 0 records the
    // answer in answers.
    int FillCompletion(void* ctx, uint64_t result, uint16_t status) override
    {
        ++calls;
        if (fullReports != 0) {
            --fullReports;
            return -2;
        }
        answers.push_back(Answer{ctx, result, status});
        return 0;
    }
};

TEST(MsgManagerTest, DeviceTypeAboveOneIsRefusedWithoutTouchingTheLink)
{
    // Device type 2 is refused by both Init and End; the log must name the type and queue id, and
    // must show that the link's resource init was never reached.
    MsgManager manager(2, 5);
    size_t mark = TestLog::Get().Mark();
    EXPECT_EQ(manager.Init(), ZOK_ERROR_QUEUE_DEVICE_TYPE);
    EXPECT_EQ(manager.End(), ZOK_ERROR_QUEUE_DEVICE_TYPE);
    std::string log = TestLog::Get().Since(mark);
    EXPECT_NE(log.find("driver device type error on AddQueue, type is 2, queueId is 5"), std::string::npos);
    EXPECT_EQ(log.find("[LINK]Offload res init"), std::string::npos);
}

TEST(MsgManagerTest, UnclaimedQueueReceivesNothingAndEndsQuietly)
{
    // This manager was never initialised, so Check reports ZOK_ERROR_MSG_MANAGER, Recv returns -1
    // and End still succeeds, all without any "[LINK]" line in the log.
    MsgManager manager(0, 6);
    EXPECT_EQ(manager.Check(), ZOK_ERROR_MSG_MANAGER);
    MsgDescPtr desc = manager.Pool().GetMsgDesc();
    size_t mark = TestLog::Get().Mark();
    EXPECT_EQ(manager.Recv(desc), -1);
    EXPECT_EQ(manager.End(), ZOK_SUCCESS);
    EXPECT_EQ(TestLog::Get().Since(mark).find("[LINK]"), std::string::npos) << "the link was not asked";
}

TEST(MsgManagerTest, FullAnswerQueueIsRetriedEveryTenMillisecondsWithinALimit)
{
    ZokTest::FakeClock clock;
    RecordingManager manager(clock);
    MsgDescPtr desc = manager.Pool().GetMsgDesc();
    desc->status = 0x12345;  // only the low 16 bits travel
    desc->result = 99;

    // Three full reports, then success: with a 10 ms wait before each retry the fake clock moves 3
    // × 10 = 30 ms and the answer is recorded once.
    manager.fullReports = 3;
    auto start = clock.Now();
    EXPECT_EQ(manager.Send(desc), 0);
    EXPECT_EQ(clock.Now() - start, 30ms);
    ASSERT_EQ(manager.answers.size(), 1U);
    // 0x12345 & 0xFFFF = 0x2345.
    EXPECT_EQ(manager.answers[0].status, 0x2345);
    EXPECT_EQ(manager.answers[0].result, 99U);

    manager.fullReports = -1;  // never drains
    start = clock.Now();
    size_t mark = TestLog::Get().Mark();
    // Send gives up with the link's own -2 once exactly kAnswerRetryLimit has passed on the fake
    // clock, and logs that it deletes the driver.
    EXPECT_EQ(manager.Send(desc), -2);
    EXPECT_EQ(clock.Now() - start, kAnswerRetryLimit);
    EXPECT_NE(TestLog::Get().Since(mark).find("delete driver because send error, res = -2"), std::string::npos);
}

// A queue of the test link claimed by a manager, with the host's connection.
class LinkedQueue : public ::testing::Test {
protected:
    // Needs the shared test link to be running; opens a queue there for the host client, then Init
    // claims that queue with device type 0. If OpenQueue fails, the ASSERT leaves manager null,
    // which TearDown checks.
    void SetUp() override
    {
        ASSERT_TRUE(TestLink::Get().Started()) << TestLog::Get().Text();
        id = TestLink::Get().OpenQueue(host);
        ASSERT_GT(id, 0);
        manager = std::make_unique<MsgManager>(0, static_cast<uint32_t>(id));
        ASSERT_EQ(manager->Init(), ZOK_SUCCESS);
    }
    void TearDown() override
    {
        // End then Release; since End may be repeated, tests that already ended the manager still
        // tear down cleanly.
        if (manager != nullptr) {
            manager->End();
            manager->Release();
        }
    }

    // Waits for the next message of the queue.
    MsgDescPtr Receive()
    {
        // Recv returning 0 means nothing has arrived, so the descriptor goes back to the pool and
        // Receive retries every 1 ms until kWaitMs runs out, then returns null. A message is
        // expected to fill the 256-byte buffer.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DeviceTest::kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            MsgDescPtr desc = manager->Pool().GetMsgDesc();
            int got = manager->Recv(desc);
            if (got != 0) {
                EXPECT_EQ(got, 256);
                return desc;
            }
            manager->Pool().PutMsgDesc(desc);
            std::this_thread::sleep_for(1ms);
        }
        return nullptr;
    }

    LinkTestClient host;
    int id = -1;
    std::unique_ptr<MsgManager> manager;
};

TEST_F(LinkedQueue, ReceivesTheHostsMessageAndAnswersItsContext)
{
    HeartbeatData beat{0};
    // Context 0x77 and message id 41 are chosen so the answer's context and the received id can
    // each be traced back to this frame.
    ASSERT_TRUE(host.Send(DeviceTest::OpFrame(0x77, OFFLOAD_OP_HEARTBEAT, 41, beat)));
    MsgDescPtr desc = Receive();
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->OpType(), OFFLOAD_OP_HEARTBEAT);
    EXPECT_EQ(desc->MsgId(), 41U);
    // A single message reports kSingleMessageMaxData as its data size, not the size of the
    // heartbeat payload.
    EXPECT_EQ(desc->Data().size, kSingleMessageMaxData);
    desc->status = 2005;
    desc->result = 0xABCDEF;
    // The status and result set on the descriptor are what the host reads in the answer, with the
    // frame's context carried back.
    EXPECT_EQ(manager->Send(desc), 0);
    LinkAnswer answer;
    ASSERT_EQ(host.ReadAnswer(answer, DeviceTest::kWaitMs), LinkTestClient::Read::Answer);
    EXPECT_EQ(answer.context, 0x77U);
    EXPECT_EQ(answer.status, 2005);
    EXPECT_EQ(answer.result, 0xABCDEFU);

    EXPECT_EQ(manager->End(), ZOK_SUCCESS);
    EXPECT_EQ(host.ReadEnd(DeviceTest::kWaitMs), LinkTestClient::Read::Closed) << "the channel is closed";
    EXPECT_EQ(manager->End(), ZOK_SUCCESS) << "twice is harmless";
    // Once ended, the manager reports that it holds no queue, as an unclaimed one does.
    EXPECT_EQ(manager->Check(), ZOK_ERROR_MSG_MANAGER);
}

TEST_F(LinkedQueue, FailedReceiveReleasesTheChannelAndLaterReceivesDoNotAskTheLink)
{
    // The channel ends under the manager, as when its connection breaks.
    ZokLinkResUninit(id);
    MsgDescPtr desc = manager->Pool().GetMsgDesc();
    size_t mark = TestLog::Get().Mark();
    // The first Recv after the channel is gone fails with a negative value and releases the
    // channel; from then on Check reports no queue and Recv returns -1 without asking the link,
    // shown by no "[LINK]" log line.
    EXPECT_LT(manager->Recv(desc), 0);
    EXPECT_NE(TestLog::Get().Since(mark).find("delete driver because recv error"), std::string::npos);
    EXPECT_EQ(manager->Check(), ZOK_ERROR_MSG_MANAGER);
    mark = TestLog::Get().Mark();
    EXPECT_EQ(manager->Recv(desc), -1);
    EXPECT_EQ(TestLog::Get().Since(mark).find("[LINK]"), std::string::npos);
}

// ---- multi-packet joining ----

// The packets of one message of dataSize bytes, as the host splits it.
std::vector<MsgDescPtr> Packets(MsgPool& pool, uint32_t type, uint32_t msgId, const std::vector<uint8_t>& data)
{
    // MultiPacketCount sets how many packets the data needs; each packet's header carries the type
    // raised by kMultiPacketTypeOffset and the message id, and FillMultiPacket writes packet i's
    // share after it. Contexts 0x100 + i let the test tell which packet's context the joined
    // message keeps.
    std::vector<MsgDescPtr> packets;
    uint64_t count = MultiPacketCount(data.size());
    for (uint64_t i = 0; i < count; ++i) {
        MsgDescPtr packet = pool.GetMsgDesc();
        const uint32_t header[2] = {type + kMultiPacketTypeOffset, msgId};
        std::memcpy(packet->buffer.data(), header, sizeof(header));
        EXPECT_EQ(FillMultiPacket(data.data(), data.size(), i, packet->buffer.data(), packet->buffer.size()),
                  ZOK_SUCCESS);
        packet->length = kSingleMessageMaxData;
        packet->ctx = reinterpret_cast<void*>(0x100 + i);
        packets.push_back(std::move(packet));
    }
    return packets;
}

TEST(MultiPacketJoin, ThreePacketsBecomeOneMessageAnsweredOnTheLastContext)
{
    ZokTest::FakeClock clock;
    MsgManager manager(0, 1, clock);
    // 16 + 8 × 70 = 576 bytes, which MultiPacketCount splits into the three packets asserted next.
    std::vector<uint8_t> data = ZokTest::Pattern(16 + 8 * 70, 5);  // a run with 70 arguments
    std::vector<MsgDescPtr> packets = Packets(manager.Pool(), OFFLOAD_OP_FUNC_RUN, 9, data);
    ASSERT_EQ(packets.size(), 3U);
    size_t pooled = manager.Pool().Size();
    // JoinPacket returns null while the message is incomplete and keeps one message in progress.
    EXPECT_EQ(manager.JoinPacket(packets[0]), nullptr);
    EXPECT_EQ(manager.JoinPacket(packets[1]), nullptr);
    EXPECT_EQ(manager.JoiningCount(), 1U);
    // The last packet completes it: the joined descriptor is standalone, its type has the offset
    // removed, and its context is the last packet's, 0x100 + 2 = 0x102. Its data size is the
    // capacity of three packets, so only the first 576 bytes are compared.
    MsgDescPtr joined = manager.JoinPacket(packets[2]);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(manager.JoiningCount(), 0U);
    EXPECT_TRUE(joined->valid);
    EXPECT_TRUE(joined->standalone);
    EXPECT_EQ(joined->OpType(), OFFLOAD_OP_FUNC_RUN);
    EXPECT_EQ(joined->MsgId(), 9U);
    EXPECT_EQ(joined->ctx, reinterpret_cast<void*>(0x102));
    EXPECT_EQ(joined->Data().size, MultiPacketCapacity(3));
    EXPECT_EQ(std::memcmp(joined->Data().data, data.data(), data.size()), 0);
    // All three packet descriptors return to the pool once joined.
    EXPECT_EQ(manager.Pool().Size(), pooled + 3) << "every packet's descriptor went back";
}

TEST(MultiPacketJoin, PacketCountOfZeroIsAnsweredWith1003)
{
    MsgManager manager(0, 1);
    MsgDescPtr packet = manager.Pool().GetMsgDesc();
    // The third header word is the packet count; zero is refused with an answer marked invalid,
    // carrying ZOK_ERROR_INVALID_ARGUMENT, and nothing is left in progress.
    const uint32_t head[3] = {OFFLOAD_OP_FUNC_RUN + kMultiPacketTypeOffset, 3, 0};
    std::memcpy(packet->buffer.data(), head, sizeof(head));
    packet->length = kSingleMessageMaxData;
    MsgDescPtr answer = manager.JoinPacket(packet);
    ASSERT_NE(answer, nullptr);
    EXPECT_FALSE(answer->valid);
    EXPECT_EQ(answer->status, static_cast<uint32_t>(ZOK_ERROR_INVALID_ARGUMENT));
    EXPECT_EQ(manager.JoiningCount(), 0U);
}

// ---- scheduling ----

// An operation executor whose run the test controls: it records where it
// ran and can be held until the test lets it go.
class ProbeExec : public OffloadOpExecBase {
public:
    // Shared through shared_ptr by the test and every ProbeExec; every field is guarded by lock,
    // and changed is signalled when running rises or the hold is lifted.
    struct Probe {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> threadNames;
        std::set<std::thread::id> threads;
        int running = 0;
        int postRuns = 0;
        bool hold = false;

        // Waits at most 5 s and returns either way, so a timeout shows up in the caller's
        // following checks rather than here.
        void WaitRunning(int count)
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_for(guard, 5s, [&] { return running >= count; });
        }
        void Release()
        {
            std::lock_guard<std::mutex> guard(lock);
            hold = false;
            changed.notify_all();
        }
    };
    ProbeExec(std::shared_ptr<Probe> probe, ZokOffloadStatus status, uint64_t result)
        : probe(std::move(probe)), status(status), result(result)
    {
    }
    // Records the thread's name (16 bytes, the pthread name limit) and id, counts itself running,
    // then blocks while hold is set, for at most 10 s. The wait releases the lock, so several runs
    // can be inside at once.
    ZokOffloadStatus Run() override
    {
        std::unique_lock<std::mutex> guard(probe->lock);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        probe->threadNames.push_back(name);
        probe->threads.insert(std::this_thread::get_id());
        ++probe->running;
        probe->changed.notify_all();
        probe->changed.wait_for(guard, 10s, [this] { return !probe->hold; });
        return status;
    }
    // Reports the preset value whatever the status, which lets a failed run's answer still carry a
    // result.
    void GetResult(uint64_t& value) override { value = result; }
    // Only counts calls; the tests expect it for an operation dropped unanswered and not for one
    // that was answered.
    void PostRun() override
    {
        std::lock_guard<std::mutex> guard(probe->lock);
        ++probe->postRuns;
    }

private:
    std::shared_ptr<Probe> probe;
    ZokOffloadStatus status;
    uint64_t result;
};

class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override { TestLog::Get(); }

    std::shared_ptr<OffloadOpTy> Op(uint32_t type, ZokOffloadStatus status = ZOK_SUCCESS, uint64_t result = 0)
    {
        return Op(probe, type, status, result);
    }
    std::shared_ptr<OffloadOpTy> Op(const std::shared_ptr<ProbeExec::Probe>& by, uint32_t type,
                                    ZokOffloadStatus status = ZOK_SUCCESS, uint64_t result = 0)
    {
        // Each operation gets the next message id and a context equal to it, so answers identify
        // operations in creation order starting at 1.
        MsgDescPtr desc = manager.Pool().GetMsgDesc();
        const uint32_t header[2] = {type, ++msgId};
        std::memcpy(desc->buffer.data(), header, sizeof(header));
        desc->ctx = reinterpret_cast<void*>(uint64_t{msgId});
        return std::make_shared<OffloadOpTy>(std::move(desc), std::make_unique<ProbeExec>(by, status, result));
    }
    SchedulePass Pass(OffloadThreadPool& pool)
    {
        // One OperatorSchedule pass; the wake-up callback only counts, so tests can match it
        // against the number of calls finished off the queue thread.
        return OperatorSchedule(schedule, manager, pool, [this] { ++wakeUps; });
    }
    // Passes until the schedule is empty or time runs out.
    void Drain(OffloadThreadPool& pool)
    {
        // Passes every 1 ms until the schedule empties, giving up after 5 s.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!schedule.empty() && std::chrono::steady_clock::now() < deadline) {
            Pass(pool);
            std::this_thread::sleep_for(1ms);
        }
    }

    ZokTest::FakeClock clock;
    // Built from clock, which is declared first, since members are initialised in declaration
    // order.
    RecordingManager manager{clock};
    OpSchedule schedule;
    std::shared_ptr<ProbeExec::Probe> probe = std::make_shared<ProbeExec::Probe>();
    std::atomic<int> wakeUps{0};
    uint32_t msgId = 0;
};

TEST_F(ScheduleTest, QueueOperationsRunInOrderOnTheQueueThreadAndAreAnsweredInTheSamePass)
{
    // Alloc and free both run on the test's own thread and are answered in this one pass, in
    // order, with no wake-up; the failed free logs "op run failed!".
    OffloadThreadPool pool(2);
    schedule.push_back(Op(OFFLOAD_OP_ALLOC, ZOK_SUCCESS, 0x1000));
    schedule.push_back(Op(OFFLOAD_OP_FREE, ZOK_ERROR_DEVICE_FREE, 0x55));
    size_t mark = TestLog::Get().Mark();
    SchedulePass pass = Pass(pool);
    EXPECT_EQ(pass.status, ZOK_SUCCESS);
    EXPECT_TRUE(schedule.empty());
    ASSERT_EQ(manager.answers.size(), 2U);
    EXPECT_EQ(manager.answers[0].ctx, reinterpret_cast<void*>(1));
    EXPECT_EQ(manager.answers[0].result, 0x1000U);
    EXPECT_EQ(manager.answers[1].status, ZOK_ERROR_DEVICE_FREE) << "a failed run answers its status";
    EXPECT_EQ(manager.answers[1].result, 0x55U) << "and the value its GetResult wrote";
    EXPECT_NE(TestLog::Get().Since(mark).find("op run failed!"), std::string::npos);
    EXPECT_EQ(probe->threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(wakeUps, 0);
}

TEST_F(ScheduleTest, PresetStatusIsAnsweredWithoutRunning)
{
    // No workers are needed because nothing runs: the descriptor is invalid with a preset status
    // and the operation has no executor, so the answer carries that status and result 0.
    OffloadThreadPool pool(0);
    MsgDescPtr desc = manager.Pool().GetMsgDesc();
    desc->valid = false;
    desc->status = ZOK_ERROR_INVALID_OPERATION;
    schedule.push_back(std::make_shared<OffloadOpTy>(std::move(desc), nullptr));
    Pass(pool);
    ASSERT_EQ(manager.answers.size(), 1U);
    EXPECT_EQ(manager.answers[0].status, ZOK_ERROR_INVALID_OPERATION);
    EXPECT_EQ(manager.answers[0].result, 0U);
    EXPECT_EQ(probe->running, 0);
}

TEST_F(ScheduleTest, FuncRunsGoToWorkersInTurnAndLaterOperationsAreNotHeldBehindThem)
{
    // With hold set, the first two calls block, one in each worker; the other two wait in the
    // workers' queues.
    OffloadThreadPool pool(2);
    probe->hold = true;
    for (int i = 0; i < 4; ++i) {
        schedule.push_back(Op(OFFLOAD_OP_FUNC_RUN));
    }
    Pass(pool);
    probe->WaitRunning(2);
    {
        std::lock_guard<std::mutex> guard(probe->lock);
        EXPECT_EQ(probe->running, 2) << "two workers, two calls at once";
        EXPECT_EQ(std::set<std::string>(probe->threadNames.begin(), probe->threadNames.end()),
                  (std::set<std::string>{"run_0", "run_1"}));
    }
    // A queue operation after the held calls is answered at once.
    auto queueProbe = std::make_shared<ProbeExec::Probe>();
    // Operations other than func runs run on the test's thread and are answered in this pass even
    // while func runs are pending.
    schedule.push_back(Op(queueProbe, OFFLOAD_OP_GET_FUNC, ZOK_SUCCESS, 0xF00));
    Pass(pool);
    ASSERT_EQ(manager.answers.size(), 1U);
    EXPECT_EQ(manager.answers[0].result, 0xF00U);
    EXPECT_EQ(queueProbe->threads, std::set<std::thread::id>{std::this_thread::get_id()});

    // Once released, the four calls finish for five answers in all, each finished call calls the
    // wake-up once, and each worker ran two of the four.
    probe->Release();
    Drain(pool);
    EXPECT_EQ(manager.answers.size(), 5U);
    EXPECT_EQ(wakeUps, 4) << "each finished call woke the queue";
    std::lock_guard<std::mutex> guard(probe->lock);
    std::multiset<std::string> names(probe->threadNames.begin(), probe->threadNames.end());
    EXPECT_EQ(names.count("run_0"), 2U);
    EXPECT_EQ(names.count("run_1"), 2U);
}

TEST_F(ScheduleTest, WithoutWorkersEachFuncRunGetsAThreadOfItsOwn)
{
    // With zero workers each func run gets a thread of its own: three held calls run at once on
    // three threads, none of them the test's.
    OffloadThreadPool pool(0);
    probe->hold = true;
    for (int i = 0; i < 3; ++i) {
        schedule.push_back(Op(OFFLOAD_OP_FUNC_RUN));
    }
    Pass(pool);
    probe->WaitRunning(3);
    {
        std::lock_guard<std::mutex> guard(probe->lock);
        EXPECT_EQ(probe->running, 3) << "all three run at once";
        EXPECT_EQ(probe->threads.size(), 3U);
        EXPECT_EQ(probe->threads.count(std::this_thread::get_id()), 0U);
    }
    probe->Release();
    Drain(pool);
    EXPECT_EQ(manager.answers.size(), 3U);
}

TEST_F(ScheduleTest, AnOwnThreadServesTheNextCallAndEndsAfterItsLinger)
{
    // With a 300 ms linger, the thread left idle by the first call takes the second, so one thread
    // id is seen; the test then polls up to 5 s for the count to drop to zero.
    ThreadPoolLimits limits;
    limits.ownThreadLinger = 300ms;
    OffloadThreadPool pool(0, limits);
    schedule.push_back(Op(OFFLOAD_OP_FUNC_RUN));
    Drain(pool);
    schedule.push_back(Op(OFFLOAD_OP_FUNC_RUN));
    Drain(pool);
    EXPECT_EQ(manager.answers.size(), 2U);
    EXPECT_EQ(probe->threads.size(), 1U) << "the idle thread took the second call";
    EXPECT_EQ(pool.OwnThreadCount(), 1U);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.OwnThreadCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pool.OwnThreadCount(), 0U);
}

TEST_F(ScheduleTest, OperationDroppedBeforeItsAnswerGetsPostRun)
{
    {
        OffloadThreadPool pool(0);
        schedule.push_back(Op(OFFLOAD_OP_ALLOC));
        schedule.clear();
    }
    EXPECT_EQ(probe->postRuns, 1);
    OffloadThreadPool pool(0);
    schedule.push_back(Op(OFFLOAD_OP_ALLOC));
    Pass(pool);
    EXPECT_EQ(probe->postRuns, 1) << "not after an answer";
}

// ---- worker pool ----

TEST(ThreadPoolTest, TasksGoToWorkersInTurnAndToTheQueuesOfEachWorkerInTurn)
{
    // Tasks alternate between the two workers, and each task's queue is its round: queue = i / 2,
    // so 0, 0, 1, 1.
    OffloadThreadPool pool(2);
    std::vector<OffloadThreadPool::Slot> slots;
    for (int i = 0; i < 4; ++i) {
        slots.push_back(pool.Submit([] { return ZOK_SUCCESS; }));
    }
    EXPECT_NE(slots[0].worker, slots[1].worker);
    EXPECT_EQ(slots[2].worker, slots[0].worker);
    EXPECT_EQ(slots[3].worker, slots[1].worker);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(slots[i].queue, static_cast<uint64_t>(i / 2)) << i;
    }
}

TEST(ThreadPoolTest, StopDropsQueuedTasksUnrun)
{
    // The one worker is held by the first task; the three tasks queued behind it each hold a copy
    // of held. Stop is called while the worker is blocked, and the releaser ends that task after
    // 50 ms; ran 0 and use_count 1 show the queued tasks were destroyed unrun.
    OffloadThreadPool pool(1);
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    pool.Submit([&started, go] {
        started.set_value();
        go.wait();
        return ZOK_SUCCESS;
    });
    started.get_future().wait();
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) {
        pool.Submit([&ran, held] {
            ++ran;
            return ZOK_SUCCESS;
        });
    }
    std::thread releaser([&release] {
        std::this_thread::sleep_for(50ms);
        release.set_value();
    });
    pool.Stop();
    releaser.join();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(held.use_count(), 1) << "the dropped tasks are gone";
}

TEST(ThreadPoolTest, StopLeavesAHungCallBehindAfterItsLimit)
{
    // With callEndWait at 100 ms, destroying the pool while its own thread is blocked must return
    // within 3 s and log one thread left behind. The lambda holds its own copy of go, and the
    // release afterwards lets that thread finish.
    ThreadPoolLimits limits;
    limits.callEndWait = 100ms;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::promise<void> started;
    size_t mark = TestLog::Get().Mark();
    auto begin = std::chrono::steady_clock::now();
    {
        OffloadThreadPool pool(0, limits);
        ASSERT_TRUE(pool.RunOnOwnThread([&started, go] {
            started.set_value();
            go.wait();
            return ZOK_SUCCESS;
        }));
        started.get_future().wait();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_NE(TestLog::Get().Since(mark).find("Offloaded calls still running after 100 ms, left behind: 1 threads"),
              std::string::npos);
    release.set_value();
}

TEST(ThreadPoolTest, EveryTaskRunsWhenSubmittedWhileTheWorkerGoesToSleep)
{
    // Twenty thousand tasks over three workers, yielding every 97 submissions so workers can go
    // idle between bursts; only the task that brings ran to kTasks sets the promise, so it is set
    // once, and the wait prints ran if it times out.
    OffloadThreadPool pool(3);
    constexpr int kTasks = 20000;
    std::atomic<int> ran{0};
    std::promise<void> all;
    for (int i = 0; i < kTasks; ++i) {
        pool.Submit([&ran, &all] {
            if (++ran == kTasks) {
                all.set_value();
            }
            return ZOK_SUCCESS;
        });
        if (i % 97 == 0) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(all.get_future().wait_for(10s), std::future_status::ready) << ran;
}

}  // namespace
}  // namespace Zok::Offload::Device
