// The device memory Alloc handed out on one work queue: each block by start
// address with its size. Every block is registered with the executor's link
// as a read-write region of the queue's channel before its address leaves
// the device, so the host's bulk copies on that queue can reach it, and
// unregistered when it is freed. Used only by its queue's thread, but for
// the holds of its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace Zok::Offload::Device {

// Frees the blocks of one queue once no offloaded call of the queue that may
// use them still runs. A call may use any block of its queue: a block freed
// while calls hold the releaser waits for those calls, not for later ones.
class BlockReleaser {
public:
    using ReleaseFn = void (*)(void*);

    // Held by one call from its parsing to its end (or to its drop).
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { Reset(); }
        // The call has ended: blocks that waited for it alone are freed.
        void Reset();

    private:
        friend class BlockReleaser;
        Hold(std::shared_ptr<BlockReleaser> owner, uint64_t ticket) : owner(std::move(owner)), ticket(ticket) {}

        std::shared_ptr<BlockReleaser> owner;
        uint64_t ticket = 0;
    };

    explicit BlockReleaser(ReleaseFn release);
    BlockReleaser(const BlockReleaser&) = delete;
    BlockReleaser& operator=(const BlockReleaser&) = delete;

    static Hold Enter(const std::shared_ptr<BlockReleaser>& releaser);
    // Frees block now when no call holds the releaser, else once every call
    // that holds it now has ended.
    void Free(void* block);
    // Keeps the blocks that still wait for the life of the process (their
    // calls may never end): how many.
    size_t Abandon();

private:
    void Leave(uint64_t ticket);

    ReleaseFn release;
    std::mutex lock;
    // Tickets of the calls holding the releaser; tickets rise in call order.
    std::set<uint64_t> holders;
    uint64_t lastTicket = 0;
    // Blocks freed while calls ran, each with the last ticket handed out
    // before its free: it goes once no holder has a ticket up to that one.
    std::deque<std::pair<uint64_t, void*>> waiting;
};

class AllocationSet {
public:
    // The blocks of the work queue on data channel queueId.
    explicit AllocationSet(uint32_t queueId);
    // Blocks the host never freed go with their queue.
    ~AllocationSet();
    AllocationSet(const AllocationSet&) = delete;
    AllocationSet& operator=(const AllocationSet&) = delete;

    // A new registered block of size bytes (uninitialised), or nullptr when
    // there is no memory or the link refuses the region.
    void* Allocate(uint64_t size);
    // Unregisters the block that starts at addr (copies under way in it end
    // first) and frees it once no call of the queue may use it; false when no
    // block of this queue starts there.
    bool Release(uint64_t addr);
    // Unregisters every block but frees none: for a queue that ends while an
    // offloaded call it could not wait for may still use its memory. The
    // blocks stay allocated for the life of the process.
    void Abandon();
    // True when [addr, addr + len) lies inside one block; an empty or
    // wrapping range never does.
    bool Contains(uint64_t addr, uint64_t len) const;
    size_t Count() const { return blocks.size(); }
    // Taken for an offloaded call of the queue when it is parsed: blocks
    // freed from then on stay until the hold ends.
    BlockReleaser::Hold HoldForCall() { return BlockReleaser::Enter(releaser); }

private:
    uint32_t queueId;
    // start address -> size
    std::map<uint64_t, uint64_t> blocks;
    std::shared_ptr<BlockReleaser> releaser;
};

}  // namespace Zok::Offload::Device
