/*
 * Sends a descriptor's requests over the host link with a bounded number of overload retries, and
 * carries each descriptor from its link completion to done. OfferToLink makes one offer and keeps
 * the remaining retries in an OverloadBudget. ZokLinkSendRetry loops on it with sleeps, while a
 * descriptor set to defer overload hands the wait back to its runner. OffloadDescriptorCallback
 * runs OffloadCallback under the descriptor's lock, marks it done and wakes waiters, then tells
 * the listener outside the lock. A descriptor abandoned while its request is on the wire is parked
 * by MarkFailed and deleted when a completion reports it abandoned.
 */
#include "offload_descriptor.h"

#include <new>
#include <utility>

#include "host_link.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

// Host-clock time in nanoseconds since its epoch, the unit of OverloadBudget::retryAtNs.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(HostClock().Now().time_since_epoch()).count();
}

// Used only so the log stream prints a link address in pointer form.
const void* AsPtr(uint64_t addr)
{
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(addr));
}

}  // namespace

int OfferToLink(uint32_t deviceId, uint32_t queueId, ZokLinkDataCtx& ctx, OverloadBudget& budget)
{
    int res = HostLink().send(static_cast<int>(deviceId), static_cast<int>(queueId), ctx);
    // Success resets the budget, so the descriptor's next message starts with the full retries.
    if (res == 0) {
        budget = OverloadBudget{};
        return 0;
    }
    if (res == kLinkOverload && budget.retries >= 0) {
        ZOK_LOG_DEBUG << "Network overload, deviceId = " << deviceId << ", sqId = " << queueId
                      << ", retry = " << budget.retries;
        // With the default 100 retries, the first overload leaves 99 and asks for another offer;
        // the 101st overload in a row drives it to -1 and falls through to the failure path, so
        // one message is offered at most 101 times.
        --budget.retries;
        if (budget.retries >= 0) {
            // The next offer is due one pause (100 ms) from now; the caller chooses whether to
            // sleep or to come back later.
            budget.retryAtNs = NowNs() + std::chrono::nanoseconds(kSendRetryPause).count();
            return kOfferLater;
        }
    }
    ZOK_LOG_ERROR << "Failed to send, sqId = " << queueId << ", addr = " << AsPtr(ctx.hostVAddr)
                  << ", len = " << ctx.len << ", res = " << res;
    // Failure also resets the budget, so a later message is not charged with this one's retries.
    budget = OverloadBudget{};
    return res;
}

int ZokLinkSendRetry(uint32_t deviceId, uint32_t queueId, ZokLinkDataCtx& ctx)
{
    // A fresh budget for every call, so each message gets its own retries.
    OverloadBudget budget;
    int res = OfferToLink(deviceId, queueId, ctx, budget);
    while (res == kOfferLater) {
        HostClock().SleepFor(kSendRetryPause);
        res = OfferToLink(deviceId, queueId, ctx, budget);
    }
    return res;
}

OffloadDescriptor::~OffloadDescriptor()
{
    // An owner that saw the state done may delete the descriptor while the
    // completion that set it still wakes the waiters under the lock: the
    // lock and the wake-up go only once the completion has let go of them.
    std::lock_guard<std::mutex> guard(lock);
    marker = 0;
}

// The caller holds lock; storing and notifying under it means a waiter cannot test the predicate
// and then miss this wake-up.
void OffloadDescriptor::DoneLocked()
{
    state.store(OP_DONE);
    doneCv.notify_all();
}

void OffloadDescriptor::SetOpDone()
{
    std::lock_guard<std::mutex> guard(lock);
    DoneLocked();
}

// The predicate is rechecked under the lock after every wake, so spurious wake-ups are absorbed;
// when the descriptor is done and *lost is also set, done wins and the result is ZOK_SUCCESS.
ZokOffloadStatus OffloadDescriptor::WaitOpDone(const std::atomic<bool>* lost)
{
    std::unique_lock<std::mutex> guard(lock);
    doneCv.wait(guard, [&] { return state.load() == OP_DONE || (lost != nullptr && lost->load()); });
    return state.load() == OP_DONE ? ZOK_SUCCESS : ZOK_ERROR_TARGET_LOST;
}

// Notifies under the lock so a waiter between its predicate check and its sleep cannot miss the
// change to *lost.
void OffloadDescriptor::Wake()
{
    std::lock_guard<std::mutex> guard(lock);
    doneCv.notify_all();
}

// A deferring descriptor keeps its budget across OpRun calls, so retries resume where they
// stopped; otherwise the running thread blocks until the link takes the message or the retries run
// out.
int OffloadDescriptor::Offer(uint32_t deviceId, uint32_t queueId, ZokLinkDataCtx& ctx)
{
    if (deferOverload) {
        return OfferToLink(deviceId, queueId, ctx, budget);
    }
    return ZokLinkSendRetry(deviceId, queueId, ctx);
}

// Marking done wakes any waiter; the status passes through for OpRun to return.
ZokOffloadStatus OffloadDescriptor::FailUnsent(ZokOffloadStatus status)
{
    SetOpDone();
    return status;
}

void OffloadDescriptorCallback(void* user, unsigned short status, unsigned long result)
{
    auto* op = static_cast<OffloadDescriptor*>(user);
    if (op == nullptr || !op->IsValid()) {
        ZOK_LOG_ERROR << "offload is invalid";
        return;
    }
    ZOK_LOG_DEBUG << "Run callback, offload ptr = " << static_cast<const void*>(op) << ", status = " << status
                  << ", result = " << result;
    // OffloadCallback may rewrite value; result itself stays as the link delivered it.
    Data64Type value = result;
    uint32_t code = COMPLETION_MORE;
    bool orphaned = false;
    // A shared copy, so the listener lives through OnOpDone even if the owner drops its own.
    DoneListenerPtr listener;
    {
        // The state is set under the lock, so MarkFailed either sees the
        // descriptor done or parks it before this completion looks at it.
        std::lock_guard<std::mutex> guard(op->lock);
        code = op->OffloadCallback(static_cast<ZokOffloadStatus>(status), value);
        orphaned = op->orphaned;
        if (code == COMPLETION_DONE) {
            listener = op->listener;
            op->answered = true;
            op->DoneLocked();
        }
    }
    // A done descriptor may already be deleted by its owner: op is not touched again.
    if (code == COMPLETION_ABANDONED && orphaned) {
        // An orphaned descriptor was never parked, so this completion owns it and deletes it at
        // the end of the block.
        std::unique_ptr<OffloadDescriptor> gone(op);
    } else if (code == COMPLETION_ABANDONED) {
        // MarkFailed parked it under its own address, so erasing that key deletes it.
        OffloadFailedOperationMap::GetInstance().Erase(reinterpret_cast<uint64_t>(op));
    } else if (listener != nullptr) {
        listener->OnOpDone();
    }
}

OffloadFailedOperationMap& OffloadFailedOperationMap::GetInstance()
{
    // A function-local static, built once on first use.
    static OffloadFailedOperationMap map;
    return map;
}

void OffloadFailedOperationMap::MarkFailed(std::unique_ptr<OffloadDescriptor>& op)
{
    OffloadDescriptor* raw = op.get();
    if (raw == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> opGuard(raw->lock);
    // Set under the lock in every state, so a completion that runs afterwards sees it through
    // IsFailed.
    raw->failed = true;
    // Only a descriptor in OP_SENT is parked; in any other state op keeps ownership, and Abandon's
    // parameter deletes it on return.
    if (raw->state.load() != OP_SENT) {
        return;
    }
    ZOK_LOG_INFO << "mark offload op " << static_cast<const void*>(raw) << "as failed.";
    std::lock_guard<std::mutex> mapGuard(mapLock);
    try {
        // Keyed by the address the link hands back as user, the key the callback erases by.
        parked[reinterpret_cast<uint64_t>(raw)] = std::move(op);
    } catch (const std::bad_alloc&) {
        // Out of memory: the link still holds its address, so it is not
        // freed here but by its last completion.
        raw->orphaned = true;
        (void)op.release();
    }
}

void OffloadFailedOperationMap::Erase(uint64_t key)
{
    // Declared before the guard so the descriptor is destroyed after mapLock is released; its
    // destructor takes the descriptor's own lock, which MarkFailed takes before mapLock.
    std::unique_ptr<OffloadDescriptor> gone;
    std::lock_guard<std::mutex> guard(mapLock);
    auto found = parked.find(key);
    if (found != parked.end()) {
        gone = std::move(found->second);
        parked.erase(found);
    }
}

size_t OffloadFailedOperationMap::Size()
{
    std::lock_guard<std::mutex> guard(mapLock);
    return parked.size();
}

// When MarkFailed leaves the descriptor with op, op going out of scope here deletes it.
void Abandon(std::unique_ptr<OffloadDescriptor> op)
{
    OffloadFailedOperationMap::GetInstance().MarkFailed(op);
}

}  // namespace Zok::Offload::Host
