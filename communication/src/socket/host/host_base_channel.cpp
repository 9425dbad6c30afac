/*
 * Sets a channel's device and channel ids, logs its destruction, and gives it a new socket object
 * for an address.
 */
#include "host_base_channel.h"

#include "zok_log.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

HostBaseChannelTy::HostBaseChannelTy(int deviceId, int channelId) : deviceId(deviceId), channelId(channelId) {}

HostBaseChannelTy::~HostBaseChannelTy()
{
    ZOK_LOG_DEBUG << "[LINK]~HostBaseChannelTy. deviceId=" << deviceId << " channelId=" << channelId << " ";
}

int HostBaseChannelTy::InitSocket(const std::string& ip, int port)
{
    // Assigning releases any previous socket object; the result is always 0.
    socket = std::make_unique<HostSocketTy>(ip, port, deviceId, channelId);
    return 0;
}

}  // namespace Zok::Offload::Socket::Host::Api::V1
