// A context: the host's side of one connection to one executor on one
// device. It owns the work queue (through its stream manager), the streams
// on it, the images loaded through it, its set-up state on the device and its
// place in the pipeline's heartbeat watch. Its address is the context handle
// of the API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "offload_image.h"
#include "offload_stream_manager.h"

namespace Zok::Offload::Host {

class OffloadDevice;
// The owning holder of a device in the socket device manager; it outlives
// every context made on the device.
using DeviceHolder = std::unique_ptr<OffloadDevice>;

// Set-up state of a context on its device.
enum CtxState : uint32_t {
    CTX_CREATED = 0,
    CTX_INITIALISING = 1,
    CTX_READY = 2,
    CTX_DESTROYING = 3,
    CTX_FAILED = 4,
};

// How long a release waits for the device to answer Destroy, unless
// ZOK_RELEASE_WAIT_MS says otherwise (1..2147483647).
constexpr int32_t kDefaultReleaseWaitMs = 30000;

class OffloadContext {
public:
    static constexpr uint32_t kMagic = 654321;

    OffloadContext(const DeviceHolder* device, int32_t linkDeviceId, uint32_t deviceType, uint32_t tag,
                   std::string appName);
    ~OffloadContext();
    OffloadContext(const OffloadContext&) = delete;
    OffloadContext& operator=(const OffloadContext&) = delete;

    // Makes the stream manager and opens the work queue: its status.
    ZokOffloadStatus CreateStreams(DoneListenerPtr pipeline);

    bool IsValid() const { return magic.load() == kMagic; }
    // Clears the marker once: true for the one caller that did.
    bool TakeMarker()
    {
        uint32_t expected = kMagic;
        return magic.compare_exchange_strong(expected, 0);
    }
    const DeviceHolder* GetDevice() const { return device; }
    OffloadStreamManager& Streams() { return *streamManager; }
    bool IsLost() const { return lost.load(); }
    // Set once, by the heartbeat watch or when the device is deleted: every
    // waiting and later call on the context ends with 6003.
    void MarkLost();
    // The device was deleted: the context is lost and its work queue gone.
    void DeviceGone();

    // InitDevice on the control channel: 0, 1209 when already done, 6201 on
    // a failed or releasing context, 6003 when lost while another thread
    // sets it up, or the send's or the daemon's status.
    ZokOffloadStatus InitDevice();
    ZokOffloadStatus InitDeviceCallback(ZokOffloadStatus status, Data64Type& result);
    // The device side of a release: Destroy, waited for at most the release
    // wait. Logs its failure; the caller goes on regardless.
    void DeinitDevice();
    // Waits for every stream of the context: 6003, the first failure or 0.
    ZokOffloadStatus CtxSynchronize();

    // The heartbeat probe: Heartbeat queued on the default stream.
    ZokOffloadStatus SendHeartbeat();

    // A new image record with a stream of its own: 0 with its handle, or the
    // stream manager's status. The device is not contacted.
    ZokOffloadStatus ImageLoad(const void* data, uint64_t size, const void** pImage);
    // The record behind an image handle of this context: 0, or 1212.
    ZokOffloadStatus FindImage(const void* handle, OffloadImage*& image);

    // The context's slot in the context table.
    uint64_t index = 0;
    // Id of the context's target in the pipeline's heartbeat watch; 0 for
    // none. Set and cleared by the creating and releasing threads while the
    // pipeline reads it.
    std::atomic<uint32_t> heartbeatId{0};
    // When the pipeline last heard from the context and last probed it
    // (host clock, ns); they tell the pipeline when to wake for the next probe.
    std::atomic<int64_t> lastHeardNs{0};
    std::atomic<int64_t> lastProbeNs{0};

private:
    ZokOffloadStatus SendInitDeviceMsg();
    ZokOffloadStatus SendDeinitDeviceMsg();
    void SetState(uint32_t newState);

    const DeviceHolder* device;
    int32_t linkDeviceId;
    std::atomic<uint32_t> magic{kMagic};
    uint32_t deviceType;
    std::atomic<bool> lost{false};
    // Declared before the stream manager, so they outlive it: its streams
    // park the image operations still on the wire, whose completion handlers
    // write into the records, before the records go.
    std::mutex imagesLock;
    std::map<const void*, std::unique_ptr<OffloadImage>> images;
    std::unique_ptr<OffloadStreamManager> streamManager;
    uint32_t state = CTX_CREATED;
    std::mutex stateMutex;
    // Notified on every state change and on loss.
    std::condition_variable stateChanged;
    uint32_t tag;
    std::string appName;
};

}  // namespace Zok::Offload::Host
