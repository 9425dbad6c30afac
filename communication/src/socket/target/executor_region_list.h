// The memory an executor has handed out to its host: the only ranges that
// bulk reads and writes on the executor's data channels may touch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "daemon_channel.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

class ExecutorRegionList {
    struct Region;

public:
    // Owner of a region every data channel may copy to or from (image
    // buffers, Java results: memory of the executor as a whole).
    static constexpr uint32_t anyChannel = 0;
    // Owner of a region of the executor's own that no data channel may copy
    // to or from: recorded only so that its bounds can be looked up.
    static constexpr uint32_t noChannel = UINT32_MAX;

    // A region taken for one copy: its memory stays while the use lives,
    // since removing the region waits for its uses. Empty when refused.
    class Use {
    public:
        Use() = default;
        Use(Use&& other) noexcept;
        Use& operator=(Use&&) = delete;
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use();
        explicit operator bool() const { return region != nullptr; }

    private:
        friend class ExecutorRegionList;
        Use(ExecutorRegionList* list, Region* region) : list(list), region(region) {}

        ExecutorRegionList* list = nullptr;
        Region* region = nullptr;
    };

    // Records a region of owner (a data channel id, anyChannel or noChannel;
    // a region at the same start is replaced): 0, or -3 for a record without
    // an address, without a size, or with an unknown access.
    int Add(const AddrProperty& region, uint32_t owner = anyChannel);
    // Forgets the region that starts at addr: 0, or -3 when none starts
    // there. Copies already under way in it end first; no copy starts there
    // once this is called.
    int Remove(uint64_t addr);
    // The data channel owner has ended: its regions become noChannel's, so a
    // later channel given the same id never reaches them; they stay until
    // removed.
    void Disown(uint32_t owner);
    // Takes the region for a copy of [addr, addr + size) on channelId: the
    // range lies inside one region of that channel or of any channel whose
    // access allows the direction. A range that wraps around or is empty
    // never does.
    Use Take(uint64_t addr, uint64_t size, bool isRead, uint32_t channelId);
    // Bytes from addr to the end of the region that holds it, whatever its
    // owner and access; 0 when no region does.
    uint64_t BytesFrom(uint64_t addr) const;

private:
    struct Region {
        AddrProperty record;
        uint32_t owner;
        // Copies under way in the region.
        std::atomic<uint32_t> uses{0};
        // Set by Remove: no copy takes the region any more.
        std::atomic<bool> closing{false};
    };

    void Release(Region& region);

    mutable std::shared_mutex lock;
    // By start address, so a lookup does not scan the list. Nodes stay where
    // they are, so a use points at its region without the lock.
    std::map<uint64_t, Region> regions;
    // Wakes a removal once the last copy in its region has ended.
    std::mutex drainMutex;
    std::condition_variable drained;
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
