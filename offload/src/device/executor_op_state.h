// Everything that belongs to one work queue: its link channel and messages,
// the operations in flight, the memory handed out on it, its destroyed flag
// and its worker pool. Owned by the queue's executor; touched by the queue's
// thread alone (workers only write the descriptor of the call they run).
#pragma once

#include <cstdint>
#include <memory>

#include "allocation_set.h"
#include "msg_manager.h"
#include "offload_op_schedule.h"
#include "offload_thread_pool.h"

namespace Zok::Offload::Device {

// The executor manager's record of the queue's thread.
struct ExecutorRecord;

struct ExecutorOpState {
    ExecutorOpState(ImageInfoTy* images, ExecutorRecord* record, uint32_t queueId, uint64_t workerCount,
                    ThreadPoolLimits limits = ThreadPoolLimits{})
        : images(images), record(record), allocations(queueId), pool(workerCount, limits)
    {
    }
    // A call left running after the pool's bounded wait may still use the
    // queue's memory: its blocks are then closed to the host but not freed.
    ~ExecutorOpState()
    {
        if (!pool.Stop()) {
            allocations.Abandon();
        }
    }
    ExecutorOpState(const ExecutorOpState&) = delete;
    ExecutorOpState& operator=(const ExecutorOpState&) = delete;

    // Set by Destroy; the queue's thread ends at its next pass.
    bool destroyed = false;
    ImageInfoTy* images;
    ExecutorRecord* record;
    std::unique_ptr<MsgManager> msgManager;
    // Members end in reverse order: the pool stops first (calls still
    // running get a bounded wait), then the operations still listed go,
    // then the memory handed out, then the channel's messages.
    AllocationSet allocations;
    OpSchedule schedule;
    OffloadThreadPool pool;
};

}  // namespace Zok::Offload::Device
