// Makes memory readable by the host over the device link of the process that
// loaded this library. The link only serves bulk reads inside regions the
// process registered, so every result handed to the host is registered while
// it lives.
#pragma once

#include <cstdint>

namespace jni {

// Registers [addr, addr + size) for host reads: true when registered, or when
// the process has no device link (nothing could read it then); false when the
// link refuses it.
bool AddReadableRegion(const void* addr, uint64_t size);
// Forgets the region that starts at addr; a refusal is only logged.
void RemoveReadableRegion(const void* addr);

// What a process without a device link knows of the memory at an address:
// nothing, so its callers' buffers are taken as they are.
constexpr uint64_t kUnknownBounds = UINT64_MAX;
// Bytes from addr to the end of the device memory block that holds it, as
// the process's device link records its blocks; 0 when none does;
// kUnknownBounds when the process has no device link.
uint64_t BlockBytesFrom(const void* addr);

}  // namespace jni
