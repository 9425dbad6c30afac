// Host device objects: one per device machine the application offloads to;
// the address of one is the device handle of the API. A socket device is
// reached over TCP/IPv4 through the host link; bringing it into service adds
// it to the link and gives it a registry id.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "offload_op_data.h"
#include "version_record.h"

namespace Zok::Offload::Host {

// A device as the API describes it: for socket devices the dotted IPv4
// address, read up to its NUL (descSize is not used).
struct DeviceDescTy {
    const char* deviceDesc;
    uint32_t descSize;
};

// The socket device type, the only one there is.
constexpr uint32_t kSocketDeviceType = 1;

// "link version :" + major.minor.patch + ", offload version :" + major.minor.patch.
std::string MakeVersionText(const VersionRecord& version);

class OffloadDevice {
public:
    explicit OffloadDevice(int32_t linkDeviceId = -1) : linkDeviceId(linkDeviceId) {}
    virtual ~OffloadDevice() = default;
    OffloadDevice(const OffloadDevice&) = delete;
    OffloadDevice& operator=(const OffloadDevice&) = delete;

    // Brings the device into service: 0, 1207 when it already is, 1202
    // when the link refuses it.
    virtual ZokOffloadStatus Init(const DeviceDescTy& desc) = 0;
    // Takes it out of service: 0, 1206 when it is not in service, 1203 when
    // the link refuses.
    virtual ZokOffloadStatus Destroy() = 0;
    virtual uint32_t GetType() const = 0;
    virtual const std::string& GetDeviceDesc() const = 0;

    // Asks the device daemon for its version (GetDeviceInfo on channel 0):
    // 0, 1206 for a device out of service, the send's failure or the
    // daemon's status. The text changes only on 0.
    ZokOffloadStatus GetDeviceVersion();
    // Stays valid until the next GetDeviceVersion of this device.
    const std::string& GetDeviceVersionText();
    int32_t GetLinkDeviceId();
    bool IsDestroyed();
    ZokOffloadStatus DeviceVersionCallback(ZokOffloadStatus status, Data64Type& result);

protected:
    int32_t linkDeviceId;
    int32_t deviceId = -1;
    std::shared_mutex lock;
    bool destroyed = true;
    std::string versionText;
};

class OffloadSocketDevice : public OffloadDevice {
public:
    OffloadSocketDevice() = default;
    OffloadSocketDevice(int32_t linkDeviceId, std::string ip) : OffloadDevice(linkDeviceId), ip(std::move(ip)) {}

    ZokOffloadStatus Init(const DeviceDescTy& desc) override;
    ZokOffloadStatus Destroy() override;
    uint32_t GetType() const override { return kSocketDeviceType; }
    const std::string& GetDeviceDesc() const override { return ip; }

private:
    std::string ip;
};

}  // namespace Zok::Offload::Host
