// The streams of one context: the context's work queue on the device, a
// fixed table of 4096 slots (1..4095 hold streams, the default stream in
// slot 1) that the pipeline walks, a pool of spare streams for reuse, and the
// direct operations of the synchronous calls, which are sent from the
// calling thread and not ordered with the streams.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "offload_descriptor.h"
#include "offload_host_op.h"
#include "offload_stream.h"

namespace Zok::Offload::Host {

// What one pipeline step over a context did.
struct StreamStep {
    // Streams that sent an operation or retired an answer.
    uint32_t steps = 0;
    // The device was heard from: a request taken by the link or an answer retired.
    bool heard = false;
    // Earliest time (host clock, ns) an operation refused by a full link is
    // offered again; 0 when none waits.
    int64_t nextRetryNs = 0;

    void NoteRetry(int64_t atNs) { nextRetryNs = nextRetryNs == 0 ? atNs : std::min(nextRetryNs, atNs); }
};

class OffloadStreamManager {
public:
    // Slots of the table; slot 0 is never used.
    static constexpr uint32_t kSlotCount = 4096;
    // Streams made ahead by Init.
    static constexpr uint32_t kSpareCount = 16;
    // The work-queue id while none is open.
    static constexpr uint32_t kNoQueue = 0xFFFFFFFF;

    // pipeline hears of new operations and completions; lost is the
    // context's lost flag.
    OffloadStreamManager(OffloadContext* context, int32_t deviceId, DoneListenerPtr pipeline,
                         const std::atomic<bool>& lost);
    // Resets and destroys every stream and gives the work queue back.
    ~OffloadStreamManager();
    OffloadStreamManager(const OffloadStreamManager&) = delete;
    OffloadStreamManager& operator=(const OffloadStreamManager&) = delete;

    // Opens the work queue and makes the default and spare streams: 0, 1001 or 1801.
    ZokOffloadStatus Init();
    // A placed stream: 0, 1001, or 1807 when every slot is taken.
    ZokOffloadStatus NewStream(OffloadStream*& out);
    // Takes a stream out of its slot, resets it and keeps it for reuse: 0 or 1803.
    ZokOffloadStatus DelStream(const void* key);
    // The stream a key names (a live stream object of this process): 0 or 1806.
    ZokOffloadStatus GetStream(const void* key, OffloadStream*& out);
    // The default stream: 0, or 1801 when there is none.
    ZokOffloadStatus GetStream(OffloadStream*& out);
    ZokOffloadStatus GetQueueId(uint32_t& out) const;
    uint32_t GetDeviceId() const { return deviceId; }
    OffloadContext* GetCtx() const { return context; }
    // Queued operations over all slotted streams.
    uint64_t GetOpNum();
    // The pipeline's step over this context: every stream at most one step.
    ZokOffloadStatus PerformWorkOp(StreamStep& step);
    // Places a stream in the lowest free slot: 0, or -1 (the stream stays with the caller).
    int SaveStream(std::unique_ptr<OffloadStream>& stream);

    // Direct operations: sent from the calling thread, which blocks until the
    // answer: the status the device answered, the send's failure, or 6003
    // when the context is (or becomes) lost first.
    ZokOffloadStatus MemAllocSync(uint64_t size, uint64_t& devicePtr);
    ZokOffloadStatus MemFreeSync(uint64_t devicePtr);
    ZokOffloadStatus MemExchangeSync(const MemExchangeData& record);
    ZokOffloadStatus OffloadRunSync(const RunData* runData, uint64_t size);
    ZokOffloadStatus MemcpyD2HSync(const MemExchangeData& copy);
    ZokOffloadStatus MemcpyH2DSync(const MemExchangeData& copy);
    // Runs the context's prepared InitDevice on the control channel: the send's
    // failure, or the status of the daemon's answer.
    ZokOffloadStatus InitDevice(OffloadHostOp& op);

    // Ends the waits of the direct operations in flight (the context was lost).
    void WakeDirectWaiters();
    // Waits for every slotted stream: 6003 when the context is lost, else the
    // first failure, else 0.
    ZokOffloadStatus SynchronizeAll();
    // The device no longer has the work queue (the device was deleted): it is
    // not given back at destruction.
    void ForgetWorkQueue() { workQueueId.store(kNoQueue); }

    uint32_t WalkLimit() const { return walkLimit.load(); }
    size_t SpareCount();

private:
    struct StreamSlot {
        std::mutex lock;
        std::unique_ptr<OffloadStream> stream;
    };

    std::unique_ptr<OffloadStream> MakeStream();
    ZokOffloadStatus RunDirect(std::unique_ptr<OffloadDescriptor> op);
    ZokOffloadStatus RunDirectOp(uint32_t opType, const void* data, uint64_t size,
                                 OpCompletionHandler handler = nullptr);
    void StepStream(OffloadStream& stream, int64_t now, StreamStep& step);

    OffloadContext* context;
    std::unique_ptr<StreamSlot[]> slots;
    std::mutex spareLock;
    std::deque<std::unique_ptr<OffloadStream>> spares;
    std::atomic<uint32_t> workQueueId{kNoQueue};
    OffloadStream* defaultStream = nullptr;
    // The device daemon's control channel.
    const uint32_t controlChannelId = 0;
    std::atomic<uint32_t> walkLimit{0};
    std::mutex walkLimitLock;
    std::atomic<int32_t> nextFreeHint{1};
    uint32_t deviceId;
    DoneListenerPtr pipeline;
    const std::atomic<bool>& lost;
    std::mutex directLock;
    std::vector<OffloadDescriptor*> directWaiters;
};

}  // namespace Zok::Offload::Host
