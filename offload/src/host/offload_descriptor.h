// Operation descriptors: one request to a device, from the moment it is built
// until its answer has been processed. The host link holds only a
// descriptor's address between a request and its completion, so a descriptor
// whose request is on the wire is never deleted by its owner: it is parked in
// the failed-operation map until the late completion arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "offload_op_data.h"
#include "zok_link_host_if.h"
#include "zok_offload_status.h"

namespace Zok::Offload::Host {

enum OffloadOpState : uint32_t {
    OP_CREATED = 0,
    OP_SENT = 1,
    OP_DONE = 2,
};

// What OffloadCallback makes of one link completion.
enum CompletionCode : uint32_t {
    COMPLETION_DONE = 0,
    // More completions are expected (a bulk copy in several chunks).
    COMPLETION_MORE = 1,
    // The descriptor was abandoned while on the wire and must now be deleted.
    COMPLETION_ABANDONED = 2,
};

// OpRun's result when the link was full and the rest of the request is to be
// offered again at RetryAtNs(); only descriptors run by the pipeline get it.
constexpr ZokOffloadStatus kOpRunLater = -1;

// Offers of one message to a link that reports overload: the first, then up
// to this many more, kSendRetryPause apart (about 10 s in all).
constexpr int32_t kSendRetries = 100;
constexpr std::chrono::microseconds kSendRetryPause{100000};

// The link's answer to a request offered while its channel is full.
constexpr int kLinkOverload = -2;
// OfferToLink's answer when the link was full and another offer is allowed.
constexpr int kOfferLater = 1;

// Told when a descriptor has become done, after its lock is released.
class OpDoneListener {
public:
    virtual void OnOpDone() = 0;

protected:
    ~OpDoneListener() = default;
};
// Shared by the descriptors that tell it: a completion holds it while it
// tells, so it outlives its owner for as long as that takes.
using DoneListenerPtr = std::shared_ptr<OpDoneListener>;

// The overload retries left for the message being offered, and when the next
// offer is due (nanoseconds of the host clock).
struct OverloadBudget {
    int32_t retries = kSendRetries;
    int64_t retryAtNs = 0;
};

// One offer of a message. 0 when the link took it; kOfferLater when it was
// full and the budget allows another offer at budget.retryAtNs; otherwise the
// link's code, after the error line.
int OfferToLink(uint32_t deviceId, uint32_t queueId, ZokLinkDataCtx& ctx, OverloadBudget& budget);

// Offers a message until the link takes it or the retries are used up,
// sleeping between offers on the host clock. The link's last code.
int ZokLinkSendRetry(uint32_t deviceId, uint32_t queueId, ZokLinkDataCtx& ctx);

class OffloadDescriptor {
public:
    OffloadDescriptor() = default;
    virtual ~OffloadDescriptor();
    OffloadDescriptor(const OffloadDescriptor&) = delete;
    OffloadDescriptor& operator=(const OffloadDescriptor&) = delete;

    // Puts the request on channel queueId of link device deviceId (0 is the
    // device's control channel). When it fails, the state is done unless
    // part of the request is still on the wire.
    virtual ZokOffloadStatus OpRun(uint32_t deviceId, uint32_t queueId) = 0;
    // Processes one link completion; called with the descriptor's lock held.
    virtual uint32_t OffloadCallback(ZokOffloadStatus status, Data64Type& result) = 0;

    bool IsValid() const { return marker == kMarker; }
    void SetOpDone();
    uint32_t GetOpState() const { return state.load(); }
    ZokOffloadStatus GetOpResult() const { return result; }

    // Blocks until the descriptor is done: 0. Returns 6003 instead when *lost
    // is set first; whoever sets it calls Wake.
    ZokOffloadStatus WaitOpDone(const std::atomic<bool>* lost = nullptr);
    void Wake();

    // Set by the owner before OpRun: overload answers are not waited out on
    // the running thread; OpRun returns kOpRunLater instead.
    void DeferOverload() { deferOverload = true; }
    int64_t RetryAtNs() const { return budget.retryAtNs; }

    void SetDoneListener(DoneListenerPtr doneListener) { listener = std::move(doneListener); }

    // A heartbeat probe: its failure does not fail the stream it travels on.
    void MarkProbe() { probe = true; }
    bool IsProbe() const { return probe; }
    // Done through a completion from the link, not by a refusal of its
    // request; read once the descriptor is done.
    bool Answered() const { return answered; }

protected:
    // Offers one message of this descriptor the way its owner runs it.
    int Offer(uint32_t deviceId, uint32_t queueId, ZokLinkDataCtx& ctx);
    // A request that failed before anything of it reached the wire.
    ZokOffloadStatus FailUnsent(ZokOffloadStatus status);
    // Whether the descriptor was abandoned; read with the lock held.
    bool IsFailed() const { return failed; }
    // Marks done with the lock held and wakes the waiter.
    void DoneLocked();

    // Guards the completion against MarkFailed; held while OffloadCallback runs.
    std::mutex lock;
    std::atomic<uint32_t> state{OP_CREATED};
    // The status the completion recorded.
    ZokOffloadStatus result = ZOK_SUCCESS;

private:
    friend void OffloadDescriptorCallback(void* user, unsigned short status, unsigned long result);
    friend class OffloadFailedOperationMap;

    static constexpr uint32_t kMarker = 100;
    uint32_t marker = kMarker;
    std::condition_variable doneCv;
    bool failed = false;
    // Abandoned while its answer was due, with no memory to park it: its last
    // completion deletes it.
    bool orphaned = false;
    bool answered = false;
    bool deferOverload = false;
    bool probe = false;
    OverloadBudget budget;
    DoneListenerPtr listener;
};

// The link callback of every request the runtime issues; user is the descriptor.
void OffloadDescriptorCallback(void* user, unsigned short status, unsigned long result);

// Descriptors abandoned while their request was on the wire, each kept until
// its late completion arrives.
class OffloadFailedOperationMap {
public:
    static OffloadFailedOperationMap& GetInstance();

    // Abandons a descriptor: one still awaiting its answer moves into the map,
    // any other stays with the caller, marked failed.
    void MarkFailed(std::unique_ptr<OffloadDescriptor>& op);
    // Deletes the descriptor parked under key; nothing when absent.
    void Erase(uint64_t key);
    size_t Size();

private:
    OffloadFailedOperationMap() = default;

    std::mutex mapLock;
    std::unordered_map<uint64_t, std::unique_ptr<OffloadDescriptor>> parked;
};

// Gives up a descriptor for good: parked when its answer is still due,
// deleted otherwise.
void Abandon(std::unique_ptr<OffloadDescriptor> op);

}  // namespace Zok::Offload::Host
