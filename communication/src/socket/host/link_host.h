// One device as the host link sees it: its address and port, its control
// channel (channel 0) and, beside it, its work-queue data channels 1..400.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host_daemon_channel.h"
#include "host_data_channels.h"
#include "host_msg_ctx.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

class LinkHostTy {
public:
    LinkHostTy(std::string ip, int port);
    ~LinkHostTy();
    LinkHostTy(const LinkHostTy&) = delete;
    LinkHostTy& operator=(const LinkHostTy&) = delete;

    // Sets up the control channel and the send epoll set; opens no connection.
    // 0, or the failing step's negative code.
    int InitDaemon();
    // Hands one request to channel 0 (a synchronous exchange on a connection of
    // its own) or to a data channel. 0: the link owns the request from now on.
    int DataSend(int channelId, MsgCtx* ctx);
    // Registers a (callback, user) pair whose answers a data channel does not deliver.
    int AddCallBackInfo(int channelId, ZokLinkCallBack callback, void* user);
    // A new work queue (data channel): its id 1..400, -1 or -5.
    int CreateQueue();
    // Closes a work queue and gives its id back: 0, -3, -1 or the exchange's code.
    int DestroyQueue(int channelId);
    // The frame pool of a data channel; null for any other id.
    std::shared_ptr<HostFramePool> FramePool(int channelId) const;
    // The device's data channels and their threads; null before InitDaemon.
    HostDataChannels* GetDataChannels() const { return dataChannels.get(); }

    const std::string& GetIp() const { return ip; }
    int GetDeviceId() const { return deviceId; }
    void SetDeviceId(int id) { deviceId = id; }
    HostDaemonChannelTy* GetDaemonChannel() const { return daemonChannel.get(); }

private:
    int DaemonDataSend(MsgCtx* ctx);

    // The send thread's epoll descriptor; -1 until InitDaemon.
    int epollFd = -1;
    std::unique_ptr<HostDaemonChannelTy> daemonChannel;
    // Declared after the control channel, which it uses, so it ends first.
    std::unique_ptr<HostDataChannels> dataChannels;
    // channel_timeout in minutes, read by InitDaemon; 0 until then.
    int64_t channelNotRecvTimeout = 0;
    std::string ip;
    int port;
    // Set by the device table; -1 until then.
    int deviceId = -1;
};

}  // namespace Zok::Offload::Socket::Host::Api::V1
