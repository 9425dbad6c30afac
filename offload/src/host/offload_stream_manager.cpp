/*
 * Owns one context's streams in a fixed array of locked slots, with slot 0 never used. It also
 * owns the context's work queue on the link, a pool of spare streams that have been reset, and a
 * list of callers blocked in synchronous operations. Init creates the slots, the queue, the
 * default stream and the spares. NewStream places a spare or a fresh stream in a free slot, and
 * DelStream resets it back into the pool. On each pass the pipeline thread calls PerformWorkOp to
 * step every stream up to walkLimit. The synchronous calls skip the streams: through RunDirect
 * they send on the caller's thread and wait for the answer. The shared lost flag stops both paths.
 */
#include "offload_stream_manager.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "host_link.h"
#include "offload_host_dma.h"
#include "offload_host_multi.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

// Nanoseconds of the host clock, the same clock the retry times compared in StepStream are
// measured on.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(HostClock().Now().time_since_epoch()).count();
}

}  // namespace

// lost is held by reference to the context's flag, so that flag must outlive the manager.
OffloadStreamManager::OffloadStreamManager(OffloadContext* context, int32_t deviceId, DoneListenerPtr pipeline,
                                           const std::atomic<bool>& lost)
    : context(context), deviceId(static_cast<uint32_t>(deviceId)), pipeline(std::move(pipeline)), lost(lost)
{
}

OffloadStreamManager::~OffloadStreamManager()
{
    if (slots != nullptr) {
        // Starts at 1 because slot 0 is never filled.
        for (uint32_t index = 1; index < kSlotCount; ++index) {
            std::unique_ptr<OffloadStream> stream;
            {
                std::lock_guard<std::mutex> guard(slots[index].lock);
                // Taken out under the slot lock and reset outside it, so the reset never runs
                // under the slot lock.
                stream = std::move(slots[index].stream);
            }
            if (stream != nullptr) {
                stream->Reset();
            }
        }
    }
    // The default stream was in a slot and has just been reset, so only the raw pointer remains to
    // clear.
    defaultStream = nullptr;
    // The exchange lets only one caller see a valid queue id, so the channel is destroyed once.
    uint32_t queue = workQueueId.exchange(kNoQueue);
    if (queue != kNoQueue) {
        // Requests still on the queue are failed by the link, which frees
        // the descriptors parked for them.
        HostLink().channelDestroy(static_cast<int>(deviceId), static_cast<int>(queue));
    }
    std::lock_guard<std::mutex> guard(spareLock);
    // The spares are destroyed last. Their destructors remove them from the live registry and
    // abandon anything they still hold.
    spares.clear();
}

std::unique_ptr<OffloadStream> OffloadStreamManager::MakeStream()
{
    // A stream takes the work queue id current when it is made. Init stores the id before making
    // any stream.
    return std::unique_ptr<OffloadStream>(new (std::nothrow)
                                              OffloadStream(this, deviceId, workQueueId.load(), pipeline));
}

ZokOffloadStatus OffloadStreamManager::Init()
{
    slots.reset(new (std::nothrow) StreamSlot[kSlotCount]);
    if (slots == nullptr) {
        ZOK_LOG_ERROR << "Create stream save error, i : " << 0;
        return ZOK_ERROR_ALLOC;
    }
    // A negative return from the link is a failure.
    int queue = HostLink().channelCreate(static_cast<int>(deviceId));
    if (queue < 0) {
        ZOK_LOG_ERROR << "Failed to create work queue. ret = " << queue;
        return ZOK_ERROR_NO_WORK_QUEUE;
    }
    workQueueId.store(static_cast<uint32_t>(queue));
    ZOK_LOG_DEBUG << "Create work queue, workQueueId = " << queue;
    std::unique_ptr<OffloadStream> made = MakeStream();
    if (made == nullptr) {
        ZOK_LOG_ERROR << "Create defaultStreamKey stream error";
        return ZOK_ERROR_ALLOC;
    }
    // The slot owns the default stream. This raw pointer stays valid while the slot holds it.
    defaultStream = made.get();
    (void)SaveStream(made);
    // If an allocation fails part-way, the spares already made stay in the pool and Init returns
    // ZOK_ERROR_ALLOC.
    for (uint32_t i = 0; i < kSpareCount; ++i) {
        std::unique_ptr<OffloadStream> spare = MakeStream();
        if (spare == nullptr) {
            ZOK_LOG_ERROR << "Create stream error";
            return ZOK_ERROR_ALLOC;
        }
        std::lock_guard<std::mutex> guard(spareLock);
        spares.push_back(std::move(spare));
    }
    ZOK_LOG_DEBUG << "defaultStream create, stream = " << static_cast<const void*>(defaultStream);
    return ZOK_SUCCESS;
}

// Scans from nextFreeHint up to kSlotCount - 1 and skips any slot whose lock is busy, even an
// empty one. Example: hint 5, slot 5 taken, slot 6 free: the stream goes to slot 6, the hint
// becomes 7 and walkLimit rises to at least 7. It returns -1, leaving the stream with the caller,
// when no slot is taken.
int OffloadStreamManager::SaveStream(std::unique_ptr<OffloadStream>& stream)
{
    for (int32_t index = nextFreeHint.load(); index >= 1 && index < static_cast<int32_t>(kSlotCount); ++index) {
        StreamSlot& slot = slots[index];
        std::unique_lock<std::mutex> guard(slot.lock, std::try_to_lock);
        if (!guard.owns_lock() || slot.stream != nullptr) {
            continue;
        }
        // The index is stored before the move, because stream is null afterwards.
        stream->slotIndex.store(index);
        slot.stream = std::move(stream);
        guard.unlock();
        nextFreeHint.store(index + 1);
        // walkLimit only grows, under its own lock, so two concurrent saves cannot lower it.
        std::lock_guard<std::mutex> limitGuard(walkLimitLock);
        if (walkLimit.load() <= static_cast<uint32_t>(index)) {
            walkLimit.store(static_cast<uint32_t>(index) + 1);
        }
        return 0;
    }
    return -1;
}

ZokOffloadStatus OffloadStreamManager::NewStream(OffloadStream*& out)
{
    std::unique_ptr<OffloadStream> stream;
    {
        std::lock_guard<std::mutex> guard(spareLock);
        if (!spares.empty()) {
            stream = std::move(spares.front());
            spares.pop_front();
        }
    }
    if (stream == nullptr) {
        stream = MakeStream();
        if (stream == nullptr) {
            return ZOK_ERROR_ALLOC;
        }
    }
    // The pointer is kept before SaveStream takes ownership of the stream.
    OffloadStream* placed = stream.get();
    if (SaveStream(stream) != 0) {
        ZOK_LOG_ERROR << "stream create fail, reach maximum number [" << kSlotCount << "]";
        std::lock_guard<std::mutex> guard(spareLock);
        // With every slot full, the stream goes back to the pool instead of being destroyed.
        spares.push_back(std::move(stream));
        return ZOK_ERROR_STREAM_LIMIT;
    }
    out = placed;
    ZOK_LOG_DEBUG << "stream create, stream = " << static_cast<const void*>(placed);
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadStreamManager::DelStream(const void* key)
{
    OffloadStream* stream = nullptr;
    int32_t index = -1;
    // GetStream first proves the key is a live stream. The manager check then rejects a stream
    // that belongs to another context.
    if (GetStream(key, stream) == ZOK_SUCCESS && stream->GetManager() == this) {
        index = stream->slotIndex.load();
    }
    std::unique_ptr<OffloadStream> taken;
    if (index >= 1 && index < static_cast<int32_t>(kSlotCount)) {
        std::lock_guard<std::mutex> guard(slots[index].lock);
        // Checked again under the slot lock in case the slot changed since the lookup. The default
        // stream is never deleted.
        if (slots[index].stream.get() == stream && stream != defaultStream) {
            taken = std::move(slots[index].stream);
        }
    }
    if (taken == nullptr) {
        ZOK_LOG_ERROR << "Failed to delete stream, the given key(" << key << ") is not valid.";
        return ZOK_ERROR_STREAM_NOT_FOUND;
    }
    int32_t hint = nextFreeHint.load();
    // Lowers the hint to index unless it is already lower. A failed compare-exchange reloads hint
    // and tries again. Example: hint 9 and index 4 give 4; hint 2 stays 2.
    while (hint > index && !nextFreeHint.compare_exchange_weak(hint, index)) {
    }
    // Reset runs outside the slot lock, before the stream can be handed out again from the pool.
    taken->Reset();
    {
        std::lock_guard<std::mutex> guard(spareLock);
        spares.push_back(std::move(taken));
    }
    ZOK_LOG_DEBUG << "stream destroy, stream = " << key;
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadStreamManager::GetStream(const void* key, OffloadStream*& out)
{
    // IsLive is checked before the key is dereferenced for its marker.
    if (key == nullptr || !OffloadStream::IsLive(key) || !static_cast<const OffloadStream*>(key)->IsValid()) {
        out = nullptr;
        return ZOK_ERROR_INVALID_STREAM;
    }
    out = const_cast<OffloadStream*>(static_cast<const OffloadStream*>(key));
    ZOK_LOG_DEBUG << "stream founded, stream = " << key;
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadStreamManager::GetStream(OffloadStream*& out)
{
    // Null until Init has made the default stream.
    if (defaultStream == nullptr) {
        return ZOK_ERROR_NO_WORK_QUEUE;
    }
    return GetStream(defaultStream, out);
}

ZokOffloadStatus OffloadStreamManager::GetQueueId(uint32_t& out) const
{
    uint32_t queue = workQueueId.load();
    if (queue == kNoQueue) {
        return ZOK_ERROR_NO_WORK_QUEUE;
    }
    out = queue;
    return ZOK_SUCCESS;
}

uint64_t OffloadStreamManager::GetOpNum()
{
    uint64_t count = 0;
    // A snapshot of the limit. A slot filled after it is counted by a later call.
    uint32_t limit = walkLimit.load();
    for (uint32_t index = 1; index < limit; ++index) {
        std::lock_guard<std::mutex> guard(slots[index].lock);
        if (slots[index].stream != nullptr) {
            count += slots[index].stream->GetOpNum();
        }
    }
    return count;
}

size_t OffloadStreamManager::SpareCount()
{
    std::lock_guard<std::mutex> guard(spareLock);
    return spares.size();
}

// A created operation is sent unless its retry time is still ahead, and a done operation is
// retired. Any other state, such as sent or nothing to do, is left alone.
void OffloadStreamManager::StepStream(OffloadStream& stream, int64_t now, StreamStep& step)
{
    uint32_t state = stream.CurrentOpState();
    bool heard = false;
    ZokOffloadStatus res = ZOK_SUCCESS;
    if (state == OP_CREATED) {
        int64_t retryAt = stream.CurrentRetryAtNs();
        // Still inside the link's back-off: only the retry time is recorded, and no step is
        // counted.
        if (retryAt > now) {
            step.NoteRetry(retryAt);
            return;
        }
        ++step.steps;
        res = stream.Run(heard);
    } else if (state == OP_DONE) {
        ++step.steps;
        res = stream.Continue(heard);
    } else {
        return;
    }
    if (res != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to perform work operation, device id" << deviceId << ", res = " << res;
    }
    step.heard = step.heard || heard;
    // The operation now current may itself have been refused, so its retry time is recorded too.
    int64_t retryAt = stream.CurrentRetryAtNs();
    if (retryAt > now) {
        step.NoteRetry(retryAt);
    }
}

ZokOffloadStatus OffloadStreamManager::PerformWorkOp(StreamStep& step)
{
    uint32_t limit = walkLimit.load();
    // A limit of 1 or less means no slot was ever filled.
    if (limit <= 1) {
        return ZOK_SUCCESS;
    }
    int64_t now = NowNs();
    // Read once per pass, so every stream in this pass sees the same answer.
    bool isLost = lost.load();
    for (uint32_t index = 1; index < limit; ++index) {
        // The slot lock is held through the step, so DelStream cannot take the stream while it is
        // being stepped.
        std::lock_guard<std::mutex> guard(slots[index].lock);
        OffloadStream* stream = slots[index].stream.get();
        // Failed streams are skipped. Their waiters were woken when they failed.
        if (stream == nullptr || stream->GetStatus() != ZOK_SUCCESS) {
            continue;
        }
        if (isLost) {
            // Nothing more goes to a lost device; its waiters end with 6003.
            if (!stream->IsIdle()) {
                // Idle streams are left untouched; only streams with work pending are failed.
                stream->MarkLost();
            }
            continue;
        }
        StepStream(*stream, now, step);
    }
    return ZOK_SUCCESS;
}

// Lists the operation in directWaiters so WakeDirectWaiters can interrupt its wait. It then sends
// on the caller's thread and blocks until the answer, or until lost is set.
ZokOffloadStatus OffloadStreamManager::RunDirect(std::unique_ptr<OffloadDescriptor> op)
{
    if (lost.load()) {
        return ZOK_ERROR_TARGET_LOST;
    }
    uint32_t queue = 0;
    ZokOffloadStatus status = GetQueueId(queue);
    if (status != ZOK_SUCCESS) {
        return status;
    }
    OffloadDescriptor* raw = op.get();
    {
        std::lock_guard<std::mutex> guard(directLock);
        directWaiters.push_back(raw);
    }
    status = op->OpRun(deviceId, queue);
    if (status == ZOK_SUCCESS) {
        // The lost flag is passed in so the wait can end when the device is lost.
        status = op->WaitOpDone(&lost);
        if (status == ZOK_SUCCESS) {
            status = op->GetOpResult();
        }
    } else if (op->GetOpState() == OP_SENT) {
        // A copy refused part-way: the chunks already issued write into the
        // caller's buffer until they answer, so the call returns after them.
        (void)op->WaitOpDone(&lost);
    }
    {
        std::lock_guard<std::mutex> guard(directLock);
        // The pointer was added above and only this call removes it, so find always finds it.
        directWaiters.erase(std::find(directWaiters.begin(), directWaiters.end(), raw));
    }
    // Deleted now, or kept until its answer arrives when that is still due.
    Abandon(std::move(op));
    return status;
}

ZokOffloadStatus OffloadStreamManager::RunDirectOp(uint32_t opType, const void* data, uint64_t size,
                                                   OpCompletionHandler handler)
{
    std::unique_ptr<OffloadHostOp> op = MakeHostOp(opType, size);
    ZokOffloadStatus prepared = op->OffloadPrepare(data, size);
    if (prepared != ZOK_SUCCESS) {
        return prepared;
    }
    // The callback is optional. MemFreeSync, MemExchangeSync and OffloadRunSync pass none.
    if (handler) {
        op->SetCallback(std::move(handler));
    }
    return RunDirect(std::move(op));
}

ZokOffloadStatus OffloadStreamManager::MemAllocSync(uint64_t size, uint64_t& devicePtr)
{
    AllocData record{};
    ZokOffloadStatus made = MakeAllocData(size, record);
    if (made != ZOK_SUCCESS) {
        return made;
    }
    // Shared with the callback, so a late answer after a failed wait still writes into a live
    // object.
    auto answer = std::make_shared<AddressResult>();
    ZokOffloadStatus status =
        RunDirectOp(OFFLOAD_OP_ALLOC, &record, sizeof(record), [answer](ZokOffloadStatus result, Data64Type& value) {
            return StoreResultPointer(*answer, result, value);
        });
    // devicePtr is set only when the device's answer was stored.
    if (answer->written.load()) {
        devicePtr = answer->devicePtr.load();
    }
    return status;
}

ZokOffloadStatus OffloadStreamManager::MemFreeSync(uint64_t devicePtr)
{
    FreeData record{devicePtr};
    return RunDirectOp(OFFLOAD_OP_FREE, &record, sizeof(record));
}

ZokOffloadStatus OffloadStreamManager::MemExchangeSync(const MemExchangeData& record)
{
    return RunDirectOp(OFFLOAD_OP_MEM_EXCHANGE, &record, sizeof(record));
}

ZokOffloadStatus OffloadStreamManager::OffloadRunSync(const RunData* runData, uint64_t size)
{
    return RunDirectOp(OFFLOAD_OP_FUNC_RUN, runData, size);
}

ZokOffloadStatus OffloadStreamManager::MemcpyD2HSync(const MemExchangeData& copy)
{
    ZokOffloadStatus checked = CheckCopy(copy);
    // A copy is checked before any DMA operation is built.
    return checked != ZOK_SUCCESS ? checked : RunDirect(std::make_unique<OffloadHostDma>(copy, DMA_READ));
}

ZokOffloadStatus OffloadStreamManager::MemcpyH2DSync(const MemExchangeData& copy)
{
    ZokOffloadStatus checked = CheckCopy(copy);
    return checked != ZOK_SUCCESS ? checked : RunDirect(std::make_unique<OffloadHostDma>(copy, DMA_WRITE));
}

ZokOffloadStatus OffloadStreamManager::InitDevice(OffloadHostOp& op)
{
    // Sent on the control channel, not the work queue, and the result is read right after the
    // send.
    ZokOffloadStatus sent = op.OpRun(deviceId, controlChannelId);
    if (sent != ZOK_SUCCESS) {
        return sent;
    }
    ZOK_LOG_DEBUG << "SendInitDeviceMsg SUCCESS";
    return op.GetOpResult();
}

void OffloadStreamManager::WakeDirectWaiters()
{
    std::lock_guard<std::mutex> guard(directLock);
    // Only wakes each waiter. The operations stay owned by their RunDirect callers.
    for (OffloadDescriptor* op : directWaiters) {
        op->Wake();
    }
}

ZokOffloadStatus OffloadStreamManager::SynchronizeAll()
{
    ZokOffloadStatus first = ZOK_SUCCESS;
    uint32_t limit = walkLimit.load();
    for (uint32_t index = 1; index < limit; ++index) {
        OffloadStream* stream = nullptr;
        {
            std::lock_guard<std::mutex> guard(slots[index].lock);
            // The slot lock is held only to read the pointer. Synchronize runs outside it so the
            // pipeline can keep stepping the stream.
            stream = slots[index].stream.get();
        }
        // A stream released meanwhile stays in the spare pool; its reset wakes this wait.
        ZokOffloadStatus status = stream != nullptr ? stream->Synchronize() : ZOK_SUCCESS;
        // Keeps the first failure in slot order. Example: statuses 0, 1802 and 6003 give 1802.
        if (first == ZOK_SUCCESS) {
            first = status;
        }
    }
    // A lost device overrides the per-stream results.
    return lost.load() ? ZOK_ERROR_TARGET_LOST : first;
}

}  // namespace Zok::Offload::Host
