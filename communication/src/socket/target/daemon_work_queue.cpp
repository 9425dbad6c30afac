// Work-queue requests on channel 0: GetQueue grants a channel id and keeps the
// connection, watched for its host closing it, until the hand-over to an
// executor; PutQueue answers a given-back id.
#include <sys/epoll.h>
#include <unistd.h>

#include "daemon_channel.h"
#include "link_comm_version.h"
#include "zok_common_interface.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

// fdList: no descriptor, or handed over to an executor (the daemon's copy closed).
constexpr int fdNone = -1;
constexpr int fdHandedOver = -2;
// GetQueue answer statuses.
constexpr uint16_t statusGranted = 0;
constexpr uint16_t statusNoFreeId = 1;
constexpr uint16_t statusVersionMismatch = 3;
// A granted connection is watched only for its host closing it: bytes the
// host sends for the next handshake wait for the executor.
constexpr uint32_t grantedEvents = EPOLLRDHUP;

}  // namespace

int DaemonChannelTy::GetQueueDeal(DaemonConn& conn, LinkReqHead* frame)
{
    int fd = conn.fd;
    ZOK_LOG_DEBUG << "[LINK]Get queue. fd=" << fd << ". channelId=" << channelId;
    Watch(conn, 0);
    LinkRespPtr resp(LinkRespHead::CreateSocketResp(0UL, statusGranted, reinterpret_cast<void*>(frame->Context())));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]create resp is nullptr. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " msgCtx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    uint8_t hostMajor = frame->Payload()[0];
    if (hostMajor != GetLinkMajorVersion()) {
        resp->SetStatus(statusVersionMismatch);
        ZOK_LOG_ERROR << "[LINK]majorVersion is error. fd=" << fd << " hostMajorVersion=" << static_cast<int>(hostMajor)
                      << " targetMajorVersion=" << static_cast<int>(GetLinkMajorVersion())
                      << " req=" << static_cast<void*>(frame) << " msgCtx=" << frame->Context()
                      << " resp=" << static_cast<void*>(resp.get()) << ". channelId=" << channelId;
        StartAnswer(conn, std::move(resp), DaemonConn::Then::Close);
        return 0;
    }
    // Reserved now, recorded once the host has its answer.
    uint32_t id = fdList.Alloc(fdNone);
    ZOK_LOG_DEBUG << "[LINK]Get queue, new channelId=" << id << ". channelId=" << channelId;
    resp->SetResult(id);
    if (!IsWorkQueueId(id)) {
        resp->SetStatus(statusNoFreeId);
        fdList.Release(id);
        StartAnswer(conn, std::move(resp), DaemonConn::Then::Close);
        return 0;
    }
    StartAnswer(conn, std::move(resp), DaemonConn::Then::Grant, id);
    return 0;
}

void DaemonChannelTy::GrantConnection(DaemonConn& conn)
{
    int fd = conn.fd;
    uint32_t id = conn.grantId;
    bool stillServed = false;
    {
        // Recorded before "daemon_recv" reads anything else, so a hand-over
        // asked for after the answer finds the connection.
        std::lock_guard<std::mutex> lock(handOverMutex);
        // An executor reported the id still served while the answer was on its way.
        stillServed = fdList.Get(id) == fdHandedOver;
        if (!stillServed) {
            int op = conn.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
            if (EpollControl(op, fd, grantedEvents, conn.generation) != 0) {
                ZOK_LOG_ERROR << "[LINK]Daemon add epoll event failed. epollFd = " << epollFd << " fd = " << fd
                              << ". channelId=" << channelId;
            } else {
                grantedFds[fd] = Granted{id, conn.generation};
            }
            fdList.Get(id) = fd;
            givenBackIds.erase(id);
            hostIpList.Get(id) = conn.peer.ip;
            hostCertList.Get(id) = conn.peer.certDigest;
            readyTimeList.Get(id) = GetCurrentTimeMs();
        }
    }
    if (stillServed) {
        ZOK_LOG_WARN << "[LINK]Granted id is still served by an executor, connection closed. channelId=" << id
                     << " fd=" << fd;
        CloseConnection(conn);
        return;
    }
    ZOK_LOG_DEBUG << "[LINK]fdInfoList set, channelId=" << id << " fd=" << fd;
    // The executor runs the next handshake on this connection: the session
    // goes without a close-notify, and only the descriptor stays.
    TlsAcceptEnd(*socketInfo, conn.tls);
    ClearDeadline(conn);
    conns.erase(fd);
}

void DaemonChannelTy::GrantedEvent(int fd, uint32_t generation, uint32_t events)
{
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(handOverMutex);
    auto found = grantedFds.find(fd);
    // Handed over or closed meanwhile: an event of an earlier watch.
    if (found == grantedFds.end() || found->second.generation != generation) {
        return;
    }
    uint32_t id = found->second.id;
    grantedFds.erase(found);
    EpollControl(EPOLL_CTL_DEL, fd, 0, 0);
    ZOK_LOG_WARN << "[LINK]Host closed a granted connection before its hand-over, free it. channelId=" << id
                 << " fd=" << fd;
    close(fd);
    fdList.Get(id) = fdHandedOver;
    fdList.Release(id);
}

int DaemonChannelTy::PutQueueDeal(DaemonConn& conn, LinkReqHead* frame)
{
    int fd = conn.fd;
    uint32_t putId = LinkLoadU32(frame->Payload());
    uint16_t status = statusGranted;
    if (!IsWorkQueueId(putId)) {
        ZOK_LOG_ERROR << "[LINK]putId error. fd=" << fd << " putId=" << static_cast<int32_t>(putId)
                      << " req=" << static_cast<void*>(frame) << " msgCtx=" << frame->Context()
                      << ". channelId=" << channelId;
        status = statusRefused;
    } else {
        ZOK_LOG_DEBUG << "[LINK]Put queue, channelId=" << putId << " channelFd=" << fdList.Get(putId);
        MarkGivenBack(putId, conn.peer);
    }
    LinkRespPtr resp(LinkRespHead::CreateSocketResp(0UL, status, reinterpret_cast<void*>(frame->Context())));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create resp is nullptr. fd=" << fd << " putId=" << static_cast<int32_t>(putId)
                      << " req=" << static_cast<void*>(frame) << " msgCtx=" << frame->Context()
                      << ". channelId=" << channelId;
        return -1;
    }
    StartAnswer(conn, std::move(resp), DaemonConn::Then::Close);
    return 0;
}

void DaemonChannelTy::MarkGivenBack(uint32_t id, const PeerIdentity& peer)
{
    std::lock_guard<std::mutex> lock(handOverMutex);
    // Only the host the queue was granted to gives it back; the id still
    // counts as handed over until its executor reports it closed.
    if (fdList.Get(id) == fdHandedOver && PeerIdentity{hostIpList.Get(id), hostCertList.Get(id)} == peer) {
        givenBackIds.insert(id);
    }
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
        if (grantedFds.erase(fd) != 0) {
            EpollControl(EPOLL_CTL_DEL, fd, 0, 0);
        }
        close(fd);
        fd = fdHandedOver;
        fdList.Release(id);
    }
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
