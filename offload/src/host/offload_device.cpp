/*
 * Implements device objects: the version query to the device daemon, and bringing a socket device
 * into and out of service through the host link. Each device's state sits behind its shared mutex:
 * the query, Init and Destroy take it exclusively and the getters take it shared. Init adds the
 * device to the link and then to the device registry; Destroy removes it from the link first, then
 * from the registry, and resets both ids to -1.
 */
#include "offload_device.h"

#include <mutex>

#include "offload_device_manager.h"
#include "offload_host_op.h"
#include "offload_op_message.h"
#include "zok_link_host_if.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

// The device daemon's control channel.
constexpr uint32_t kControlChannel = 0;

// Triple(1, 2, 3) gives "1.2.3".
std::string Triple(unsigned major, unsigned minor, unsigned patch)
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

std::string MakeVersionText(const VersionRecord& version)
{
    return std::string("link ") + "version :" + Triple(version.linkMajor, version.linkMinor, version.linkPatch) +
           ", offload " + "version :" + Triple(version.offloadMajor, version.offloadMinor, version.offloadPatch);
}

ZokOffloadStatus OffloadDevice::GetDeviceVersion()
{
    // Held exclusively for the whole query: the callback writes versionText while OpRun runs on
    // this thread, and Destroy cannot run meanwhile.
    std::unique_lock<std::shared_mutex> guard(lock);
    if (destroyed) {
        ZOK_LOG_ERROR << "Device destroyed, deviceId = " << deviceId << ", linkDeviceId = " << linkDeviceId;
        return ZOK_ERROR_DEVICE_NOT_FOUND;
    }
    OffloadHostOp op(OFFLOAD_OP_GET_DEVICE_INFO);
    const VersionRecord& host = GetVersionRecord();
    // The request's payload is the host's own version record.
    ZokOffloadStatus status = op.OffloadPrepare(&host, sizeof(host));
    if (status != ZOK_SUCCESS) {
        return status;
    }
    // Capturing this is sound here because op and its callback both finish before this method
    // returns.
    op.SetCallback(
        [this](ZokOffloadStatus answer, Data64Type& result) { return DeviceVersionCallback(answer, result); });
    // On the control channel the answer, and the callback, come before OpRun returns.
    status = op.OpRun(static_cast<uint32_t>(linkDeviceId), kControlChannel);
    // A send failure wins; otherwise the result the descriptor recorded.
    return status != ZOK_SUCCESS ? status : op.GetOpResult();
}

ZokOffloadStatus OffloadDevice::DeviceVersionCallback(ZokOffloadStatus status, Data64Type& result)
{
    // Runs while GetDeviceVersion holds the lock exclusively, which guards this write.
    if (status == ZOK_SUCCESS) {
        versionText = MakeVersionText(VersionFromData64(result));
    }
    return status;
}

const std::string& OffloadDevice::GetDeviceVersionText()
{
    std::shared_lock<std::shared_mutex> guard(lock);
    return versionText;
}

int32_t OffloadDevice::GetLinkDeviceId()
{
    std::shared_lock<std::shared_mutex> guard(lock);
    return linkDeviceId;
}

bool OffloadDevice::IsDestroyed()
{
    std::shared_lock<std::shared_mutex> guard(lock);
    return destroyed;
}

ZokOffloadStatus OffloadSocketDevice::Init(const DeviceDescTy& desc)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    // destroyed starts true, so a new device passes this check and one already in service is
    // refused.
    if (!destroyed) {
        ZOK_LOG_ERROR << "Device already inited, linkDeviceId = " << linkDeviceId << ", ip = " << ip;
        return ZOK_ERROR_DEVICE_ALREADY_INITED;
    }
    // The description is copied up to its NUL; on a link refusal nothing else on the device
    // changes.
    std::string text = desc.deviceDesc;
    linkDeviceId = ZokLinkAddDevice(text);
    if (linkDeviceId < 0) {
        ZOK_LOG_ERROR << "Failed to add device, deviceDesc = " << text << ", res = " << linkDeviceId;
        return ZOK_ERROR_DEVICE_ADD;
    }
    // The registry slot becomes the device's deviceId.
    uint32_t registryId = 0;
    (void)OffloadDeviceManager::GetInstance().AddDevice(this, &registryId);
    deviceId = static_cast<int32_t>(registryId);
    ip = text;
    destroyed = false;
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadSocketDevice::Destroy()
{
    std::unique_lock<std::shared_mutex> guard(lock);
    if (destroyed) {
        ZOK_LOG_ERROR << "Device already Destroyed, linkDeviceId = " << linkDeviceId << ", ip = " << ip;
        return ZOK_ERROR_DEVICE_NOT_FOUND;
    }
    // When the link refuses removal, the device stays in service with both ids and its registry
    // slot unchanged.
    if (linkDeviceId >= 0) {
        int res = ZokLinkDelDevice(linkDeviceId);
        if (res != 0) {
            ZOK_LOG_ERROR << "Failed to del device, ip = " << ip << ", linkDeviceId = " << linkDeviceId
                          << ", res = " << res;
            return ZOK_ERROR_DEVICE_DEL;
        }
    }
    (void)OffloadDeviceManager::GetInstance().DelDevice(static_cast<uint32_t>(deviceId));
    destroyed = true;
    linkDeviceId = -1;
    deviceId = -1;
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Host
