// Hand-over of granted work-queue connections from the daemon to executors
// over the local IPC channel (or their take-over by the executor role of the
// same process), the executors' close reports and clean-up, and the
// per-executor lists of handed-over ids.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "daemon_channel.h"
#include "zok_common_ipc.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

// fdList: no descriptor, or handed over to an executor (the daemon's copy closed).
constexpr int fdNone = -1;
constexpr int fdHandedOver = -2;
// ZokCommonIPCSendFd: the IPC socket stayed full, nothing was sent.
constexpr int ipcSocketFull = -8;
// SendHandle results.
constexpr int handOverNoConnection = -4;
constexpr int handOverSocketFull = -6;

}  // namespace

int DaemonChannelTy::GetFdFromId(uint32_t id)
{
    if (!IsWorkQueueId(id)) {
        ZOK_LOG_ERROR << "[LINK]ChannelId is error. channelId=" << id << ". channelId=" << channelId;
        return fdNone;
    }
    return fdList.Get(id);
}

void DaemonChannelTy::CloseFd(uint32_t id)
{
    if (!IsWorkQueueId(id)) {
        ZOK_LOG_ERROR << "[LINK]ChannelId is error. channelId=" << id << ". channelId=" << channelId;
        return;
    }
    int& fd = fdList.Get(id);
    int closed = fd;
    if (fd != fdNone && fd != fdHandedOver) {
        close(fd);
        fd = fdHandedOver;
    }
    ZOK_LOG_DEBUG << "[LINK]Daemon close fd after fd send to executor, close channelId=" << id << " fd=" << closed;
}

std::string DaemonChannelTy::GetHostIpByChannelId(uint32_t id)
{
    if (!IsWorkQueueId(id)) {
        ZOK_LOG_ERROR << "[LINK]ChannelId is error. channelId=" << id << ". channelId=" << channelId;
        return std::string();
    }
    return hostIpList.Get(id);
}

void DaemonChannelTy::AddExecutorUsedChannelId(int ipcId, uint32_t id)
{
    ZOK_LOG_DEBUG << "[LINK] executor ipcId = " << ipcId << ", add channelId = " << id;
    executorChannelList[ipcId].push_back(static_cast<int>(id));
}

bool DaemonChannelTy::DeleteExecutorChannelId(int ipcId, uint32_t id)
{
    auto found = executorChannelList.find(ipcId);
    if (found == executorChannelList.end()) {
        return false;
    }
    ZOK_LOG_DEBUG << "[LINK] executor ipcId = " << ipcId << ", delete channelId = " << id;
    size_t before = found->second.size();
    found->second.remove(static_cast<int>(id));
    return found->second.size() != before;
}

size_t DaemonChannelTy::ExecutorChannelCount(int ipcId) const
{
    auto found = executorChannelList.find(ipcId);
    return found != executorChannelList.end() ? found->second.size() : 0;
}

size_t DaemonChannelTy::ExecutorQueuesInUse(int ipcId)
{
    auto found = executorChannelList.find(ipcId);
    if (found == executorChannelList.end()) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(handOverMutex);
    return static_cast<size_t>(std::count_if(found->second.begin(), found->second.end(), [this](int id) {
        return givenBackIds.count(static_cast<uint32_t>(id)) == 0;
    }));
}

int DaemonChannelTy::SendHandle(int ipcId, uint32_t id)
{
    return HandOver(ipcId, id, nullptr);
}

int DaemonChannelTy::SendHandle(int ipcId, uint32_t id, uint64_t token)
{
    PeerIdentity requester;
    if (!MessagePeer(token, requester)) {
        ZOK_LOG_ERROR << "[LINK]Daemon hand-over for a message that no longer waits. ipcId=" << ipcId
                      << " channelId=" << id;
        return handOverNoConnection;
    }
    return HandOver(ipcId, id, &requester);
}

int DaemonChannelTy::CheckQueueOwner(uint32_t id, uint64_t token)
{
    PeerIdentity requester;
    if (!MessagePeer(token, requester)) {
        return handOverNoConnection;
    }
    std::lock_guard<std::mutex> lock(handOverMutex);
    return GetFdFromId(id) >= 0 && GrantedTo(id, &requester) ? 0 : handOverNoConnection;
}

bool DaemonChannelTy::GrantedTo(uint32_t id, const PeerIdentity* requester)
{
    if (requester == nullptr || PeerIdentity{hostIpList.Get(id), hostCertList.Get(id)} == *requester) {
        return true;
    }
    ZOK_LOG_ERROR << "[LINK]Work queue granted to another host. channelId=" << id << " grantedIp=" << hostIpList.Get(id)
                  << " askingIp=" << requester->ip;
    return false;
}

int DaemonChannelTy::HandOver(int ipcId, uint32_t id, const PeerIdentity* requester)
{
    // The one-minute check on "daemon_recv" must not close the connection
    // between the lookup and the send.
    std::lock_guard<std::mutex> lock(handOverMutex);
    int fd = GetFdFromId(id);
    if (fd < 0) {
        ZOK_LOG_ERROR << "[LINK]Daemon sendFd is abnormal. ipcId=" << ipcId << " sendFd=" << fd
                      << " channelId=" << id;
        return handOverNoConnection;
    }
    if (!GrantedTo(id, requester)) {
        return handOverNoConnection;
    }
    std::string hostIp = GetHostIpByChannelId(id);
    FdShareMsg msg;
    msg.fd = fd;
    // A text that does not fit travels as an empty text.
    if (strcpy_s(msg.hostIp, sizeof(msg.hostIp), hostIp.c_str()) != EOK) {
        std::memset(msg.hostIp, 0, sizeof(msg.hostIp));
    }
    int ret = ZokCommonIPCSendFd(ipcId, msg, IPC_FRAME_SIZE);
    if (ret == ipcSocketFull) {
        return handOverSocketFull;
    }
    if (ret != IPC_FRAME_SIZE) {
        ZOK_LOG_ERROR << "[LINK]ZokCommonIPCSendFd failed. ipcId=" << ipcId << " channelId=" << id
                      << " len=" << IPC_FRAME_SIZE << " res=" << ret;
        return -1;
    }
    // The executor's copy keeps the connection open: unwatched here first,
    // or its events would still reach "daemon_recv".
    if (grantedFds.erase(fd) != 0) {
        EpollControl(EPOLL_CTL_DEL, fd, 0, 0);
    }
    CloseFd(id);
    // Only a connection the executor has is its to report closed.
    AddExecutorUsedChannelId(ipcId, id);
    ZOK_LOG_INFO << "[LINK]Send handle OK. ipc=" << ipcId << " channelId=" << id;
    return 0;
}

int DaemonChannelTy::TakeGranted(uint32_t id)
{
    // Under the lock, so neither the host-closed event nor the one-minute
    // check closes the connection or frees its id once it is taken.
    if (!IsWorkQueueId(id)) {
        return fdNone;
    }
    std::lock_guard<std::mutex> lock(handOverMutex);
    int& slot = fdList.Get(id);
    int fd = slot;
    if (fd < 0) {
        return fdNone;
    }
    if (grantedFds.erase(fd) != 0) {
        EpollControl(EPOLL_CTL_DEL, fd, 0, 0);
    }
    slot = fdNone;
    return fd;
}

void DaemonChannelTy::RecvClose(int ipcId, uint32_t id)
{
    if (!IsWorkQueueId(id)) {
        ZOK_LOG_ERROR << "[LINK]daemon recv close channel failed. ipcId = " << ipcId << "channelId=" << id;
        return;
    }
    std::lock_guard<std::mutex> lock(handOverMutex);
    ZOK_LOG_INFO << "[LINK]daemon recv close channel. channelId=" << id << " fdList=" << fdList.Get(id);
    // A report of an id the executor no longer holds (its ids were freed when
    // it was cleaned up) must not free the id granted since to another host.
    if (!DeleteExecutorChannelId(ipcId, id)) {
        ZOK_LOG_WARN << "[LINK]daemon recv close channel not handed to this executor, ignored. ipcId=" << ipcId
                     << " channelId=" << id;
        return;
    }
    ReleaseUnlessHeld(id);
}

void DaemonChannelTy::CleanAllExecutorChannelId(int ipcId)
{
    auto found = executorChannelList.find(ipcId);
    if (found == executorChannelList.end()) {
        return;
    }
    std::list<int> ids = std::move(found->second);
    executorChannelList.erase(found);
    std::lock_guard<std::mutex> lock(handOverMutex);
    // The daemon closed its copies when it handed the ids over.
    for (int id : ids) {
        ReleaseUnlessHeld(static_cast<uint32_t>(id));
        ZOK_LOG_INFO << "[LINK] executor ipcId = " << ipcId << ", delete channelId = " << id;
    }
}

void DaemonChannelTy::ReleaseUnlessHeld(uint32_t id)
{
    // Two executors report one id only after an earlier daemon run gave it
    // twice: it stays taken until neither serves it.
    for (const auto& held : executorChannelList) {
        if (std::find(held.second.begin(), held.second.end(), static_cast<int>(id)) != held.second.end()) {
            ZOK_LOG_WARN << "[LINK]Channel still served by another executor, not freed. ipcId=" << held.first
                         << " channelId=" << id;
            return;
        }
    }
    fdList.Release(id);
}

void DaemonChannelTy::AdoptExecutorChannel(int ipcId, uint32_t id)
{
    if (!IsWorkQueueId(id)) {
        ZOK_LOG_ERROR << "[LINK]Executor reported a channel that is no work queue. ipcId=" << ipcId
                      << " channelId=" << id;
        return;
    }
    std::lock_guard<std::mutex> lock(handOverMutex);
    if (!fdList.Reserve(id, fdHandedOver)) {
        int& fd = fdList.Get(id);
        if (fd >= 0) {
            // Granted to a host since and not handed over: that host's
            // hand-over finds no connection, and its request fails.
            ZOK_LOG_WARN << "[LINK]Granted connection of a channel an executor still serves, closed. channelId="
                         << id << " fd=" << fd;
            if (grantedFds.erase(fd) != 0) {
                EpollControl(EPOLL_CTL_DEL, fd, 0, 0);
            }
            close(fd);
        }
        // Also an id whose grant is still on its way: the grant lets it be.
        fd = fdHandedOver;
    }
    std::list<int>& held = executorChannelList[ipcId];
    if (std::find(held.begin(), held.end(), static_cast<int>(id)) == held.end()) {
        held.push_back(static_cast<int>(id));
    }
    ZOK_LOG_INFO << "[LINK]Executor still serves the channel, kept from new hosts. ipcId=" << ipcId
                 << " channelId=" << id;
}

void DaemonChannelTy::ReleaseReserved(uint32_t id)
{
    std::lock_guard<std::mutex> lock(handOverMutex);
    if (fdList.Get(id) != fdHandedOver) {
        fdList.Release(id);
    }
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
