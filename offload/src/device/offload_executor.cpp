/*
 * Runs one work queue's thread. Init builds the queue's operation state, message manager and
 * waker, then claims the channel. MainLoop repeats four steps each pass: receive, turn messages
 * into operations, schedule them, and run the heartbeat pass; it sleeps in the link only when a
 * pass received nothing and moved nothing. ReceiveData fills the manager's ready list,
 * ParseRcvData drains that list into opState->schedule, and OperatorSchedule drives the schedule
 * with a callback that wakes this thread. The waker is open only between a successful claim and
 * the end of the loop.
 */
#include "offload_executor.h"

#include "zok_link_target_if.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

// Types from OFFLOAD_OP_LOAD_IMAGE through OFFLOAD_OP_HEARTBEAT inclusive are accepted here; any
// other valid message is answered with ZOK_ERROR_INVALID_OPERATION instead of being run.
bool ServedOnQueue(uint32_t opType)
{
    return opType >= OFFLOAD_OP_LOAD_IMAGE && opType <= OFFLOAD_OP_HEARTBEAT;
}

}  // namespace

const char* const kExecutorLoopName = "executor";

void QueueWaker::Open()
{
    std::lock_guard<std::mutex> guard(lock);
    open = true;
}

void QueueWaker::Close()
{
    std::lock_guard<std::mutex> guard(lock);
    open = false;
}

// Wake takes the same lock as Close, so once Close has returned no later Wake reaches
// ZokLinkRecvWake for this queue id.
void QueueWaker::Wake()
{
    std::lock_guard<std::mutex> guard(lock);
    if (open) {
        ZokLinkRecvWake(static_cast<int>(queueId));
    }
}

OffloadExecutor::OffloadExecutor() : OffloadExecutor(Options{}) {}

OffloadExecutor::OffloadExecutor(const Options& options)
    : OffloadHeartbeatLoopManager<unsigned int>(kExecutorLoopName, kHeartbeatSilenceLimitS, kHeartbeatProbeLimit,
                                                kHeartbeatProbeIntervalS, *options.clock),
      options(options)
{
}

OffloadExecutor::~OffloadExecutor()
{
    ZOK_LOG_DEBUG << "start ~OffloadExecutor()";
    opState.reset();
}

// Calling Init again drops the previous state first. If the claim fails, the waker stays closed
// and no heartbeat entry is added.
void OffloadExecutor::Init(const QueueStartRecord& start)
{
    ZOK_LOG_DEBUG << "executor init start!";
    opState.reset();
    opState = std::make_unique<ExecutorOpState>(start.images, start.record, start.queueId, start.workerCount,
                                                options.poolLimits);
    waker = std::make_shared<QueueWaker>(start.queueId);
    opState->msgManager = std::make_unique<MsgManager>(start.deviceType, start.queueId, *options.clock);
    if (opState->msgManager->Init() != ZOK_SUCCESS) {
        return;
    }
    waker->Open();
    // The heartbeat entry is keyed by heartbeatId (0 here); ParseRcvData refreshes it with Update
    // whenever messages arrived.
    Add(heartbeatId, heartbeatId);
}

void OffloadExecutor::Wake()
{
    if (waker != nullptr) {
        waker->Wake();
    }
}

bool OffloadExecutor::Stopped() const
{
    // With no record, only the destroyed flag can stop the loop.
    return opState->destroyed || (opState->record != nullptr && !opState->record->running.load());
}

ZokOffloadStatus OffloadExecutor::MainLoop()
{
    ZOK_LOG_DEBUG << "executor mainLoop start!";
    // `running` is true from the record's creation; it is not set again here,
    // so a stop that came before the thread started is not lost.
    ZokOffloadStatus result = ZOK_SUCCESS;
    uint32_t queueId = opState->msgManager->QueueId();
    while (!Stopped()) {
        uint32_t received = 0;
        uint32_t progressed = 0;
        // A link receive failure, or too many invalid messages, ends the loop with that code.
        result = ReceiveData(received);
        if (result != ZOK_SUCCESS) {
            break;
        }
        ParseRcvData();
        result = OperatorSchedule(progressed);
        if (result != ZOK_SUCCESS) {
            break;
        }
        // The heartbeat pass of the idle step; the idle sleep is the wait below.
        result = RunScheduledTasks(NowNs());
        // Any other result of the heartbeat pass is dropped below, so only a lost heartbeat ends
        // the loop here.
        if (result == ZOK_ERROR_TARGET_LOST) {
            ZOK_LOG_ERROR << "The heartbeat is lost, exit.";
            break;
        }
        result = ZOK_SUCCESS;
        // Sleep only after an empty pass. The wait lasts at most idleWait (1000 ms by default) and
        // Wake cuts it short. Stopped is checked again so a stop seen during this pass does not
        // cost a full wait.
        if (received == 0 && progressed == 0 && !Stopped()) {
            ZokLinkRecvWait(static_cast<int>(queueId), static_cast<uint32_t>(options.idleWait.count()));
        }
    }
    // Closing before running is cleared means that once the manager sees the loop ended, Wake no
    // longer touches the channel.
    waker->Close();
    bool running = opState->record != nullptr && opState->record->running.load();
    ZOK_LOG_INFO << "offload executor end, destroy status=" << opState->destroyed << ", loop flag=" << running
                 << ", res=" << result;
    if (opState->record != nullptr) {
        opState->record->running.store(false);
    }
    return result;
}

ZokOffloadStatus OffloadExecutor::ReceiveData(uint32_t& received)
{
    MsgManager& manager = *opState->msgManager;
    uint64_t bytes = 0;
    uint32_t invalid = 0;
    // Packets absorbed into an unfinished join are not counted, so one pass may read more than 256
    // link messages.
    while (received < kMaxRecvPerPass) {
        MsgDescPtr desc = manager.Pool().GetMsgDesc();
        // An empty pool ends only this pass; the next pass tries again.
        if (desc == nullptr) {
            ZOK_LOG_ERROR << "Get MsgMemory failed!";
            break;
        }
        int ret = manager.Recv(desc);
        // Zero means no message waited, so the unused descriptor goes back to the pool.
        if (ret <= 0) {
            manager.Pool().PutMsgDesc(desc);
            if (ret < 0) {
                return ZOK_ERROR_LINK_RECV;
            }
            break;
        }
        if (desc->OpType() >= kMultiPacketTypeOffset) {
            desc = manager.JoinPacket(desc);
            if (desc == nullptr) {
                continue;  // not complete yet: neither counted nor answered
            }
        }
        // Descriptors a refused join already marked invalid keep their own status. Out-of-range
        // ones are still queued so they get answered. The 64th such message in one pass ends the
        // thread.
        if (desc->valid && !ServedOnQueue(desc->OpType())) {
            ZOK_LOG_ERROR << "Invalid operation message, offloadOpType = " << desc->OpType()
                          << ", msgId = " << desc->MsgId();
            desc->valid = false;
            desc->status = ZOK_ERROR_INVALID_OPERATION;
            if (++invalid > kMaxInvalidPerPass) {
                ZOK_LOG_ERROR << "recv error msg too much, so end executor";
                return ZOK_ERROR_TOO_MANY_INVALID_MSGS;
            }
        }
        manager.ReadyList().push_back(std::move(desc));
        ++received;
        // For a joined message, ret is the size of its last packet only.
        bytes += static_cast<uint64_t>(ret);
    }
    if (bytes != 0) {
        SetIdleFlag(false);
        ZOK_LOG_DEBUG << "recvTime is " << received << ", recvTotalLen is " << bytes;
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadExecutor::ParseRcvData()
{
    std::list<MsgDescPtr>& ready = opState->msgManager->ReadyList();
    if (ready.empty()) {
        return ZOK_SUCCESS;
    }
    Update(heartbeatId);
    // Each ready descriptor becomes one schedule entry. A valid one gets an executor built from
    // its type and data, already past PreRun. An invalid one carries a null executor, so only its
    // preset status is answered.
    for (MsgDescPtr& desc : ready) {
        uint32_t type = desc->OpType();
        uint32_t msgId = desc->MsgId();
        std::unique_ptr<OffloadOpExecBase> exec;
        if (desc->valid) {
            std::unique_ptr<StartValBase> startVal = CreateStartVal(type, *opState);
            exec = GetOpExec(type, desc->Data(), startVal);
            exec->PreRun();
            ZOK_LOG_DEBUG << "add new offload OP, msgId is " << msgId << ", type is " << type;
        } else {
            ZOK_LOG_DEBUG << "add new respond OP, msgId is " << msgId << ", status is " << desc->status;
        }
        opState->schedule.push_back(std::make_shared<OffloadOpTy>(std::move(desc), std::move(exec)));
    }
    // The moves left empty pointers behind, so the list is cleared rather than reused.
    ready.clear();
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadExecutor::OperatorSchedule(uint32_t& progressed)
{
    // The callback holds its own shared_ptr copy of the waker, keeping the waker alive for as long
    // as the callback exists.
    std::shared_ptr<QueueWaker> wake = waker;
    SchedulePass pass = Device::OperatorSchedule(opState->schedule, *opState->msgManager, opState->pool,
                                                 [wake] { wake->Wake(); });
    progressed = pass.progressed;
    return pass.status;
}

ZokOffloadStatus OffloadExecutor::End()
{
    ZOK_LOG_INFO << "executor end start!";
    // The waker closes before the channel is released, so no wake targets a released id. Both
    // checks allow End without a successful Init.
    if (waker != nullptr) {
        waker->Close();
    }
    if (opState != nullptr && opState->msgManager != nullptr) {
        opState->msgManager->End();
    }
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Device
