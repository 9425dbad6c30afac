// A stream: an ordered queue of operations of one context. The pipeline
// thread sends them one at a time, the next only after the device answered
// the one before. The first failure sticks: later operations are never sent
// and new ones are refused until the stream is released. Waiters block on the
// stream's wake-up, which is notified whenever it becomes idle, fails or is
// marked lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "offload_descriptor.h"
#include "offload_op_data.h"

namespace Zok::Offload::Host {

class OffloadContext;
class OffloadHostOp;
class OffloadStreamManager;

// CurrentOpState when the stream has nothing to do.
constexpr uint32_t kStreamNothingToDo = 3;
// How long an asynchronous allocation waits for its stream, in milliseconds.
constexpr int32_t kAllocWaitMs = 5000;

class OffloadStream {
public:
    // listener hears of every new operation and every completion (the pipeline).
    OffloadStream(OffloadStreamManager* manager, uint32_t deviceId, uint32_t queueId, DoneListenerPtr listener);
    ~OffloadStream();
    OffloadStream(const OffloadStream&) = delete;
    OffloadStream& operator=(const OffloadStream&) = delete;

    // True when key is a stream object of this process that has not been destroyed.
    static bool IsLive(const void* key);

    // Appends a prepared operation; the stream owns it from here on.
    void PushOp(std::unique_ptr<OffloadDescriptor> op);

    // Builders: 1802 on a failed stream (nothing queued), the preparation's
    // failure, or 0 once queued. MemAllocAsync then waits for the stream up
    // to waitMs and returns that wait's status; devicePtr gets the answer
    // only when it came while this call waited.
    ZokOffloadStatus MemAllocAsync(uint64_t size, uint64_t& devicePtr, int32_t waitMs = kAllocWaitMs);
    ZokOffloadStatus MemFreeAsync(uint64_t devicePtr);
    ZokOffloadStatus MemcpyH2DAsync(const MemExchangeData& copy);
    ZokOffloadStatus MemcpyD2HAsync(const MemExchangeData& copy);
    ZokOffloadStatus MemExchangeAsync(const MemExchangeData& record);
    ZokOffloadStatus OffloadRunAsync(const RunData* runData, uint64_t size);
    // A heartbeat probe; queued also on a failed stream, and its own failure
    // never fails the stream.
    ZokOffloadStatus Heartbeat();

    // Pipeline steps (pipeline thread only). heard is set when the device was
    // heard from: a request taken by the link, or an answer of the device retired.
    uint32_t CurrentOpState();
    ZokOffloadStatus Run(bool& heard);
    ZokOffloadStatus Continue(bool& heard);
    // When the current operation, refused by a full link, is to be offered again.
    int64_t CurrentRetryAtNs();

    ZokOffloadStatus GetStatus() const { return status.load(); }
    ZokOffloadStatus Check() const;
    bool IsValid() const { return marker == kMarker; }
    bool IsIdle() const { return idle.load(); }
    OffloadStreamManager* GetManager() const { return manager; }
    OffloadContext* GetCtx() const;
    size_t GetOpNum();
    ZokOffloadStatus QueryProgress();
    ZokOffloadStatus Synchronize();
    // 1808 when the stream is neither idle nor failed once limitMs of the host
    // clock have passed; the stream itself goes on.
    ZokOffloadStatus TimeSynchronize(int32_t limitMs);
    void MarkLost();
    // Empties the stream for reuse, once it has left its manager's slot.
    void Reset();

    // The manager slot holding the stream (1..4095); -1 while it is not placed.
    std::atomic<int32_t> slotIndex{-1};

private:
    static constexpr uint32_t kMarker = 123456;

    ZokOffloadStatus Queue(std::unique_ptr<OffloadHostOp> op, const void* data, uint64_t size);
    ZokOffloadStatus QueueCopy(const MemExchangeData& copy, uint32_t direction);
    ZokOffloadStatus SendCurrent(const char* failure, bool& heard);
    // Sets the status under the queue lock and wakes every waiter.
    void Fail(ZokOffloadStatus code);
    // Takes the next queued operation as current; false (and idle) when none.
    bool TakeNextLocked();

    OffloadStreamManager* manager;
    uint32_t marker = kMarker;
    std::unique_ptr<OffloadDescriptor> current;
    std::deque<std::unique_ptr<OffloadDescriptor>> queue;
    std::mutex queueLock;
    std::atomic<ZokOffloadStatus> status{ZOK_SUCCESS};
    std::atomic<bool> idle{true};
    std::condition_variable wakeUp;
    uint32_t deviceId;
    uint32_t queueId;
    DoneListenerPtr listener;
};

}  // namespace Zok::Offload::Host
