// Where a work queue's offloaded calls run, off the queue's thread: on the
// queue's worker pool ("run_" + i threads, thread_pool_nums of them), or,
// without workers, each call on a thread of its own. Own threads are kept
// idle for a while after their call so the next call does not pay for a
// thread start; an idle one ends after the linger time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "thread_group.h"
#include "zok_offload_status.h"

namespace Zok::Offload::Device {

// Task queues of each worker.
constexpr uint64_t kTaskQueuesPerWorker = 8;
// How long stopping waits for calls that are still running before it
// leaves them behind.
constexpr std::chrono::milliseconds kCallEndWaitLimit{5000};
// How long an own thread waits idle for another call before it ends.
constexpr std::chrono::milliseconds kOwnThreadLinger{10000};

struct ThreadPoolLimits {
    std::chrono::milliseconds callEndWait = kCallEndWaitLimit;
    std::chrono::milliseconds ownThreadLinger = kOwnThreadLinger;
};

class OffloadThreadPool {
public:
    using Task = std::function<ZokOffloadStatus()>;
    // Worker and task queue a submitted task went to.
    struct Slot {
        uint64_t worker;
        uint64_t queue;
    };
    explicit OffloadThreadPool(uint64_t workerCount, ThreadPoolLimits limits = ThreadPoolLimits{});
    ~OffloadThreadPool();
    OffloadThreadPool(const OffloadThreadPool&) = delete;
    OffloadThreadPool& operator=(const OffloadThreadPool&) = delete;

    uint64_t WorkerCount() const { return blocks.size(); }
    // Queues the task on the next worker (a process-wide counter spreads
    // tasks over workers, each worker's own counter over its queues). Needs workers.
    Slot Submit(Task task);
    // Runs the task on a thread of its own: an idle one kept from an earlier
    // call, or a new one. False when stopped or no thread could be made.
    bool RunOnOwnThread(Task task);
    // Ends every worker and own thread; tasks still queued are dropped unrun.
    // Calls still running get the wait limit, then are left behind (logged).
    // False when calls were left behind (also on later calls).
    bool Stop();

    // Own threads alive, idle or busy.
    size_t OwnThreadCount() const { return ownGroup.Live(); }

private:
    struct SharedData;
    struct OwnThreads;
    struct OwnSlot;

    static void WorkerLoop(SharedData& block);
    static void OwnThreadLoop(const std::shared_ptr<OwnThreads>& own, const std::shared_ptr<OwnSlot>& slot, Task task,
                              std::chrono::milliseconds linger);

    ThreadPoolLimits limits;
    std::vector<std::shared_ptr<SharedData>> blocks;
    ThreadGroup workerGroup;
    std::shared_ptr<OwnThreads> own;
    ThreadGroup ownGroup;
    bool stopped = false;
    bool allEnded = true;
};

}  // namespace Zok::Offload::Device
