// The memory an executor has handed out to its host: the only ranges that
// bulk reads and writes on the executor's data channels may touch.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>

#include "daemon_channel.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

class ExecutorRegionList {
public:
    // Records a region (a region at the same start is replaced): 0, or -3 for
    // a record without an address, without a size, or with an unknown access.
    int Add(const AddrProperty& region);
    // Forgets the region that starts at addr: 0, or -3 when none starts there.
    int Remove(uint64_t addr);
    // True when [addr, addr + size) lies inside one region whose access allows
    // the direction; a range that wraps around or is empty never does.
    bool Allows(uint64_t addr, uint64_t size, bool isRead) const;

private:
    mutable std::shared_mutex lock;
    // By start address, so a lookup does not scan the list.
    std::map<uint64_t, AddrProperty> regions;
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
