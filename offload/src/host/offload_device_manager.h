// The device registry: stable handles and small registry ids for the
// devices an application offloads to, one manager per device type (socket
// devices, and an error manager for every other type), and the slot of the
// one jar the application may register.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <shared_mutex>
#include <unordered_map>

#include "channel_id_table.h"
#include "offload_device.h"

namespace Zok::Offload::Host {

class OffloadJar;
using DeviceHolder = std::unique_ptr<OffloadDevice>;

// The IPv4 address of a description as a key (network byte order): 0, or
// 1208 for a text that is not a dotted IPv4 address.
ZokOffloadStatus DeviceIpToDeviceKey(const DeviceDescTy& desc, uint32_t* key);

class OffloadDeviceManagerBase {
public:
    virtual ~OffloadDeviceManagerBase() = default;
    // Registers the device desc names (or brings a deleted one back) and
    // gives its handle; the same address always gives the same handle.
    virtual ZokOffloadStatus Add(const DeviceDescTy& desc, const void** pDevice) = 0;
    virtual ZokOffloadStatus Del(const void* device) = 0;
    // The holder of a live device; a holder of null when there is none.
    virtual const DeviceHolder& GetDevice(const void* device) = 0;
    virtual ZokOffloadStatus GetDeviceFromDesc(const DeviceDescTy& desc, OffloadDevice*& device) = 0;
    // Registers the devices the host link lists.
    virtual ZokOffloadStatus Init() = 0;
    virtual uint32_t GetDeviceNum() = 0;
    virtual uint32_t GetType() const = 0;

protected:
    // Returned by GetDevice when there is no such live device.
    static const DeviceHolder& EmptyHolder();
};

class OffloadSocketDeviceManager : public OffloadDeviceManagerBase {
public:
    static OffloadSocketDeviceManager& GetInstance();

    ZokOffloadStatus Add(const DeviceDescTy& desc, const void** pDevice) override;
    ZokOffloadStatus Del(const void* device) override;
    const DeviceHolder& GetDevice(const void* device) override;
    ZokOffloadStatus GetDeviceFromDesc(const DeviceDescTy& desc, OffloadDevice*& device) override;
    ZokOffloadStatus Init() override;
    uint32_t GetDeviceNum() override { return deviceNum.load(); }
    uint32_t GetType() const override { return kSocketDeviceType; }

private:
    OffloadSocketDeviceManager() = default;
    void Store(uint32_t key, DeviceHolder device);

    // Entries are never removed while the process runs: a handle once given
    // names the same object for good; a deleted device stays, destroyed.
    std::unordered_map<uint64_t, OffloadDevice*> ipDevices;
    std::unordered_map<uint64_t, DeviceHolder> devices;
    std::shared_mutex lock;
    std::atomic<uint32_t> deviceNum{0};
    bool inited = false;
};

class OffloadErrorDeviceManager : public OffloadDeviceManagerBase {
public:
    static OffloadErrorDeviceManager& GetInstance();

    ZokOffloadStatus Add(const DeviceDescTy& desc, const void** pDevice) override;
    ZokOffloadStatus Del(const void* device) override;
    const DeviceHolder& GetDevice(const void* device) override;
    ZokOffloadStatus GetDeviceFromDesc(const DeviceDescTy& desc, OffloadDevice*& device) override;
    ZokOffloadStatus Init() override;
    uint32_t GetDeviceNum() override { return 0; }
    uint32_t GetType() const override { return 0xFFFFFFFF; }

private:
    OffloadErrorDeviceManager() = default;
};

class OffloadDeviceManager {
public:
    static OffloadDeviceManager& GetInstance();
    ~OffloadDeviceManager();

    // The socket manager for type 1, the error manager for any other.
    static OffloadDeviceManagerBase& GetTypeManager(uint32_t deviceType);
    // The lowest free registry id for a device coming into service.
    ZokOffloadStatus AddDevice(OffloadDevice* device, uint32_t* deviceId);
    ZokOffloadStatus DelDevice(uint32_t deviceId);
    // 0, or 1206 for an id no device holds.
    ZokOffloadStatus GetDevice(int32_t deviceId, OffloadDevice*& device);

    // Registers the process's jar once: 0, 1213 for a second registration,
    // or the jar's own failure (1003, 1001, 1002).
    ZokOffloadStatus SetJar(const void* data, uint64_t size, const std::string& filePath);
    // The registered jar, null until one is registered. It is never replaced
    // and lives until the process ends.
    const OffloadJar* GetJar();

private:
    OffloadDeviceManager();

    Zok::Offload::Socket::ChannelIdTable<OffloadDevice*> deviceTable;
    std::unique_ptr<OffloadJar> jar;
    std::shared_mutex jarLock;
};

}  // namespace Zok::Offload::Host
