/*
 * Implements the host offload runtime's link functions on top of the process-wide device table.
 * The device-table functions first start the link through InitDriverOnce; the channel and transfer
 * functions only check the device id against the table. Send, read and write each validate the
 * caller's request and build a request record. Its payload is a fixed-size message, a bulk
 * descriptor, or a descriptor followed by the bytes to write. The record goes to the device
 * through Submit, which frees it whenever the device refuses it. Errors come back as the small
 * negative codes below or as the device's own code.
 */
#include "zok_link_host_if.h"

#include <functional>
#include <memory>
#include <utility>

#include "link_device_manager.h"
#include "zok_log.h"
#include "zok_securec.h"

using Zok::Offload::Socket::LinkDmaDesc;
using Zok::Offload::Socket::LinkOpCode;
using Zok::Offload::Socket::Host::Api::V1::HostFramePool;
using Zok::Offload::Socket::Host::Api::V1::InitDriverOnce;
using Zok::Offload::Socket::Host::Api::V1::LinkDeviceManager;
using Zok::Offload::Socket::Host::Api::V1::MsgCtx;

namespace {

// Generic failure: the link could not start, or a request record could not be built.
constexpr int kFailed = -1;
// The device's refusal for too much work; Submit compares against it to decide whether the refusal
// is logged.
constexpr int kOverload = -2;
// Returned for a rejected argument, an unknown device id, or a failed copy of the caller's bytes.
constexpr int kBadArgument = -3;
// A message travels in a payload of this fixed size; shorter ones are zero-padded.
constexpr int kPioPayloadSize = static_cast<int>(Zok::Offload::Socket::kLinkMsgPayloadLen);
// Largest block of one read or write.
constexpr int kDmaMaxLen = static_cast<int>(Zok::Offload::Socket::kLinkMaxDmaLen);
// Size of the descriptor that opens each read and write payload: a read's payload is only this, a
// write's is this plus len bytes.
constexpr int kDmaDescSize = static_cast<int>(LinkDmaDesc::kSize);
// A message sent without callback is acknowledged by a data channel's device side on arrival.
constexpr char kFlagAckOnArrival = Zok::Offload::Socket::kLinkReqFlagAck;
// Flag of a message that has a callback, and of every read and write.
constexpr char kFlagNone = 0;

// Builds the request record and its frame, the payload left to the caller,
// who writes or zeroes every byte of it; null after an error line when memory
// runs out. A bulk write's frame comes from the channel's pool.
MsgCtx* CreateRequest(const char* what, int deviceId, int channelId, LinkOpCode opCode, int payloadLen,
                      const ZokLinkDataCtx& ctx, char flag)
{
    // Stays empty unless the request is a bulk write, so MsgCtx::Create gets an empty pool for
    // every other op code.
    std::shared_ptr<HostFramePool> pool;
    if (opCode == LinkOpCode::DmaWrite) {
        // GetDevice is used unchecked because every caller has passed deviceId through
        // CheckDeviceId first.
        pool = LinkDeviceManager::GetDeviceManager().GetDevice(deviceId)->FramePool(channelId);
    }
    MsgCtx* msgCtx = MsgCtx::Create(opCode, ctx.callback, ctx.ctx, payloadLen, flag, std::move(pool));
    if (msgCtx == nullptr) {
        ZOK_LOG_ERROR << "[LINK]" << what << " failed, create socket msgCtx failed. deviceId=" << deviceId
                      << " channelId=" << channelId << " ";
        return nullptr;
    }
    // A message keeps no addresses; reads and writes also record the caller's host address and
    // length in the record itself, beside the descriptor in the payload.
    if (opCode == LinkOpCode::DmaRead || opCode == LinkOpCode::DmaWrite) {
        msgCtx->hostAddr = ctx.hostVAddr;
        msgCtx->dmaSize = ctx.len;
    }
    return msgCtx;
}

// Turns a 64-bit address from the caller's record into a pointer, for the copies and for log
// lines.
void* AsPtr(uint64_t addr)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
}

// Checks a message: a known device, 1..kPioPayloadSize bytes from a non-zero address, and a
// callback when the target is channel 0; channelId itself is not range-checked here.
bool ParamCheckLinkSend(int deviceId, int channelId, const ZokLinkDataCtx& ctx)
{
    if (!LinkDeviceManager::GetDeviceManager().CheckDeviceId(deviceId)) {
        ZOK_LOG_ERROR << "[LINK]Link send failed, deviceId is abnormal. deviceId=" << deviceId
                      << " channelId=" << channelId;
        return false;
    }
    // Example with kPioPayloadSize 256: len 300 fails here, as do len 0 and a zero hostVAddr.
    if (ctx.len < 1 || ctx.len > kPioPayloadSize || ctx.hostVAddr == 0) {
        ZOK_LOG_ERROR << "[LINK]Link send failed, param is abnormal. deviceId=" << deviceId << " channelId=" << channelId
                      << " len=" << ctx.len << " hostVAddr=" << AsPtr(ctx.hostVAddr);
        return false;
    }
    // On channel 0 the answer is delivered to the callback before ZokLinkSend returns, so a null
    // callback cannot be accepted there.
    if (channelId == 0 && ctx.callback == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Link send failed, param is abnormal. daemon channel "
                      << "callback is nullptr. deviceId=" << deviceId << " ";
        return false;
    }
    return true;
}

// Checks a read or write: a known device, 1..kDmaMaxLen bytes, and both addresses non-zero; the
// channel id is not checked here.
bool ParamCheckLink(int deviceId, const ZokLinkDataCtx& ctx)
{
    if (!LinkDeviceManager::GetDeviceManager().CheckDeviceId(deviceId) || ctx.len < 1 || ctx.len > kDmaMaxLen ||
        ctx.hostVAddr == 0 || ctx.deviceVAddr == 0) {
        ZOK_LOG_ERROR << "[LINK]Link Write/Read failed, param is abnormal. deviceId=" << deviceId << " len=" << ctx.len
                      << " hostVAddr=" << AsPtr(ctx.hostVAddr) << " deviceVAddr=" << AsPtr(ctx.deviceVAddr);
        return false;
    }
    return true;
}

// Fills the descriptor at the start of a read or write payload, every byte of it.
void FillDmaDesc(MsgCtx* msgCtx, const ZokLinkDataCtx& ctx, uint32_t count)
{
    // The descriptor sits at the start of a payload that CreateRequest sized to at least
    // kDmaDescSize.
    LinkDmaDesc* desc = msgCtx->req->Dma();
    desc->SetLength(static_cast<uint32_t>(ctx.len));
    // count is 0 for a read, whose request carries no data, and len for a write, whose bytes
    // follow the descriptor.
    desc->SetCount(count);
    desc->SetHostAddr(ctx.hostVAddr);
    desc->SetDevAddr(ctx.deviceVAddr);
}

// Hands the request to the device. 0: the link owns it now. Otherwise it is
// freed here after its error line (an overload is logged only when asked).
int Submit(int deviceId, int channelId, MsgCtx* msgCtx, bool logOverload, const std::function<void()>& logFailure)
{
    // On 0 the record must not be touched again by this caller.
    int ret = LinkDeviceManager::GetDeviceManager().GetDevice(deviceId)->DataSend(channelId, msgCtx);
    if (ret == 0) {
        return 0;
    }
    // Send and write stay quiet about kOverload, while read logs it; every other refusal is
    // logged.
    if (ret != kOverload || logOverload) {
        logFailure();
    }
    // Freed only after logging, since the log callbacks read msgCtx and its req.
    MsgCtx::Destroy(msgCtx);
    return ret;
}

// The error line of a refused read or write.
void LogDmaFailed(const char* what, int deviceId, int channelId, const ZokLinkDataCtx& ctx, const MsgCtx* msgCtx)
{
    ZOK_LOG_ERROR << "[LINK]" << what << " failed. deviceId=" << deviceId << " channelId=" << channelId
                  << " hostVAddr=" << AsPtr(ctx.hostVAddr) << " deviceVAddr=" << AsPtr(ctx.deviceVAddr)
                  << " len=" << ctx.len << " callback=" << (ctx.callback != nullptr ? 1 : 0) << " ctx=" << ctx.ctx
                  << " req=" << msgCtx->req << " msgCtx=" << msgCtx;
}

}  // namespace

int ZokLinkHostInit()
{
    return InitDriverOnce();
}

int ZokLinkGetDeviceNum()
{
    // The device table only means something once the link is started, so a failed start gives
    // kFailed instead of a count.
    if (InitDriverOnce() != 0) {
        return kFailed;
    }
    return LinkDeviceManager::GetDeviceManager().GetDeviceNum();
}

int ZokLinkGetDeviceInfo(int deviceId, ZokDeviceInfoTy& info)
{
    if (InitDriverOnce() != 0) {
        return kFailed;
    }
    return LinkDeviceManager::GetDeviceManager().GetDevInfo(deviceId, info);
}

int ZokLinkAddDevice(const std::string& ip)
{
    ZOK_LOG_INFO << "[LINK]Offload Add Device.";
    if (InitDriverOnce() != 0) {
        return kFailed;
    }
    return LinkDeviceManager::GetDeviceManager().AddDevice(ip);
}

int ZokLinkDelDevice(int deviceId)
{
    ZOK_LOG_INFO << "[LINK]Offload Del Device, deviceId=" << deviceId << " ";
    if (InitDriverOnce() != 0) {
        return kFailed;
    }
    return LinkDeviceManager::GetDeviceManager().DelDevice(deviceId);
}

int ZokLinkChannelCreate(int deviceId)
{
    ZOK_LOG_INFO << "[LINK]Offload Channel Create, deviceId=" << deviceId << " ";
    auto& manager = LinkDeviceManager::GetDeviceManager();
    if (!manager.CheckDeviceId(deviceId)) {
        ZOK_LOG_ERROR << "[LINK]Channel create failed. deviceId=" << deviceId << " ";
        return kBadArgument;
    }
    return manager.GetDevice(deviceId)->CreateQueue();
}

int ZokLinkChannelDestroy(int deviceId, int channelId)
{
    ZOK_LOG_INFO << "[LINK]Offload Channel Destroy, deviceId=" << deviceId << " channelId=" << channelId << " ";
    auto& manager = LinkDeviceManager::GetDeviceManager();
    if (!manager.CheckDeviceId(deviceId)) {
        ZOK_LOG_ERROR << "[LINK]Channel destroy failed. deviceId=" << deviceId << " channelId=" << channelId << " ";
        return kBadArgument;
    }
    return manager.GetDevice(deviceId)->DestroyQueue(channelId);
}

int ZokLinkSend(int deviceId, int channelId, ZokLinkDataCtx& ctx)
{
    if (!ParamCheckLinkSend(deviceId, channelId, ctx)) {
        return kBadArgument;
    }
    // The flag depends on the callback alone: a null callback gives kFlagAckOnArrival, any
    // callback gives kFlagNone.
    char flag = (ctx.callback == nullptr) ? kFlagAckOnArrival : kFlagNone;
    // The payload is the full fixed size, not ctx.len: for example, len 10 gets a kPioPayloadSize
    // payload holding 10 message bytes and zeroes after them.
    MsgCtx* msgCtx = CreateRequest("Link send", deviceId, channelId, LinkOpCode::Pio, kPioPayloadSize, ctx, flag);
    if (msgCtx == nullptr) {
        return kFailed;
    }
    // A failed copy counts as a bad argument; the record is freed here because Submit was never
    // reached.
    if (memcpy_s(msgCtx->req->Payload(), kPioPayloadSize, AsPtr(ctx.hostVAddr), ctx.len) != EOK) {
        ZOK_LOG_ERROR << "[LINK]Link send failed, memcpy_s failed. deviceId=" << deviceId << " channelId=" << channelId
                      << " hostVAddr=" << AsPtr(ctx.hostVAddr) << " len=" << ctx.len;
        MsgCtx::Destroy(msgCtx);
        return kBadArgument;
    }
    // Only the bytes behind the message are zeroed.
    if (ctx.len < kPioPayloadSize) {
        memset_s(msgCtx->req->Payload() + ctx.len, kPioPayloadSize - ctx.len, 0, kPioPayloadSize - ctx.len);
    }
    // With logOverload false, an overloaded device returns kOverload silently; the caller sees the
    // code, and the request is already freed.
    return Submit(deviceId, channelId, msgCtx, false, [&] {
        ZOK_LOG_ERROR << "[LINK]Link send failed. deviceId=" << deviceId << " channelId=" << channelId
                      << " hostVAddr=" << AsPtr(ctx.hostVAddr) << " len=" << ctx.len
                      << " callback=" << (ctx.callback != nullptr ? 1 : 0) << " ctx=" << ctx.ctx
                      << " req=" << msgCtx->req << " msgCtx=" << msgCtx;
    });
}

int ZokLinkRead(int deviceId, int channelId, ZokLinkDataCtx& ctx)
{
    if (!ParamCheckLink(deviceId, ctx)) {
        return kBadArgument;
    }
    // A read sends only the descriptor; the device's bytes go to hostVAddr, not into this payload.
    MsgCtx* msgCtx = CreateRequest("Link Read", deviceId, channelId, LinkOpCode::DmaRead, kDmaDescSize, ctx, kFlagNone);
    if (msgCtx == nullptr) {
        return kFailed;
    }
    // count 0, since no data travels with a read request.
    FillDmaDesc(msgCtx, ctx, 0);
    return Submit(deviceId, channelId, msgCtx, true, [&] { LogDmaFailed("Link Read", deviceId, channelId, ctx, msgCtx); });
}

int ZokLinkWrite(int deviceId, int channelId, ZokLinkDataCtx& ctx)
{
    if (!ParamCheckLink(deviceId, ctx)) {
        return kBadArgument;
    }
    // A write payload is the descriptor and then the data: len 4096 gives kDmaDescSize + 4096
    // bytes, in a frame taken from the channel's pool.
    MsgCtx* msgCtx =
        CreateRequest("Link Write", deviceId, channelId, LinkOpCode::DmaWrite, kDmaDescSize + ctx.len, ctx, kFlagNone);
    if (msgCtx == nullptr) {
        return kFailed;
    }
    FillDmaDesc(msgCtx, ctx, static_cast<uint32_t>(ctx.len));
    // Copies into the bytes right after the descriptor; the destination size is exactly len, so
    // nothing is padded.
    if (memcpy_s(msgCtx->req->DmaData(), ctx.len, AsPtr(ctx.hostVAddr), ctx.len) != EOK) {
        ZOK_LOG_ERROR << "[LINK]Link Write failed, memcpy_s failed. deviceId=" << deviceId << " channelId=" << channelId
                      << " hostVAddr=" << AsPtr(ctx.hostVAddr) << " len=" << ctx.len;
        MsgCtx::Destroy(msgCtx);
        return kBadArgument;
    }
    return Submit(deviceId, channelId, msgCtx, false,
                  [&] { LogDmaFailed("Link Write", deviceId, channelId, ctx, msgCtx); });
}

int ZokLinkRegisterCallBack(int deviceId, int channelId, ZokLinkCallBack callback, void* ctx)
{
    auto& manager = LinkDeviceManager::GetDeviceManager();
    // Both the callback and the user pointer must be non-null; channelId is left to
    // AddCallBackInfo to judge.
    if (!manager.CheckDeviceId(deviceId) || callback == nullptr || ctx == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Register callback failed. deviceId=" << deviceId << " channelId=" << channelId
                      << " cb=" << (callback != nullptr ? 1 : 0) << " ctx=" << ctx;
        return kBadArgument;
    }
    return manager.GetDevice(deviceId)->AddCallBackInfo(channelId, callback, ctx);
}
