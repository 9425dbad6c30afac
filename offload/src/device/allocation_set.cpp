/*
 * Keeps one work queue's malloc'd blocks in a map from start address to size, opening each block
 * to the host before its address is returned and closing it before it is freed. Frees go through a
 * BlockReleaser shared with every call's Hold: each call takes a rising ticket, and a block freed
 * while tickets are out waits, tagged with the last ticket handed out, until every holder up to
 * that tag has left. The releaser is held by shared_ptr, so a Hold stays usable after its
 * AllocationSet is gone. Abandon, on the set and on the releaser, hands the blocks to
 * KeepForLeftBehind instead of freeing them.
 */
#include "allocation_set.h"

#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

#include "host_region.h"
#include "thread_group.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

BlockReleaser::Hold::Hold(Hold&& other) noexcept : owner(std::move(other.owner)), ticket(other.ticket) {}

BlockReleaser::Hold& BlockReleaser::Hold::operator=(Hold&& other) noexcept
{
    // Without Reset the ticket this hold owned would stay in holders forever and keep every later
    // free waiting.
    if (this != &other) {
        Reset();
        owner = std::move(other.owner);
        ticket = other.ticket;
    }
    return *this;
}

void BlockReleaser::Hold::Reset()
{
    if (owner != nullptr) {
        owner->Leave(ticket);
        owner.reset();
    }
}

BlockReleaser::BlockReleaser(ReleaseFn release) : release(release) {}

BlockReleaser::Hold BlockReleaser::Enter(const std::shared_ptr<BlockReleaser>& releaser)
{
    std::lock_guard<std::mutex> guard(releaser->lock);
    // Tickets only rise, so a later call always gets a larger ticket than any block freed before
    // it was tagged with.
    uint64_t ticket = ++releaser->lastTicket;
    releaser->holders.insert(ticket);
    return Hold(releaser, ticket);
}

void BlockReleaser::Free(void* block)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Any holder, even one that entered after earlier frees, makes the block wait; it is
        // tagged with lastTicket because every current holder's ticket is at or below it.
        if (!holders.empty()) {
            waiting.emplace_back(lastTicket, block);
            return;
        }
    }
    release(block);
}

void BlockReleaser::Leave(uint64_t ticket)
{
    std::vector<void*> ready;
    {
        std::lock_guard<std::mutex> guard(lock);
        holders.erase(ticket);
        // Example: holders {3, 5} and a block tagged 5; Leave(3) gives oldest 5 and 5 < 5 fails,
        // so it waits; Leave(5) empties holders, oldest becomes the maximum, and the block is
        // released.
        uint64_t oldest = holders.empty() ? std::numeric_limits<uint64_t>::max() : *holders.begin();
        // Tags in waiting never fall, since lastTicket only rises, so stopping at the first entry
        // that is not older than the oldest holder leaves no ready block behind.
        while (!waiting.empty() && waiting.front().first < oldest) {
            ready.push_back(waiting.front().second);
            waiting.pop_front();
        }
    }
    // Outside the lock: releasing a large block unmaps it.
    for (void* block : ready) {
        release(block);
    }
}

size_t BlockReleaser::Abandon()
{
    std::lock_guard<std::mutex> guard(lock);
    size_t kept = waiting.size();
    for (const auto& entry : waiting) {
        // The release function becomes the deleter of each kept block.
        KeepForLeftBehind(std::shared_ptr<void>(entry.second, release));
    }
    waiting.clear();
    return kept;
}

AllocationSet::AllocationSet(uint32_t queueId)
    : queueId(queueId), releaser(std::make_shared<BlockReleaser>(std::free))
{
}

AllocationSet::~AllocationSet()
{
    // Release erases the entry it frees, so the loop ends; blocks still go through the releaser,
    // so calls holding it delay their free.
    while (!blocks.empty()) {
        Release(blocks.begin()->first);
    }
}

void* AllocationSet::Allocate(uint64_t size)
{
    // A region's size travels in 32 signed bits.
    if (size < 1 || size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return nullptr;
    }
    void* block = std::malloc(size);
    if (block == nullptr) {
        return nullptr;
    }
    if (!OpenToHost(block, size, HostAccess::ReadWrite, static_cast<int>(queueId))) {
        std::free(block);
        return nullptr;
    }
    blocks[reinterpret_cast<uint64_t>(block)] = size;
    return block;
}

bool AllocationSet::Release(uint64_t addr)
{
    auto found = blocks.find(addr);
    if (found == blocks.end()) {
        return false;
    }
    // Closed first: no bulk copy may start on memory that is being freed.
    void* block = reinterpret_cast<void*>(addr);
    CloseToHost(block);
    blocks.erase(found);
    releaser->Free(block);
    return true;
}

void AllocationSet::Abandon()
{
    // Counts the blocks still registered and those already freed but waiting on a hold.
    size_t kept = blocks.size() + releaser->Abandon();
    for (const auto& entry : blocks) {
        void* block = reinterpret_cast<void*>(entry.first);
        CloseToHost(block);
        KeepForLeftBehind(std::shared_ptr<void>(block, std::free));
    }
    blocks.clear();
    if (kept > 0) {
        ZOK_LOG_ERROR << "Device memory kept for offloaded calls still running: " << kept << " blocks";
    }
}

bool AllocationSet::Contains(uint64_t addr, uint64_t len) const
{
    if (len < 1 || addr + len < addr) {
        return false;
    }
    // The block that could hold addr is the last one starting at or below it. Example: a block at
    // 1000 of size 100 contains addr 1050 with len 50 (1100 <= 1100) but not with len 51.
    auto next = blocks.upper_bound(addr);
    if (next == blocks.begin()) {
        return false;
    }
    auto block = std::prev(next);
    return addr + len <= block->first + block->second;
}

}  // namespace Zok::Offload::Device
