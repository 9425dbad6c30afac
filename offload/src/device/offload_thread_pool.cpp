/*
 * Runs offloaded tasks either on worker threads, each draining its eight locked task queues in
 * turn, or, when no worker was started, each task on a thread of its own that then stays idle for
 * the linger time waiting for another task. Submit picks a worker by a process-wide counter and a
 * queue by that worker's counter, then wakes it; RunOnOwnThread hands the task to an idle own
 * thread before it starts a new one. Stop flags every thread, waits once for both groups within
 * the call-end limit, and then drops queued tasks unrun. Worker and own-thread state sit behind
 * shared pointers captured by each thread, so a thread left running keeps what it uses.
 */
#include "offload_thread_pool.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

// Picks the worker of each task; shared by every pool of the process.
std::atomic<uint64_t> g_submitCounter{0};

}  // namespace

// One worker's queues. `pending` counts tasks submitted and not yet taken;
// the worker tests it under sleepLock right before it sleeps, and Submit
// raises it under the same lock before it signals, so no task waits for a
// later submission.
struct OffloadThreadPool::SharedData {
    std::atomic<uint64_t> counter{0};
    std::array<std::mutex, kTaskQueuesPerWorker> queueLocks;
    std::array<std::deque<Task>, kTaskQueuesPerWorker> queues;
    std::mutex sleepLock;
    std::condition_variable wakeup;
    uint64_t pending = 0;
    bool stop = false;

    bool Stopping()
    {
        std::lock_guard<std::mutex> guard(sleepLock);
        return stop;
    }
};

// A thread of its own waiting for its next call.
struct OffloadThreadPool::OwnSlot {
    std::condition_variable wake;
    Task task;
    bool stop = false;
};

struct OffloadThreadPool::OwnThreads {
    std::mutex lock;
    std::vector<std::shared_ptr<OwnSlot>> idle;
    bool stop = false;
};

OffloadThreadPool::OffloadThreadPool(uint64_t workerCount, ThreadPoolLimits limits)
    : limits(limits), own(std::make_shared<OwnThreads>())
{
    for (uint64_t i = 0; i < workerCount; ++i) {
        auto block = std::make_shared<SharedData>();
        // The first thread that fails to start ends the loop, so the pool can have fewer workers
        // than asked; with none, every Submit goes to RunOnOwnThread.
        if (!workerGroup.Start([block] { WorkerLoop(*block); }, "run_" + std::to_string(i))) {
            break;
        }
        blocks.push_back(std::move(block));
    }
}

OffloadThreadPool::~OffloadThreadPool()
{
    Stop();
}

OffloadThreadPool::Slot OffloadThreadPool::Submit(Task task)
{
    if (blocks.empty()) {
        RunOnOwnThread(std::move(task));
        return Slot{0, 0};
    }
    // With three workers, counter values 0, 1, 2, 3 pick workers 0, 1, 2, 0; because the counter
    // is shared by every pool, tasks of two pools interleave in one sequence.
    uint64_t worker = g_submitCounter.fetch_add(1) % blocks.size();
    SharedData& block = *blocks[worker];
    uint64_t queue = block.counter.fetch_add(1) % kTaskQueuesPerWorker;
    {
        std::lock_guard<std::mutex> guard(block.sleepLock);
        // Counting before the push keeps pending at least the number of queued tasks, so the
        // worker's decrement after taking a task never goes below zero.
        ++block.pending;
    }
    {
        std::lock_guard<std::mutex> guard(block.queueLocks[queue]);
        block.queues[queue].push_back(std::move(task));
    }
    // A notify that comes before the worker waits is not lost, since the wait predicate reads
    // pending under sleepLock.
    block.wakeup.notify_one();
    return Slot{worker, queue};
}

void OffloadThreadPool::WorkerLoop(SharedData& block)
{
    for (;;) {
        bool ran = false;
        // One pass takes at most one task from each queue, so a busy queue cannot hold back the
        // others.
        for (uint64_t q = 0; q < kTaskQueuesPerWorker; ++q) {
            Task task;
            {
                std::lock_guard<std::mutex> guard(block.queueLocks[q]);
                if (!block.queues[q].empty()) {
                    task = std::move(block.queues[q].front());
                    block.queues[q].pop_front();
                }
            }
            if (task) {
                {
                    std::lock_guard<std::mutex> guard(block.sleepLock);
                    --block.pending;
                }
                task();
                ran = true;
            }
            // Checked after every queue, so a stopping worker returns within one task's run and
            // leaves the rest for Stop to drop.
            if (block.Stopping()) {
                return;
            }
        }
        if (!ran) {
            // Sleeps only after a whole pass found every queue empty.
            std::unique_lock<std::mutex> guard(block.sleepLock);
            block.wakeup.wait(guard, [&block] { return block.pending > 0 || block.stop; });
        }
    }
}

bool OffloadThreadPool::RunOnOwnThread(Task task)
{
    std::shared_ptr<OwnSlot> slot;
    {
        std::lock_guard<std::mutex> guard(own->lock);
        if (own->stop) {
            return false;
        }
        // The most recently idled thread is reused first.
        if (!own->idle.empty()) {
            slot = std::move(own->idle.back());
            own->idle.pop_back();
            slot->task = std::move(task);
        }
    }
    if (slot != nullptr) {
        slot->wake.notify_one();
        return true;
    }
    slot = std::make_shared<OwnSlot>();
    // The new thread runs its first task at once and only joins the idle list after it.
    return ownGroup.Start(
        [shared = own, slot, first = std::move(task), linger = limits.ownThreadLinger]() mutable {
            OwnThreadLoop(shared, slot, std::move(first), linger);
        });
}

void OffloadThreadPool::OwnThreadLoop(const std::shared_ptr<OwnThreads>& own, const std::shared_ptr<OwnSlot>& slot,
                                      Task task, std::chrono::milliseconds linger)
{
    while (task) {
        task();
        // What the call held goes now, not when the thread ends.
        task = nullptr;
        std::unique_lock<std::mutex> guard(own->lock);
        if (own->stop) {
            return;
        }
        own->idle.push_back(slot);
        // A giver removes the slot from the idle list before storing a task, both under own->lock,
        // so a wake carrying a task means the slot is already unlisted.
        slot->wake.wait_for(guard, linger, [&slot] { return slot->task != nullptr || slot->stop; });
        if (slot->task != nullptr) {
            // The giver took the slot out of the idle list.
            task = std::move(slot->task);
            slot->task = nullptr;
        } else {
            // On timeout the thread unlists itself under the same lock, so no giver can choose it
            // afterwards; task stays empty and the loop ends.
            own->idle.erase(std::remove(own->idle.begin(), own->idle.end(), slot), own->idle.end());
        }
    }
}

bool OffloadThreadPool::Stop()
{
    if (stopped) {
        // Later calls repeat the first result without waiting again.
        return allEnded;
    }
    stopped = true;
    for (auto& block : blocks) {
        {
            std::lock_guard<std::mutex> guard(block->sleepLock);
            block->stop = true;
        }
        block->wakeup.notify_all();
    }
    {
        std::lock_guard<std::mutex> guard(own->lock);
        own->stop = true;
        for (auto& slot : own->idle) {
            slot->stop = true;
            slot->wake.notify_one();
        }
        own->idle.clear();
    }
    auto deadline = std::chrono::steady_clock::now() + limits.callEndWait;
    auto left = [deadline] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    // Both groups share one deadline: with a 5000 ms limit and workers ending after 1200 ms, own
    // threads get about 3800 ms. If workers miss it, own threads are not waited for.
    allEnded = workerGroup.WaitAllEnded(left()) && ownGroup.WaitAllEnded(left());
    if (!allEnded) {
        ZOK_LOG_ERROR << "Offloaded calls still running after " << limits.callEndWait.count()
                      << " ms, left behind: " << workerGroup.Live() + ownGroup.Live() << " threads";
    }
    // Tasks never started go unrun, released outside the queue locks.
    for (auto& block : blocks) {
        for (uint64_t q = 0; q < kTaskQueuesPerWorker; ++q) {
            std::deque<Task> dropped;
            {
                std::lock_guard<std::mutex> guard(block->queueLocks[q]);
                // The swapped-out tasks are destroyed at the end of the iteration, after the queue
                // lock is released.
                dropped.swap(block->queues[q]);
            }
        }
    }
    return allEnded;
}

}  // namespace Zok::Offload::Device
