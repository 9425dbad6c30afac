// Every context of the process, in a table whose slot numbers are the
// contexts' indexes; the pipeline walks it under the read lock, so a context
// is never freed while the pipeline is stepping it. A thread's current
// context is the slot it names together with the slot's generation, so a slot
// freed and taken again is never mistaken for the context a thread had.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "offload_context.h"

namespace Zok::Offload::Host {

class OffloadContextTable {
public:
    static OffloadContextTable& GetInstance();

    OffloadContextTable() = default;
    // Frees every context still in the table (process exit); nothing is sent.
    ~OffloadContextTable();
    OffloadContextTable(const OffloadContextTable&) = delete;
    OffloadContextTable& operator=(const OffloadContextTable&) = delete;

    // Creates a context on the device, makes it the calling thread's current
    // context, puts it under the heartbeat watch and runs InitDevice. *pCtx
    // is set once the context exists, also when InitDevice then fails.
    ZokOffloadStatus CtxCreate(const DeviceHolder& device, OffloadContext** pCtx, uint32_t tag,
                               const std::string& appName);
    // 1603 for a handle that is not a live context; otherwise 0, also when
    // the device could not be told.
    ZokOffloadStatus CtxRelease(OffloadContext* context);
    // 1602 when the thread has no current context, 6003 when it was lost.
    ZokOffloadStatus CtxGetCurrent(OffloadContext*& context);
    ZokOffloadStatus SetCurrent(OffloadContext* context);
    // Every context on a deleted device ends with 6003.
    void DeviceGone(const DeviceHolder* device);

    // The image calls on the calling thread's current context (1602, 6003
    // from the look-up; 1212 for an image handle that is not the context's).
    ZokOffloadStatus ImageLoad(const void* data, uint64_t size, const void** pImage);
    ZokOffloadStatus ImageGetEntries(const void* handle, void* localEntries, uint64_t entriesSize);
    ZokOffloadStatus ImageGetFunction(const void* handle, const char* name, uint64_t nameLength, uint64_t* pFunc);

    // Puts a context into the lowest free slot: its index.
    uint64_t Insert(OffloadContext* context);
    // Empties the slot of a context (not freed here).
    void Remove(uint64_t index);

    // Visits every context under the read lock.
    template <typename Visit>
    void ForEach(Visit&& visit)
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        for (const Slot& slot : slots) {
            if (slot.context != nullptr) {
                visit(*slot.context);
            }
        }
    }

private:
    struct Slot {
        OffloadContext* context = nullptr;
        // Counts the releases of the slot.
        uint64_t generation = 0;
    };

    // True when the handle is a context in the table; read lock held.
    bool HoldsLocked(const OffloadContext* context) const;

    std::vector<Slot> slots;
    std::shared_mutex lock;
};

}  // namespace Zok::Offload::Host
