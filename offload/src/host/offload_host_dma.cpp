/*
 * Runs one bulk copy between host and device memory as a train of link read or write requests of
 * kDmaChunkSize bytes each, all handed to the link in one OpRun pass. Each request carries this
 * descriptor as its completion context, so OffloadCallback counts arrivals against expected and
 * reports the copy done only at the last one. When the link refuses a request, RefuseRest lowers
 * expected to the requests already issued, so those still finish the descriptor and the refusal
 * stays its result.
 */
#include "offload_host_dma.h"

#include <algorithm>

#include "host_link.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

const void* AsPtr(uint64_t addr)
{
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(addr));
}

}  // namespace

ZokOffloadStatus CheckCopy(const MemExchangeData& copy)
{
    // Example: a srcLen of 0x7FFF0000 (32767 chunks) passes and one byte more is refused, as is
    // any copy whose two lengths differ.
    if (copy.dstAddr == 0 || copy.srcAddr == 0 || copy.dstLen != copy.srcLen || copy.srcLen == 0 ||
        copy.srcLen > kMaxCopyLength) {
        ZOK_LOG_ERROR << "Invalid copy, dstAddr = " << AsPtr(copy.dstAddr) << ", dstLen = " << copy.dstLen
                      << ", srcAddr = " << AsPtr(copy.srcAddr) << ", srcLen = " << copy.srcLen;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    return ZOK_SUCCESS;
}

// expected rounds up: a srcLen of 150000 gives (150000 + 65535) / 65536 = 3 chunks of 65536, 65536
// and 18928 bytes.
OffloadHostDma::OffloadHostDma(const MemExchangeData& copy, uint32_t direction)
    : copy(copy), direction(direction), expected((copy.srcLen + kDmaChunkSize - 1) / kDmaChunkSize)
{
    ZOK_LOG_DEBUG << "Create Offload Dma, Op = " << direction << ", dstAddr = " << AsPtr(copy.dstAddr)
                  << ", dstLen = " << copy.dstLen << ", srcAddr = " << AsPtr(copy.srcAddr)
                  << ", srcLen = " << copy.srcLen << ", offload ptr = " << static_cast<const void*>(this);
}

ZokOffloadStatus OffloadHostDma::OpRun(uint32_t deviceId, uint32_t queueId)
{
    ZOK_LOG_DEBUG << "Run Offload Dma, offload ptr = " << static_cast<const void*>(this) << ", queueId = " << queueId;
    ZokOffloadStatus checked = CheckCopy(copy);
    if (checked != ZOK_SUCCESS) {
        return FailUnsent(checked);
    }
    if (direction != DMA_READ && direction != DMA_WRITE) {
        return FailUnsent(ZOK_SUCCESS);
    }
    bool read = direction == DMA_READ;
    uint64_t hostAddr = read ? copy.dstAddr : copy.srcAddr;
    uint64_t deviceAddr = read ? copy.srcAddr : copy.dstAddr;
    auto& link = HostLink();
    // Marked sent before the first request reaches the link, so any completion that request
    // triggers finds the descriptor already sent.
    state.store(OP_SENT);
    for (uint64_t offset = 0; offset < copy.srcLen; offset += kDmaChunkSize) {
        ZokLinkDataCtx ctx;
        ctx.hostVAddr = hostAddr + offset;
        ctx.deviceVAddr = deviceAddr + offset;
        // Only the last chunk can be shorter, and every length is at most 65536, so the int32_t
        // cast keeps its value.
        ctx.len = static_cast<int32_t>(std::min(kDmaChunkSize, copy.srcLen - offset));
        ctx.callback = OffloadDescriptorCallback;
        ctx.ctx = this;
        int res = read ? link.read(static_cast<int>(deviceId), static_cast<int>(queueId), ctx)
                       : link.write(static_cast<int>(deviceId), static_cast<int>(queueId), ctx);
        if (res != 0) {
            ZOK_LOG_ERROR << (read ? "ZokLinkRead" : "ZokLinkWrite") << " return fail, res = " << res;
            // offset / kDmaChunkSize counts the chunks already issued: a refusal at offset 131072
            // leaves 2 chunks to complete the descriptor.
            return RefuseRest(offset / kDmaChunkSize, read ? ZOK_ERROR_LINK_READ : ZOK_ERROR_LINK_WRITE);
        }
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadHostDma::RefuseRest(uint64_t issued, ZokOffloadStatus code)
{
    // The chunks on the wire still write into this descriptor: it stays sent
    // until the last of them has completed.
    std::lock_guard<std::mutex> guard(lock);
    result = code;
    refused = true;
    expected = issued;
    // Every issued chunk may already have completed, or none was issued because the first was
    // refused, so the descriptor completes here; otherwise the last callback completes it.
    if (arrived == expected) {
        DoneLocked();
    }
    return code;
}

uint32_t OffloadHostDma::OffloadCallback(ZokOffloadStatus status, Data64Type& /* result */)
{
    ZOK_LOG_DEBUG << "OffloadHostDma callback, status = " << status << ", srcAddr = " << AsPtr(copy.srcAddr)
                  << ", dstAddr = " << AsPtr(copy.dstAddr) << ", len = " << copy.srcLen;
    if (status != ZOK_SUCCESS) {
        // After a refusal the link's code is kept; otherwise each failing chunk's status
        // overwrites the result, so the last failure to arrive wins.
        result = refused ? result : status;
        ZOK_LOG_ERROR << "Failed to OffloadHostDma, status = " << status << ", srcAddr = " << AsPtr(copy.srcAddr)
                      << ", dstAddr = " << AsPtr(copy.dstAddr) << ", len = " << copy.srcLen;
    }
    ++arrived;
    // COMPLETION_MORE keeps the descriptor waiting; only the final arrival chooses between
    // abandoned and done through IsFailed.
    if (arrived < expected) {
        return COMPLETION_MORE;
    }
    return IsFailed() ? COMPLETION_ABANDONED : COMPLETION_DONE;
}

}  // namespace Zok::Offload::Host
