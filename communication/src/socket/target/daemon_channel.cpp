#include "daemon_channel.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "link_comm_epoll.h"
#include "ruv_api.h"
#include "zok_cert_config.h"
#include "zok_common_interface.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

constexpr const char* daemonRecvThreadName = "daemon_recv";
// fdList: no descriptor, or handed over to an executor (the daemon's copy closed).
constexpr int fdNone = -1;
constexpr int fdHandedOver = -2;
// RecvDeal: the frame is incomplete, keep the bytes and read again.
constexpr int frameIncomplete = -6;

void* ToPointer(uint64_t value)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

LinkBuffTy FrameOf(LinkRespHead* resp)
{
    return LinkBuffTy{resp->raw, resp->GetSize()};
}

}  // namespace

DaemonChannelTy::DaemonChannelTy(ChannelIdTable<int>& fds, ChannelIdTable<std::string>& hostIps)
    : ChannelBase(0), fdList(fds), hostIpList(hostIps)
{
    // Id 0 is the daemon channel's, so work-queue ids start at 1.
    fdList.Alloc(fdNone);
}

DaemonChannelTy::~DaemonChannelTy()
{
    ZOK_LOG_DEBUG << "[LINK]~DaemonChannelTy" << ". channelId=" << channelId;
    recvThreadStop.store(true);
    if (recvThread != nullptr && recvThread->joinable()) {
        recvThread->join();
    }
    for (uint32_t id = 0; id <= maxWorkQueueId; ++id) {
        int fd = fdList.Get(id);
        if (fd >= 0) {
            close(fd);
        }
    }
    for (RecvBuff& buff : recvBuffs) {
        FreeRecvBuffMem(&buff.recvBuf);
    }
    if (!fd2Ssl.empty()) {
        ZOK_LOG_WARN << "[LINK]fd2Ssl residue. size=" << fd2Ssl.size() << ". channelId=" << channelId;
    }
    // Connections still served by the daemon (waiting for an answer or a
    // request) are closed with their TLS state.
    while (!fd2Ssl.empty()) {
        CloseConnection(fd2Ssl.begin()->first);
    }
    if (epollFd >= 0) {
        close(epollFd);
    }
}

int DaemonChannelTy::Init(const std::string& listenIp, uint32_t port)
{
    socketInfo = std::make_unique<TargetSocketTy>(listenIp, port, channelId);
    int ret = ConnectServerListen(*socketInfo);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]Server listen failed." << ". channelId=" << channelId;
        return ret;
    }
    epollFd = epoll_create1(0);
    if (epollFd < 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]epoll_create1 failed. err=" << Common::StringErrno(err) << ". channelId=" << channelId;
        return -1;
    }
    if (!ZokCommonSetFdCloexec(epollFd)) {
        int err = errno;
        ZOK_LOG_ERROR << "set epollFd failed: error info:" << Common::StringErrno(err);
        return -1;
    }
    for (int index = 0; index < recvBuffNum; ++index) {
        if (InitRecvBuffMem(&recvBuffs[index].recvBuf) != 0) {
            close(epollFd);
            epollFd = -1;
            for (RecvBuff& buff : recvBuffs) {
                FreeRecvBuffMem(&buff.recvBuf);
            }
            ZOK_LOG_ERROR << "[LINK]Daemon recv buffer init failed. bufIndex=" << index << ". channelId=" << channelId;
            return -1;
        }
    }
    recvBuffUsed.fill(false);
    recvThread = std::make_unique<std::thread>([this] {
        pthread_setname_np(pthread_self(), daemonRecvThreadName);
        RecvDealLoop();
    });
    ZOK_LOG_INFO << "[LINK]daemon channel init success" << ". channelId=" << channelId;
    return 0;
}

void DaemonChannelTy::SetTimeOutPolicy(const TimeOutPolicy& policy)
{
    std::lock_guard<std::mutex> lock(policyMutex);
    timeOutPolicy = policy;
}

DaemonChannelTy::TimeOutPolicy DaemonChannelTy::CurrentPolicy()
{
    std::lock_guard<std::mutex> lock(policyMutex);
    return timeOutPolicy;
}

void DaemonChannelTy::RecvDealLoop()
{
    uint32_t passCounter = 0;
    bool waitErrLogged = false;
    epoll_event events[maxEpollEvents];
    while (!recvThreadStop.load()) {
        if (!AcceptOne()) {
            continue;
        }
        DaemonPioFinishSend();
        int timeout = AnswersWaiting() ? 0 : idleWaitMs;
        int numEvents = epoll_wait(epollFd, events, maxEpollEvents, timeout);
        if (numEvents < 0 && !waitErrLogged) {
            int err = errno;
            ZOK_LOG_ERROR << "[LINK]epoll wait failed, epollFd = " << epollFd << " numEvent=" << numEvents
                          << " err=" << Common::StringErrno(err) << ". channelId=" << channelId;
            waitErrLogged = true;
            continue;
        }
        ++passCounter;
        if (numEvents <= 0) {
            CommandTimeOutCheck(passCounter);
            continue;
        }
        for (int i = 0; i < numEvents; ++i) {
            if ((events[i].events & EPOLLIN) == 0) {
                continue;
            }
            int fd = events[i].data.fd;
            int index = GetRecvBuff(fd);
            if (index < 0) {
                // Stays readable; served in a later pass when a buffer is free.
                continue;
            }
            int ret = RecvAndDealData(fd, index);
            if (ret != frameIncomplete) {
                ReleaseRecvBuff(fd, index);
            }
        }
        waitErrLogged = false;
        CommandTimeOutCheck(passCounter);
    }
    ZOK_LOG_INFO << "[LINK]daemon RecvDealLoop end." << ". channelId=" << channelId;
}

bool DaemonChannelTy::AcceptOne()
{
    // The peer is checked against the white list before any TLS handshake,
    // so a refused peer costs no handshake.
    auto admit = [this](const std::string& peerIp) {
        if (ipCheckUtil.IsLegalIpAddress(peerIp)) {
            return true;
        }
        ZOK_LOG_ERROR << "[LINK]Illegal ip. acceptIp=" << peerIp << ". channelId=" << channelId;
        return false;
    };
    socketInfo->SetHandshakeTimeout(CurrentPolicy().handshakeTimeout);
    int ret = ConnectServerAccept(*socketInfo, admit);
    if (ret == TARGET_SOCKET_REFUSED) {
        return false;
    }
    if (ret != TARGET_SOCKET_OK) {
        return true;
    }
    int fd = socketInfo->GetSocketFd();
    socketInfo->socketFd.store(-1);
    fdToHostIp[fd] = socketInfo->GetClientIp();
    fd2Ssl[fd] = socketInfo->TakeTlsInfo();
    if (AddEpollEvent(epollFd, fd, EPOLLIN) != 0) {
        ZOK_LOG_ERROR << "[LINK]Daemon add epoll event failed. epollFd = " << epollFd << " fd = " << fd
                      << ". channelId=" << channelId;
        // Nobody would ever read or close it.
        CloseConnection(fd);
    }
    return true;
}

int DaemonChannelTy::GetRecvBuff(int fd)
{
    auto bound = fdToRecvBuff.find(fd);
    if (bound != fdToRecvBuff.end()) {
        return bound->second;
    }
    for (int index = 0; index < recvBuffNum; ++index) {
        if (!recvBuffUsed[index]) {
            recvBuffUsed[index] = true;
            recvBuffs[index].lastRemain = 0;
            fdToRecvBuff[fd] = index;
            return index;
        }
    }
    return -1;
}

void DaemonChannelTy::ReleaseRecvBuff(int fd, int index)
{
    recvBuffUsed[index] = false;
    recvBuffs[index].lastRemain = 0;
    fdToRecvBuff.erase(fd);
}

int DaemonChannelTy::RecvAndDealData(int fd, int index)
{
    RecvBuff& buff = recvBuffs[index];
    LinkBuffTy room{static_cast<uint8_t*>(buff.recvBuf) + buff.lastRemain, buff.recvSize - buff.lastRemain};
    unsigned received = 0;
    int ret = TargetConnectRead(*socketInfo, fd, &fd2Ssl[fd].serverSsl, room, &received);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]ConnectRecv fail, fd=" << fd << " ret=" << ret << " dataLen=" << room.len
                      << " recvLen=" << received << ". channelId=" << channelId;
        CloseConnection(fd);
        return -1;
    }
    ret = RecvDeal(fd, buff, static_cast<uint32_t>(buff.lastRemain) + received);
    if (ret != 0 && ret != frameIncomplete) {
        CloseConnection(fd);
    }
    return ret;
}

void DaemonChannelTy::ReleaseConnectionRecord(int fd)
{
    auto tls = fd2Ssl.find(fd);
    if (tls != fd2Ssl.end()) {
        TlsAcceptEnd(*socketInfo, tls->second);
        fd2Ssl.erase(tls);
    }
    fdToHostIp.erase(fd);
}

void DaemonChannelTy::CloseConnection(int fd)
{
    ReleaseConnectionRecord(fd);
    ConnectEnd(*socketInfo, fd);
}

int DaemonChannelTy::RecvDeal(int fd, RecvBuff& buff, uint32_t held)
{
    auto* frame = static_cast<LinkReqHead*>(buff.recvBuf);
    buff.lastRemain = 0;
    if (frame->Magic() != kLinkReqMagic) {
        ZOK_LOG_ERROR << "[LINK]req magic error, fd=" << fd << " buf=" << buff.recvBuf << " offset=0"
                      << " magic=" << static_cast<int>(frame->Magic()) << ". channelId=" << channelId;
        return -1;
    }
    if (held < kLinkHeadSizePrefix) {
        buff.lastRemain = static_cast<int>(held);
        return frameIncomplete;
    }
    int size = frame->GetSize();
    if (size < 0) {
        ZOK_LOG_ERROR << "[LINK]Req size is abnormal. socketFd=" << fd << " req=" << static_cast<void*>(frame)
                      << " curLen=" << -1 << " dataLen=" << held << ". channelId=" << channelId;
        return -1;
    }
    if (held < static_cast<uint32_t>(size)) {
        buff.lastRemain = static_cast<int>(held);
        return frameIncomplete;
    }
    // One request per connection: bytes after the first frame are dropped.
    switch (frame->OpCode()) {
        case Pio:
            return PioDeal(fd, frame);
        case DmaRead:
            return DmaReadDeal(fd, frame);
        case DmaWrite:
            return DmaWriteDeal(fd, frame);
        case GetQueue:
            return GetQueueDeal(fd, frame);
        case PutQueue:
            return PutQueueDeal(fd, frame);
        default:
            ZOK_LOG_ERROR << "[LINK]Daemon opcode is abnormal. socketFd=" << fd << " req="
                          << static_cast<void*>(frame) << " opcode=" << frame->OpCode() << ". channelId=" << channelId;
            return -1;
    }
}

int DaemonChannelTy::PioDeal(int fd, LinkReqHead* frame)
{
    std::unique_ptr<PioDataDesc> desc(new (std::nothrow) PioDataDesc(frame->Context()));
    if (desc == nullptr) {
        ZOK_LOG_ERROR << "[LINK]pioData is nullptr. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " ctx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    if (desc->MemInit(ZokLinkData{frame->Payload(), kLinkMsgPayloadLen}) != 0) {
        ZOK_LOG_ERROR << "[LINK]pioData MemInit failed. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " ctx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(pioWaitMutex);
        DeleteEpollEvent(epollFd, fd, EPOLLIN);
        pioWaitQueue.push_back(PioWaitEntry{fd, GetCurrentTimeMs(), frame->Context()});
    }
    // Waiting before it can be read, so both queues keep the arrival order.
    PushPioData(std::move(desc));
    return 0;
}

int DaemonChannelTy::PushPioFinishQue(ZokLinkData& answer)
{
    auto* resp = static_cast<LinkRespHead*>(answer.data);
    if (resp == nullptr || answer.length < LinkRespHead::kSize) {
        ZOK_LOG_ERROR << "[LINK]Daemon answer is abnormal. resp=" << answer.data << " len=" << answer.length
                      << ". channelId=" << channelId;
        return -1;
    }
    PioWaitEntry entry{};
    {
        std::lock_guard<std::mutex> lock(pioWaitMutex);
        if (pioWaitQueue.empty()) {
            ZOK_LOG_ERROR << "[LINK]Daemon front fd is -1. resp=" << answer.data << " len=" << answer.length
                          << ". channelId=" << channelId;
            return ZOK_LINK_ANSWER_OUT_OF_ORDER;
        }
        const PioWaitEntry& front = pioWaitQueue.front();
        if (front.ctx != resp->Context()) {
            ZOK_LOG_ERROR << "[LINK]Daemon ctx is not match. resp=" << answer.data << " len=" << answer.length
                          << " msgCtx=" << resp->Context() << " ctx=" << front.ctx << " fd=" << front.fd
                          << ". channelId=" << channelId;
            return ZOK_LINK_ANSWER_OUT_OF_ORDER;
        }
        entry = front;
        pioWaitQueue.pop_front();
    }
    std::lock_guard<std::mutex> lock(pioFinishMutex);
    if (pioFinishQueue.size() > maxFinishQueueSize) {
        ZOK_LOG_DEBUG << "[LINK]Too many daemon pio finish waiting to send, queSize=" << pioFinishQueue.size()
                      << ". channelId=" << channelId;
        // The message is not dropped: "daemon_recv" answers it with status 3
        // and closes its connection.
        pioRefusedQueue.push_back(entry);
        return -2;
    }
    pioFinishQueue.push_back(PioFinishEntry{entry.fd, LinkBuffTy{resp->raw, static_cast<int>(answer.length)}});
    return 0;
}

bool DaemonChannelTy::AnswersWaiting()
{
    std::lock_guard<std::mutex> lock(pioFinishMutex);
    return !pioFinishQueue.empty() || !pioRefusedQueue.empty();
}

void DaemonChannelTy::DaemonPioFinishSend()
{
    for (int sent = 0; sent < maxAnswersPerPass; ++sent) {
        PioFinishEntry entry{};
        PioWaitEntry refused{};
        bool isRefused = false;
        {
            std::lock_guard<std::mutex> lock(pioFinishMutex);
            if (!pioRefusedQueue.empty()) {
                refused = pioRefusedQueue.front();
                pioRefusedQueue.pop_front();
                isRefused = true;
            } else if (!pioFinishQueue.empty()) {
                entry = pioFinishQueue.front();
                pioFinishQueue.pop_front();
            } else {
                return;
            }
        }
        if (isRefused) {
            if (SendStatusAndClose(refused.fd, refused.ctx, statusUnanswered) != 0) {
                CloseConnection(refused.fd);
            }
            continue;
        }
        if (SendToFd(entry.fd, entry.frame) != 0) {
            ZOK_LOG_ERROR << "[LINK]Send pio from finish queue failed. fd=" << entry.fd
                          << " resp=" << static_cast<void*>(entry.frame.data) << ". channelId=" << channelId;
        }
        LinkRespHead::DestroySocketResp(reinterpret_cast<LinkRespHead*>(entry.frame.data));
        CloseConnection(entry.fd);
    }
}

int DaemonChannelTy::SendStatusAndClose(int fd, uint64_t ctx, uint16_t status)
{
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(0UL, status, ToPointer(ctx));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create resp is nullptr. fd=" << fd << " ctx=" << ctx << ". channelId=" << channelId;
        return -9;
    }
    SendToFd(fd, FrameOf(resp));
    LinkRespHead::DestroySocketResp(resp);
    CloseConnection(fd);
    return 0;
}

int DaemonChannelTy::SendToFd(int fd, const LinkBuffTy& frame)
{
    return TargetConnectSend(*socketInfo, fd, &fd2Ssl[fd].serverSsl, frame);
}

void DaemonChannelTy::SendAndCloseFd(int fd, const LinkBuffTy& frame)
{
    DeleteEpollEvent(epollFd, fd, EPOLLIN);
    SendToFd(fd, frame);
    CloseConnection(fd);
}

int DaemonChannelTy::CommandTimeOutCheck(uint32_t& passCounter)
{
    TimeOutPolicy policy = CurrentPolicy();
    if (passCounter < policy.checkPasses) {
        return 0;
    }
    passCounter = 0;
    int64_t now = GetCurrentTimeMs();
    {
        std::lock_guard<std::mutex> lock(pioWaitMutex);
        if (!pioWaitQueue.empty() && now - pioWaitQueue.front().inputTime > policy.answerTimeOutMs) {
            const PioWaitEntry& front = pioWaitQueue.front();
            ZOK_LOG_ERROR << "[LINK]daemon pio cmd time out, fd=" << front.fd << " currentTime=" << now
                          << " inputTime=" << front.inputTime << ". channelId=" << channelId;
            // Written under the lock, so an answer pushed meanwhile waits for it.
            if (SendStatusAndClose(front.fd, front.ctx, statusUnanswered) != 0) {
                return -9;
            }
            pioWaitQueue.pop_front();
        }
    }
    HandOverTimeOutCheck(now, policy.handOverTimeOutMs);
    return 0;
}

void DaemonChannelTy::HandOverTimeOutCheck(int64_t now, int64_t limitMs)
{
    std::lock_guard<std::mutex> lock(handOverMutex);
    for (uint32_t id = minWorkQueueId; id <= maxWorkQueueId; ++id) {
        int& fd = fdList.Get(id);
        if (fd == fdNone || fd == fdHandedOver) {
            continue;
        }
        int64_t readyTime = readyTimeList.Get(id);
        if (now - readyTime <= limitMs) {
            continue;
        }
        ZOK_LOG_WARN << "[LINK]Fd create but not send to executor after one minute, clean it, "
                     << "ChannelId=" << id << ", currentTime=" << now << " readyTime=" << readyTime << ", fd=" << fd;
        close(fd);
        fd = fdHandedOver;
        fdList.Release(id);
    }
}

int DaemonChannelTy::SetAddrProperty(const AddrProperty* region, bool isReg)
{
    if (region == nullptr || region->addr == 0 || (isReg && region->size < 1)) {
        ZOK_LOG_ERROR << "[LINK]param is abnormal. addr=" << (region != nullptr ? region->addr : 0)
                      << " isReg=" << isReg << " size=" << (region != nullptr ? region->size : 0)
                      << ". channelId=" << channelId;
        return -3;
    }
    {
        std::lock_guard<std::mutex> lock(addrPropertyLock);
        addrPropertyMap[region->addr] = isReg ? *region : AddrProperty{0, 0, regionRemoved};
    }
    ZOK_LOG_DEBUG << "[LINK]Set property addr, addr=" << region->addr << " szie=" << region->size
                  << " isReg=" << isReg << ". channelId=" << channelId;
    return 0;
}

int DaemonChannelTy::CheckAddrProperty(uint64_t addr, uint32_t size, bool isRead)
{
    std::lock_guard<std::mutex> lock(addrPropertyLock);
    auto found = addrPropertyMap.find(addr);
    if (size < 1 || found == addrPropertyMap.end()) {
        ZOK_LOG_ERROR << "[LINK]Param error. visitSize=" << size << " visitAddr=" << addr << ". channelId=" << channelId;
        return -1;
    }
    const AddrProperty& region = found->second;
    if (region.size < 0 || static_cast<uint32_t>(region.size) < size) {
        ZOK_LOG_ERROR << "[LINK]Size error. visitSize=" << size << " visitAddr=" << addr << ". channelId=" << channelId;
        return -1;
    }
    if (!isRead && region.flag != regionWriteOnly && region.flag != regionReadWrite) {
        ZOK_LOG_ERROR << "[LINK]addr is not allowed write. flag=" << region.flag << ". channelId=" << channelId;
        return -1;
    }
    if (isRead && region.flag != regionReadOnly && region.flag != regionReadWrite) {
        ZOK_LOG_ERROR << "[LINK]addr is not allowed read. flag=" << region.flag << ". channelId=" << channelId;
        return -1;
    }
    return 0;
}

int DaemonChannelTy::DmaReadDeal(int fd, LinkReqHead* frame)
{
    // The asked length is checked before anything is allocated for it.
    if (!frame->CheckDmaDesc()) {
        return -1;
    }
    const LinkDmaDesc* desc = frame->Dma();
    uint32_t length = desc->Length();
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(static_cast<int>(length), ToPointer(frame->Context()));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create dmaResp is nullptr. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " len=" << length << " ctx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    bool copied = false;
    if (CheckAddrProperty(desc->DevAddr(), length, true) == 0) {
        errno_t ret = memcpy_s(resp->Data(), length, ToPointer(desc->DevAddr()), length);
        copied = ret == EOK;
        if (!copied) {
            int err = errno;
            ZOK_LOG_ERROR << "[LINK]memcpy_s failed. fd=" << fd << " req=" << static_cast<void*>(frame)
                          << " dstData=" << static_cast<void*>(resp->Data()) << " dstLen=" << length
                          << " srcData=" << desc->DevAddr() << " srcLen=" << length << " ret=" << ret
                          << " err=" << Common::StringErrno(err) << ". channelId=" << channelId;
        }
    }
    if (!copied) {
        ZOK_LOG_ERROR << "[LINK]Addr is illegal. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " dmaResp=" << static_cast<void*>(resp) << ". channelId=" << channelId;
        if (length > 0) {
            memset_s(resp->Data(), length, 0, length);
        }
        resp->SetStatus(statusRefused);
    }
    SendAndCloseFd(fd, FrameOf(resp));
    LinkRespHead::DestroySocketResp(resp);
    return 0;
}

int DaemonChannelTy::DmaWriteDeal(int fd, LinkReqHead* frame)
{
    const LinkDmaDesc* desc = frame->Dma();
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(0, ToPointer(frame->Context()));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create dmaResp is nullptr. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " len=" << desc->Length() << " ctx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    bool copied = false;
    // A count beyond the destination or beyond the bytes carried is refused
    // like a failed copy.
    if (frame->CheckDmaDesc() && CheckAddrProperty(desc->DevAddr(), desc->Length(), false) == 0) {
        errno_t ret = memcpy_s(ToPointer(desc->DevAddr()), desc->Length(), frame->DmaData(), desc->Count());
        copied = ret == EOK;
        if (!copied) {
            int err = errno;
            ZOK_LOG_ERROR << "[LINK]memcpy_s failed. fd=" << fd << " req=" << static_cast<void*>(frame)
                          << " dstData=" << desc->DevAddr() << " dstLen=" << desc->Length()
                          << " srcData=" << static_cast<const void*>(frame->DmaData()) << " srcLen=" << desc->Count()
                          << " ret=" << ret << " err=" << Common::StringErrno(err) << ". channelId=" << channelId;
        }
    }
    if (!copied) {
        ZOK_LOG_ERROR << "[LINK]Addr is illegal. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " dmaResp=" << static_cast<void*>(resp) << ". channelId=" << channelId;
        resp->SetStatus(statusRefused);
    }
    SendAndCloseFd(fd, FrameOf(resp));
    LinkRespHead::DestroySocketResp(resp);
    return 0;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

// The white-list file holds one cipher block; this size and above is refused.
constexpr uint32_t whiteListFileLimit = 80100;
// Key-library domain of the white list.
constexpr uint32_t whiteListDomain = 0;

}  // namespace

int DaemonChannelTy::ReadIpWhiteList()
{
    std::string path = ZokCertConfig::GetInstance().GetWhiteListPath(false);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]read ip white list failed, " << Common::StringErrno(err) << ". channelId=" << channelId
                      << " ";
        return -1;
    }
    in.seekg(0, std::ios::end);
    auto size = static_cast<uint32_t>(in.tellg());
    in.seekg(0, std::ios::beg);
    if (size == 0) {
        ZOK_LOG_INFO << "[LINK]ip white list len = 0, all ip is illegal ip" << ". channelId=" << channelId << " ";
        ipCheckUtil.Clean();
        return 0;
    }
    if (size >= whiteListFileLimit) {
        ZOK_LOG_ERROR << "[LINK]ip white list len=" << size << ", ensure it on the interval (0, " << whiteListFileLimit
                      << ")" << ". channelId=" << channelId << " ";
        return -1;
    }
    return DealIpWhiteList(in, size);
}

int DaemonChannelTy::DealIpWhiteList(std::ifstream& in, uint32_t size)
{
    std::unique_ptr<unsigned char[]> cipher(new (std::nothrow) unsigned char[size]);
    if (cipher == nullptr) {
        ZOK_LOG_ERROR << "[LINK]malloc buff failed. len=" << size << ". channelId=" << channelId << " ";
        return -9;
    }
    in.read(reinterpret_cast<char*>(cipher.get()), size);
    // One byte more for the terminating NUL.
    std::unique_ptr<unsigned char[]> plain(new (std::nothrow) unsigned char[static_cast<size_t>(size) + 1]());
    if (plain == nullptr) {
        ZOK_LOG_ERROR << "[LINK]malloc realIp failed. len=" << size << ". channelId=" << channelId << " ";
        return -9;
    }
    uint32_t plainLength = size;
    unsigned ret = RuvDecryptEx(whiteListDomain, cipher.get(), size, plain.get(), &plainLength);
    if (ret != 0 || plainLength > size) {
        ZOK_LOG_ERROR << "[LINK]RuvDecryptEx_Normal failed. len=" << plainLength << "ret " << ret
                      << ". channelId=" << channelId << " ";
        return ret != 0 ? static_cast<int>(ret) : -1;
    }
    // The list is the plain text up to its first NUL.
    plain[plainLength] = '\0';
    if (ipCheckUtil.AddAndUpdateCheckList(reinterpret_cast<const char*>(plain.get())) != 0) {
        ZOK_LOG_ERROR << "[LINK]Deal ip_white_list failed " << ". channelId=" << channelId << " ";
        return -1;
    }
    ZOK_LOG_INFO << "[LINK]Load ip_white_list success." << ". channelId=" << channelId << " ";
    return 0;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
