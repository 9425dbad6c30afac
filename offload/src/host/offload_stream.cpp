/*
 * Each stream object records its own address in a process-wide registry, so a raw key passed in by
 * a caller can be checked before it is dereferenced. The builders prepare an operation, append it
 * under queueLock and tell the listener, which is the pipeline. On each pass the pipeline calls
 * CurrentOpState, then Run or Continue. Continue retires the answered operation and sends the next
 * one. Fail stores a sticky status under the same lock that Synchronize and TimeSynchronize wait
 * on, so every waiter sees it. Reset empties the stream so its manager can reuse it.
 */
#include "offload_stream.h"

#include <shared_mutex>
#include <unordered_set>

#include "host_link.h"
#include "offload_host_dma.h"
#include "offload_host_multi.h"
#include "offload_host_op.h"
#include "offload_stream_manager.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

// Addresses of the stream objects alive in this process, so a key is checked
// before anything reads it. Never destroyed: streams may end during exit.
struct StreamRegistry {
    // Shared for IsLive lookups, exclusive when a constructor or destructor changes the set.
    std::shared_mutex lock;
    std::unordered_set<const void*> live;

    // Returns the same registry on every call. The heap object behind the static pointer is never
    // deleted, so no exit-time destructor runs for it.
    static StreamRegistry& Get()
    {
        static auto* registry = new StreamRegistry;
        return *registry;
    }
};

}  // namespace

OffloadStream::OffloadStream(OffloadStreamManager* manager, uint32_t deviceId, uint32_t queueId,
                             DoneListenerPtr listener)
    : manager(manager), deviceId(deviceId), queueId(queueId), listener(std::move(listener))
{
    StreamRegistry& registry = StreamRegistry::Get();
    std::unique_lock<std::shared_mutex> guard(registry.lock);
    // Registered last in construction, so IsLive accepts the key only once the members are set.
    registry.live.insert(this);
}

OffloadStream::~OffloadStream()
{
    {
        StreamRegistry& registry = StreamRegistry::Get();
        std::unique_lock<std::shared_mutex> guard(registry.lock);
        // Removed before any member is torn down, so a concurrent IsLive rejects the key from here
        // on.
        registry.live.erase(this);
    }
    // Zeroing the marker makes IsValid report false from this point.
    marker = 0;
    queue.clear();
    // Abandon either deletes the operation at once or keeps it until the device's answer to it
    // arrives.
    Abandon(std::move(current));
}

bool OffloadStream::IsLive(const void* key)
{
    StreamRegistry& registry = StreamRegistry::Get();
    std::shared_lock<std::shared_mutex> guard(registry.lock);
    return registry.live.count(key) != 0;
}

OffloadContext* OffloadStream::GetCtx() const
{
    return manager->GetCtx();
}

// Order matters: the operation is set up to defer an overload and to report to the pipeline before
// it is queued. After the queue lock is released, the pipeline is told so it runs a pass.
void OffloadStream::PushOp(std::unique_ptr<OffloadDescriptor> op)
{
    // The pipeline runs it: a full link is waited out by the pipeline's
    // timer, and its completion wakes the pipeline.
    op->DeferOverload();
    op->SetDoneListener(listener);
    {
        std::lock_guard<std::mutex> guard(queueLock);
        queue.push_back(std::move(op));
        // Cleared under queueLock, the lock the synchronize predicates are checked under, so a
        // waiter cannot see a stale idle after the push.
        idle.store(false);
    }
    listener->OnOpDone();
}

ZokOffloadStatus OffloadStream::Check() const
{
    ZokOffloadStatus current = status.load();
    if (current != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "The dependent operation failed, res = " << current;
    }
    return current;
}

ZokOffloadStatus OffloadStream::Queue(std::unique_ptr<OffloadHostOp> op, const void* data, uint64_t size)
{
    // On failure the operation is dropped here and nothing is queued.
    ZokOffloadStatus prepared = op->OffloadPrepare(data, size);
    if (prepared != ZOK_SUCCESS) {
        return prepared;
    }
    PushOp(std::move(op));
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadStream::QueueCopy(const MemExchangeData& copy, uint32_t direction)
{
    ZokOffloadStatus checked = CheckCopy(copy);
    if (checked != ZOK_SUCCESS) {
        return checked;
    }
    PushOp(std::make_unique<OffloadHostDma>(copy, direction));
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadStream::MemAllocAsync(uint64_t size, uint64_t& devicePtr, int32_t waitMs)
{
    if (Check() != ZOK_SUCCESS) {
        return ZOK_ERROR_DEPENDENT_OP_FAILED;
    }
    // MakeAllocData builds the request record from size and can refuse it.
    AllocData record{};
    ZokOffloadStatus made = MakeAllocData(size, record);
    if (made != ZOK_SUCCESS) {
        return made;
    }
    // Shared with the callback, so an answer that arrives after this call has stopped waiting
    // still has somewhere to go. The caller never sees such a late answer.
    auto answer = std::make_shared<AddressResult>();
    auto op = std::make_unique<OffloadHostOp>(OFFLOAD_OP_ALLOC);
    ZokOffloadStatus prepared = op->OffloadPrepare(&record, sizeof(record));
    if (prepared != ZOK_SUCCESS) {
        return prepared;
    }
    op->SetCallback([answer](ZokOffloadStatus result, Data64Type& value) {
        return StoreResultPointer(*answer, result, value);
    });
    PushOp(std::move(op));
    // The wait lasts until the whole stream is idle, not only this allocation. Operations queued
    // before it count against waitMs too, 5000 ms by default.
    ZokOffloadStatus waited = TimeSynchronize(waitMs);
    // After a timeout the callback may not have run yet. devicePtr is then left as the caller
    // passed it.
    if (answer->written.load()) {
        devicePtr = answer->devicePtr.load();
    }
    return waited;
}

ZokOffloadStatus OffloadStream::MemFreeAsync(uint64_t devicePtr)
{
    if (Check() != ZOK_SUCCESS) {
        return ZOK_ERROR_DEPENDENT_OP_FAILED;
    }
    FreeData record{devicePtr};
    return Queue(std::make_unique<OffloadHostOp>(OFFLOAD_OP_FREE), &record, sizeof(record));
}

ZokOffloadStatus OffloadStream::MemcpyH2DAsync(const MemExchangeData& copy)
{
    if (Check() != ZOK_SUCCESS) {
        return ZOK_ERROR_DEPENDENT_OP_FAILED;
    }
    return QueueCopy(copy, DMA_WRITE);
}

ZokOffloadStatus OffloadStream::MemcpyD2HAsync(const MemExchangeData& copy)
{
    if (Check() != ZOK_SUCCESS) {
        return ZOK_ERROR_DEPENDENT_OP_FAILED;
    }
    return QueueCopy(copy, DMA_READ);
}

ZokOffloadStatus OffloadStream::MemExchangeAsync(const MemExchangeData& record)
{
    if (Check() != ZOK_SUCCESS) {
        return ZOK_ERROR_DEPENDENT_OP_FAILED;
    }
    return Queue(std::make_unique<OffloadHostOp>(OFFLOAD_OP_MEM_EXCHANGE), &record, sizeof(record));
}

ZokOffloadStatus OffloadStream::OffloadRunAsync(const RunData* runData, uint64_t size)
{
    if (Check() != ZOK_SUCCESS) {
        return ZOK_ERROR_DEPENDENT_OP_FAILED;
    }
    std::unique_ptr<OffloadHostOp> op = MakeHostOp(OFFLOAD_OP_FUNC_RUN, size);
    return Queue(std::move(op), runData, size);
}

ZokOffloadStatus OffloadStream::Heartbeat()
{
    // No Check here, so a probe can still be sent on a failed stream.
    HeartbeatData record{0};
    auto op = std::make_unique<OffloadHostOp>(OFFLOAD_OP_HEARTBEAT);
    // With the probe mark, SendCurrent and Continue treat this operation's failure as finished
    // instead of failing the stream.
    op->MarkProbe();
    ZokOffloadStatus queued = Queue(std::move(op), &record, sizeof(record));
    ZOK_LOG_DEBUG << "Send heartbeat, deviceId = " << deviceId;
    return queued;
}

// The caller holds queueLock. When the queue is empty, idle is set and every waiter is notified,
// which ends Synchronize and TimeSynchronize.
bool OffloadStream::TakeNextLocked()
{
    if (queue.empty()) {
        idle.store(true);
        wakeUp.notify_all();
        return false;
    }
    current = std::move(queue.front());
    queue.pop_front();
    return true;
}

uint32_t OffloadStream::CurrentOpState()
{
    // Lock-free fast path for an idle stream.
    if (idle.load()) {
        return kStreamNothingToDo;
    }
    std::lock_guard<std::mutex> guard(queueLock);
    // A null current means the last operation was retired, so the next queued one is taken.
    if (current == nullptr && !TakeNextLocked()) {
        return kStreamNothingToDo;
    }
    return current->GetOpState();
}

int64_t OffloadStream::CurrentRetryAtNs()
{
    std::lock_guard<std::mutex> guard(queueLock);
    // 0 when there is no current operation, which StepStream treats as nothing to wait for.
    return current != nullptr ? current->RetryAtNs() : 0;
}

void OffloadStream::Fail(ZokOffloadStatus code)
{
    std::lock_guard<std::mutex> guard(queueLock);
    // Stored under queueLock, so a waiter between its predicate check and its wait cannot miss the
    // change.
    status.store(code);
    wakeUp.notify_all();
}

ZokOffloadStatus OffloadStream::SendCurrent(const char* failure, bool& heard)
{
    // kOpRunLater means a full link refused the request. The operation stays created, and a later
    // pass offers it again once CurrentRetryAtNs has passed.
    ZokOffloadStatus code = current->OpRun(deviceId, queueId);
    if (code == kOpRunLater) {
        return ZOK_SUCCESS;
    }
    if (code == ZOK_SUCCESS) {
        heard = true;
        return ZOK_SUCCESS;
    }
    ZOK_LOG_ERROR << failure << code;
    if (current->IsProbe()) {
        // A probe that could not be sent is done; the next step retires it.
        return ZOK_SUCCESS;
    }
    if (current->GetOpState() == OP_SENT) {
        // Part of a copy is on the wire and still writes into the caller's
        // buffer: the stream fails when those chunks have answered, with
        // the refusal as the operation's result.
        heard = true;
        return ZOK_SUCCESS;
    }
    // Every other send failure makes the stream fail. Queued operations stay unsent and new
    // builders are refused.
    Fail(code);
    return code;
}

ZokOffloadStatus OffloadStream::Run(bool& heard)
{
    ZOK_LOG_DEBUG << "stream run op, stream = " << static_cast<const void*>(this) << ", queueId = " << queueId
                  << ", offload ptr = " << static_cast<const void*>(current.get());
    return SendCurrent("stream failed to run, streamStatus set to ", heard);
}

ZokOffloadStatus OffloadStream::Continue(bool& heard)
{
    // Called only once the current operation is done, that is, answered or failed.
    ZokOffloadStatus answer = current->GetOpResult();
    // A refused request or the link's own failure is no sign of the device.
    heard = current->Answered() && answer != ZOK_ERROR_LINK_FAILED;
    if (answer != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "offload op return fail, curDesc = " << static_cast<const void*>(current.get())
                      << ", res = " << answer;
        // A failed probe falls through and is retired like a success, so the stream goes on.
        if (!current->IsProbe()) {
            Fail(answer);
            return answer;
        }
    }
    // The retired descriptor is destroyed only after queueLock is released, so its teardown never
    // runs under the lock.
    std::unique_ptr<OffloadDescriptor> retired;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        retired = std::move(current);
        if (!TakeNextLocked()) {
            // Nothing left: the stream is now idle and reports its status, normally success.
            return status.load();
        }
    }
    retired.reset();
    ZOK_LOG_DEBUG << "stream continue op, stream = " << static_cast<const void*>(this)
                  << ", offload ptr = " << static_cast<const void*>(current.get());
    bool sent = false;
    ZokOffloadStatus code = SendCurrent("stream failed to continue, streamStatus set to ", sent);
    // Either the retired answer or the send of the next operation counts as hearing from the
    // device.
    heard = heard || sent;
    return code;
}

size_t OffloadStream::GetOpNum()
{
    std::lock_guard<std::mutex> guard(queueLock);
    // Counts only waiting operations, not the current one.
    return queue.size();
}

ZokOffloadStatus OffloadStream::QueryProgress()
{
    if (idle.load()) {
        return ZOK_SUCCESS;
    }
    // One look under the queue lock: the pipeline moves the next operation
    // into the current slot under it, so an answered operation with another
    // queued behind it is never taken for a stream with nothing pending.
    std::lock_guard<std::mutex> guard(queueLock);
    if (current == nullptr && !TakeNextLocked()) {
        return ZOK_SUCCESS;
    }
    switch (current->GetOpState()) {
        case OP_CREATED:
            return ZOK_STREAM_OP_QUEUED;
        case OP_SENT:
            return ZOK_STREAM_OP_SENT;
        default:
            // Answered. A failed stream never sends what is queued behind it.
            return status.load() == ZOK_SUCCESS && !queue.empty() ? ZOK_STREAM_OP_QUEUED : ZOK_SUCCESS;
    }
}

ZokOffloadStatus OffloadStream::Synchronize()
{
    // A stream that has already failed returns at once, without taking the lock.
    ZokOffloadStatus current = status.load();
    if (current != ZOK_SUCCESS) {
        return current;
    }
    ZOK_LOG_DEBUG << "stream sync, stream = " << static_cast<const void*>(this);
    std::unique_lock<std::mutex> guard(queueLock);
    // The predicate tolerates spurious wake-ups. TakeNextLocked, Fail and Reset each notify this
    // wait.
    wakeUp.wait(guard, [this] { return idle.load() || status.load() != ZOK_SUCCESS; });
    return status.load();
}

ZokOffloadStatus OffloadStream::TimeSynchronize(int32_t limitMs)
{
    ZokOffloadStatus current = status.load();
    if (current != ZOK_SUCCESS) {
        return current;
    }
    ZOK_LOG_DEBUG << "stream timeout sync, stream = " << static_cast<const void*>(this) << ", time is " << limitMs;
    Zok::Clock& clock = HostClock();
    // A limit of zero or less sets the deadline to now. The first check then returns 1808 unless
    // the stream is already idle or failed.
    auto deadline = clock.Now() + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0);
    std::unique_lock<std::mutex> guard(queueLock);
    while (!idle.load() && status.load() == ZOK_SUCCESS) {
        auto left = deadline - clock.Now();
        if (left <= Zok::Clock::Duration::zero()) {
            ZOK_LOG_ERROR << "stream sync timeout, stream = " << static_cast<const void*>(this)
                          << ", timeout = " << limitMs;
            return ZOK_ERROR_STREAM_SYNC_TIMEOUT;
        }
        // After each wake-up the loop checks the state again and recomputes how much time is left.
        wakeUp.wait_for(guard, left);
    }
    return status.load();
}

void OffloadStream::MarkLost()
{
    Fail(ZOK_ERROR_TARGET_LOST);
}

void OffloadStream::Reset()
{
    // The slot index is dropped first, since the stream has already left its manager's slot.
    slotIndex.store(-1);
    std::unique_ptr<OffloadDescriptor> dropped;
    std::deque<std::unique_ptr<OffloadDescriptor>> unsent;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        dropped = std::move(current);
        // The unsent operations move into a local and are destroyed when the function returns,
        // outside the lock.
        unsent.swap(queue);
        // A success status and idle let a reused stream accept work again and release anyone still
        // waiting.
        status.store(ZOK_SUCCESS);
        idle.store(true);
        wakeUp.notify_all();
    }
    // An operation whose answer is still due waits for it in the failed-operation map.
    Abandon(std::move(dropped));
}

}  // namespace Zok::Offload::Host
