#include "offload_op_func_exec.h"

#include <mutex>
#include <utility>

#include "ffi_run.h"
#include "image_info.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

ZokOffloadStatus OffloadOpGetFuncExec::Run()
{
    auto* record = static_cast<GetFuncData*>(data.data);
    // The name and the NUL written after it must lie in what arrived.
    if (data.size < kGetFuncDataOverhead || record->len > data.size - kGetFuncDataOverhead) {
        ZOK_LOG_ERROR << "GetFunc name length beyond the received data, len = "
                      << (data.size < sizeof(GetFuncData) ? 0 : record->len) << ", dataLength = " << data.size;
        return ZOK_ERROR_FUNC_NOT_FOUND;
    }
    record->FuncName()[record->len] = '\0';
    name = record->FuncName();
    OffloadImage* image = nullptr;
    {
        std::lock_guard<std::mutex> guard(imageState->lock);
        image = imageState->cImage.get();
    }
    // An image in the slot stays until the holder ends.
    void* func = image != nullptr ? image->GetFunc(name) : nullptr;
    result = reinterpret_cast<uint64_t>(func);
    if (func == nullptr) {
        return ZOK_ERROR_FUNC_NOT_FOUND;
    }
    ZOK_LOG_DEBUG << "get func success, funcPtr is " << func;
    std::lock_guard<std::mutex> guard(imageState->lock);
    imageState->functions.insert(func);
    return ZOK_SUCCESS;
}

void OffloadOpGetFuncExec::PrintOpInfo()
{
    ZOK_LOG_ERROR << "Operation Get Func, function name is " << name << ", ptr is "
                  << reinterpret_cast<void*>(result);
}

bool OffloadOpFuncRunExec::ArgsReceived() const
{
    // By division: the count comes from the host and may be any value.
    return data.size >= kRunDataHeadSize && Record()->argNum <= (data.size - kRunDataHeadSize) / kRunDataArgSize;
}

ZokOffloadStatus OffloadOpFuncRunExec::PreRun()
{
    blocksHeld = allocations->HoldForCall();
    if (data.size < kRunDataHeadSize) {
        return ZOK_SUCCESS;
    }
    void* func = reinterpret_cast<void*>(Record()->funcPtr);
    std::lock_guard<std::mutex> guard(imageState->lock);
    known = imageState->functions.count(func) != 0;
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadOpFuncRunExec::Run()
{
    // Released when the call has returned, whichever way Run ends.
    BlockReleaser::Hold held = std::move(blocksHeld);
    if (!ArgsReceived()) {
        ZOK_LOG_ERROR << "FuncRun argument count beyond the received data, dataLength = " << data.size;
        return ZOK_ERROR_FFI_PREPARE;
    }
    if (!known) {
        return ZOK_ERROR_UNKNOWN_FUNC;
    }
    const RunData* record = Record();
    // Nothing of the holder is touched after the count drops.
    imageState->callsRunning.fetch_add(1);
    ZokOffloadStatus status =
        FfiRun(FfiRunArgs{record->argNum, reinterpret_cast<void*>(record->funcPtr), record->Args()});
    imageState->callsRunning.fetch_sub(1);
    return status;
}

void OffloadOpFuncRunExec::PrintOpInfo()
{
    const RunData* record = data.size >= kRunDataHeadSize ? Record() : nullptr;
    ZOK_LOG_ERROR << "Operation FuncRun, Func addr is "
                  << reinterpret_cast<void*>(record != nullptr ? record->funcPtr : 0) << ", argsNum is "
                  << static_cast<int32_t>(record != nullptr ? record->argNum : 0);
}

}  // namespace Zok::Offload::Device
