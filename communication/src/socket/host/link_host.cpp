/*
 * Holds one device's link: a control channel to ip and port, an epoll descriptor, and the data
 * channels built on both. Until InitDaemon succeeds, the data-channel calls return error codes
 * instead of acting. Channel 0 is the control channel, and each message on it opens a connection,
 * does one send-and-receive and closes it again. Teardown ends the data channels first, then the
 * epoll descriptor, then the control channel, because the data channels use both.
 */
#include "link_host.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "zok_common_interface.h"
#include "zok_log.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

LinkHostTy::LinkHostTy(std::string ip, int port) : ip(std::move(ip)), port(port) {}

LinkHostTy::~LinkHostTy()
{
    ZOK_LOG_INFO << "[LINK]~LinkHostTy. deviceId=" << deviceId << " ";
    // The threads stop before the descriptors they wait on are closed.
    dataChannels.reset();
    if (epollFd > 0) {
        close(epollFd);
    }
    daemonChannel.reset();
}

int LinkHostTy::InitDaemon()
{
    // The data channels use the control channel and the send epoll set replaced below.
    dataChannels.reset();
    daemonChannel = std::make_unique<HostDaemonChannelTy>(deviceId);
    int ret = daemonChannel->HostDaemonRecvBuffInit();
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]Daemon recv buff init failed." << ". deviceId=" << deviceId << " ";
        return ret;
    }
    // On failure the control channel is dropped as well, so the device holds neither channel.
    ret = daemonChannel->InitSocket(ip, port);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]Daemon init failed." << ". deviceId=" << deviceId << " ";
        daemonChannel.reset();
        return ret;
    }
    int fd = epoll_create1(0);
    if (fd < 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]Daemon epoll_create failed. err=" << Zok::Common::StringErrno(err) << ". deviceId=" << deviceId
                      << " ";
        daemonChannel.reset();
        return -1;
    }
    // The old epoll descriptor is closed only once the new one exists.
    if (epollFd > 0) {
        close(epollFd);
    }
    epollFd = fd;
    // The value the manager's Init range-checked is read again here and passed to the data
    // channels.
    channelNotRecvTimeout = ZokCommonGetNumValue(HOST_CONFIG_CHANNEL_TIME_OUT);
    ZOK_LOG_INFO << "[LINK]configuration HOST_CONFIG_CHANNEL_TIME_OUT=" << channelNotRecvTimeout << ". deviceId=" << deviceId
                 << " ";
    // The data channels keep a reference to the control channel, so it must outlive them, which
    // the destructor's order keeps.
    dataChannels = std::make_unique<HostDataChannels>(deviceId, epollFd, channelNotRecvTimeout, *daemonChannel);
    ZOK_LOG_INFO << "[LINK]Init Daemon OK. epollfd:" << epollFd << ". deviceId=" << deviceId << " ";
    return 0;
}

int LinkHostTy::DataSend(int channelId, MsgCtx* ctx)
{
    // Channel 0 is always the control channel; the others go to the data channels.
    if (channelId == 0) {
        return DaemonDataSend(ctx);
    }
    if (dataChannels != nullptr) {
        return dataChannels->DataSend(channelId, ctx);
    }
    ZOK_LOG_ERROR << "[LINK]DataSend channel id error, channelId=" << channelId << " capacity="
                  << ". deviceId=" << deviceId << " ";
    return -3;
}

std::shared_ptr<HostFramePool> LinkHostTy::FramePool(int channelId) const
{
    // Null when there are no data channels or no channel with this id.
    std::shared_ptr<HostChannelTy> channel = dataChannels != nullptr ? dataChannels->GetChannel(channelId) : nullptr;
    return channel != nullptr ? channel->FramePool() : nullptr;
}

int LinkHostTy::DaemonDataSend(MsgCtx* ctx)
{
    // What a caller gets when the control connection or its exchange failed.
    constexpr int kControlFailed = -5;
    int socketFd = daemonChannel->Start();
    if (socketFd < 0) {
        ZOK_LOG_ERROR << "[LINK]daemon channel Start failed. ctx=" << ctx << ". deviceId=" << deviceId
                      << " channelId=0 ";
        return kControlFailed;
    }
    int ret = daemonChannel->SendRecv(socketFd, ctx);
    // The descriptor is ended and closed before ret is checked, so a failed exchange leaves no
    // connection open.
    daemonChannel->DaemonFdEnd(socketFd);
    // ConnectEnd gets a copy because it takes the descriptor by reference, which keeps the
    // original number for the log line below.
    int closedFd = socketFd;
    daemonChannel->ConnectEnd(closedFd);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]daemon channel SendRecv failed. socketFd=" << socketFd << ". deviceId=" << deviceId
                      << " channelId=0 ";
        return kControlFailed;
    }
    return 0;
}

int LinkHostTy::AddCallBackInfo(int channelId, ZokLinkCallBack callback, void* user)
{
    if (dataChannels != nullptr) {
        return dataChannels->AddCallBackInfo(channelId, callback, user);
    }
    ZOK_LOG_ERROR << "[LINK]Add callback info failed. cb:" << (callback != nullptr ? 1 : 0) << " ctx:" << user
                  << ". deviceId=" << deviceId << " channelId=" << channelId << " ";
    return -3;
}

int LinkHostTy::CreateQueue()
{
    return dataChannels != nullptr ? dataChannels->CreateQueue() : HostDataChannels::kControlFailed;
}

int LinkHostTy::DestroyQueue(int channelId)
{
    return dataChannels != nullptr ? dataChannels->DestroyQueue(channelId) : HostDataChannels::kBadChannel;
}

}  // namespace Zok::Offload::Socket::Host::Api::V1
