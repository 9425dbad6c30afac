// The device memory Alloc handed out on one work queue: each block by start
// address with its size. Every block is registered with the executor's link
// as a read-write region before its address leaves the device, so the host's
// bulk copies can reach it, and unregistered before it is freed. Used only by
// its queue's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace Zok::Offload::Device {

class AllocationSet {
public:
    AllocationSet() = default;
    // Blocks the host never freed go with their queue.
    ~AllocationSet();
    AllocationSet(const AllocationSet&) = delete;
    AllocationSet& operator=(const AllocationSet&) = delete;

    // A new registered block of size bytes (uninitialised), or nullptr when
    // there is no memory or the link refuses the region.
    void* Allocate(uint64_t size);
    // Unregisters and frees the block that starts at addr; false when no block
    // of this queue starts there.
    bool Release(uint64_t addr);
    // Unregisters every block but frees none: for a queue that ends while an
    // offloaded call it could not wait for may still use its memory. The
    // blocks stay allocated for the life of the process.
    void Abandon();
    // True when [addr, addr + len) lies inside one block; an empty or
    // wrapping range never does.
    bool Contains(uint64_t addr, uint64_t len) const;
    size_t Count() const { return blocks.size(); }

private:
    // start address -> size
    std::map<uint64_t, uint64_t> blocks;
};

}  // namespace Zok::Offload::Device
