/*
 * Runs control requests to a device daemon as synchronous exchanges. Start connects with retries
 * and files the connection's TLS state under its descriptor; SendRecv sends one request and polls
 * for its answer in one of a fixed pool of receive buffers; DaemonFdEnd drops that TLS state
 * again. Receiving is layered: RecvData reads into the free tail of the buffer, DaemonRecvDeal
 * checks magic, size and context once enough bytes are in, and RecvOpDeal completes the request,
 * copying read data to its host address. The buffer pool is shared by concurrent exchanges under a
 * mutex and condition variable, and the TLS map has a lock of its own.
 */
#include "host_daemon_channel.h"

#include <cerrno>

#include "zok_common_utils.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Socket::Host::Api::V1 {
namespace {

// Socket-layer results the receive loop tells apart.
constexpr int kRecvNothingYet = -7;
constexpr int kRecvPeerGone = -8;
// Answer magics differ in bit 0x10 only: 'a' status answer, 'q' data answer.
constexpr uint8_t kRespMagicMask = 0x10;

}  // namespace

HostDaemonChannelTy::HostDaemonChannelTy(int deviceId, Zok::Clock& clock)
    : HostBaseChannelTy(deviceId, 0), clock(clock)
{
    // Buffers start unallocated, with the full size and no carried bytes; HostDaemonRecvBuffInit
    // must run before any SendRecv, because RecvData writes straight into recvBuf.
    for (auto& buff : recvBuffs) {
        buff.recvBuf = nullptr;
        buff.recvSize = kLinkRecvBuffSize;
        buff.lastRemain = 0;
    }
}

HostDaemonChannelTy::~HostDaemonChannelTy()
{
    // Buffers are freed first, then the map is cleared under its lock; a non-empty map means some
    // connection from Start never reached DaemonFdEnd.
    FreeRecvBuffs();
    std::lock_guard<std::mutex> lock(hostFd2SslMutex);
    if (!hostFd2Ssl.empty()) {
        ZOK_LOG_WARN << "[LINK]hostFd2Ssl residue. size=" << hostFd2Ssl.size() << ". deviceId=" << deviceId
                     << " channelId=0 ";
        // Each entry frees its session and context; the descriptors are not closed here.
        hostFd2Ssl.clear();
    }
}

int HostDaemonChannelTy::HostDaemonRecvBuffInit()
{
    // On the first failed allocation FreeRecvBuffs runs over every slot, those allocated earlier
    // and those still null alike, so a failure leaves no buffer allocated.
    for (int i = 0; i < kRecvBuffNum; ++i) {
        int ret = InitRecvBuffMem(reinterpret_cast<void**>(&recvBuffs[i].recvBuf));
        if (ret != 0) {
            FreeRecvBuffs();
            ZOK_LOG_ERROR << "[LINK]Daemon recv buffer init failed. bufIndex=" << i << ". deviceId=" << deviceId
                          << " channelId=0 ";
            return ret;
        }
    }
    return 0;
}

void HostDaemonChannelTy::FreeRecvBuffs()
{
    for (auto& buff : recvBuffs) {
        FreeRecvBuffMem(reinterpret_cast<void**>(&buff.recvBuf));
    }
}

int HostDaemonChannelTy::Start()
{
    // startMutex serialises whole connects, since the shared socket object holds one connection's
    // descriptor and TLS state until ReleaseFd and ReleaseTls hand them over.
    std::lock_guard<std::mutex> startLock(startMutex);
    int ret = -1;
    // There is no pause before the first attempt; with 4 attempts and a 1 s pause, a daemon that
    // never accepts costs about 3 s of sleep plus four connect attempts.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (attempt > 0) {
            clock.SleepFor(kConnectRetryPause);
        }
        ret = socket->ConnectClientStart();
        if (ret == 0) {
            break;
        }
    }
    if (ret != 0) {
        return -1;
    }
    // The descriptor and TLS state leave the socket object here, so the next Start can reuse it;
    // the TLS state is keyed by descriptor for SendRecv and DaemonFdEnd.
    int socketFd = socket->ReleaseFd();
    std::lock_guard<std::mutex> mapLock(hostFd2SslMutex);
    hostFd2Ssl[socketFd] = socket->ReleaseTls();
    return socketFd;
}

HostTlsTy& HostDaemonChannelTy::TlsOf(int socketFd)
{
    // std::map never moves its entries, so the reference outlives the lock.
    std::lock_guard<std::mutex> lock(hostFd2SslMutex);
    // operator[] inserts a default entry for an unknown descriptor rather than failing.
    return hostFd2Ssl[socketFd];
}

int HostDaemonChannelTy::SendRecv(int socketFd, MsgCtx* msgCtx)
{
    LinkBuffTy sendBuff{msgCtx->req->raw, msgCtx->req->GetSize()};
    HostTlsTy& tls = TlsOf(socketFd);
    int ret = socket->ConnectSend(socketFd, tls, sendBuff);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]Daemon ConnectSend fail. socketFd=" << socketFd << " req=" << msgCtx->req
                      << " size=" << sendBuff.len << " ret=" << ret << ". deviceId=" << deviceId << " channelId=0 ";
        return ret;
    }
    // The time-out counts from the send, so a wait for a free buffer is part of it.
    const auto deadline = clock.Now() + recvTimeout;
    // Blocks until one of the five buffers is free, while the deadline keeps running.
    int buffIndex = AcquireRecvBuff();
    bool completed = false;
    // Polls without sleeping: kRecvNothingYet repeats the read, while a completed answer or any
    // other nonzero code ends the loop. With the 60000 ms default, a daemon that never answers is
    // failed 60 s after the send.
    for (;;) {
        ret = RecvData(socketFd, buffIndex, tls, msgCtx, completed);
        if (completed || (ret != 0 && ret != kRecvNothingYet)) {
            break;
        }
        // On time-out the request is completed with failure and freed, and 0 is returned, so the
        // caller must not touch msgCtx again.
        if (clock.Now() >= deadline) {
            ReleaseRecvBuff(buffIndex);
            FailTimedOut(socketFd, msgCtx);
            return 0;
        }
    }
    // Every RecvData path that returns a code other than 0 or kRecvNothingYet has already released
    // the buffer, so it is not released again here, and msgCtx stays with the caller.
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]Daemon SendRecv failed. socketFd=" << socketFd << " ret=" << ret
                      << ". deviceId=" << deviceId << " channelId=0 ";
        return -1;
    }
    ReleaseRecvBuff(buffIndex);
    return 0;
}

void HostDaemonChannelTy::FailTimedOut(int socketFd, MsgCtx* msgCtx)
{
    ZOK_LOG_ERROR << "[LINK]Daemon SendRecv time out. socketFd=" << socketFd << " msgCtx=" << msgCtx
                  << " timeoutMs=" << recvTimeout.count() << ". deviceId=" << deviceId << " channelId=0 ";
    // The callback sees kLinkFailStatus with result 0 before the context is freed.
    msgCtx->Complete(kLinkFailStatus, 0);
    MsgCtx::Destroy(msgCtx);
}

int HostDaemonChannelTy::RecvData(int socketFd, int buffIndex, HostTlsTy& tls, MsgCtx* msgCtx, bool& completed)
{
    RecvBuff& buff = recvBuffs[buffIndex];
    // Each read appends after the bytes a previous pass kept in lastRemain, into the space left.
    // For example, a recvSize of 4096 with 10 bytes kept gives a 4086-byte window at offset 10.
    LinkBuffTy room{static_cast<uint8_t*>(buff.recvBuf) + buff.lastRemain, buff.recvSize - buff.lastRemain};
    int count = 0;
    int ret = socket->ConnectRecv(socketFd, tls, room, count);
    if (ret == kRecvNothingYet) {
        return ret;
    }
    // Woken without data: only an error or hang-up event does that, so the
    // connection is gone as surely as when a read returns nothing.
    if (ret == kRecvPeerGone || (ret == 0 && count == 0)) {
        ZOK_LOG_WARN << "[LINK]Daemon connect disconnect. socketFd=" << socketFd << ". deviceId=" << deviceId
                     << " channelId=0 ";
        ReleaseRecvBuff(buffIndex);
        return -1;
    }
    if (ret != 0) {
        // errno is saved at once, before the logging calls can change it.
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]Daemon connect failed. socketFd=" << socketFd << " ret=" << ret
                      << " err=" << Zok::Common::StringErrno(err) << ". deviceId=" << deviceId << " channelId=0 ";
        ReleaseRecvBuff(buffIndex);
        return ret;
    }
    // The parser always sees the buffer from its start: the kept bytes plus the new count.
    LinkBuffTy received{static_cast<uint8_t*>(buff.recvBuf), buff.lastRemain + count};
    // A parse error releases the buffer here, while a partial answer (0 and not completed) keeps
    // it for the next read.
    ret = DaemonRecvDeal(buffIndex, received, msgCtx, completed);
    if (ret != 0) {
        ReleaseRecvBuff(buffIndex);
    }
    return ret;
}

int HostDaemonChannelTy::DaemonRecvDeal(int buffIndex, const LinkBuffTy& received, MsgCtx* msgCtx, bool& completed)
{
    RecvBuff& buff = recvBuffs[buffIndex];
    auto* resp = reinterpret_cast<LinkRespHead*>(received.data);
    uint8_t magic = resp->Magic();
    // Clearing bit 0x10 lets both answer kinds match the status magic; any other value drops the
    // kept bytes and fails the exchange.
    if (static_cast<uint8_t>(magic & ~kRespMagicMask) != kLinkRespStatusMagic) {
        ZOK_LOG_ERROR << "[LINK]Daemon recv deal, resp magic is error, msgCtx=" << msgCtx
                      << " magic=" << static_cast<int>(magic) << ". deviceId=" << deviceId << " channelId=0 ";
        buff.lastRemain = 0;
        return -1;
    }
    // With fewer bytes than the head prefix the size field cannot be read yet, so everything is
    // kept and the loop reads more.
    if (received.len < static_cast<int>(kLinkHeadSizePrefix)) {
        buff.lastRemain = received.len;
        return 0;
    }
    int respSize = resp->GetSize();
    // An answer that cannot fit the buffer would never complete: refuse it now.
    if (respSize < 0 || respSize > buff.recvSize) {
        ZOK_LOG_ERROR << "[LINK]Daemon recv deal resp get size is error. msgCtx=" << msgCtx << " respSize=" << respSize
                      << ". deviceId=" << deviceId << " channelId=0 ";
        buff.lastRemain = 0;
        return -1;
    }
    // For example, a respSize of 200 with 120 bytes in keeps all 120 and reads into the remaining
    // space.
    if (received.len < respSize) {
        buff.lastRemain = received.len;
        return 0;
    }
    // The answer must echo this request's own context pointer value; a mismatch fails the
    // exchange.
    if (resp->Context() != reinterpret_cast<uintptr_t>(msgCtx)) {
        ZOK_LOG_ERROR << "[LINK]Deamon recv deal, ctx not match. ctx=" << msgCtx << " resp->msgCtx=0x" << std::hex
                      << resp->Context() << std::dec << ". deviceId=" << deviceId << " channelId=0 ";
        buff.lastRemain = 0;
        return -1;
    }
    // The callback runs inside RecvOpDeal before Destroy frees the context it reads.
    RecvOpDeal(msgCtx, resp);
    buff.lastRemain = 0;
    MsgCtx::Destroy(msgCtx);
    completed = true;
    return 0;
}

bool HostDaemonChannelTy::CopyReadAnswer(const MsgCtx* msgCtx, LinkRespHead* resp)
{
    // A read succeeds only with a data answer carrying exactly the bytes asked for.
    if (!msgCtx->ReadAnswerFits(resp)) {
        ZOK_LOG_ERROR << "[LINK]Daemon recv deal, read answer does not carry the bytes asked for. ctx=" << msgCtx
                      << " magic=" << static_cast<int>(resp->Magic()) << " dmaSize=" << msgCtx->dmaSize
                      << " len=" << resp->Length() << ". deviceId=" << deviceId << " channelId=0 ";
        return false;
    }
    const uint8_t* data = resp->Data();
    void* dest = reinterpret_cast<void*>(static_cast<uintptr_t>(msgCtx->hostAddr));
    // The copy is bounded by dmaSize, and a null destination fails with EINVAL just like a failed
    // copy.
    errno_t ret = (dest == nullptr) ? EINVAL : memcpy_s(dest, msgCtx->dmaSize, data, resp->Length());
    if (ret != EOK) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]Daemon recv deal, memcpy_s is failed. ctx=" << msgCtx << " hostAddr=" << dest
                      << " dmaSize=" << msgCtx->dmaSize << " data=" << static_cast<const void*>(data)
                      << " len=" << resp->Length() << " ret" << ret << " err=" << Zok::Common::StringErrno(err)
                      << ". deviceId=" << deviceId << " channelId=0 ";
        return false;
    }
    return true;
}

void HostDaemonChannelTy::RecvOpDeal(MsgCtx* msgCtx, LinkRespHead* resp)
{
    // A read whose data cannot be delivered reports kLinkFailStatus, while the device's result
    // value is still passed on unchanged.
    unsigned short status = resp->Status();
    if (msgCtx->opCode == DmaRead && !CopyReadAnswer(msgCtx, resp)) {
        status = kLinkFailStatus;
    }
    msgCtx->Complete(status, resp->Result());
}

void HostDaemonChannelTy::DaemonFdEnd(int socketFd)
{
    // With TLS on, the session is ended first; an unknown descriptor gets an empty entry from
    // TlsOf, which the erase below removes again.
    if (g_hostTlsSwitch == 1) {
        socket->TlsConnectEnd(TlsOf(socketFd));
    }
    std::lock_guard<std::mutex> lock(hostFd2SslMutex);
    hostFd2Ssl.erase(socketFd);
}

void HostDaemonChannelTy::ConnectEnd(int& socketFd)
{
    socket->ConnectEnd(socketFd);
}

int HostDaemonChannelTy::AcquireRecvBuff()
{
    // Hands out the lowest free index; when all five are busy, the caller sleeps until
    // ReleaseRecvBuff signals. The wait sits inside the loop, so a spurious wakeup, or a buffer
    // taken by another waiter, just leads to a rescan.
    std::unique_lock<std::mutex> lock(recvBuffMutex);
    for (;;) {
        for (int i = 0; i < kRecvBuffNum; ++i) {
            if (!recvBuffUsed[i]) {
                recvBuffUsed[i] = true;
                return i;
            }
        }
        recvBuffFreed.wait(lock);
    }
}

void HostDaemonChannelTy::ReleaseRecvBuff(int buffIndex)
{
    {
        std::lock_guard<std::mutex> lock(recvBuffMutex);
        // lastRemain is reset under the lock so the next owner starts with an empty buffer; the
        // notify comes after unlocking, so the woken waiter can take the lock at once.
        recvBuffs[buffIndex].lastRemain = 0;
        recvBuffUsed[buffIndex] = false;
    }
    recvBuffFreed.notify_one();
}

}  // namespace Zok::Offload::Socket::Host::Api::V1
