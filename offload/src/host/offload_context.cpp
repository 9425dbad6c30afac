#include "offload_context.h"

#include <new>

#include "zok_log.h"

namespace Zok::Offload::Host {

OffloadContext::OffloadContext(const DeviceHolder* device, int32_t linkDeviceId, uint32_t deviceType, uint32_t tag,
                               std::string appName)
    : device(device), linkDeviceId(linkDeviceId), deviceType(deviceType), tag(tag), appName(std::move(appName))
{
}

OffloadContext::~OffloadContext()
{
    magic.store(0);
}

ZokOffloadStatus OffloadContext::CreateStreams(OpDoneListener& pipeline)
{
    streamManager.reset(new (std::nothrow) OffloadStreamManager(this, linkDeviceId, pipeline, lost));
    if (streamManager == nullptr) {
        return ZOK_ERROR_ALLOC;
    }
    return streamManager->Init();
}

void OffloadContext::MarkLost()
{
    lost.store(true);
    if (streamManager != nullptr) {
        streamManager->WakeDirectWaiters();
    }
}

ZokOffloadStatus OffloadContext::SendHeartbeat()
{
    OffloadStream* stream = nullptr;
    ZokOffloadStatus status = streamManager->GetStream(stream);
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to get default stream, res = " << status;
        return status;
    }
    return stream->Heartbeat();
}

}  // namespace Zok::Offload::Host
