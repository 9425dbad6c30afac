// Operations in flight on a work queue and the pass that moves them along.
// Everything runs on the queue's thread in arrival order, except FuncRun,
// which runs on the queue's worker pool or a thread of its own so a long call
// never blocks the queue: later operations may be answered before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "msg_manager.h"
#include "offload_op_exec_base.h"
#include "offload_thread_pool.h"

namespace Zok::Offload::Device {

enum OffloadOpState : uint32_t {
    OP_STATE_NEW = 0,
    // Running on a worker or a thread of its own.
    OP_STATE_RUNNING = 1,
    // The answer is in the descriptor.
    OP_STATE_DONE = 2,
    OP_STATE_ANSWERED = 3,
};

// True for the operations that run off the queue's thread (FuncRun).
bool IsParallelOp(uint32_t opType);

// One operation from its message to its answer. Shared between the queue's
// schedule and the thread that runs it, so a call still running when its
// queue goes away keeps what it writes to.
class OffloadOpTy : public std::enable_shared_from_this<OffloadOpTy> {
public:
    // With an executor: new. Without one the descriptor holds a preset
    // status, and the operation is done at once.
    OffloadOpTy(MsgDescPtr desc, std::unique_ptr<OffloadOpExecBase> exec);
    // An operation dropped before its answer gets its PostRun.
    ~OffloadOpTy();
    OffloadOpTy(const OffloadOpTy&) = delete;
    OffloadOpTy& operator=(const OffloadOpTy&) = delete;

    // Runs on the queue's thread, or hands a parallel operation to the pool;
    // onDone runs on the runner's thread once the answer is in the descriptor.
    void Start(OffloadThreadPool& pool, const std::function<void()>& onDone);
    // Runs the executor and stores status and result in the descriptor.
    ZokOffloadStatus Run();

    OffloadOpState State() const { return static_cast<OffloadOpState>(state.load(std::memory_order_acquire)); }
    bool Parallel() const { return parallel; }
    // The descriptor, once the operation is done; the operation is then answered.
    MsgDescPtr TakeAnswer();

private:
    std::atomic<uint32_t> state;
    std::unique_ptr<OffloadOpExecBase> exec;
    bool parallel;
    MsgDescPtr desc;
};

using OpSchedule = std::list<std::shared_ptr<OffloadOpTy>>;

struct SchedulePass {
    // 0, or 2408 when the link refused an answer.
    ZokOffloadStatus status = ZOK_SUCCESS;
    // Operations started or answered.
    uint32_t progressed = 0;
};

// One pass from front to back: starts new operations, answers done ones
// through the queue's link channel, then drops the answered ones. onDone is
// given to parallel operations (it wakes the queue's thread).
SchedulePass OperatorSchedule(OpSchedule& schedule, MsgManager& msgManager, OffloadThreadPool& pool,
                              const std::function<void()>& onDone);

}  // namespace Zok::Offload::Device
