/*
 * Builds and frees request records, taking each frame from a data channel's pool or from
 * LinkReqHead's own allocation, and moves a record's atomic state so that a request completes at
 * most once. Finish moves a waiting record to finished and runs nothing. Claim moves it to
 * completing, for a caller that runs the callback itself and then calls Done. Complete is Finish
 * followed by the callback.
 */
#include "host_msg_ctx.h"

#include <cerrno>
#include <new>
#include <utility>

#include "zok_log.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

MsgCtx* MsgCtx::Create(int opCode, ZokLinkCallBack func, void* userCtx, int payloadLen, char flag,
                       std::shared_ptr<HostFramePool> pool)
{
    auto* msgCtx = new (std::nothrow) MsgCtx();
    if (msgCtx == nullptr) {
        ZOK_LOG_ERROR << "[LINK]New msgCtx failed. opCode=" << opCode;
        return nullptr;
    }
    msgCtx->opCode = opCode;
    msgCtx->offloadFunc = func;
    msgCtx->offloadCtx = userCtx;
    // No pool, or a negative payload length, uses CreateSocketReq; only a non-negative length is
    // sized from the pool.
    if (pool == nullptr || payloadLen < 0) {
        msgCtx->req = LinkReqHead::CreateSocketReq(static_cast<unsigned short>(opCode), payloadLen, msgCtx, flag);
    } else {
        // frameCapacity gets the rounded block size, which Destroy hands back to Put so the block
        // is filed under the same key.
        void* block = pool->Get(LinkReqHead::kSize + static_cast<size_t>(payloadLen), msgCtx->frameCapacity);
        if (block == nullptr) {
            ZOK_LOG_ERROR << "[LINK]Create socket req, malloc req failed. errno=" << errno;
        } else {
            msgCtx->req = LinkReqHead::InitSocketReq(block, static_cast<unsigned short>(opCode),
                                                     static_cast<uint32_t>(payloadLen), msgCtx, flag);
            msgCtx->framePool = std::move(pool);
        }
    }
    // A record whose frame could not be made is freed here, so a non-null result always carries a
    // frame.
    if (msgCtx->req == nullptr) {
        delete msgCtx;
        return nullptr;
    }
    return msgCtx;
}

void MsgCtx::Destroy(MsgCtx* msgCtx)
{
    if (msgCtx == nullptr) {
        return;
    }
    // A record with a pool returns its frame to that pool; any other record frees it through
    // LinkReqHead.
    if (msgCtx->framePool != nullptr) {
        msgCtx->framePool->Put(msgCtx->req, msgCtx->frameCapacity);
    } else {
        LinkReqHead::DestroySocketReq(msgCtx->req);
    }
    delete msgCtx;
}

bool MsgCtx::ReadAnswerFits(const LinkRespHead* resp) const
{
    // A negative dmaSize never fits; otherwise the answer length must equal dmaSize exactly, so a
    // short or long data answer is rejected.
    return resp->Magic() == kLinkRespDataMagic && dmaSize >= 0 && resp->Length() == static_cast<uint32_t>(dmaSize);
}

bool MsgCtx::Claim()
{
    int expected = kStateWaiting;
    return state.compare_exchange_strong(expected, kStateCompleting);
}

bool MsgCtx::Finish()
{
    int expected = kStateWaiting;
    return state.compare_exchange_strong(expected, kStateFinished);
}

bool MsgCtx::Complete(unsigned short status, unsigned long result)
{
    if (!Finish()) {
        return false;
    }
    if (offloadFunc != nullptr) {
        offloadFunc(offloadCtx, status, result);
    }
    return true;
}

}  // namespace Zok::Offload::Socket::Host::Api::V1
