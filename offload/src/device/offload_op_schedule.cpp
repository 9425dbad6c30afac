/*
 * Wraps each received operation in an OffloadOpTy with a state: NEW, then RUNNING for parallel
 * runs, then DONE, then ANSWERED. OperatorSchedule passes over the list: it starts new operations
 * and sends the answers of finished ones, then drops answered entries. Only FuncRun runs off the
 * queue thread. The shared pointer keeps the operation alive until its task ends.
 */
#include "offload_op_schedule.h"

#include <thread>

#include "zok_log.h"

namespace Zok::Offload::Device {

bool IsParallelOp(uint32_t opType)
{
    return opType == OFFLOAD_OP_FUNC_RUN;
}

OffloadOpTy::OffloadOpTy(MsgDescPtr desc, std::unique_ptr<OffloadOpExecBase> exec)
    : state(exec != nullptr ? OP_STATE_NEW : OP_STATE_DONE),
      exec(std::move(exec)),
      parallel(this->exec != nullptr && desc != nullptr && IsParallelOp(desc->OpType())),
      desc(std::move(desc))
{
}

OffloadOpTy::~OffloadOpTy()
{
    // PostRun runs only for operations dropped before their answer was taken. The store makes it
    // run at most once.
    if (exec != nullptr && state.load(std::memory_order_acquire) != OP_STATE_ANSWERED) {
        state.store(OP_STATE_ANSWERED, std::memory_order_release);
        exec->PostRun();
    }
}

void OffloadOpTy::Start(OffloadThreadPool& pool, const std::function<void()>& onDone)
{
    if (!parallel) {
        Run();
        return;
    }
    // Marked RUNNING before the hand-off, so a pass never starts it twice and never answers it
    // early.
    state.store(OP_STATE_RUNNING, std::memory_order_release);
    auto task = [self = shared_from_this(), onDone] {
        ZokOffloadStatus status = self->Run();
        if (onDone) {
            onDone();
        }
        return status;
    };
    if (pool.WorkerCount() > 0) {
        pool.Submit(std::move(task));
    } else if (!pool.RunOnOwnThread(std::move(task))) {
        // No thread for it: it runs here rather than never.
        Run();
    }
}

ZokOffloadStatus OffloadOpTy::Run()
{
    if (exec == nullptr) {
        desc->status = ZOK_ERROR_OP_RUN;
        state.store(OP_STATE_DONE, std::memory_order_release);
        return ZOK_ERROR_OP_RUN;
    }
    if (parallel) {
        ZOK_LOG_DEBUG << "parallel thread running, threadId is " << std::this_thread::get_id();
    }
    ZokOffloadStatus status = exec->Run();
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_WARN << "op run failed!";
        exec->PrintOpInfo();
    }
    // GetResult runs whatever Run returned, so a failed Run can still answer an address or value.
    exec->GetResult(desc->result);
    desc->status = static_cast<uint32_t>(status);
    state.store(OP_STATE_DONE, std::memory_order_release);
    return status;
}

MsgDescPtr OffloadOpTy::TakeAnswer()
{
    state.store(OP_STATE_ANSWERED, std::memory_order_release);
    return std::move(desc);
}

SchedulePass OperatorSchedule(OpSchedule& schedule, MsgManager& msgManager, OffloadThreadPool& pool,
                              const std::function<void()>& onDone)
{
    SchedulePass pass;
    for (auto& op : schedule) {
        // A refused answer ended the queue's channel: nothing starts after
        // it, so no block is handed out under an id the link may give again.
        if (op->State() == OP_STATE_NEW && pass.status == ZOK_SUCCESS) {
            op->Start(pool, onDone);
            ++pass.progressed;
        }
        if (op->State() != OP_STATE_DONE) {
            continue;
        }
        MsgDescPtr answer = op->TakeAnswer();
        ZOK_LOG_DEBUG << "Executor send response, msgId = " << answer->MsgId() << ", status = " << answer->status
                      << ", result = " << reinterpret_cast<void*>(answer->result);
        // The descriptor is given back to the pool even when the send fails.
        if (msgManager.Send(answer) != 0) {
            pass.status = ZOK_ERROR_ANSWER_SEND;
        }
        msgManager.Pool().PutMsgDesc(answer);
        ++pass.progressed;
    }
    // Only answered entries go. RUNNING ones stay for a later pass.
    schedule.remove_if([](const std::shared_ptr<OffloadOpTy>& op) { return op->State() == OP_STATE_ANSWERED; });
    return pass;
}

}  // namespace Zok::Offload::Device
