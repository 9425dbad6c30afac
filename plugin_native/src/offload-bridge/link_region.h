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

}  // namespace jni
