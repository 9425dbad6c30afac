// Operation executors: one small object per received operation, made by
// GetOpExec from the operation type, the operation's data and a start value
// through which the owner hands over the state the operation works on.
//
// Every caller drives an executor in one order: PreRun when the operation is
// parsed, Run, PrintOpInfo after a non-zero Run, then GetResult into the
// answer whatever Run returned. PostRun only when an operation is dropped
// before it was answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "offload_op_message.h"
#include "zok_offload_status.h"

namespace Zok::Offload::Device {

// The executor's image holder (C image, Java image, the functions GetFunc
// handed out), shared by all work queues of an executor process.
struct ImageInfoTy;
// The blocks Alloc handed out on one work queue.
class AllocationSet;
// One work queue's state (allocation set, destroyed flag, image holder).
struct ExecutorOpState;

class OffloadOpExecBase {
public:
    OffloadOpExecBase() = default;
    virtual ~OffloadOpExecBase() = default;
    OffloadOpExecBase(const OffloadOpExecBase&) = delete;
    OffloadOpExecBase& operator=(const OffloadOpExecBase&) = delete;

    // Checks made on the queue thread when the operation is parsed, before it
    // is scheduled; callers do not act on the result.
    virtual ZokOffloadStatus PreRun() { return ZOK_SUCCESS; }
    // Writes the answer's 64-bit value; the base leaves it as it is.
    virtual void GetResult(uint64_t& result) { (void)result; }
    // 2403 for an operation type nobody serves.
    virtual ZokOffloadStatus Run();
    virtual void PostRun() {}
    // Logs the operation's input after a failed Run.
    virtual void PrintOpInfo();
};

class StartValBase {
public:
    StartValBase() = default;
    virtual ~StartValBase() = default;
    StartValBase(const StartValBase&) = delete;
    StartValBase& operator=(const StartValBase&) = delete;
};

// The daemon's executor creation: (requesting user, InitDevice record) -> status.
using CreateExecutorFunc = std::function<ZokOffloadStatus(std::string, OffloadOpInitDeviceData)>;

class InitStartVal : public StartValBase {
public:
    explicit InitStartVal(CreateExecutorFunc createExecutor) : createExecutor(std::move(createExecutor)) {}
    CreateExecutorFunc createExecutor;
};

// Image and function operations work on the executor's image holder.
class ImageStartVal : public StartValBase {
public:
    explicit ImageStartVal(ImageInfoTy* images) : images(images) {}
    ImageInfoTy* images;
};
class LoadImageStartVal : public ImageStartVal {
public:
    using ImageStartVal::ImageStartVal;
};
class GetFuncStartVal : public ImageStartVal {
public:
    using ImageStartVal::ImageStartVal;
};
// A call may use any memory of its queue: it holds the queue's blocks.
class RunFuncStartVal : public ImageStartVal {
public:
    RunFuncStartVal(ImageInfoTy* images, AllocationSet* allocations) : ImageStartVal(images), allocations(allocations)
    {
    }
    AllocationSet* allocations;
};

// Memory operations work on the queue's allocation set. MemExchange gets it
// too, so that it copies only inside blocks handed out on its queue.
class AllocationStartVal : public StartValBase {
public:
    explicit AllocationStartVal(AllocationSet* allocations) : allocations(allocations) {}
    AllocationSet* allocations;
};
class AllocStartVal : public AllocationStartVal {
public:
    using AllocationStartVal::AllocationStartVal;
};
class FreeStartVal : public AllocationStartVal {
public:
    using AllocationStartVal::AllocationStartVal;
};
class MemExchangeStartVal : public AllocationStartVal {
public:
    using AllocationStartVal::AllocationStartVal;
};

class DestroyStartVal : public StartValBase {
public:
    explicit DestroyStartVal(bool* destroyed) : destroyed(destroyed) {}
    bool* destroyed;
};

// The operation's data as received: a single message carries 248 bytes after
// its header, a joined multi-packet message its whole data size. Records with
// their own length fields are checked against `size` before they are read.
struct OpData {
    void* data;
    uint64_t size;
};

// Makes the executor of opType over its data. The start value is read, not
// consumed. A type nobody serves, or a start value of the wrong kind, yields
// the base object, whose Run answers 2403.
std::unique_ptr<OffloadOpExecBase> GetOpExec(uint32_t opType, const OpData& opData,
                                             std::unique_ptr<StartValBase>& startVal);
// A single message's data (248 bytes), as channel 0 receives it.
std::unique_ptr<OffloadOpExecBase> GetOpExec(uint32_t opType, void* opData, std::unique_ptr<StartValBase>& startVal);

// The start value a work-queue operation of opType needs from its queue's
// state; empty for the types that need none.
std::unique_ptr<StartValBase> CreateStartVal(uint32_t opType, ExecutorOpState& opState);

}  // namespace Zok::Offload::Device
