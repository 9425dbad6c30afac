// Work-queue requests on channel 0: GetQueue grants a channel id and keeps the
// connection for the hand-over to an executor; PutQueue answers a given-back id.
#include <sys/epoll.h>

#include "daemon_channel.h"
#include "link_comm_epoll.h"
#include "link_comm_version.h"
#include "zok_common_interface.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

// GetQueue answer statuses.
constexpr uint16_t statusGranted = 0;
constexpr uint16_t statusNoFreeId = 1;
constexpr uint16_t statusVersionMismatch = 3;

}  // namespace

int DaemonChannelTy::GetQueueDeal(int fd, LinkReqHead* frame)
{
    ZOK_LOG_DEBUG << "[LINK]Get queue. fd=" << fd << ". channelId=" << channelId;
    DeleteEpollEvent(epollFd, fd, EPOLLIN);
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(0UL, statusGranted, reinterpret_cast<void*>(frame->Context()));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]create resp is nullptr. fd=" << fd << " req=" << static_cast<void*>(frame)
                      << " msgCtx=" << frame->Context() << ". channelId=" << channelId;
        return -1;
    }
    LinkBuffTy answer{resp->raw, resp->GetSize()};
    uint8_t hostMajor = frame->Payload()[0];
    if (hostMajor != GetLinkMajorVersion()) {
        resp->SetStatus(statusVersionMismatch);
        ZOK_LOG_ERROR << "[LINK]majorVersion is error. fd=" << fd << " hostMajorVersion=" << static_cast<int>(hostMajor)
                      << " targetMajorVersion=" << static_cast<int>(GetLinkMajorVersion())
                      << " req=" << static_cast<void*>(frame) << " msgCtx=" << frame->Context()
                      << " resp=" << static_cast<void*>(resp) << ". channelId=" << channelId;
        SendToFd(fd, answer);
        CloseConnection(fd);
        LinkRespHead::DestroySocketResp(resp);
        return 0;
    }
    uint32_t id = fdList.Alloc(-1);
    ZOK_LOG_DEBUG << "[LINK]Get queue, new channelId=" << id << ". channelId=" << channelId;
    resp->SetResult(id);
    if (!IsWorkQueueId(id)) {
        resp->SetStatus(statusNoFreeId);
        SendToFd(fd, answer);
        CloseConnection(fd);
        fdList.Release(id);
    } else if (!GrantConnection(fd, id, answer)) {
        CloseConnection(fd);
    } else {
        ZOK_LOG_DEBUG << "[LINK]fdInfoList set, channelId=" << id << " fd=" << fd;
    }
    LinkRespHead::DestroySocketResp(resp);
    return 0;
}

bool DaemonChannelTy::GrantConnection(int fd, uint32_t id, const LinkBuffTy& answer)
{
    // Recorded before the host can read its id, so a hand-over asked for
    // right after the answer finds the connection.
    std::lock_guard<std::mutex> lock(handOverMutex);
    fdList.Get(id) = fd;
    auto peer = fdToHostIp.find(fd);
    hostIpList.Get(id) = peer != fdToHostIp.end() ? peer->second : std::string();
    readyTimeList.Get(id) = GetCurrentTimeMs();
    if (SendToFd(fd, answer) == 0) {
        // The executor runs the next handshake on this connection: drop the
        // session without a close-notify and keep only the descriptor, before
        // a hand-over can take it.
        ReleaseConnectionRecord(fd);
        return true;
    }
    fdList.Get(id) = -1;
    hostIpList.Get(id).clear();
    fdList.Release(id);
    return false;
}

int DaemonChannelTy::PutQueueDeal(int fd, LinkReqHead* frame)
{
    uint32_t putId = LinkLoadU32(frame->Payload());
    uint16_t status = statusGranted;
    if (!IsWorkQueueId(putId)) {
        ZOK_LOG_ERROR << "[LINK]putId error. fd=" << fd << " putId=" << static_cast<int32_t>(putId)
                      << " req=" << static_cast<void*>(frame) << " msgCtx=" << frame->Context()
                      << ". channelId=" << channelId;
        status = statusRefused;
    } else {
        ZOK_LOG_DEBUG << "[LINK]Put queue, channelId=" << putId << " channelFd=" << fdList.Get(putId);
    }
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(0UL, status, reinterpret_cast<void*>(frame->Context()));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create resp is nullptr. fd=" << fd << " putId=" << static_cast<int32_t>(putId)
                      << " req=" << static_cast<void*>(frame) << " msgCtx=" << frame->Context()
                      << ". channelId=" << channelId;
        return -1;
    }
    SendAndCloseFd(fd, LinkBuffTy{resp->raw, resp->GetSize()});
    LinkRespHead::DestroySocketResp(resp);
    return 0;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
