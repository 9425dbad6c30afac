#include "host_msg_ctx.h"

#include <new>

#include "zok_log.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

MsgCtx* MsgCtx::Create(int opCode, ZokLinkCallBack func, void* userCtx, int payloadLen, char flag)
{
    auto* msgCtx = new (std::nothrow) MsgCtx();
    if (msgCtx == nullptr) {
        ZOK_LOG_ERROR << "[LINK]New msgCtx failed. opCode=" << opCode;
        return nullptr;
    }
    msgCtx->opCode = opCode;
    msgCtx->offloadFunc = func;
    msgCtx->offloadCtx = userCtx;
    msgCtx->req = LinkReqHead::CreateSocketReq(static_cast<unsigned short>(opCode), payloadLen, msgCtx, flag);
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
    LinkReqHead::DestroySocketReq(msgCtx->req);
    delete msgCtx;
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
