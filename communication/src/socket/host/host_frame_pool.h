// Request frames of one data channel, kept for reuse once their requests are
// freed. A bulk write's frame is as large as its data; a fresh block for
// every request costs page faults that a reused one has already paid.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Zok::Offload::Socket::Host::Api::V1 {

class HostFramePool {
public:
    // Free blocks kept at most, in bytes; a block given back beyond that is freed.
    static constexpr size_t kMaxFreeBytes = 32u << 20;
    // Blocks are sized in steps of this many bytes, so that one request size
    // always finds the blocks of the last requests of that size.
    static constexpr size_t kBlockStep = 4096;

    HostFramePool() = default;
    ~HostFramePool();
    HostFramePool(const HostFramePool&) = delete;
    HostFramePool& operator=(const HostFramePool&) = delete;

    // A block of at least `bytes`, with its capacity; null when memory runs
    // out. Its bytes are whatever the last user left.
    void* Get(size_t bytes, size_t& capacity);
    // Takes a block of Get back.
    void Put(void* block, size_t capacity);
    size_t FreeBytes();

private:
    std::mutex mutex;
    // Free blocks by capacity.
    std::unordered_map<size_t, std::vector<void*>> freeBlocks;
    size_t freeBytes = 0;
};

}  // namespace Zok::Offload::Socket::Host::Api::V1
