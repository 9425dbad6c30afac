// What the control channel and the data channels of a device share: the ids,
// the socket object and the active flag.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "host_socket.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

class HostBaseChannelTy {
public:
    HostBaseChannelTy(int deviceId, int channelId);
    virtual ~HostBaseChannelTy();
    HostBaseChannelTy(const HostBaseChannelTy&) = delete;
    HostBaseChannelTy& operator=(const HostBaseChannelTy&) = delete;

    // Replaces the channel's socket object with an unconnected one for ip:port.
    int InitSocket(const std::string& ip, int port);

    int GetDeviceId() const { return deviceId; }
    int GetChannelId() const { return channelId; }
    bool IsActive() const { return active.load(); }

protected:
    int deviceId;
    // 0 for the control channel, 1..400 for a data channel.
    int channelId;
    std::unique_ptr<HostSocketTy> socket;
    // Cleared once when a data channel closes.
    std::atomic<bool> active{true};
};

}  // namespace Zok::Offload::Socket::Host::Api::V1
