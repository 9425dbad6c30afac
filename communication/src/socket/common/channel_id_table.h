// Numbers channels, connections and devices: each id maps to one value.
// Ids 0..400 sit in fixed, directly indexed slots; higher ids in an overflow
// part that grows on demand. A new id is always the lowest free one, fixed
// part first. A free slot holds the table's empty value, so reading a free id
// never fails. Values read or written through Get's reference are not guarded
// by the table: the owner decides which thread touches which slot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace Zok::Offload::Socket {

template <typename T>
class ChannelIdTable {
public:
    // Ids 0..400 live in the fixed part.
    static constexpr uint32_t kFixedNum = 401;

    // For owning pointers the empty value is the null pointer (the default).
    explicit ChannelIdTable(T empty = T{}) : emptyValue(std::move(empty))
    {
        std::unique_lock<std::shared_mutex> lock(fixedLock);
        for (uint32_t id = 0; id < kFixedNum; ++id) {
            fixedUsed[id] = false;
            fixedSlots[id] = EmptyCopy();
        }
    }

    ChannelIdTable(const ChannelIdTable&) = delete;
    ChannelIdTable& operator=(const ChannelIdTable&) = delete;

    // Stores the value under the lowest free id and returns that id; never fails.
    uint32_t Alloc(T value)
    {
        for (uint32_t id = 0; id < kFixedNum; ++id) {
            std::unique_lock<std::shared_mutex> lock(fixedLock);
            if (!fixedUsed[id]) {
                fixedUsed[id] = true;
                fixedSlots[id] = std::move(value);
                usedCount.fetch_add(1);
                return id;
            }
        }
        std::unique_lock<std::shared_mutex> lock(overflowLock);
        for (size_t index = 0; index < overflowUsed.size(); ++index) {
            if (!overflowUsed[index]) {
                overflowUsed[index] = true;
                overflowSlots[index] = std::move(value);
                usedCount.fetch_add(1);
                return kFixedNum + static_cast<uint32_t>(index);
            }
        }
        overflowUsed.push_back(true);
        overflowSlots.push_back(std::move(value));
        overflowCount.fetch_add(1);
        usedCount.fetch_add(1);
        return kFixedNum + static_cast<uint32_t>(overflowSlots.size() - 1);
    }

    // Stores the value under the given id of the fixed part when that id is
    // free: true; false for an id in use or beyond the fixed part.
    bool Reserve(uint32_t id, T value)
    {
        if (id >= kFixedNum) {
            return false;
        }
        std::unique_lock<std::shared_mutex> lock(fixedLock);
        if (fixedUsed[id]) {
            return false;
        }
        fixedUsed[id] = true;
        fixedSlots[id] = std::move(value);
        usedCount.fetch_add(1);
        return true;
    }

    // The slot of the id; a free id yields the empty value. An id beyond the
    // overflow part grows it to cover the id (new slots free and empty). The
    // reference stays valid while the table lives: slots never move.
    T& Get(uint32_t id)
    {
        if (id < kFixedNum) {
            // Only waits out a writer in progress.
            std::shared_lock<std::shared_mutex> lock(fixedLock);
            return fixedSlots[id];
        }
        uint32_t index = id - kFixedNum;
        while (index >= overflowCount.load()) {
            std::unique_lock<std::shared_mutex> lock(overflowLock);
            if (index >= overflowSlots.size()) {
                overflowUsed.push_back(false);
                overflowSlots.push_back(EmptyCopy());
                overflowCount.fetch_add(1);
            }
        }
        std::shared_lock<std::shared_mutex> lock(overflowLock);
        return overflowSlots[index];
    }

    // Marks the id free and puts the empty value back (destroying an owned
    // object). Ids the table does not cover, and ids already free, change nothing.
    void Release(uint32_t id)
    {
        if (id < kFixedNum) {
            std::unique_lock<std::shared_mutex> lock(fixedLock);
            ReleaseSlot(fixedUsed[id], fixedSlots[id]);
            return;
        }
        uint32_t index = id - kFixedNum;
        std::unique_lock<std::shared_mutex> lock(overflowLock);
        if (index < overflowSlots.size()) {
            ReleaseSlot(overflowUsed[index], overflowSlots[index]);
        }
    }

    // Frees every id and drops the overflow part.
    void Clear()
    {
        {
            std::unique_lock<std::shared_mutex> lock(fixedLock);
            for (uint32_t id = 0; id < kFixedNum; ++id) {
                fixedUsed[id] = false;
                fixedSlots[id] = EmptyCopy();
            }
        }
        {
            std::unique_lock<std::shared_mutex> lock(overflowLock);
            overflowSlots.clear();
            overflowUsed.clear();
            overflowCount.store(0);
        }
        usedCount.store(0);
    }

    // Number of ids the table currently covers: 401 + overflow slots.
    uint32_t Capacity() const { return kFixedNum + overflowCount.load(); }

private:
    T EmptyCopy() const
    {
        if constexpr (std::is_copy_constructible_v<T>) {
            return emptyValue;
        } else {
            return T{};
        }
    }

    template <typename Flag>
    void ReleaseSlot(Flag&& used, T& slot)
    {
        bool wasUsed = used;
        used = false;
        slot = EmptyCopy();
        if (wasUsed) {
            usedCount.fetch_sub(1);
        }
    }

    // Member order fixes the order of destruction: overflow bits, empty
    // value, overflow slots, then the fixed slots from id 400 down to 0.
    std::array<T, kFixedNum> fixedSlots{};
    // A deque never moves its elements when it grows, so references handed
    // out by Get survive later growth.
    std::deque<T> overflowSlots;
    T emptyValue;
    std::array<bool, kFixedNum> fixedUsed{};
    std::vector<bool> overflowUsed;
    std::atomic<uint32_t> usedCount{0};
    std::atomic<uint32_t> overflowCount{0};
    mutable std::shared_mutex fixedLock;
    mutable std::shared_mutex overflowLock;
};

}  // namespace Zok::Offload::Socket
