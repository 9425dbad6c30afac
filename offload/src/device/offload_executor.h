// One work queue's thread ("ex_" + number): each pass takes up to 256
// messages of the queue's link channel (joining multi-packet messages), turns
// them into operations, starts and answers operations, and watches the host's
// heartbeat. When a pass finds nothing to do the thread sleeps in the link
// until a message arrives, a call it started finishes, or its manager stops
// it. The thread ends on Destroy, when stopped, on a receive or answer
// failure, or when the host has been silent for about 156 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "executor_op_state.h"
#include "offload_heartbeat_loop_manager.h"

namespace Zok::Offload::Device {

class OffloadExecutor;

// The executor manager's record of one queue thread; destroyed only after
// its thread has been joined.
struct ExecutorRecord {
    // True from creation; false once the thread's loop ended, or to stop it.
    std::atomic<bool> running{true};
    std::unique_ptr<OffloadExecutor> executor;
    std::thread thread;
};

// What the manager hands a new queue thread.
struct QueueStartRecord {
    uint32_t deviceType;
    // The link channel id.
    uint32_t queueId;
    // thread_pool_nums, 0..64.
    uint64_t workerCount;
    ExecutorRecord* record;
    ImageInfoTy* images;
};

// Wakes the queue's thread while it sleeps in the link. Opened once the
// channel is claimed and closed before it ends, so no wake reaches a channel
// that is gone (or an id already given to another queue).
class QueueWaker {
public:
    explicit QueueWaker(uint32_t queueId) : queueId(queueId) {}
    void Open();
    void Close();
    void Wake();

private:
    std::mutex lock;
    bool open = false;
    uint32_t queueId;
};

// How long an idle queue thread sleeps at most before its heartbeat pass.
constexpr std::chrono::milliseconds kQueueIdleWait{1000};
// Messages one pass takes before it lets the operations move.
constexpr uint32_t kMaxRecvPerPass = 256;
// Messages of types the queue does not serve that one pass tolerates.
constexpr uint32_t kMaxInvalidPerPass = 63;

// Every queue thread's heartbeat loop carries this name.
extern const char* const kExecutorLoopName;

class OffloadExecutor : public OffloadHeartbeatLoopManager<unsigned int> {
public:
    struct Options {
        Zok::Clock* clock = &Zok::SystemClock();
        std::chrono::milliseconds idleWait = kQueueIdleWait;
        ThreadPoolLimits poolLimits;
    };
    OffloadExecutor();
    explicit OffloadExecutor(const Options& options);
    ~OffloadExecutor() override;

    // Creates the queue's state and claims its channel; a failure shows at
    // the first pass of MainLoop (2409).
    void Init(const QueueStartRecord& start);
    // The thread body: 0 when stopped or destroyed, 6003 when the host's
    // heartbeat is lost, or the failing step's code (2408, 2409, 2414).
    ZokOffloadStatus MainLoop();
    // Releases the queue's channel after the thread has been joined; 0.
    ZokOffloadStatus End();
    // Ends the thread's sleep at once (its manager clears `running` first).
    void Wake();

    MsgManager* GetMsgManager() { return opState != nullptr ? opState->msgManager.get() : nullptr; }

    // The queue thread never probes: the host sends Heartbeat operations.
    ZokOffloadStatus Send(unsigned int&) override { return ZOK_SUCCESS; }
    ZokOffloadStatus TargetDeadDeal(unsigned int&) override { return ZOK_SUCCESS; }

private:
    // Receives one batch: 0, 2409 or 2414; `received` counts the messages.
    ZokOffloadStatus ReceiveData(uint32_t& received);
    ZokOffloadStatus ParseRcvData();
    ZokOffloadStatus OperatorSchedule(uint32_t& progressed);
    bool Stopped() const;

    Options options;
    std::unique_ptr<ExecutorOpState> opState;
    std::shared_ptr<QueueWaker> waker;
    uint32_t heartbeatId = 0;
};

}  // namespace Zok::Offload::Device
