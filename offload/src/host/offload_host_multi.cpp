/*
 * Sends operation data too large for one message as a train of full-size link messages that share
 * one message id. OffloadPrepare keeps a private copy of the data and one message buffer. OpRun
 * refills that buffer with each packet in turn through FillMultiPacket and offers it, keeping
 * packetsSent between calls so that a deferred send resumes at the same packet. MakeHostOp picks
 * this descriptor or the single-message one by data size.
 */
#include "offload_host_multi.h"

#include <new>

#include "multi_packet.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Host {

ZokOffloadStatus OffloadHostMulti::OffloadPrepare(const void* data, uint64_t size)
{
    Free(message);
    message = nullptr;
    // The message holds a full link message's worth of data and carries the operation type shifted
    // by kMultiPacketTypeOffset; any message from an earlier call is freed first.
    ZokOffloadStatus status = Create(kLinkMessageSize - kOpHeaderSize, opType + kMultiPacketTypeOffset, message);
    if (status != ZOK_SUCCESS) {
        return status;
    }
    messageLength = kLinkMessageSize;
    ZOK_LOG_DEBUG << "Create multi-packet message, msgId = " << message->msgId
                  << ", offloadOpType = " << opType + kMultiPacketTypeOffset << ", dataLength = " << size
                  << ", offload ptr = " << static_cast<const void*>(this);
    if (size == 0) {
        ZOK_LOG_ERROR << "Invalid data length, opDataLength = " << size;
        return ZOK_ERROR_ALLOC;
    }
    // nothrow makes a failed allocation return ZOK_ERROR_ALLOC instead of throwing.
    dataCopy.reset(new (std::nothrow) uint8_t[size]);
    if (dataCopy == nullptr) {
        ZOK_LOG_ERROR << "Failed to alloc buffer, size = " << size;
        return ZOK_ERROR_ALLOC;
    }
    dataSize = size;
    // OpRun builds every packet from this copy, never from the caller's buffer.
    int ret = BoundedCopy(dataCopy.get(), size, data, size);
    if (ret != EOK) {
        ZOK_LOG_ERROR << "memcpy_s failed, ret is " << ret;
        return ZOK_ERROR_MEMCPY;
    }
    packetCount = MultiPacketCount(size);
    // Reset so that a repeated prepare sends its train from the first packet.
    packetsSent = 0;
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadHostMulti::OpRun(uint32_t deviceId, uint32_t queueId)
{
    if (message == nullptr || dataCopy == nullptr) {
        return FailUnsent(ZOK_ERROR_LINK_SEND);
    }
    state.store(OP_SENT);
    uint32_t msgId = message->msgId;
    while (packetsSent < packetCount) {
        ZokOffloadStatus filled = FillMultiPacket(dataCopy.get(), dataSize, packetsSent, message, kLinkMessageSize);
        if (filled != ZOK_SUCCESS) {
            return FailUnsent(filled);
        }
        // Only the last packet asks for the answer that completes the descriptor.
        bool last = packetsSent + 1 == packetCount;
        ZokLinkDataCtx ctx;
        ctx.hostVAddr = reinterpret_cast<uint64_t>(message);
        ctx.len = static_cast<int32_t>(kLinkMessageSize);
        // Earlier packets carry no callback, so only the last packet's completion reaches this
        // descriptor.
        ctx.callback = last ? OffloadDescriptorCallback : nullptr;
        ctx.ctx = last ? this : nullptr;
        int res = Offer(deviceId, queueId, ctx);
        if (res == kOfferLater) {
            // Nothing of this packet reached the link and no answer is due yet.
            state.store(OP_CREATED);
            // packetsSent was not advanced, so the next OpRun refills and offers this same packet.
            return kOpRunLater;
        }
        ZOK_LOG_DEBUG << "OffloadHostMulti send message, deviceId = " << deviceId << ", queueId = " << queueId
                      << ", msgId = " << msgId << ", offloadOpType = " << opType + kMultiPacketTypeOffset
                      << ", dataSize = " << kLinkMessageSize << ", sendRes = " << res;
        if (res != 0) {
            return FailUnsent(ZOK_ERROR_LINK_SEND);
        }
        ++packetsSent;
    }
    ZOK_LOG_DEBUG << "Send multi message, msgId = " << msgId << ", offloadOpType = " << opType + kMultiPacketTypeOffset
                  << ", dataSize = " << kLinkMessageSize << ", numPacket = " << packetCount;
    return ZOK_SUCCESS;
}

std::unique_ptr<OffloadHostOp> MakeHostOp(uint32_t opType, uint64_t dataSize)
{
    if (NeedsMultiPacket(dataSize)) {
        return std::make_unique<OffloadHostMulti>(opType);
    }
    return std::make_unique<OffloadHostOp>(opType);
}

}  // namespace Zok::Offload::Host
