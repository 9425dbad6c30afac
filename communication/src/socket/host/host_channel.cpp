#include "host_channel.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "link_comm_epoll.h"
#include "zok_common_utils.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

using Zok::Common::StringErrno;

// Every line of this unit ends with the channel's ids.
#define CHANNEL_IDS ". deviceId=" << deviceId << " channelId=" << channelId << " "

namespace {

// Overload refusals are logged while the process-wide counter is above
// kOverloadLogFloor; it counts down from kOverloadLogStart and starts again
// after going negative, so 10 of every 3002 refusals are logged.
constexpr int kOverloadLogStart = 3000;
constexpr int kOverloadLogFloor = 2990;
std::atomic<int> g_overloadLogCounter{kOverloadLogStart};

// Pause between two failed queued requests while a closed channel drains its queue.
constexpr auto kDrainPause = std::chrono::microseconds(1);

uint64_t ContextOf(const MsgCtx* ctx)
{
    return ctx->req->Context();
}

}  // namespace

HostChannelTy::HostChannelTy(int deviceId, int channelId) : HostBaseChannelTy(deviceId, channelId) {}

HostChannelTy::~HostChannelTy()
{
    ZOK_LOG_DEBUG << "[LINK]~HostChannelTy()." << CHANNEL_IDS;
    CtxListClean(true);
    FreeResources();
}

void HostChannelTy::FreeResources()
{
    if (eventFd > 0) {
        close(eventFd);
    }
    eventFd = -1;
    free(recvBuf);
    recvBuf = nullptr;
}

int HostChannelTy::Init(int socketFd)
{
    socket = std::make_unique<HostSocketTy>(socketFd, deviceId, channelId);
    recvBuf = static_cast<uint8_t*>(malloc(static_cast<size_t>(recvSize)));
    if (recvBuf == nullptr) {
        ZOK_LOG_ERROR << "[LINK]MemInit malloc failed." << CHANNEL_IDS;
        return -1;
    }
    eventFd = eventfd(0, 0);
    if (eventFd < 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]init eventFd failed, eventFd=" << eventFd << " err=" << StringErrno(err) << CHANNEL_IDS;
        FreeResources();
        return -1;
    }
    return 0;
}

int HostChannelTy::GetSocketFd() const
{
    return socket != nullptr ? socket->GetFd() : -1;
}

void HostChannelTy::SetEpollFd(int sendFd, int recvFd)
{
    sendEpollFd.store(sendFd);
    recvEpollFd.store(recvFd);
}

void HostChannelTy::AddCallBackInfo(ZokLinkCallBack callback, void* user)
{
    std::lock_guard<std::mutex> lock(callBackInfoMutex);
    callBackInfoList.emplace_back(callback, user);
}

bool HostChannelTy::HasCallBackInfo(ZokLinkCallBack callback, void* user)
{
    std::lock_guard<std::mutex> lock(callBackInfoMutex);
    return std::find(callBackInfoList.begin(), callBackInfoList.end(), std::make_pair(callback, user)) !=
           callBackInfoList.end();
}

// True when the request's callback is to be called: it has one and its pair is not registered.
bool HostChannelTy::Delivers(const MsgCtx* ctx)
{
    return ctx->offloadFunc != nullptr && !HasCallBackInfo(ctx->offloadFunc, ctx->offloadCtx);
}

size_t HostChannelTy::CtxListSize()
{
    std::lock_guard<std::mutex> lock(ctxListMutex);
    return ctxList.size();
}

int HostChannelTy::RefuseClosed(MsgCtx* ctx)
{
    ZOK_LOG_ERROR << "[LINK]Channel not active, ctx=" << ctx << CHANNEL_IDS;
    return kSendClosed;
}

int HostChannelTy::Send(MsgCtx* ctx)
{
    if (!active.load()) {
        return RefuseClosed(ctx);
    }
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(sendQueueMutex);
        queued = sendQueue.size();
    }
    if (queued > kSendQueueLimit) {
        if (g_overloadLogCounter.load() > kOverloadLogFloor) {
            ZOK_LOG_DEBUG << "[LINK]Network overload, too many msg waiting to be send, ctx=" << ctx
                          << " sendQueueSize=" << queued << CHANNEL_IDS;
        }
        if (g_overloadLogCounter.fetch_sub(1) < 0) {
            g_overloadLogCounter.store(kOverloadLogStart);
        }
        return kSendOverload;
    }
    {
        std::lock_guard<std::mutex> lock(connectMutex);
        if (!active.load()) {
            return RefuseClosed(ctx);
        }
        if (!connectFlag.load(std::memory_order_acquire)) {
            if (g_hostTlsSwitch.load() == 1) {
                ZOK_LOG_DEBUG << "[LINK]Host second SSL connect start. ctx=" << ctx << " req=" << ctx->req
                              << CHANNEL_IDS;
                int ret = socket->TlsConnect(socket->GetFd(), false);
                if (ret < 0) {
                    socket->TlsConnectEnd();
                    ZOK_LOG_ERROR << "[LINK]Host second SSL connect failed. ctx=" << ctx << " req=" << ctx->req
                                  << " ret=" << ret << CHANNEL_IDS;
                    return ret;
                }
                ZOK_LOG_INFO << "[LINK]Host second SSL connect success. ctx=" << ctx << " req=" << ctx->req
                             << CHANNEL_IDS;
            }
            recvActive.store(true, std::memory_order_release);
            connectFlag.store(true, std::memory_order_release);
            ZOK_LOG_DEBUG << "[LINK]Host connectFlag is set true, RecvDealLoop active. ctx=" << ctx << CHANNEL_IDS;
        }
    }
    bool direct = false;
    {
        // Tested again under the queue lock: a channel that closed meanwhile
        // has drained its queue already, and a request appended now would
        // wait for an answer that never comes.
        std::lock_guard<std::mutex> lock(sendQueueMutex);
        if (!active.load()) {
            return RefuseClosed(ctx);
        }
        // Nothing waits and nobody writes: this thread writes its frame
        // itself, which spares the hand-off to the send thread. Otherwise the
        // frame waits its turn behind the others.
        direct = !writing && resumeCtx == nullptr && sendQueue.empty();
        if (direct) {
            writing = true;
        } else {
            sendQueue.push_back(ctx);
        }
    }
    if (!direct) {
        eventfd_write(eventFd, 1);
        return 0;
    }
    return WriteDirect(ctx);
}

int HostChannelTy::WriteDirect(MsgCtx* ctx)
{
    if (!AppendWritten(ctx)) {
        // Closed meanwhile: refused like any send on a closed channel.
        FinishWriting(nullptr, 0, nullptr, 0);
        return RefuseClosed(ctx);
    }
    // The caller never waits for the socket: what it does not take now, the
    // send thread writes.
    LinkBuffTy frame{ctx->req->raw, ctx->req->GetSize()};
    int remain = frame.len;
    int ret = socket->ConnectSendNow(frame, remain);
    if (ret == HOST_SOCKET_FULL) {
        FinishWriting(nullptr, 0, ctx, remain);
        return 0;
    }
    LogFailedWrite(ctx, ret);
    // A failure is the send thread's to report: no callback runs inside a send call.
    FinishWriting(ret != 0 ? ctx : nullptr, ret, nullptr, 0);
    return 0;
}

int HostChannelTy::WriteFrame(MsgCtx* ctx, int remain)
{
    LinkBuffTy frame{ctx->req->raw, ctx->req->GetSize()};
    // The part a caller left starts where its last write stopped.
    LinkBuffTy rest{frame.data + (frame.len - remain), remain};
    int ret = socket->ConnectSend(rest);
    LogFailedWrite(ctx, ret);
    return ret;
}

void HostChannelTy::LogFailedWrite(MsgCtx* ctx, int ret)
{
    if (ret != 0 && ret != HOST_SOCKET_GONE) {
        ZOK_LOG_ERROR << "[LINK]Send data failed, ret=" << ret << " ctx=" << ctx
                      << " offloadFunc=" << (ctx->offloadFunc != nullptr ? 1 : 0) << " offloadCtx=" << ctx->offloadCtx
                      << CHANNEL_IDS;
    }
}

void HostChannelTy::FinishWriting(MsgCtx* failed, int ret, MsgCtx* unfinished, int remain)
{
    // The writer frees finished requests: no other thread writes one meanwhile.
    CtxListIdleDeal();
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(sendQueueMutex);
        if (failed != nullptr) {
            failedWrites.emplace_back(failed, ret);
        }
        resumeCtx = unfinished;
        resumeRemain = remain;
        writing = false;
        more = resumeCtx != nullptr || !sendQueue.empty() || !failedWrites.empty();
    }
    // The rest of this frame, frames queued behind it, or a failure to
    // report: the send thread's turn.
    if (more) {
        eventfd_write(eventFd, 1);
    }
}

void HostChannelTy::HandleFailedWrite(MsgCtx* ctx, int ret)
{
    if (ret == HOST_SOCKET_GONE) {
        CloseChannel();
        return;
    }
    FailWritten(ctx, ret);
}

bool HostChannelTy::PopQueued(MsgCtx*& ctx)
{
    std::lock_guard<std::mutex> lock(sendQueueMutex);
    if (sendQueue.empty()) {
        return false;
    }
    ctx = sendQueue.front();
    sendQueue.pop_front();
    return true;
}

bool HostChannelTy::TakeFailedWrites(std::vector<std::pair<MsgCtx*, int>>& failed)
{
    std::lock_guard<std::mutex> lock(sendQueueMutex);
    failed.swap(failedWrites);
    return !failed.empty();
}

bool HostChannelTy::StartWriting(MsgCtx*& unfinished, int& remain)
{
    std::lock_guard<std::mutex> lock(sendQueueMutex);
    if (writing) {
        return false;
    }
    writing = true;
    unfinished = std::exchange(resumeCtx, nullptr);
    remain = resumeRemain;
    return true;
}

bool HostChannelTy::StopWritingWhenIdle()
{
    std::lock_guard<std::mutex> lock(sendQueueMutex);
    if (!sendQueue.empty()) {
        return false;
    }
    writing = false;
    return true;
}

void HostChannelTy::SendData()
{
    std::vector<std::pair<MsgCtx*, int>> failed;
    if (TakeFailedWrites(failed)) {
        for (auto& [ctx, ret] : failed) {
            HandleFailedWrite(ctx, ret);
        }
    }
    // A caller writing its own frame signals again when it is done.
    MsgCtx* unfinished = nullptr;
    int remain = 0;
    if (!StartWriting(unfinished, remain)) {
        return;
    }
    // The frame a caller began goes out whole before any other.
    if (unfinished != nullptr) {
        int ret = WriteFrame(unfinished, remain);
        if (ret != 0) {
            HandleFailedWrite(unfinished, ret);
        }
    }
    do {
        MsgCtx* ctx = nullptr;
        while (PopQueued(ctx)) {
            if (ctx == nullptr) {
                ZOK_LOG_ERROR << "[LINK]Send data failed, ctx pop from sendQueue is nullptr." << CHANNEL_IDS;
                continue;
            }
            if (!AppendWritten(ctx)) {
                FailAfterClose(ctx);
                continue;
            }
            int ret = WriteFrame(ctx, ctx->req->GetSize());
            if (ret != 0) {
                HandleFailedWrite(ctx, ret);
            }
        }
        CtxListIdleDeal();
    } while (!StopWritingWhenIdle());
}

bool HostChannelTy::AppendWritten(MsgCtx* ctx)
{
    std::lock_guard<std::mutex> lock(ctxListMutex);
    // Tested under the list lock, which the close holds while it fails what
    // the list holds: a request appended here is always seen by it.
    if (!active.load()) {
        return false;
    }
    ctxList.push_back(ctx);
    addCount.fetch_add(1);
    ctx->req->SetContext(++lastContext);
    outstanding.emplace(ContextOf(ctx), ctx);
    return true;
}

void HostChannelTy::FailAfterClose(MsgCtx* ctx)
{
    // The channel closed after this request left the queue: nothing will
    // answer it, and the close has already failed what it found.
    {
        std::lock_guard<std::mutex> lock(ctxListMutex);
        ctxList.push_back(ctx);
        addCount.fetch_add(1);
    }
    if (ctx->Claim()) {
        Deliver(ctx, kFailStatus, 0);
    }
}

void HostChannelTy::Deliver(MsgCtx* ctx, unsigned short status, unsigned long result)
{
    if (Delivers(ctx)) {
        ctx->offloadFunc(ctx->offloadCtx, status, result);
    }
    finishCount.fetch_add(1);
    ctx->Done();
}

void HostChannelTy::FailWritten(MsgCtx* ctx, int ret)
{
    (void)ret;
    bool claimed = false;
    {
        std::lock_guard<std::mutex> lock(ctxListMutex);
        // An answer or the close may have finished it meanwhile.
        claimed = outstanding.erase(ContextOf(ctx)) != 0 && ctx->Claim();
    }
    if (claimed) {
        Deliver(ctx, kFailStatus, 0);
    }
}

int HostChannelTy::RecvDealLoop()
{
    if (!active.load()) {
        ZOK_LOG_ERROR << "[LINK]Channel is not active." << CHANNEL_IDS;
        return -1;
    }
    if (!recvActive.load(std::memory_order_acquire)) {
        CloseIfGoneBeforeHandshake();
        return -1;
    }
    // The receive thread's epoll saw the connection readable: everything it
    // holds is read and handled now, as often as the buffer fills, unless a
    // callback closed the channel meanwhile.
    while (active.load()) {
        if (lastRemain >= recvSize || recvBuf == nullptr) {
            ZOK_LOG_ERROR << "[LINK]Data abnormal. lastRemain=" << lastRemain << " recvSize=" << recvSize
                          << " recvBuf=" << static_cast<void*>(recvBuf) << CHANNEL_IDS;
            // No frame can fit any more: receiving again would loop for ever.
            CloseChannel();
            return -1;
        }
        LinkBuffTy room{recvBuf + lastRemain, recvSize - lastRemain};
        int received = 0;
        int ret = socket->ConnectRecvReady(room, received);
        int dealt = 0;
        // Answers that arrived before a failure are still delivered.
        if (received > 0) {
            recvErrLogged.store(false);
            dealt = RecvDeal(recvBuf, lastRemain + received);
        }
        if (ret != 0) {
            if (!recvErrLogged.exchange(true)) {
                ZOK_LOG_ERROR << "[LINK]ConnectRecv fail, ret=" << ret << " recvLen=" << received << CHANNEL_IDS;
            }
            if (ret == HOST_SOCKET_GONE) {
                CloseChannel();
            }
            return dealt;
        }
        if (dealt != 0 || received < room.len) {
            return dealt;
        }
    }
    return 0;
}

// Before the second handshake nothing is read, so a connection the device
// closed stays readable for ever and its receive thread would spin on it.
void HostChannelTy::CloseIfGoneBeforeHandshake()
{
    bool gone = false;
    {
        // A handshake in progress owns the connection; it reports the loss itself.
        std::unique_lock<std::mutex> lock(connectMutex, std::try_to_lock);
        if (!lock.owns_lock() || connectFlag.load()) {
            return;
        }
        uint8_t byte = 0;
        gone = recv(GetSocketFd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    if (gone) {
        CloseChannel();
    }
}

int HostChannelTy::RecvDeal(uint8_t* buffer, int length)
{
    int offset = 0;
    while (offset < length) {
        auto* resp = reinterpret_cast<LinkRespHead*>(buffer + offset);
        int left = length - offset;
        uint8_t magic = resp->Magic();
        if (magic != kLinkRespStatusMagic && magic != kLinkRespDataMagic) {
            ZOK_LOG_ERROR << "[LINK]Req error. resp=" << static_cast<void*>(resp) << " magic=" << static_cast<int>(magic)
                          << CHANNEL_IDS;
            lastRemain = 0;
            return kRecvBadData;
        }
        if (left < static_cast<int>(kLinkHeadSizePrefix)) {
            lastRemain = left;
            return MemoryDeal(offset);
        }
        // Negative also for a length beyond the largest answer, so no answer
        // is awaited that the buffer could never hold.
        int size = resp->GetSize();
        if (size < 0) {
            ZOK_LOG_ERROR << "[LINK]resp size is error. resp=" << static_cast<void*>(resp) << "curLen=" << size
                          << CHANNEL_IDS;
            lastRemain = 0;
            return kRecvBadData;
        }
        if (size > left) {
            lastRemain = left;
            return MemoryDeal(offset);
        }
        MsgCtx* ctx = nullptr;
        bool second = false;
        {
            std::lock_guard<std::mutex> lock(ctxListMutex);
            ctx = TakeOutstanding(resp->Context());
            // Expected once per acknowledged message; it completes nothing.
            second = ctx == nullptr && acknowledged.erase(resp->Context()) != 0;
        }
        if (second) {
            ZOK_LOG_DEBUG << "[LINK]Second answer of an acknowledged message dropped. msgCtx=" << resp->Context()
                          << CHANNEL_IDS;
        } else if (ctx == nullptr) {
            // Only this answer is dropped; the ones behind it are still delivered.
            ZOK_LOG_ERROR << "[LINK]msgCtx is nullptr or is not valid. resp=" << static_cast<void*>(resp)
                          << " msgCtx=" << reinterpret_cast<void*>(static_cast<uintptr_t>(resp->Context()))
                          << CHANNEL_IDS;
        } else {
            // No lock is held: the callback may use the link, even close this channel.
            RespDeal(ctx, resp);
        }
        offset += size;
        if (!active.load()) {
            // Closed meanwhile (by a callback, say): what follows has been failed already.
            lastRemain = 0;
            return 0;
        }
    }
    lastRemain = 0;
    return 0;
}

MsgCtx* HostChannelTy::TakeOutstanding(uint64_t context)
{
    auto it = outstanding.find(context);
    if (it == outstanding.end()) {
        return nullptr;
    }
    MsgCtx* ctx = it->second;
    outstanding.erase(it);
    if (!ctx->IsValid() || !ctx->Claim()) {
        return nullptr;
    }
    if (ctx->req->Flag() == kLinkReqFlagAck) {
        acknowledged.insert(context);
        if (acknowledged.size() > kAcknowledgedLimit) {
            acknowledged.erase(acknowledged.begin());
        }
    }
    return ctx;
}

int HostChannelTy::MemoryDeal(int offset)
{
    if (offset == 0) {
        return 0;
    }
    // memcpy_s counts the whole destination size as overlapping the source.
    int ret = memmove_s(recvBuf, recvSize, recvBuf + offset, lastRemain);
    if (ret != EOK) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]memcpy_s or memmove_s failed, recvBuf=" << static_cast<void*>(recvBuf)
                      << " recvSize=" << recvSize << " offset=" << offset << " lastRemain=" << lastRemain
                      << " ret=" << ret << " err=" << StringErrno(err) << CHANNEL_IDS;
        return -6;
    }
    return 0;
}

void HostChannelTy::RespDeal(MsgCtx* ctx, const LinkRespHead* resp)
{
    unsigned short status = resp->Status();
    bool deliver = Delivers(ctx);
    if (ctx->opCode == LinkOpCode::DmaRead && deliver && !ctx->ReadAnswerFits(resp)) {
        // Nothing is copied. A refusal keeps the device's status; what claims
        // success without the bytes asked for fails the read.
        if (status == 0) {
            ZOK_LOG_ERROR << "[LINK]Read answer does not carry the bytes asked for. ctx=" << ctx
                          << " resp=" << static_cast<const void*>(resp) << " magic=" << static_cast<int>(resp->Magic())
                          << " dmaSize=" << ctx->dmaSize << " len=" << resp->Length() << CHANNEL_IDS;
            status = kFailStatus;
        }
    } else if (ctx->opCode == LinkOpCode::DmaRead && deliver) {
        void* dest = reinterpret_cast<void*>(static_cast<uintptr_t>(ctx->hostAddr));
        int ret = EOK;
        if (dest == nullptr) {
            ret = -1;
        } else {
            ret = memcpy_s(dest, static_cast<size_t>(ctx->dmaSize), resp->Data(), resp->Length());
        }
        if (ret != EOK) {
            int err = errno;
            ZOK_LOG_ERROR << "[LINK]memcpy_s error. ctx=" << ctx << " resp=" << static_cast<const void*>(resp)
                          << " hostAddr=" << dest << " dmaSize=" << ctx->dmaSize
                          << " data=" << static_cast<const void*>(resp->Data()) << " len=" << resp->Length()
                          << " ret=" << ret << " err=" << StringErrno(err) << CHANNEL_IDS;
            status = kFailStatus;
        }
    }
    Deliver(ctx, status, resp->Result());
}

void HostChannelTy::CtxListIdleDeal()
{
    std::lock_guard<std::mutex> lock(ctxListMutex);
    int examined = 0;
    for (auto it = ctxList.begin(); it != ctxList.end() && examined < kIdleFreeBatch; ++examined) {
        MsgCtx* ctx = *it;
        if (!ctx->IsValid()) {
            ZOK_LOG_ERROR << "[LINK]msgCtx magic is err. ctxTemp=" << ctx << CHANNEL_IDS;
            delete ctx;
            it = ctxList.erase(it);
        } else if (ctx->state.load() == MsgCtx::kStateFinished) {
            MsgCtx::Destroy(ctx);
            it = ctxList.erase(it);
        } else {
            ++it;
        }
    }
}

void HostChannelTy::CtxListEndDeal(bool freeRecords)
{
    std::vector<MsgCtx*> failing;
    {
        std::lock_guard<std::mutex> lock(ctxListMutex);
        ZOK_LOG_INFO << "[LINK]~HostChannelTy addCount=" << addCount.load() << " finishCount=" << finishCount.load()
                     << CHANNEL_IDS;
        for (MsgCtx* ctx : ctxList) {
            if (ctx->IsValid() && ctx->Claim()) {
                failing.push_back(ctx);
            }
        }
        outstanding.clear();
        acknowledged.clear();
    }
    // Taken out under the lock, failed without it.
    for (MsgCtx* ctx : failing) {
        Deliver(ctx, kFailStatus, 0);
    }
    if (!freeRecords) {
        return;
    }
    std::lock_guard<std::mutex> lock(ctxListMutex);
    for (MsgCtx* ctx : ctxList) {
        if (!ctx->IsValid()) {
            ZOK_LOG_ERROR << "[LINK]msgCtx magic is err. ctxTemp=" << ctx << CHANNEL_IDS;
            delete ctx;
            continue;
        }
        MsgCtx::Destroy(ctx);
    }
    ctxList.clear();
}

void HostChannelTy::CtxListClean(bool freeRecords)
{
    CtxListEndDeal(freeRecords);
    bool residue = false;
    {
        std::lock_guard<std::mutex> lock(sendQueueMutex);
        residue = !sendQueue.empty();
    }
    if (residue) {
        ZOK_LOG_WARN << "[LINK]Send queue residue, free req and ctx." << CHANNEL_IDS;
    }
    MsgCtx* ctx = nullptr;
    while (PopQueued(ctx)) {
        if (ctx == nullptr) {
            continue;
        }
        if (!ctx->IsValid()) {
            delete ctx;
            continue;
        }
        if (ctx->Claim() && Delivers(ctx)) {
            ctx->offloadFunc(ctx->offloadCtx, kFailStatus, 0);
        }
        MsgCtx::Destroy(ctx);
        std::this_thread::sleep_for(kDrainPause);
    }
}

void HostChannelTy::CloseChannel()
{
    bool expected = true;
    if (!active.compare_exchange_strong(expected, false)) {
        ZOK_LOG_DEBUG << "[LINK]Already close channel." << CHANNEL_IDS;
        return;
    }
    int socketFd = GetSocketFd();
    int sendFd = sendEpollFd.load();
    int recvFd = recvEpollFd.load();
    ZOK_LOG_WARN << "[LINK]Disconnect, channel set to be not active. socket=" << static_cast<void*>(socket.get())
                 << " sendEpollFd=" << sendFd << " recvEpollFd=" << recvFd << " socketFd=" << socketFd << CHANNEL_IDS;
    if (eventFd > 0 && sendFd >= 0) {
        DeleteEpollEvent(sendFd, eventFd, EPOLLIN);
    }
    if (socketFd >= 0 && recvFd >= 0) {
        DeleteEpollEvent(recvFd, socketFd, EPOLLIN);
    }
    if (socket != nullptr) {
        // A second handshake in progress owns the session until it ends.
        std::lock_guard<std::mutex> lock(connectMutex);
        socket->TlsConnectEnd();
        socket->ConnectEnd();
    }
    // The written requests stay listed (finished) until the send thread or
    // the destructor frees them: the send thread may still be writing one.
    CtxListClean(false);
}

}  // namespace Zok::Offload::Socket::Host::Api::V1
