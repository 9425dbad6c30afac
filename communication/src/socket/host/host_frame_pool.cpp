/*
 * Hands out request frame blocks whose size is rounded up to a 4096-byte step, reusing a kept
 * block of that exact capacity before calling malloc. Given-back blocks are kept by capacity until
 * their total would pass kMaxFreeBytes; beyond that they are freed at once. The destructor frees
 * every kept block.
 */
#include "host_frame_pool.h"

#include <cstdlib>

namespace Zok::Offload::Socket::Host::Api::V1 {

HostFramePool::~HostFramePool()
{
    for (auto& [capacity, blocks] : freeBlocks) {
        for (void* block : blocks) {
            free(block);
        }
    }
}

void* HostFramePool::Get(size_t bytes, size_t& capacity)
{
    // Rounds up to a multiple of kBlockStep, for example 5000 bytes gives (5000 + 4095) / 4096 *
    // 4096 = 8192.
    capacity = (bytes + kBlockStep - 1) / kBlockStep * kBlockStep;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = freeBlocks.find(capacity);
        if (it != freeBlocks.end() && !it->second.empty()) {
            void* block = it->second.back();
            it->second.pop_back();
            freeBytes -= capacity;
            return block;
        }
    }
    return malloc(capacity);
}

void HostFramePool::Put(void* block, size_t capacity)
{
    if (block == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (freeBytes + capacity <= kMaxFreeBytes) {
            freeBlocks[capacity].push_back(block);
            freeBytes += capacity;
            return;
        }
    }
    free(block);
}

size_t HostFramePool::FreeBytes()
{
    std::lock_guard<std::mutex> lock(mutex);
    return freeBytes;
}

}  // namespace Zok::Offload::Socket::Host::Api::V1
