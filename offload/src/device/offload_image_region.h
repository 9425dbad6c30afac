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

// Registers [addr, addr + size) with the executor's link: true, or false
// (after an error line) when the link refuses it or runs no executor.
bool OpenToHost(const void* addr, uint64_t size, HostAccess access);
// Removes the region that starts at addr; bulk requests there fail from now on.
void CloseToHost(const void* addr);

}  // namespace Zok::Offload::Device
