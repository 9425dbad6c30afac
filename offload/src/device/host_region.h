// Memory of this executor that the host may reach with the link's bulk reads
// and writes. The link refuses every bulk request outside a registered region,
// so an address is registered before it is answered to the host and removed
// once the host has no more business there.
#pragma once

#include <cstdint>

namespace Zok::Offload::Device {

enum class HostAccess : uint32_t {
    // The host reads from the region.
    Read,
    // The host writes into the region.
    Write,
    ReadWrite,
};

// Data channel whose bulk requests may reach a region: a work queue's own
// channel id (1..400), or every channel of the executor.
constexpr int kEveryChannel = 0;

// Registers [addr, addr + size) with the executor's link for the bulk
// requests of channelId: true, or false (after an error line) when the link
// refuses it or runs no executor.
bool OpenToHost(void* addr, uint64_t size, HostAccess access, int channelId = kEveryChannel);
// Records [addr, addr + size) with the link for no channel at all: no bulk
// request reaches it, but its bounds can be looked up as those of memory
// the host hands in. true, or false after an error line.
bool RecordBounds(void* addr, uint64_t size);
// Removes the region that starts at addr; bulk requests there fail from now
// on, and those already copying there have ended when it returns.
void CloseToHost(const void* addr);

}  // namespace Zok::Offload::Device
