/*
 * Keeps the host's devices by type. A socket manager owns each socket device and finds it by
 * handle or by IPv4 address, an error manager answers every call for an unknown type, and the
 * top-level manager picks between them, maps numeric registry ids to devices and holds the one
 * registered jar. The socket manager keeps a device's owning holder under its address and a raw
 * pointer under its address key, and keeps a device after Del so that a later Add of the same
 * address reuses the object. deviceNum counts the devices in service.
 */
#include "offload_device_manager.h"

#include <arpa/inet.h>

#include <mutex>
#include <new>

#include "offload_context_table.h"
#include "offload_jar.h"
#include "zok_link_host_if.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

// A device handle is the object's address, which also serves as the devices map key.
uint64_t HandleKey(const void* device)
{
    return reinterpret_cast<uint64_t>(device);
}

}  // namespace

ZokOffloadStatus DeviceIpToDeviceKey(const DeviceDescTy& desc, uint32_t* key)
{
    int ret = inet_pton(AF_INET, desc.deviceDesc, key);
    if (ret < 1) {
        ZOK_LOG_ERROR << "Invalid IP address, deviceDesc = " << desc.deviceDesc << ", ret = " << ret;
        return ZOK_ERROR_DEVICE_IP;
    }
    return ZOK_SUCCESS;
}

const DeviceHolder& OffloadDeviceManagerBase::EmptyHolder()
{
    // A static, so the reference returned for a failed look-up stays valid.
    static const DeviceHolder empty;
    return empty;
}

OffloadSocketDeviceManager& OffloadSocketDeviceManager::GetInstance()
{
    static OffloadSocketDeviceManager manager;
    return manager;
}

// The caller holds lock exclusively; each call counts one more device in service.
void OffloadSocketDeviceManager::Store(uint32_t key, DeviceHolder device)
{
    ipDevices[key] = device.get();
    devices[HandleKey(device.get())] = std::move(device);
    ++deviceNum;
}

ZokOffloadStatus OffloadSocketDeviceManager::Init()
{
    std::unique_lock<std::shared_mutex> guard(lock);
    if (inited) {
        ZOK_LOG_INFO << "Socket device manager is already inited.";
        return ZOK_SUCCESS;
    }
    // Set before the loop, so a failure partway leaves the manager marked inited with only the
    // devices stored up to that point.
    inited = true;
    int count = ZokLinkGetDeviceNum();
    for (int id = 0; id < count; ++id) {
        ZokDeviceInfoTy info;
        // A device the link cannot describe is skipped and the loop goes on with the next id.
        if (ZokLinkGetDeviceInfo(id, info) != 0) {
            ZOK_LOG_ERROR << "Failed to get device info, linkDeviceId = " << id;
            continue;
        }
        DeviceHolder device(new (std::nothrow) OffloadSocketDevice(id, info.ip));
        if (device == nullptr) {
            return ZOK_ERROR_ALLOC;
        }
        DeviceDescTy desc{info.ip.c_str(), static_cast<uint32_t>(info.ip.size())};
        uint32_t key = 0;
        ZokOffloadStatus status = DeviceIpToDeviceKey(desc, &key);
        if (status == ZOK_SUCCESS) {
            // Init adds the address to the link again and keeps the link id the link returns.
            status = device->Init(desc);
        }
        if (status != ZOK_SUCCESS) {
            return status;
        }
        Store(key, std::move(device));
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadSocketDeviceManager::Add(const DeviceDescTy& desc, const void** pDevice)
{
    // The address is parsed before the lock is taken, so malformed text never contends for it.
    uint32_t key = 0;
    ZokOffloadStatus status = DeviceIpToDeviceKey(desc, &key);
    if (status != ZOK_SUCCESS) {
        return status;
    }
    std::unique_lock<std::shared_mutex> guard(lock);
    auto known = ipDevices.find(key);
    if (known != ipDevices.end()) {
        OffloadDevice* device = known->second;
        if (device->IsDestroyed()) {
            status = device->Init(desc);
            if (status != ZOK_SUCCESS) {
                return status;
            }
            // Counted again, since Del uncounted it when it left service.
            ++deviceNum;
        }
        *pDevice = device;
        return ZOK_SUCCESS;
    }
    DeviceHolder device(new (std::nothrow) OffloadSocketDevice());
    if (device == nullptr) {
        return ZOK_ERROR_ALLOC;
    }
    status = device->Init(desc);
    if (status != ZOK_SUCCESS) {
        return status;
    }
    *pDevice = device.get();
    ZOK_LOG_INFO << "Add device, device ip = " << desc.deviceDesc << ", device = " << *pDevice;
    Store(key, std::move(device));
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadSocketDeviceManager::Del(const void* handle)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    auto found = devices.find(HandleKey(handle));
    if (found == devices.end()) {
        ZOK_LOG_ERROR << "Failed to del device. Device not exist, device = " << handle;
        return ZOK_ERROR_DEVICE_NOT_FOUND;
    }
    OffloadDevice& device = *found->second;
    // A deleted device stays in the map, so a second Del of its handle ends here rather than with
    // not-found.
    if (device.IsDestroyed()) {
        ZOK_LOG_ERROR << "Device is already destroyed, device = " << handle << ", deviceType = " << device.GetType();
        return ZOK_ERROR_DEVICE_DESTROYED;
    }
    // A device the link does not let go (1203) stays in service with its
    // contexts. One it lets go takes its contexts with it: they end with 6003
    // under this lock, before an Add can hand its link id to another device.
    ZokOffloadStatus status = device.Destroy();
    if (status != ZOK_SUCCESS) {
        return status;
    }
    // Passes the address of the map's own holder, the same holder GetDevice returns for this
    // handle.
    OffloadContextTable::GetInstance().DeviceGone(&found->second);
    --deviceNum;
    return ZOK_SUCCESS;
}

// Returns a reference into the map, or the empty holder when the handle is unknown or out of
// service.
const DeviceHolder& OffloadSocketDeviceManager::GetDevice(const void* handle)
{
    std::shared_lock<std::shared_mutex> guard(lock);
    auto found = devices.find(HandleKey(handle));
    if (found == devices.end()) {
        ZOK_LOG_ERROR << "Failed to get device. Device not exist, device = " << handle;
        return EmptyHolder();
    }
    if (found->second->IsDestroyed()) {
        ZOK_LOG_ERROR << "Failed to get device. Device is already destroyed, device = " << handle;
        return EmptyHolder();
    }
    return found->second;
}

// Looks up by address text instead of handle; a destroyed device is reported as not found, just
// like an unknown address.
ZokOffloadStatus OffloadSocketDeviceManager::GetDeviceFromDesc(const DeviceDescTy& desc, OffloadDevice*& device)
{
    uint32_t key = 0;
    ZokOffloadStatus status = DeviceIpToDeviceKey(desc, &key);
    if (status != ZOK_SUCCESS) {
        return status;
    }
    std::shared_lock<std::shared_mutex> guard(lock);
    auto found = ipDevices.find(key);
    if (found == ipDevices.end()) {
        ZOK_LOG_ERROR << "Device not exist, deviceDesc = " << desc.deviceDesc << ", deviceIp = " << key;
        return ZOK_ERROR_DEVICE_NOT_FOUND;
    }
    if (found->second->IsDestroyed()) {
        ZOK_LOG_ERROR << "Device is destroyed, deviceDesc = " << desc.deviceDesc << ", deviceIp = " << key;
        return ZOK_ERROR_DEVICE_NOT_FOUND;
    }
    device = found->second;
    return ZOK_SUCCESS;
}

OffloadErrorDeviceManager& OffloadErrorDeviceManager::GetInstance()
{
    static OffloadErrorDeviceManager manager;
    return manager;
}

ZokOffloadStatus OffloadErrorDeviceManager::Add(const DeviceDescTy& /* desc */, const void** /* pDevice */)
{
    return Init();
}

ZokOffloadStatus OffloadErrorDeviceManager::Del(const void* /* device */)
{
    return Init();
}

const DeviceHolder& OffloadErrorDeviceManager::GetDevice(const void* /* device */)
{
    return EmptyHolder();
}

ZokOffloadStatus OffloadErrorDeviceManager::GetDeviceFromDesc(const DeviceDescTy& /* desc */,
                                                              OffloadDevice*& /* device */)
{
    return Init();
}

// Every call on the error manager ends here, logging and returning ZOK_ERROR_DEVICE_TYPE.
ZokOffloadStatus OffloadErrorDeviceManager::Init()
{
    ZOK_LOG_ERROR << "Invalid DeviceManager type!";
    return ZOK_ERROR_DEVICE_TYPE;
}

OffloadDeviceManager::OffloadDeviceManager() : deviceTable(nullptr) {}

OffloadDeviceManager::~OffloadDeviceManager()
{
    ZOK_LOG_DEBUG << "~OffloadDeviceManager()";
}

ZokOffloadStatus OffloadDeviceManager::SetJar(const void* data, uint64_t size, const std::string& filePath)
{
    // Only the first successful registration is kept; a failed Prepare stores nothing, so a later
    // call may try again.
    std::unique_lock<std::shared_mutex> guard(jarLock);
    if (jar != nullptr) {
        ZOK_LOG_WARN << "OffloadJar has been registered, ptr = " << static_cast<const void*>(jar->Data())
                     << ", size = " << jar->Size();
        return ZOK_ERROR_JAR_REGISTERED;
    }
    std::unique_ptr<OffloadJar> made(new (std::nothrow) OffloadJar);
    if (made == nullptr) {
        return ZOK_ERROR_ALLOC;
    }
    ZokOffloadStatus status = made->Prepare(data, size, filePath);
    if (status == ZOK_SUCCESS) {
        jar = std::move(made);
    }
    return status;
}

const OffloadJar* OffloadDeviceManager::GetJar()
{
    std::shared_lock<std::shared_mutex> guard(jarLock);
    return jar.get();
}

OffloadDeviceManager& OffloadDeviceManager::GetInstance()
{
    static OffloadDeviceManager registry;
    return registry;
}

OffloadDeviceManagerBase& OffloadDeviceManager::GetTypeManager(uint32_t deviceType)
{
    // Any type other than the socket type goes to the error manager.
    if (deviceType == kSocketDeviceType) {
        return OffloadSocketDeviceManager::GetInstance();
    }
    return OffloadErrorDeviceManager::GetInstance();
}

ZokOffloadStatus OffloadDeviceManager::AddDevice(OffloadDevice* device, uint32_t* deviceId)
{
    *deviceId = deviceTable.Alloc(device);
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadDeviceManager::DelDevice(uint32_t deviceId)
{
    deviceTable.Release(deviceId);
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadDeviceManager::GetDevice(int32_t deviceId, OffloadDevice*& device)
{
    // Compared before the read: a read past the table would grow it.
    OffloadDevice* found =
        static_cast<uint32_t>(deviceId) < deviceTable.Capacity() ? deviceTable.Get(static_cast<uint32_t>(deviceId))
                                                                  : nullptr;
    // A negative id converts to a large unsigned value (-1 gives 4294967295), so the capacity
    // check rejects it as well.
    if (found == nullptr) {
        ZOK_LOG_ERROR << "Device not exist, deviceId = " << deviceId;
        return ZOK_ERROR_DEVICE_NOT_FOUND;
    }
    device = found;
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Host
