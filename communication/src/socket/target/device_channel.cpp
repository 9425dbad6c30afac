#include "device_channel.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "link_comm_epoll.h"
#include "zok_common_utils.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

void* ToPointer(uint64_t value)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

LinkBuffTy FrameOf(LinkRespHead* resp)
{
    return LinkBuffTy{resp->raw, static_cast<int>(LinkRespHead::kSize + resp->Length())};
}

void CloseIfOpen(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

DeviceChannelTy::DeviceChannelTy(uint32_t id, ExecutorRegionList& regionList)
    : ChannelBase(id), regions(regionList)
{
}

DeviceChannelTy::~DeviceChannelTy()
{
    ZOK_LOG_DEBUG << "[LINK]~DeviceChannelTy" << ". channelId=" << channelId;
    FreeRing();
    CloseChannel();
    CloseEventFds();
    std::lock_guard<std::mutex> lock(pioFinishMutex);
    for (PioFinishEntry& entry : refusals) {
        LinkRespHead::DestroySocketResp(reinterpret_cast<LinkRespHead*>(entry.frame.data));
    }
}

void DeviceChannelTy::FreeRing()
{
    for (RecvBuff& buff : ring) {
        FreeRecvBuffMem(&buff.recvBuf);
    }
}

int DeviceChannelTy::Init(int socketFd, std::chrono::milliseconds handshakeTimeout,
                          std::chrono::milliseconds sendStallLimit)
{
    socketInfo = std::make_unique<TargetSocketTy>(socketFd, channelId);
    // The handshake runs on the receive thread that serves every channel of
    // the executor: a slow or silent host may hold it only this long. A host
    // that takes nothing of a frame kept for it that long is given up.
    socketInfo->SetHandshakeTimeout(handshakeTimeout);
    socketInfo->SetSendStallLimit(sendStallLimit);
    pioEventFd = eventfd(0, EFD_SEMAPHORE);
    if (pioEventFd < 0) {
        ZOK_LOG_ERROR << "[LINK]Eventfd failed! first=" << pioEventFd << ". channelId=" << channelId;
        return -1;
    }
    dmaEventFd = eventfd(0, EFD_SEMAPHORE);
    if (dmaEventFd < 0) {
        ZOK_LOG_ERROR << "[LINK]Eventfd failed! second=" << dmaEventFd << ". channelId=" << channelId;
        CloseEventFds();
        return -1;
    }
    for (uint32_t index = 0; index < recvRingSize; ++index) {
        dmaReqNum[index].store(0);
        if (InitRecvBuffMem(&ring[index].recvBuf) != 0) {
            FreeRing();
            CloseEventFds();
            return -1;
        }
    }
    return 0;
}

uint64_t DeviceChannelTy::GetEventFds() const
{
    return static_cast<uint64_t>(static_cast<uint32_t>(pioEventFd)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(dmaEventFd)) << 32);
}

void DeviceChannelTy::CloseEventFds()
{
    CloseIfOpen(pioEventFd);
    CloseIfOpen(dmaEventFd);
}

int DeviceChannelTy::GetSocketFd() const
{
    return socketInfo != nullptr ? socketInfo->GetSocketFd() : -1;
}

int DeviceChannelTy::TlsAccept()
{
    if (tlsAccepted || !g_targetTlsFlag.load()) {
        return 0;
    }
    int fd = GetSocketFd();
    ZOK_LOG_DEBUG << "[LINK]Target second SSL accept begin. channelId=" << channelId << " socketFd=" << fd;
    if (V1::TlsAccept(*socketInfo, fd, false) != TARGET_SOCKET_OK) {
        ZOK_LOG_ERROR << "[LINK]Target second SSL accept failed. socketFd=" << fd << ". channelId=" << channelId;
        return -1;
    }
    tlsAccepted = true;
    ZOK_LOG_INFO << "[LINK]Target second SSL accept success. socketFd=" << fd << ". channelId=" << channelId;
    return 0;
}

int DeviceChannelTy::RecvDealLoop()
{
    // Every record already there is taken in this one wake-up: a bulk
    // request spans several records, and each pass through epoll costs its
    // system calls and a turn of the receive thread. Bounded, so one busy
    // channel does not hold the thread that serves the others. Bytes the TLS
    // session already holds are taken past the bound: no socket event would
    // come for them, and a host waiting for their answer would wait for ever.
    for (int reads = 0; reads < maxReadsPerWake || InputBuffered(); ++reads) {
        if (RecvBlocked() && PauseRecv()) {
            // Served again once the send thread frees a buffer.
            return 0;
        }
        RecvBuff& buff = ring[rear];
        uint32_t used = rearStart + static_cast<uint32_t>(buff.lastRemain);
        LinkBuffTy room{static_cast<uint8_t*>(buff.recvBuf) + used, buff.recvSize - static_cast<int>(used)};
        unsigned received = 0;
        int ret = reads == 0 ? TargetConnectRead(*socketInfo, room, &received)
                             : TargetConnectReadReady(*socketInfo, room, &received);
        if (ret == TARGET_SOCKET_OK) {
            recvErrLogged.store(false);
            if (received == 0) {
                break;
            }
            int dealt = RecvDeal(used + received);
            if (dealt != 0 && dealt != recvFrameKept) {
                return dealt;
            }
            continue;
        }
        if (ret == TARGET_SOCKET_WOULD_BLOCK && reads > 0) {
            break;
        }
        if (ret == TARGET_SOCKET_GONE) {
            CloseChannel();
            return 0;
        }
        if (!recvErrLogged.exchange(true)) {
            ZOK_LOG_ERROR << "[LINK]ConnectRecv failed! res=" << ret << " rear=" << rear << " recvBuf=" << buff.recvBuf
                          << " recvSize=" << buff.recvSize << " lastRemain=" << buff.lastRemain
                          << ". channelId=" << channelId;
        }
        break;
    }
    // The bulk requests of this wake-up go to the send thread together.
    if (dmaReqNum[rear].load() > 0) {
        uint32_t kept = static_cast<uint32_t>(ring[rear].lastRemain);
        return kept > 0 ? MoveRemainder(rear, rearStart) : HandOver();
    }
    return 0;
}

int DeviceChannelTy::RecvDeal(uint32_t total)
{
    auto* base = static_cast<uint8_t*>(ring[rear].recvBuf);
    uint32_t p = rearStart;
    while (p < total) {
        auto* frame = reinterpret_cast<LinkReqHead*>(base + p);
        if (frame->Magic() != kLinkReqMagic) {
            ZOK_LOG_ERROR << "[LINK]Req magic error, req=" << static_cast<void*>(frame)
                          << " magic=" << static_cast<int>(frame->Magic()) << " rear=" << rear
                          << ". channelId=" << channelId;
            ring[rear].lastRemain = 0;
            return recvInvalidData;
        }
        uint32_t left = total - p;
        if (left < kLinkHeadSizePrefix) {
            ring[rear].lastRemain = static_cast<int>(left);
            return MemoryDeal(rear, p);
        }
        int size = frame->GetSize();
        if (size < 0) {
            ZOK_LOG_ERROR << "[LINK]Req get size abnormal. req=" << static_cast<void*>(frame) << " offset=" << p
                          << " curFreeLen=" << left << ". channelId=" << channelId;
            ring[rear].lastRemain = 0;
            return recvInvalidData;
        }
        if (static_cast<uint32_t>(size) > left) {
            ring[rear].lastRemain = static_cast<int>(left);
            return MemoryDeal(rear, p);
        }
        RecvReqDeal(frame);
        p += static_cast<uint32_t>(size);
    }
    ring[rear].lastRemain = 0;
    if (dmaReqNum[rear].load() == 0) {
        // Nothing points into the buffer: it is filled from its start again.
        rearStart = 0;
        return 0;
    }
    rearStart = p;
    return RoomForFrame(p) ? 0 : HandOver();
}

bool DeviceChannelTy::RoomForFrame(uint32_t offset) const
{
    return static_cast<uint32_t>(ring[rear].recvSize) - offset >= maxFrameSize;
}

int DeviceChannelTy::HandOver()
{
    // The send thread owns the filled buffer from here on.
    rear = RingNext(rear);
    rearStart = 0;
    CallSendThread(false);
    return 0;
}

int DeviceChannelTy::MemoryDeal(uint32_t index, uint32_t offset)
{
    if (dmaReqNum[index].load() > 0) {
        if (RoomForFrame(offset)) {
            // Bulk requests still point into this buffer: the frame is
            // completed in place, behind them.
            rearStart = offset;
            return recvFrameKept;
        }
        return MoveRemainder(index, offset);
    }
    rearStart = 0;
    if (offset != 0 && !CopyRemainder(index, offset, index)) {
        return -1;
    }
    return recvFrameKept;
}

bool DeviceChannelTy::CopyRemainder(uint32_t index, uint32_t offset, uint32_t target)
{
    RecvBuff& buff = ring[index];
    auto remain = static_cast<uint32_t>(buff.lastRemain);
    const uint8_t* from = static_cast<uint8_t*>(buff.recvBuf) + offset;
    auto size = static_cast<size_t>(ring[target].recvSize);
    errno_t ret = target == index ? memmove_s(buff.recvBuf, size, from, remain)
                                  : memcpy_s(ring[target].recvBuf, size, from, remain);
    if (ret != EOK) {
        ZOK_LOG_ERROR << "[LINK]memcpy_s or memmove_s failed, next=" << target << " rear=" << rear
                      << " recvBuf=" << buff.recvBuf << " recvSize=" << buff.recvSize << " offset=" << offset
                      << " lastRemain=" << remain << ". channelId=" << channelId;
        return false;
    }
    return true;
}

int DeviceChannelTy::MoveRemainder(uint32_t index, uint32_t offset)
{
    // Bulk requests still point into this buffer: the bytes of the frame
    // not yet complete go to the next one, and this one to the send thread.
    uint32_t target = RingNext(index);
    if (!CopyRemainder(index, offset, target)) {
        return -1;
    }
    ring[target].lastRemain = ring[index].lastRemain;
    ring[index].lastRemain = 0;
    HandOver();
    return recvFrameKept;
}

void DeviceChannelTy::RecvReqDeal(LinkReqHead* frame)
{
    switch (frame->OpCode()) {
        case Pio:
            PioDeal(frame);
            return;
        case DmaRead:
        case DmaWrite:
            DmaReadWriteDeal(frame);
            return;
        default:
            // Work-queue requests belong to the daemon's channel 0.
            ZOK_LOG_ERROR << "[LINK]opCode error. req=" << static_cast<void*>(frame) << " opcode=" << frame->OpCode()
                          << ". channelId=" << channelId;
            return;
    }
}

void DeviceChannelTy::PioDeal(LinkReqHead* frame)
{
    if (FlowOverloadCheckDeal(true, frame) == flowRefused) {
        ZOK_LOG_DEBUG << "[LINK]Network overload, too many pio. req=" << static_cast<void*>(frame)
                      << ". channelId=" << channelId;
        return;
    }
    std::unique_ptr<PioDataDesc> desc(new (std::nothrow) PioDataDesc(frame->Context()));
    if (desc == nullptr) {
        ZOK_LOG_ERROR << "[LINK]new PioDataDesc is null. req=" << static_cast<void*>(frame)
                      << ". channelId=" << channelId;
        return;
    }
    if (desc->MemInit(ZokLinkData{frame->Payload(), kLinkMsgPayloadLen}) != 0) {
        ZOK_LOG_ERROR << "[LINK]pioData MemInit failed. req=" << static_cast<void*>(frame)
                      << ". channelId=" << channelId;
        return;
    }
    // The acknowledgement is queued before the executor can see the message,
    // so its own answer for the same context never overtakes the acknowledgement.
    if (frame->Flag() != 0) {
        QueueArrivalAck(frame);
    }
    PushPioData(std::move(desc));
}

void DeviceChannelTy::QueueArrivalAck(LinkReqHead* frame)
{
    LinkRespHead* ack = LinkRespHead::CreateSocketResp(0UL, 0, ToPointer(frame->Context()));
    if (ack == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create pioResp is nullptr. req=" << static_cast<void*>(frame)
                      << ". channelId=" << channelId;
        return;
    }
    ZokLinkData answer{ack, LinkRespHead::kSize};
    if (PushPioFinishQue(answer) != 0) {
        LinkRespHead::DestroySocketResp(ack);
    }
}

size_t DeviceChannelTy::WaitingCount(bool isPio)
{
    if (isPio) {
        std::lock_guard<std::mutex> lock(pioDataMutex);
        return pioDataQueue.size();
    }
    std::lock_guard<std::mutex> lock(dmaMutex);
    return dmaQueue.size();
}

int DeviceChannelTy::FlowOverloadCheckDeal(bool isPio, LinkReqHead* frame)
{
    if (WaitingCount(isPio) <= maxWaitingRequests) {
        return flowAccepted;
    }
    ZOK_LOG_DEBUG << "[LINK]Flow overload. socketFd=" << GetSocketFd() << ". channelId=" << channelId;
    int ret = QueueRefusal(frame->Context());
    if (ret == -9) {
        ZOK_LOG_ERROR << "[LINK]Create resp failed. req=" << static_cast<void*>(frame) << " ctx=" << frame->Context()
                      << ". channelId=" << channelId;
    }
    return ret;
}

int DeviceChannelTy::QueueRefusal(uint64_t ctx)
{
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(0UL, statusOverload, ToPointer(ctx));
    if (resp == nullptr) {
        return -9;
    }
    std::lock_guard<std::mutex> lock(pioFinishMutex);
    refusals.push_back(PioFinishEntry{GetSocketFd(), FrameOf(resp)});
    CallSendThread(true);
    return flowRefused;
}

bool DeviceChannelTy::RecvBlocked()
{
    if (RingFull(front.load(), rear)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(pioFinishMutex);
    return refusals.size() > maxFinishQueueSize;
}

void DeviceChannelTy::CloseChannel()
{
    {
        std::lock_guard<std::mutex> lock(recvArmMutex);
        if (!Deactivate()) {
            ZOK_LOG_DEBUG << "[LINK]Already close channel." << ". channelId=" << channelId;
            return;
        }
        if (socketInfo == nullptr) {
            return;
        }
        int fd = socketInfo->GetSocketFd();
        ZOK_LOG_WARN << "[LINK]Disconnect, channel set to be not active. socket="
                     << static_cast<void*>(socketInfo.get()) << fd << ". channelId=" << channelId;
        // A paused socket is out of the receive set already.
        if (epollFd >= 0 && fd >= 0 && !recvPaused) {
            DeleteEpollEvent(epollFd, fd, EPOLLIN);
        }
    }
    {
        // Every later write finds the channel closed and writes nothing.
        std::lock_guard<std::mutex> write(writeMutex);
        DropKeptLocked();
    }
    TlsAcceptEnd(*socketInfo);
    ConnectEnd(*socketInfo);
}

bool DeviceChannelTy::PauseRecv()
{
    std::lock_guard<std::mutex> lock(recvArmMutex);
    if (!RecvBlocked()) {
        return false;
    }
    if (IsActive() && !recvPaused) {
        DeleteEpollEvent(epollFd, GetSocketFd(), EPOLLIN);
        recvPaused = true;
    }
    return true;
}

bool DeviceChannelTy::TakeRecvResume()
{
    std::lock_guard<std::mutex> lock(recvArmMutex);
    // RecvBlocked reads the receive thread's ring index: only while paused,
    // when that thread leaves it alone.
    if (!recvPaused || resumeQueued || !IsActive() || RecvBlocked()) {
        return false;
    }
    resumeQueued = true;
    return true;
}

bool DeviceChannelTy::ResumeRecv()
{
    {
        std::lock_guard<std::mutex> lock(recvArmMutex);
        resumeQueued = false;
        if (!recvPaused || !IsActive()) {
            return false;
        }
        recvPaused = false;
        if (AddEpollEvent(epollFd, GetSocketFd(), EPOLLIN) == 0) {
            return true;
        }
        // Nothing would ever read the channel again.
        recvPaused = true;
    }
    CloseChannel();
    return false;
}

bool DeviceChannelTy::RecvPaused()
{
    std::lock_guard<std::mutex> lock(recvArmMutex);
    return recvPaused;
}

bool DeviceChannelTy::InputBuffered()
{
    return TargetConnectPending(*socketInfo);
}

int DeviceChannelTy::PushPioFinishQue(ZokLinkData& answer)
{
    std::lock_guard<std::mutex> lock(pioFinishMutex);
    return PushLocked(answer);
}

int DeviceChannelTy::PushLocked(ZokLinkData& answer)
{
    if (pioFinishQueue.size() > maxFinishQueueSize) {
        ZOK_LOG_DEBUG << "[LINK]Pio finish queue is heavy. fd=" << GetSocketFd() << ". channelId=" << channelId;
        return -2;
    }
    pioFinishQueue.push_back(
        PioFinishEntry{GetSocketFd(), LinkBuffTy{static_cast<uint8_t*>(answer.data), static_cast<int>(answer.length)}});
    // An eventfd write under the lock: the send thread takes the lock only
    // after it has woken, so this never waits for it.
    CallSendThread(true);
    return 0;
}

int DeviceChannelTy::PushAnswer(ZokLinkData& answer)
{
    int ret = TARGET_SOCKET_OK;
    {
        std::lock_guard<std::mutex> write(writeMutex);
        {
            std::lock_guard<std::mutex> lock(pioFinishMutex);
            if (AnswersWaitLocked() || !kept.empty()) {
                // Others wait, or the connection is full: this one goes behind them.
                return PushLocked(answer);
            }
        }
        // Nothing waits: written here, without waking the send thread for
        // it; what the connection does not take now goes out from there.
        ret = OfferLocked(LinkBuffTy{static_cast<uint8_t*>(answer.data), static_cast<int>(answer.length)});
    }
    LinkRespHead::DestroySocketResp(static_cast<LinkRespHead*>(answer.data));
    if (ret == TARGET_SOCKET_WOULD_BLOCK) {
        // The send thread, maybe asleep with nothing to do, learns of the
        // kept frame and holds it to the stall limit: the socket's watch
        // wakes it only for a host that takes bytes again.
        CallSendThread(true);
    }
    CloseIfGone(ret);
    return 0;
}

void DeviceChannelTy::CallSendThread(bool isPio)
{
    int fd = isPio ? pioEventFd : dmaEventFd;
    int ret = eventfd_write(fd, 1);
    if (ret != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]eventfd_write failed, ret=" << ret << " isPio=" << isPio << " first=" << pioEventFd
                      << " second=" << dmaEventFd << " err=" << Common::StringErrno(err) << ". channelId=" << channelId;
    }
}

bool DeviceChannelTy::AnswersWait()
{
    std::lock_guard<std::mutex> lock(pioFinishMutex);
    return AnswersWaitLocked();
}

bool DeviceChannelTy::WriteAnswers(int limit)
{
    for (int written = 0; limit < 0 || written < limit; ++written) {
        int ret = TARGET_SOCKET_OK;
        {
            std::lock_guard<std::mutex> write(writeMutex);
            if (!kept.empty()) {
                return true;
            }
            PioFinishEntry entry{};
            {
                std::lock_guard<std::mutex> lock(pioFinishMutex);
                if (!AnswersWaitLocked()) {
                    return false;
                }
                // Refusals go ahead of the answer queue.
                std::deque<PioFinishEntry>& from = refusals.empty() ? pioFinishQueue : refusals;
                entry = from.front();
                from.pop_front();
            }
            // A closed connection takes nothing more: what waits is dropped
            // rather than failed one answer at a time.
            ret = OfferLocked(entry.frame);
            LinkRespHead::DestroySocketResp(reinterpret_cast<LinkRespHead*>(entry.frame.data));
        }
        CloseIfGone(ret);
    }
    return false;
}

void DeviceChannelTy::PioFinishSend()
{
    // Past the limit, or after signals taken while a frame was kept (they
    // wrote nothing), answers may wait without a signal of their own.
    if (!WriteAnswers(maxAnswersPerWake) && AnswersWait()) {
        CallSendThread(true);
    }
}

void DeviceChannelTy::PioFinishSendAll()
{
    while (WriteAnswers(-1) && WaitKeptThrough()) {
    }
}

bool DeviceChannelTy::WaitKeptThrough()
{
    for (;;) {
        std::chrono::milliseconds left = CheckStall();
        std::unique_lock<std::mutex> write(writeMutex);
        if (kept.empty()) {
            return IsActive();
        }
        // Kept again since CheckStall looked: it looks once more first.
        if (left != std::chrono::milliseconds::max()) {
            // The send thread writes the rest and signals.
            keptCond.wait_for(write, left, [this] { return kept.empty(); });
        }
    }
}

std::chrono::milliseconds DeviceChannelTy::CheckStall()
{
    {
        std::lock_guard<std::mutex> write(writeMutex);
        if (kept.empty()) {
            return std::chrono::milliseconds::max();
        }
        Zok::Clock::TimePoint now = socketInfo->clock.Now();
        // A socket shows room again only once a good part of what it holds
        // has gone: a host that takes bytes more slowly is still taking them.
        int queued = TargetSendQueued(*socketInfo);
        if (queued >= 0 && queued < keptQueued) {
            KeptProgressLocked(now);
        }
        std::chrono::milliseconds limit = socketInfo->sendStallLimit;
        Zok::Clock::Duration left = keptProgress + limit - now;
        if (left > Zok::Clock::Duration::zero()) {
            // Looked at again a few times within the limit, so that a host
            // that stops taking bytes is given up soon after the limit.
            std::chrono::milliseconds look = std::max(limit / kStallLooks, std::chrono::milliseconds(1));
            return std::min(std::chrono::ceil<std::chrono::milliseconds>(left), look);
        }
        TargetSendStalled(*socketInfo, GetSocketFd());
        EndWritesLocked();
    }
    CloseChannel();
    return std::chrono::milliseconds::max();
}

void DeviceChannelTy::ResumeSend()
{
    int ret = TARGET_SOCKET_OK;
    {
        std::lock_guard<std::mutex> write(writeMutex);
        ret = ContinueKeptLocked();
    }
    CloseIfGone(ret);
    if (ret != TARGET_SOCKET_OK) {
        return;
    }
    // What waited behind the kept frame, each going on where it stopped.
    PioFinishSend();
    FlushWriteAnswers();
    ServeBuffers();
}

int DeviceChannelTy::OfferLocked(const LinkBuffTy& frame)
{
    if (!WritableLocked()) {
        return TARGET_SOCKET_GONE;
    }
    int sent = 0;
    int ret = TargetConnectSendReady(*socketInfo, frame, sent);
    if (ret == TARGET_SOCKET_WOULD_BLOCK) {
        KeepLocked(frame, sent);
    } else if (ret == TARGET_SOCKET_GONE || (ret != TARGET_SOCKET_OK && sent > 0)) {
        // The host has part of the frame, or the connection is gone: its
        // stream cannot go on.
        ret = EndWritesLocked();
    }
    return ret;
}

void DeviceChannelTy::KeepLocked(const LinkBuffTy& frame, int sent)
{
    kept.assign(frame.data + sent, frame.data + frame.len);
    keptSent = 0;
    KeptProgressLocked(socketInfo->clock.Now());
    // The send thread goes on once the socket takes bytes again; without
    // that watch the stall limit still ends the wait.
    int fd = GetSocketFd();
    int watch = writeEpollFd.load();
    keptFd = watch >= 0 && fd >= 0 && AddEpollEvent(watch, fd, EPOLLOUT) == 0 ? fd : -1;
}

int DeviceChannelTy::ContinueKeptLocked()
{
    if (kept.empty()) {
        return TARGET_SOCKET_OK;
    }
    int sent = keptSent;
    int ret = TargetConnectSendReady(*socketInfo, LinkBuffTy{kept.data(), static_cast<int>(kept.size())}, sent);
    if (sent > keptSent) {
        keptSent = sent;
        KeptProgressLocked(socketInfo->clock.Now());
    }
    if (ret == TARGET_SOCKET_WOULD_BLOCK) {
        return ret;
    }
    if (ret != TARGET_SOCKET_OK) {
        // The host has part of the frame: its stream cannot go on.
        return EndWritesLocked();
    }
    DropKeptLocked();
    return ret;
}

void DeviceChannelTy::KeptProgressLocked(Zok::Clock::TimePoint now)
{
    keptProgress = now;
    keptQueued = TargetSendQueued(*socketInfo);
}

void DeviceChannelTy::DropKeptLocked()
{
    if (keptFd >= 0) {
        DeleteEpollEvent(writeEpollFd.load(), keptFd, EPOLLOUT);
        keptFd = -1;
    }
    // Its memory goes too: a channel holds at most one kept frame, and only while it waits.
    std::vector<uint8_t>().swap(kept);
    keptSent = 0;
    keptCond.notify_all();
}

int DeviceChannelTy::EndWritesLocked()
{
    DropKeptLocked();
    writesEnded = true;
    return TARGET_SOCKET_GONE;
}

bool DeviceChannelTy::WritableLocked() const
{
    return IsActive() && !writesEnded;
}

void DeviceChannelTy::CloseIfGone(int ret)
{
    if (ret == TARGET_SOCKET_GONE && IsActive()) {
        CloseChannel();
    }
}

void DeviceChannelTy::DmaReadWriteDeal(LinkReqHead* frame)
{
    if (FlowOverloadCheckDeal(false, frame) == flowRefused) {
        ZOK_LOG_DEBUG << "[LINK]Network overload, too many dma waiting to be processed. req="
                      << static_cast<void*>(frame) << ". channelId=" << channelId;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(dmaMutex);
        dmaQueue.push_back(frame);
    }
    dmaReqNum[rear].fetch_add(1);
}

void DeviceChannelTy::DmaQueDealAndResp()
{
    // One signal per buffer handed over, taken now even when the buffer
    // waits behind a kept frame.
    ++buffersReady;
    ServeBuffers();
}

void DeviceChannelTy::ServeBuffers()
{
    while (buffersReady > 0 && ServeBuffer()) {
        --buffersReady;
    }
}

bool DeviceChannelTy::ServeBuffer()
{
    uint32_t index = front.load();
    uint32_t count = dmaReqNum[index].load();
    size_t queued = frontServed == 0 ? WaitingCount(false) : count;
    if (count > queued) {
        ZOK_LOG_ERROR << "[LINK]Req number is too large. reqNum=" << count << " dmaQueueSize=" << queued
                      << " front=" << index << ". channelId=" << channelId;
        count = 0;
    }
    while (frontServed < count) {
        int ret = TARGET_SOCKET_OK;
        bool keptBefore = false;
        {
            std::lock_guard<std::mutex> write(writeMutex);
            LinkReqHead* frame = nullptr;
            {
                std::lock_guard<std::mutex> lock(dmaMutex);
                frame = dmaQueue.empty() ? nullptr : dmaQueue.front();
            }
            if (frame == nullptr) {
                ZOK_LOG_ERROR << "[LINK]Dma queue pop abnormal, req is nullptr. reqNum=" << count
                              << " dmaQueueSize=" << WaitingCount(false) << " front=" << index
                              << ". channelId=" << channelId;
                break;
            }
            bool isRead = frame->OpCode() == DmaRead;
            // Answers leave in the order of their requests.
            if (isRead) {
                ret = FlushWriteAnswersLocked();
            }
            // The request waits, in the ring, until the kept frame is through.
            keptBefore = !kept.empty();
            if (!keptBefore) {
                {
                    std::lock_guard<std::mutex> lock(dmaMutex);
                    dmaQueue.pop_front();
                }
                ++frontServed;
                if (isRead) {
                    ret = DmaReadDeal(frame);
                } else {
                    DmaWriteDeal(frame);
                }
            }
        }
        CloseIfGone(ret);
        if (keptBefore) {
            return false;
        }
    }
    // The answers are out or kept apart from the ring: the buffer is free.
    FlushWriteAnswers();
    FreeBuffer(index);
    return true;
}

void DeviceChannelTy::FreeBuffer(uint32_t index)
{
    dmaReqNum[index].store(0);
    frontServed = 0;
    // The buffer is free for the receive thread again.
    front.store(RingNext(index));
}

bool DeviceChannelTy::WriteRegion(LinkReqHead* frame)
{
    const LinkDmaDesc* desc = frame->Dma();
    // The count must fit the destination and the bytes the frame carries,
    // and the whole range must lie in memory handed out to this channel for
    // writing, which stays while the copy holds its region.
    ExecutorRegionList::Use use = frame->CheckDmaDesc()
                                      ? regions.Take(desc->DevAddr(), desc->Count(), false, channelId)
                                      : ExecutorRegionList::Use();
    if (!use) {
        ZOK_LOG_ERROR << "[LINK]Addr is illegal. fd=" << GetSocketFd() << " req=" << static_cast<void*>(frame)
                      << ". channelId=" << channelId;
        return false;
    }
    errno_t ret = memcpy_s(ToPointer(desc->DevAddr()), desc->Length(), frame->DmaData(), desc->Count());
    if (ret != EOK) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]memcpy_s failed. req=" << static_cast<void*>(frame) << " dstData=" << desc->DevAddr()
                      << " dstLen=" << desc->Length() << " srcData=" << static_cast<const void*>(frame->DmaData())
                      << " srcLen=" << desc->Count() << " ret=" << ret << " err=" << Common::StringErrno(err)
                      << ". channelId=" << channelId;
        return false;
    }
    return true;
}

void DeviceChannelTy::DmaWriteDeal(LinkReqHead* frame)
{
    bool copied = WriteRegion(frame);
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(0, ToPointer(frame->Context()));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create dmaResp is nullptr. req=" << static_cast<void*>(frame)
                      << ". channelId=" << channelId;
        return;
    }
    if (!copied) {
        resp->SetStatus(statusDmaRefused);
    }
    // Written with the other write answers served before the next read, in one piece.
    LinkBuffTy answer = FrameOf(resp);
    writeAnswers.insert(writeAnswers.end(), answer.data, answer.data + answer.len);
    LinkRespHead::DestroySocketResp(resp);
}

int DeviceChannelTy::FlushWriteAnswersLocked()
{
    if (writeAnswers.empty() || !kept.empty()) {
        return TARGET_SOCKET_OK;
    }
    int ret = OfferLocked(LinkBuffTy{writeAnswers.data(), static_cast<int>(writeAnswers.size())});
    if (ret == TARGET_SOCKET_GONE || ret == TARGET_SOCKET_FAIL) {
        ZOK_LOG_ERROR << "[LINK]Deal dma write failed. answers=" << writeAnswers.size() / LinkRespHead::kSize
                      << ". channelId=" << channelId;
    }
    writeAnswers.clear();
    return ret;
}

void DeviceChannelTy::FlushWriteAnswers()
{
    int ret = TARGET_SOCKET_OK;
    {
        std::lock_guard<std::mutex> write(writeMutex);
        ret = FlushWriteAnswersLocked();
    }
    CloseIfGone(ret);
}

bool DeviceChannelTy::ReadRegion(LinkReqHead* frame, LinkRespHead* resp, uint32_t length)
{
    const LinkDmaDesc* desc = frame->Dma();
    // The region's memory stays until the bytes are in the answer, not while it is written.
    ExecutorRegionList::Use use = regions.Take(desc->DevAddr(), length, true, channelId);
    if (!use) {
        ZOK_LOG_ERROR << "[LINK]Addr is illegal. fd=" << GetSocketFd() << " req=" << static_cast<void*>(frame)
                      << ". channelId=" << channelId;
        return false;
    }
    errno_t ret = memcpy_s(resp->Data(), length, ToPointer(desc->DevAddr()), length);
    if (ret != EOK) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]memcpy_s failed. dstData=" << static_cast<void*>(resp->Data()) << " dstLen=" << length
                      << " srcData=" << desc->DevAddr() << " srcLen=" << length << " ret=" << ret
                      << " err=" << Common::StringErrno(err) << ". channelId=" << channelId;
        return false;
    }
    return true;
}

int DeviceChannelTy::DmaReadDeal(LinkReqHead* frame)
{
    // The answer could not be written (the channel closed, or its stream
    // cut by the write answers flushed before it): no copy is made.
    if (!WritableLocked()) {
        return TARGET_SOCKET_GONE;
    }
    const LinkDmaDesc* desc = frame->Dma();
    // A read beyond the largest bulk size is refused with no data, so no
    // answer of an asked-for size is ever allocated.
    bool sizeOk = frame->CheckDmaDesc();
    uint32_t length = sizeOk ? desc->Length() : 0;
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(static_cast<int>(length), ToPointer(frame->Context()));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create dmaResp is null. req=" << static_cast<void*>(frame)
                      << ". channelId=" << channelId;
        return TARGET_SOCKET_OK;
    }
    bool copied = ReadRegion(frame, resp, length);
    if (!copied) {
        if (length > 0) {
            memset_s(resp->Data(), length, 0, length);
        }
        resp->SetStatus(statusDmaRefused);
    }
    // What the connection does not take now is kept, so the answer's memory goes at once.
    int ret = OfferLocked(FrameOf(resp));
    if (ret == TARGET_SOCKET_GONE || ret == TARGET_SOCKET_FAIL) {
        ZOK_LOG_ERROR << "[LINK]Deal dma read failed. req=" << static_cast<void*>(frame)
                      << " devAddr=" << desc->DevAddr() << " len=" << desc->Length() << ". channelId=" << channelId;
    }
    LinkRespHead::DestroySocketResp(resp);
    return ret;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
