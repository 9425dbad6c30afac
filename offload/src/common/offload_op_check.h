// Checks of operation data received from a peer, before anything reads it:
// the fixed record must have arrived whole, the record's own length fields
// (argument count, name length) must stay inside the received bytes, and every
// name must end inside its field.
#pragma once

#include <cstdint>

#include "zok_offload_status.h"

namespace Zok::Offload {

// data: the dataSize bytes after the 8-byte header, as received (a single
// message's 248, or a joined message's capacity). 0 when the record of opType
// may be read; 1003 (logged) when it may not; 1004 for a type with no record.
ZokOffloadStatus CheckOpData(uint32_t opType, const void* data, uint64_t dataSize);

}  // namespace Zok::Offload
