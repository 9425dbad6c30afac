#include "offload_op_memory_exec.h"

#include <cstring>

#include "allocation_set.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

void* AsPointer(uint64_t addr)
{
    return reinterpret_cast<void*>(addr);
}

// Both ranges lie inside device blocks, so neither wraps.
bool RangesOverlap(uint64_t a, uint64_t aLen, uint64_t b, uint64_t bLen)
{
    return a < b + bLen && b < a + aLen;
}

}  // namespace

ZokOffloadStatus OffloadOpAllocExec::Run()
{
    // The size is taken whole, as the host wrote it: a size the host cannot
    // send (above 2^31 - 1) is refused, never cut to its low bits.
    void* block = allocations->Allocate(data->size);
    if (block == nullptr) {
        ZOK_LOG_ERROR << "malloc failed!";
        return ZOK_ERROR_DEVICE_ALLOC;
    }
    result = reinterpret_cast<uint64_t>(block);
    data->devicePtr = result;
    ZOK_LOG_DEBUG << "alloc device memory: devicePtr is " << block << ", Size is " << data->size;
    return ZOK_SUCCESS;
}

void OffloadOpAllocExec::PrintOpInfo()
{
    ZOK_LOG_ERROR << "Operation Alloc, allocData.size = " << data->size;
}

ZokOffloadStatus OffloadOpFreeExec::Run()
{
    void* block = AsPointer(data->devicePtr);
    if (!allocations->Release(data->devicePtr)) {
        return ZOK_ERROR_DEVICE_FREE;
    }
    ZOK_LOG_DEBUG << "free device memory: devicePtr is " << block;
    return ZOK_SUCCESS;
}

void OffloadOpFreeExec::PrintOpInfo()
{
    ZOK_LOG_ERROR << "Operation Free, free addr is " << AsPointer(data->devicePtr);
}

ZokOffloadStatus OffloadOpMemExchangeExec::Run()
{
    // Both ranges must lie in memory handed out on this queue: the addresses
    // come from the host and would otherwise reach any byte of the process.
    if (!allocations->Contains(data->dstAddr, data->dstLen) || !allocations->Contains(data->srcAddr, data->srcLen)) {
        ZOK_LOG_ERROR << "MemExchange range outside the device memory of this queue";
        return ZOK_ERROR_MEM_EXCHANGE;
    }
    // What a bounded copy refuses is refused here, before anything is
    // touched: the bounded copy would clear the destination when it refuses.
    const char* refusal = nullptr;
    if (data->srcLen > data->dstLen) {
        refusal = "source longer than destination";
    } else if (RangesOverlap(data->dstAddr, data->dstLen, data->srcAddr, data->srcLen)) {
        refusal = "ranges overlap";
    }
    if (refusal != nullptr) {
        ZOK_LOG_ERROR << "memcpy_s error code is " << refusal;
        return ZOK_ERROR_MEM_EXCHANGE;
    }
    std::memcpy(AsPointer(data->dstAddr), AsPointer(data->srcAddr), data->srcLen);
    ZOK_LOG_DEBUG << "copy Addr " << AsPointer(data->srcAddr) << " Size " << data->srcLen << " to Addr "
                  << AsPointer(data->dstAddr);
    return ZOK_SUCCESS;
}

void OffloadOpMemExchangeExec::PrintOpInfo()
{
    ZOK_LOG_ERROR << "Operation MemExchange error , dstAddr is " << AsPointer(data->dstAddr) << ", dstLen is "
                  << data->dstLen << ", srcAddr is " << AsPointer(data->srcAddr) << ", srcLen is " << data->srcLen;
}

}  // namespace Zok::Offload::Device
