/*
 * Carries an operation whose request fits one link message. OffloadPrepare builds the message from
 * the header and a copy of the data, OpRun offers it with this descriptor as completion context,
 * and OffloadCallback turns the device's answer into the result, through the handler set by
 * SetCallback when there is one. StoreResultPointer is a handler body that keeps a device address,
 * and MakeAllocData checks an allocation size before filling its record.
 */
#include "offload_host_op.h"

#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Host {

OffloadHostOp::~OffloadHostOp()
{
    Free(message);
}

ZokOffloadStatus OffloadHostOp::OffloadPrepare(const void* data, uint64_t size)
{
    // Checked before the old message is freed, so an oversized request leaves the prepared message
    // as it was.
    if (size > kSingleMessageMaxData) {
        ZOK_LOG_ERROR << "Invalid data length, opDataLength = " << size;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    auto dataLength = static_cast<uint32_t>(size);
    Free(message);
    message = nullptr;
    ZokOffloadStatus status = Create(dataLength, opType, message);
    if (status != ZOK_SUCCESS) {
        return status;
    }
    // With the 8-byte header, 16 data bytes make a 24-byte message.
    messageLength = dataLength + kOpHeaderSize;
    ZOK_LOG_DEBUG << "Create operation message, msgId = " << message->msgId << ", offloadOpType = " << opType
                  << ", opDataLength = " << size << ", offload ptr = " << static_cast<const void*>(this);
    int ret = BoundedCopy(message->Data(), dataLength, data, dataLength);
    if (ret != EOK) {
        ZOK_LOG_ERROR << "Failed to memcpy, src = " << data << ", dst = " << static_cast<const void*>(message->Data())
                      << ", size = " << size << ", ret = " << ret;
        return ZOK_ERROR_MEMCPY;
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadHostOp::OpRun(uint32_t deviceId, uint32_t queueId)
{
    if (message == nullptr) {
        return FailUnsent(ZOK_ERROR_LINK_SEND);
    }
    state.store(OP_SENT);
    ZokLinkDataCtx ctx;
    ctx.hostVAddr = reinterpret_cast<uint64_t>(message);
    ctx.len = static_cast<int32_t>(messageLength);
    ctx.callback = OffloadDescriptorCallback;
    ctx.ctx = this;
    // Read before the send: on channel 0 the answer may complete the
    // descriptor, and its owner delete it, as soon as the link takes it.
    uint32_t msgId = message->msgId;
    int res = Offer(deviceId, queueId, ctx);
    if (res == kOfferLater) {
        // Set back to created because nothing reached the link, so a later OpRun offers the same
        // message again.
        state.store(OP_CREATED);
        return kOpRunLater;
    }
    ZOK_LOG_DEBUG << "OffloadHostOp send message, deviceId = " << deviceId << ", queueId = " << queueId
                  << ", msgId = " << msgId << ", offloadOpType = " << opType << ", dataSize = " << ctx.len
                  << ", sendRes = " << res;
    return res == 0 ? ZOK_SUCCESS : FailUnsent(ZOK_ERROR_LINK_SEND);
}

uint32_t OffloadHostOp::OffloadCallback(ZokOffloadStatus status, Data64Type& answer)
{
    // A descriptor that has already failed, for example through a refused send, no longer runs the
    // handler.
    if (IsFailed()) {
        return COMPLETION_ABANDONED;
    }
    result = handler ? handler(status, answer) : status;
    ZOK_LOG_DEBUG << "Run operation callback, msgId = " << GetMsgId() << ", offload ptr = "
                  << static_cast<const void*>(this) << ", offloadStatus = " << result;
    return COMPLETION_DONE;
}

ZokOffloadStatus StoreResultPointer(AddressResult& out, ZokOffloadStatus status, Data64Type result)
{
    if (status != ZOK_SUCCESS) {
        return status;
    }
    out.Store(result);
    // The address is stored even when it is 0, and that case then fails with ZOK_ERROR_ALLOC.
    return result != 0 ? ZOK_SUCCESS : ZOK_ERROR_ALLOC;
}

ZokOffloadStatus MakeAllocData(uint64_t size, AllocData& data)
{
    // Example: 0x7FFFFFFF bytes pass and 0x80000000 is refused.
    if (size == 0 || size > kMaxAllocSize) {
        ZOK_LOG_ERROR << "Invalid allocation size, size = " << size;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    data = AllocData{size, 0};
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Host
