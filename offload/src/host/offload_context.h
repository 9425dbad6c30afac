// A context: the host's side of one connection to one executor on one
// device. It owns the work queue (through its stream manager), the streams
// on it, the images loaded through it, its set-up state on the device and its
// place in the pipeline's heartbeat watch. Its address is the context handle
// of the API.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "offload_stream_manager.h"

namespace Zok::Offload::Host {

class OffloadDevice;
// The owning holder of a device in the socket device manager; it outlives
// every context made on the device.
using DeviceHolder = std::unique_ptr<OffloadDevice>;

class OffloadContext {
public:
    static constexpr uint32_t kMagic = 654321;

    OffloadContext(const DeviceHolder* device, int32_t linkDeviceId, uint32_t deviceType, uint32_t tag,
                   std::string appName);
    ~OffloadContext();
    OffloadContext(const OffloadContext&) = delete;
    OffloadContext& operator=(const OffloadContext&) = delete;

    // Makes the stream manager and opens the work queue: its status.
    ZokOffloadStatus CreateStreams(OpDoneListener& pipeline);

    bool IsValid() const { return magic.load() == kMagic; }
    OffloadStreamManager& Streams() { return *streamManager; }
    bool IsLost() const { return lost.load(); }
    // Set once, by the heartbeat watch or when the device is deleted: every
    // waiting and later call on the context ends with 6003.
    void MarkLost();

    // The heartbeat probe: Heartbeat queued on the default stream.
    ZokOffloadStatus SendHeartbeat();

    // Id of the context's target in the pipeline's heartbeat watch; 0 for none.
    uint32_t heartbeatId = 0;
    // When the pipeline last heard from the context and last probed it
    // (host clock, ns); they tell the pipeline when to wake for the next probe.
    std::atomic<int64_t> lastHeardNs{0};
    std::atomic<int64_t> lastProbeNs{0};

private:
    const DeviceHolder* device;
    int32_t linkDeviceId;
    std::atomic<uint32_t> magic{kMagic};
    uint32_t deviceType;
    uint32_t tag;
    std::string appName;
    std::atomic<bool> lost{false};
    std::unique_ptr<OffloadStreamManager> streamManager;
};

}  // namespace Zok::Offload::Host
