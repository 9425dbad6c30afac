// Requests on channel 0 other than the work-queue ones: messages for the
// daemon, and bulk reads and writes of the daemon's registered regions.
#include <sys/epoll.h>

#include <cerrno>
#include <new>

#include "daemon_channel.h"
#include "zok_common_utils.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

// Turns a 64-bit value carried in a frame (a context or a device address) into a pointer by way of
// uintptr_t.
void* ToPointer(uint64_t value)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

}  // namespace

// Dispatches the complete frame held in conn.request by its opcode. Each handler returns 0 once it
// has taken charge of the connection, by answering it or parking it, and nonzero when the
// connection is to be closed here. An unknown opcode leaves ret at -1, so that connection is
// closed.
void DaemonChannelTy::DealRequest(DaemonConn& conn)
{
    auto* frame = reinterpret_cast<LinkReqHead*>(conn.request.data());
    int ret = -1;
    switch (frame->OpCode()) {
        case Pio:
            ret = PioDeal(conn, frame);
            break;
        case DmaRead:
            ret = DmaReadDeal(conn, frame);
            break;
        case DmaWrite:
            ret = DmaWriteDeal(conn, frame);
            break;
        case GetQueue:
            ret = GetQueueDeal(conn, frame);
            break;
        case PutQueue:
            ret = PutQueueDeal(conn, frame);
            break;
        default:
            ZOK_LOG_ERROR << "[LINK]Daemon opcode is abnormal. socketFd=" << conn.fd << " req="
                          << static_cast<void*>(frame) << " opcode=" << frame->OpCode() << ". channelId=" << channelId;
            break;
    }
    // A handler that failed left the connection to be closed; one that
    // went on owns it (it may be closed already).
    if (ret != 0) {
        CloseConnection(conn);
    }
}

// Queues a message for the daemon under a new token rather than under the host's context. The
// context, token, peer and arrival time go into pioWaitQueue with the descriptor, so a later
// answer can be matched to this connection. Returning 0 leaves the connection in the Waiting
// phase.
int DaemonChannelTy::PioDeal(DaemonConn& conn, LinkReqHead* frame)
{
    // Later requests such as SendHandle and CheckQueueOwner name the waiting message by this
    // token, through MessagePeer.
    uint64_t token = nextToken++;
    std::unique_ptr<PioDataDesc> desc(new (std::nothrow) PioDataDesc(token));
    if (desc == nullptr) {
        ZOK_LOG_ERROR << "[LINK]pioData is nullptr. fd=" << conn.fd << " req=" << static_cast<void*>(frame)
                      << " ctx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    if (desc->MemInit(ZokLinkData{frame->Payload(), kLinkMsgPayloadLen}) != 0) {
        ZOK_LOG_ERROR << "[LINK]pioData MemInit failed. fd=" << conn.fd << " req=" << static_cast<void*>(frame)
                      << " ctx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    // With no deadline and an empty event mask, neither a timeout nor further bytes from the host
    // disturb the connection while its message waits.
    ClearDeadline(conn);
    conn.phase = DaemonConn::Phase::Waiting;
    {
        // The watch change and the queue entry are made under one lock, so no entry shows in
        // pioWaitQueue before its connection's watch has changed.
        std::lock_guard<std::mutex> lock(pioWaitMutex);
        Watch(conn, 0);
        pioWaitQueue.push_back(PioWaitEntry{conn.fd, GetCurrentTimeMs(), frame->Context(), token, conn.peer});
    }
    // The frame is not needed any more while the message waits.
    conn.request = std::vector<uint8_t>();
    // Waiting before it can be read, so both queues keep the arrival order.
    PushPioData(std::move(desc));
    return 0;
}

// Records a region keyed by its start address (isReg), or withdraws it. A withdrawal keeps the key
// with size 0 and flag regionRemoved, so the size check of CheckAddrProperty refuses every later
// access to it. Registering the same address again replaces the entry.
int DaemonChannelTy::SetAddrProperty(const AddrProperty* region, bool isReg)
{
    // A null region or a zero address is refused with -3. A registration also needs a size of at
    // least 1, while a removal's size is never read.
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

// Returns 0 when allowed and -1 otherwise. Only an exact start address is found: with a region at
// 0x1000 of 64 bytes, an access at 0x1010 finds no entry and fails.
int DaemonChannelTy::CheckAddrProperty(uint64_t addr, uint32_t size, bool isRead)
{
    std::lock_guard<std::mutex> lock(addrPropertyLock);
    auto found = addrPropertyMap.find(addr);
    if (size < 1 || found == addrPropertyMap.end()) {
        ZOK_LOG_ERROR << "[LINK]Param error. visitSize=" << size << " visitAddr=" << addr << ". channelId=" << channelId;
        return -1;
    }
    const AddrProperty& region = found->second;
    // A negative region size refuses every access. Otherwise the access must not exceed it: a
    // 64-byte region admits a size of 64 but not 65.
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

// Answers with length bytes copied from the registered region, or with that many zero bytes and
// statusRefused when the check or the copy fails. Both ways start the answer and return 0. Only a
// failed descriptor check or a failed allocation returns -1, so DealRequest closes the connection.
int DaemonChannelTy::DmaReadDeal(DaemonConn& conn, LinkReqHead* frame)
{
    // The asked length is checked before anything is allocated for it.
    if (!frame->CheckDmaDesc()) {
        return -1;
    }
    const LinkDmaDesc* desc = frame->Dma();
    uint32_t length = desc->Length();
    int fd = conn.fd;
    LinkRespPtr resp(LinkRespHead::CreateSocketResp(static_cast<int>(length), ToPointer(frame->Context())));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create dmaResp is nullptr. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " len=" << length << " ctx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    // Stays false when CheckAddrProperty refuses, so a refused address and a failed memcpy_s get
    // the same refusal below.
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
                      << " dmaResp=" << static_cast<void*>(resp.get()) << ". channelId=" << channelId;
        // Zeros replace anything partly copied, and the answer keeps its asked length. A length of
        // 0 skips memset_s.
        if (length > 0) {
            memset_s(resp->Data(), length, 0, length);
        }
        resp->SetStatus(statusRefused);
    }
    StartAnswer(conn, std::move(resp), DaemonConn::Then::Close);
    return 0;
}

// Unlike the read, the descriptor is checked only just before the copy. A malformed descriptor
// therefore still gets a refusal answer instead of a closed connection. The answer carries no
// data.
int DaemonChannelTy::DmaWriteDeal(DaemonConn& conn, LinkReqHead* frame)
{
    const LinkDmaDesc* desc = frame->Dma();
    int fd = conn.fd;
    LinkRespPtr resp(LinkRespHead::CreateSocketResp(0, ToPointer(frame->Context())));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create dmaResp is nullptr. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " len=" << desc->Length() << " ctx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    bool copied = false;
    // A count beyond the destination or beyond the bytes carried is refused
    // like a failed copy.
    if (frame->CheckDmaDesc() && CheckAddrProperty(desc->DevAddr(), desc->Length(), false) == 0) {
        // Copies Count bytes of the frame's data into a destination of Length bytes. The region
        // check uses Length, so the whole destination lies in a registered writable range.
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
                      << " dmaResp=" << static_cast<void*>(resp.get()) << ". channelId=" << channelId;
        resp->SetStatus(statusRefused);
    }
    // Answered and then closed, so the connection serves this one request.
    StartAnswer(conn, std::move(resp), DaemonConn::Then::Close);
    return 0;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
