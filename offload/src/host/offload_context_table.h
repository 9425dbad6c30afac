// Every context of the process, in a table whose slot numbers are the
// contexts' indexes; the pipeline walks it under the read lock, so a context
// is never freed while the pipeline is stepping it.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "offload_context.h"

namespace Zok::Offload::Host {

class OffloadContextTable {
public:
    static OffloadContextTable& GetInstance();

    OffloadContextTable() = default;
    // Frees every context still in the table (process exit).
    ~OffloadContextTable();
    OffloadContextTable(const OffloadContextTable&) = delete;
    OffloadContextTable& operator=(const OffloadContextTable&) = delete;

    // Puts a context into the lowest free slot: its index.
    uint64_t Insert(OffloadContext* context);
    // Empties the slot of a context (not freed here).
    void Remove(uint64_t index);

    // Visits every context under the read lock.
    template <typename Visit>
    void ForEach(Visit&& visit)
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        for (OffloadContext* context : contexts) {
            if (context != nullptr) {
                visit(*context);
            }
        }
    }

private:
    std::vector<OffloadContext*> contexts;
    std::shared_mutex lock;
};

}  // namespace Zok::Offload::Host
