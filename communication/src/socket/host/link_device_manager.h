// The host link's process-wide device table: the devices of offload_iplist,
// the TLS switch, and adding, removing and describing devices on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "channel_id_table.h"
#include "link_host.h"
#include "zok_link_host_if.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

class LinkDeviceManager {
public:
    static LinkDeviceManager& GetDeviceManager();

    // Reads the host link's settings and adds the listed devices; 0 or -1.
    int Init();
    // Id of the device at ip (new or existing), -1 when its control channel
    // cannot be set up, -3 when ip is not a dotted IPv4 address.
    int AddDevice(const std::string& ip);
    int DelDevice(int deviceId);
    int GetDevInfo(int deviceId, ZokDeviceInfoTy& info);
    int GetDeviceNum();
    bool CheckDeviceId(int deviceId);
    // The device's link object; only valid after CheckDeviceId passed.
    LinkHostTy* GetDevice(int deviceId);

private:
    LinkDeviceManager();
    ~LinkDeviceManager();
    LinkDeviceManager(const LinkDeviceManager&) = delete;
    LinkDeviceManager& operator=(const LinkDeviceManager&) = delete;

    void AddConfiguredDevices();

    std::atomic<int32_t> deviceNums{0};
    // IPv4 address as inet_pton stores it, to the device id.
    std::map<uint32_t, int32_t> deviceIpMap;
    ChannelIdTable<std::unique_ptr<LinkHostTy>> deviceList;
    // Guards id reservation, the slots of deviceList and every use of deviceIpMap.
    std::mutex deviceMutex;
    // communication_port as Init read it; -1 until then.
    int32_t port = -1;
};

// Starts the host link once per process; 0 when it is started, -1 otherwise.
int InitDriverOnce();

}  // namespace Zok::Offload::Socket::Host::Api::V1
