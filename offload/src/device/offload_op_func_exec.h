// Function lookup and run. GetFunc resolves a name in the executor's C image
// and remembers the address; FuncRun calls only remembered addresses, through
// libffi, on a worker or a thread of its own.
#pragma once

#include "allocation_set.h"
#include "offload_op_exec_base.h"

namespace Zok::Offload::Device {

class OffloadOpGetFuncExec : public OffloadOpExecBase {
public:
    OffloadOpGetFuncExec(const OpData& data, ImageInfoTy* imageState) : data(data), imageState(imageState) {}
    void GetResult(uint64_t& value) override { value = result; }
    ZokOffloadStatus Run() override;
    void PrintOpInfo() override;

private:
    OpData data;
    ImageInfoTy* imageState;
    std::string name;
    uint64_t result = 0;
};

class OffloadOpFuncRunExec : public OffloadOpExecBase {
public:
    OffloadOpFuncRunExec(const OpData& data, ImageInfoTy* imageState, AllocationSet* allocations)
        : data(data), imageState(imageState), allocations(allocations)
    {
    }
    // On the queue's thread, when parsed: is the address one GetFunc
    // answered? From here the call holds its queue's blocks.
    ZokOffloadStatus PreRun() override;
    ZokOffloadStatus Run() override;
    void PrintOpInfo() override;

private:
    const RunData* Record() const { return static_cast<const RunData*>(data.data); }
    // The argument words fit in what arrived.
    bool ArgsReceived() const;

    OpData data;
    ImageInfoTy* imageState;
    AllocationSet* allocations;
    // Blocks of the queue freed while the call is parsed, waiting or running
    // stay until it ends.
    BlockReleaser::Hold blocksHeld;
    bool known = false;
};

}  // namespace Zok::Offload::Device
