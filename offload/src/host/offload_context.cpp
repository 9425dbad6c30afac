/*
 * Drives one context through its set-up states on the device. InitDevice sends InitDevice on the
 * stream manager's queue and waits until InitDeviceCallback or a loss changes the state.
 * DeinitDevice sends Destroy on a stream of its own and waits at most the release wait. Every
 * state change goes through stateMutex and notifies stateChanged, and MarkLost notifies it too, so
 * a waiting InitDevice also ends on loss. CreateStreams must have succeeded before set-up,
 * release, synchronising, heartbeats or image loads, which use the stream manager directly.
 */
#include "offload_context.h"

#include <cstdlib>
#include <limits>
#include <new>

#include "offload_device.h"
#include "offload_device_manager.h"
#include "offload_host_op.h"
#include "offload_op_message.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

// The release wait: ZOK_RELEASE_WAIT_MS when it holds a whole number of
// milliseconds in range, else the default.
int32_t ReleaseWaitMs()
{
    const char* text = std::getenv("ZOK_RELEASE_WAIT_MS");
    if (text == nullptr || *text == '\0') {
        return kDefaultReleaseWaitMs;
    }
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    // Rejects trailing text, zero, negatives and anything past int32: "12ms" stops strtoll at 'm'
    // and falls back, "0" falls back, and "2500" gives 2500.
    if (*end != '\0' || value < 1 || value > std::numeric_limits<int32_t>::max()) {
        ZOK_LOG_WARN << "Invalid ZOK_RELEASE_WAIT_MS, using " << kDefaultReleaseWaitMs;
        return kDefaultReleaseWaitMs;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

OffloadContext::OffloadContext(const DeviceHolder* device, int32_t linkDeviceId, uint32_t deviceType, uint32_t tag,
                               std::string appName)
    : device(device), linkDeviceId(linkDeviceId), deviceType(deviceType), tag(tag), appName(std::move(appName))
{
}

OffloadContext::~OffloadContext()
{
    magic.store(0);
}

ZokOffloadStatus OffloadContext::CreateStreams(DoneListenerPtr pipeline)
{
    streamManager.reset(new (std::nothrow) OffloadStreamManager(this, linkDeviceId, std::move(pipeline), lost));
    if (streamManager == nullptr) {
        return ZOK_ERROR_ALLOC;
    }
    return streamManager->Init();
}

void OffloadContext::MarkLost()
{
    // Stored before the notify, which runs under the mutex the InitDevice waiter holds, so that
    // waiter either sees the flag on its check or is woken after it was set.
    lost.store(true);
    {
        std::lock_guard<std::mutex> guard(stateMutex);
        stateChanged.notify_all();
    }
    // Waiters inside the stream manager do not wait on stateChanged, so they are woken through it
    // as well.
    if (streamManager != nullptr) {
        streamManager->WakeDirectWaiters();
    }
}

void OffloadContext::DeviceGone()
{
    if (streamManager != nullptr) {
        streamManager->ForgetWorkQueue();
    }
    MarkLost();
}

void OffloadContext::SetState(uint32_t newState)
{
    std::lock_guard<std::mutex> guard(stateMutex);
    state = newState;
    stateChanged.notify_all();
}

ZokOffloadStatus OffloadContext::InitDevice()
{
    std::unique_lock<std::mutex> guard(stateMutex);
    // Only the first caller on a created context sends InitDevice. A caller finding
    // CTX_INITIALISING, CTX_FAILED or CTX_DESTROYING goes straight to the wait below, which ends
    // at once unless the state is CTX_INITIALISING.
    if (state == CTX_CREATED) {
        state = CTX_INITIALISING;
        // Unlocked for the send, so SetState from the answer's callback is not held up by this
        // thread.
        guard.unlock();
        ZokOffloadStatus sent = SendInitDeviceMsg();
        if (sent != ZOK_SUCCESS) {
            // SendInitDeviceMsg has already set CTX_FAILED, which wakes any other thread waiting
            // below.
            return sent;
        }
        guard.lock();
    } else if (state == CTX_READY) {
        return ZOK_ERROR_CTX_ALREADY_INITED;
    }
    // Another thread is setting the context up: its answer, or the loss of
    // the device, ends the wait.
    stateChanged.wait(guard, [this] { return state != CTX_INITIALISING || lost.load(); });
    if (state == CTX_READY) {
        return ZOK_SUCCESS;
    }
    // Still initialising means the loss ended the wait, not an answer.
    if (state == CTX_INITIALISING) {
        return ZOK_ERROR_TARGET_LOST;
    }
    // Reached for CTX_FAILED, for CTX_DESTROYING, or for CTX_CREATED again after a release
    // finished in between.
    ZOK_LOG_ERROR << "Failed to init device, state = " << state;
    return ZOK_ERROR_CTX_STATE;
}

ZokOffloadStatus OffloadContext::SendInitDeviceMsg()
{
    uint32_t queueId = 0;
    ZokOffloadStatus status = streamManager->GetQueueId(queueId);
    if (status == ZOK_SUCCESS) {
        OffloadOpInitDeviceData record{};
        record.version = GetVersionRecord();
        record.queueId = queueId;
        record.deviceType = deviceType;
        record.tag = tag;
        // A failure here still builds op, but skips preparing and sending it.
        status = SetAppName(record, appName);
        OffloadHostOp op(OFFLOAD_OP_INIT_DEVICE);
        if (status == ZOK_SUCCESS) {
            status = op.OffloadPrepare(&record, sizeof(record));
        }
        if (status == ZOK_SUCCESS) {
            // The callback captures this, so the context must outlive the answer; its SetState
            // wakes the waiter in InitDevice.
            op.SetCallback(
                [this](ZokOffloadStatus answer, Data64Type& result) { return InitDeviceCallback(answer, result); });
            status = streamManager->InitDevice(op);
        }
    }
    // Any failure before or during the send leaves the context CTX_FAILED, which ends the wait of
    // other callers in InitDevice.
    if (status != ZOK_SUCCESS) {
        SetState(CTX_FAILED);
        return status;
    }
    ZOK_LOG_INFO << "SendInitDeviceMsg SUCCESS, devicdId=" << streamManager->GetDeviceId()
                 << ", channelId = " << queueId;
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadContext::InitDeviceCallback(ZokOffloadStatus status, Data64Type& result)
{
    // Any status other than success, the device's own errors included, leaves the context failed;
    // the status is passed back unchanged.
    uint32_t newState = CTX_FAILED;
    if (status == ZOK_SUCCESS) {
        ZOK_LOG_INFO << "Context init, context = " << static_cast<const void*>(this) << ", target "
                     << MakeVersionText(VersionFromData64(result));
        newState = CTX_READY;
    }
    SetState(newState);
    ZOK_LOG_DEBUG << "InitDeviceCallback = " << newState;
    return status;
}

void OffloadContext::DeinitDevice()
{
    ZokOffloadStatus code = ZOK_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(stateMutex);
        // Only an initialising or ready context is released on the device. Moving an initialising
        // one to CTX_DESTROYING makes its InitDevice waiter end with CTX_STATE. Any other state
        // sends nothing.
        switch (state) {
            case CTX_INITIALISING:
            case CTX_READY:
                state = CTX_DESTROYING;
                break;
            case CTX_CREATED:
                code = ZOK_ERROR_CTX_NOT_INITED;
                break;
            case CTX_DESTROYING:
                code = ZOK_ERROR_CTX_RELEASING;
                break;
            default:
                code = ZOK_ERROR_CTX_STATE;
                break;
        }
    }
    if (code == ZOK_SUCCESS) {
        bool destroyed = SendDeinitDeviceMsg() == ZOK_SUCCESS;
        // A confirmed Destroy puts the context back to CTX_CREATED, so InitDevice could set it up
        // again; any failure leaves it CTX_FAILED.
        SetState(destroyed ? CTX_CREATED : CTX_FAILED);
        code = destroyed ? ZOK_SUCCESS : ZOK_ERROR_CTX_STATE;
    }
    if (code != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "DeinitDevice Failed, ErrorCode is: " << code;
    }
}

ZokOffloadStatus OffloadContext::SendDeinitDeviceMsg()
{
    OffloadStream* stream = nullptr;
    ZokOffloadStatus status = streamManager->NewStream(stream);
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to create stream , res = " << status;
        return status;
    }
    uint32_t queueId = 0;
    status = streamManager->GetQueueId(queueId);
    auto op = std::make_unique<OffloadHostOp>(OFFLOAD_OP_DESTROY);
    if (status == ZOK_SUCCESS) {
        DestroyData record{queueId, deviceType, tag};
        status = op->OffloadPrepare(&record, sizeof(record));
    }
    if (status == ZOK_SUCCESS) {
        stream->PushOp(std::move(op));
        // Bounded: a silent device must not hold the release; its loss ends the wait sooner.
        status = stream->TimeSynchronize(ReleaseWaitMs());
    }
    // Reached on every path once the stream exists; a failure here is only logged and does not
    // change the returned status.
    ZokOffloadStatus deleted = streamManager->DelStream(stream);
    if (deleted != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to delete stream while deiniting device, res = " << deleted;
    }
    if (status == ZOK_SUCCESS) {
        ZOK_LOG_INFO << "SendDeinitDeviceMsg SUCCESS, devicdId=" << streamManager->GetDeviceId()
                     << ", channelId = " << queueId;
    }
    return status;
}

ZokOffloadStatus OffloadContext::CtxSynchronize()
{
    // SynchronizeAll's status is returned as is; only success is logged.
    ZokOffloadStatus status = streamManager->SynchronizeAll();
    if (status == ZOK_SUCCESS) {
        ZOK_LOG_DEBUG << "ctx " << static_cast<const void*>(this) << " synchronize SUCCESS.";
    }
    return status;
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

ZokOffloadStatus OffloadContext::ImageLoad(const void* data, uint64_t size, const void** pImage)
{
    // The record is made before the stream, so an allocation failure costs no stream; if the
    // stream cannot be made, the unique_ptr frees the record.
    std::unique_ptr<OffloadImage> image(new (std::nothrow) OffloadImage(OffloadDeviceManager::GetInstance()));
    if (image == nullptr) {
        return ZOK_ERROR_ALLOC;
    }
    OffloadStream* stream = nullptr;
    ZokOffloadStatus status = streamManager->NewStream(stream);
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to create stream for loading image, res = " << status;
        return status;
    }
    image->Load(data, size, stream);
    // The record's own address is the handle, and also the key FindImage looks it up by.
    const void* handle = image.get();
    std::lock_guard<std::mutex> guard(imagesLock);
    // Inserted under imagesLock, the lock FindImage holds while it searches.
    images.emplace(handle, std::move(image));
    *pImage = handle;
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadContext::FindImage(const void* handle, OffloadImage*& image)
{
    std::lock_guard<std::mutex> guard(imagesLock);
    auto found = images.find(handle);
    if (found == images.end()) {
        ZOK_LOG_ERROR << "Failed to get image, the given key(" << handle << ") is not present.";
        return ZOK_ERROR_IMAGE_NOT_IN_CTX;
    }
    // The map keeps ownership; the returned pointer is good only while the context keeps the
    // record.
    image = found->second.get();
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Host
