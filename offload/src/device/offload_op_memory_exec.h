// Device memory operations of a work queue: Alloc hands out heap blocks of the
// executor process, Free releases only blocks handed out on the same queue,
// MemExchange copies between two ranges inside such blocks. All run on the
// queue's thread.
#pragma once

#include "offload_op_exec_base.h"

namespace Zok::Offload::Device {

class OffloadOpAllocExec : public OffloadOpExecBase {
public:
    OffloadOpAllocExec(AllocData* data, AllocationSet* allocations) : data(data), allocations(allocations) {}
    void GetResult(uint64_t& value) override { value = result; }
    ZokOffloadStatus Run() override;
    void PrintOpInfo() override;

private:
    AllocData* data;
    AllocationSet* allocations;
    uint64_t result = 0;
};

class OffloadOpFreeExec : public OffloadOpExecBase {
public:
    OffloadOpFreeExec(const FreeData* data, AllocationSet* allocations) : data(data), allocations(allocations) {}
    ZokOffloadStatus Run() override;
    void PrintOpInfo() override;

private:
    const FreeData* data;
    AllocationSet* allocations;
};

class OffloadOpMemExchangeExec : public OffloadOpExecBase {
public:
    OffloadOpMemExchangeExec(const MemExchangeData* data, const AllocationSet* allocations)
        : data(data), allocations(allocations)
    {
    }
    ZokOffloadStatus Run() override;
    void PrintOpInfo() override;

private:
    const MemExchangeData* data;
    const AllocationSet* allocations;
};

}  // namespace Zok::Offload::Device
