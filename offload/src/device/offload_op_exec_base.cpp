/*
 * Builds the executor object for one received operation. GetOpExec picks a constructor by
 * operation type, casts the raw message data to the record that type expects and takes from the
 * caller's start value what the operation needs: allocations, images, the destroyed set or the
 * executor callback. Null data, an unknown type, a start value of the wrong kind or a missing
 * piece all yield a plain OffloadOpExecBase, whose Run returns ZOK_ERROR_OP_RUN, so callers get a
 * non-null object in every case.
 */
#include "offload_op_exec_base.h"

#include "offload_op_control_exec.h"
#include "offload_op_func_exec.h"
#include "offload_op_load_image.h"
#include "offload_op_memory_exec.h"
#include "offload_op_queue_exec.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

using ExecPtr = std::unique_ptr<OffloadOpExecBase>;

// The start value of the kind an operation needs, or null when the caller
// passed none or another kind.
template <typename T>
T* StartValAs(std::unique_ptr<StartValBase>& startVal)
{
    // dynamic_cast gives null when the start value is of another kind, and also for an empty
    // pointer.
    return dynamic_cast<T*>(startVal.get());
}

template <typename Record>
Record* RecordOf(const OpData& opData)
{
    // The cast is unchecked; it is right only when opType matches the layout of the message data.
    return static_cast<Record*>(opData.data);
}

ExecPtr MakeInitDevice(const OpData& opData, std::unique_ptr<StartValBase>& startVal)
{
    auto* init = StartValAs<InitStartVal>(startVal);
    if (init == nullptr) {
        return nullptr;
    }
    return std::make_unique<OffloadOpInitDeviceExec>(RecordOf<OffloadOpInitDeviceData>(opData), init->createExecutor);
}

template <typename Exec, typename Record, typename Val>
ExecPtr MakeWithAllocations(const OpData& opData, std::unique_ptr<StartValBase>& startVal)
{
    auto* value = StartValAs<Val>(startVal);
    if (value == nullptr || value->allocations == nullptr) {
        return nullptr;
    }
    return std::make_unique<Exec>(RecordOf<Record>(opData), value->allocations);
}

template <typename Exec, typename Val>
ExecPtr MakeWithImages(const OpData& opData, std::unique_ptr<StartValBase>& startVal)
{
    auto* value = StartValAs<Val>(startVal);
    if (value == nullptr || value->images == nullptr) {
        return nullptr;
    }
    return std::make_unique<Exec>(opData, value->images);
}

ExecPtr MakeFuncRun(const OpData& opData, std::unique_ptr<StartValBase>& startVal)
{
    auto* value = StartValAs<RunFuncStartVal>(startVal);
    if (value == nullptr || value->images == nullptr || value->allocations == nullptr) {
        return nullptr;
    }
    return std::make_unique<OffloadOpFuncRunExec>(opData, value->images, value->allocations);
}

ExecPtr MakeDestroy(const OpData& opData, std::unique_ptr<StartValBase>& startVal)
{
    auto* value = StartValAs<DestroyStartVal>(startVal);
    if (value == nullptr || value->destroyed == nullptr) {
        return nullptr;
    }
    return std::make_unique<OffloadOpDestroyExec>(RecordOf<DestroyData>(opData), value->destroyed);
}

ExecPtr MakeExec(uint32_t opType, const OpData& opData, std::unique_ptr<StartValBase>& startVal)
{
    switch (opType) {
        case OFFLOAD_OP_INIT_DEVICE:
            return MakeInitDevice(opData, startVal);
        case OFFLOAD_OP_GET_DEVICE_INFO:
            // GetDeviceInfo and Heartbeat need no start value.
            return std::make_unique<OffloadOpGetDeviceInfoExec>(RecordOf<VersionRecord>(opData));
        case OFFLOAD_OP_ALLOC:
            return MakeWithAllocations<OffloadOpAllocExec, AllocData, AllocStartVal>(opData, startVal);
        case OFFLOAD_OP_FREE:
            return MakeWithAllocations<OffloadOpFreeExec, FreeData, FreeStartVal>(opData, startVal);
        case OFFLOAD_OP_MEM_EXCHANGE:
            return MakeWithAllocations<OffloadOpMemExchangeExec, MemExchangeData, MemExchangeStartVal>(opData,
                                                                                                       startVal);
        case OFFLOAD_OP_DESTROY:
            return MakeDestroy(opData, startVal);
        case OFFLOAD_OP_FUNC_RUN:
            return MakeFuncRun(opData, startVal);
        case OFFLOAD_OP_GET_FUNC:
            return MakeWithImages<OffloadOpGetFuncExec, GetFuncStartVal>(opData, startVal);
        case OFFLOAD_OP_HEARTBEAT:
            return std::make_unique<OffloadOpHeartbeatExec>();
        case OFFLOAD_OP_LOAD_IMAGE:
            // The cast result, null included, is handed on; a null return still falls back in
            // GetOpExec.
            return MakeLoadImageExec(opData, StartValAs<LoadImageStartVal>(startVal));
        default:
            return nullptr;
    }
}

}  // namespace

ZokOffloadStatus OffloadOpExecBase::Run()
{
    // The fallback object's Run fails, so a bad operation reports an error instead of doing
    // nothing.
    return ZOK_ERROR_OP_RUN;
}

void OffloadOpExecBase::PrintOpInfo()
{
    ZOK_LOG_ERROR << "Operation Error";
}

std::unique_ptr<OffloadOpExecBase> GetOpExec(uint32_t opType, const OpData& opData,
                                             std::unique_ptr<StartValBase>& startVal)
{
    // Null data skips dispatch entirely.
    ExecPtr exec = opData.data != nullptr ? MakeExec(opType, opData, startVal) : nullptr;
    if (exec == nullptr) {
        ZOK_LOG_ERROR << "OffloadOpType error!";
        exec = std::make_unique<OffloadOpExecBase>();
    }
    return exec;
}

std::unique_ptr<OffloadOpExecBase> GetOpExec(uint32_t opType, void* opData, std::unique_ptr<StartValBase>& startVal)
{
    // A bare pointer is taken to span kSingleMessageMaxData bytes.
    return GetOpExec(opType, OpData{opData, kSingleMessageMaxData}, startVal);
}

}  // namespace Zok::Offload::Device
