// The descriptor of one bulk copy between host memory and the executor's
// memory: link read or write requests of 64 KiB each, all issued at once; the
// copy completes when the last of their completions has arrived, in whatever
// order they come.
#pragma once

#include <cstdint>

#include "offload_descriptor.h"

namespace Zok::Offload::Host {

enum DmaDirection : uint32_t {
    // Device to host.
    DMA_READ = 0,
    // Host to device.
    DMA_WRITE = 1,
};

// Bytes of one link request.
constexpr uint64_t kDmaChunkSize = 65536;
// Longest copy: its byte count and its chunk arithmetic stay within signed
// 32 bits, as the device counts them.
constexpr uint64_t kMaxCopyLength = 0x80000000ULL - kDmaChunkSize;

// 0 for a copy the wire carries: both addresses set, both lengths equal and
// within 1..kMaxCopyLength; 1003 otherwise.
ZokOffloadStatus CheckCopy(const MemExchangeData& copy);

class OffloadHostDma : public OffloadDescriptor {
public:
    // copy: {destination, its length, source, its length}; for a read the
    // source is the device address, for a write the destination is.
    OffloadHostDma(const MemExchangeData& copy, uint32_t direction);

    // Issues every chunk: 0; 1003 for a copy CheckCopy refuses, before
    // anything is issued; 1007 or 1008 when the link refuses a read or write
    // chunk, in which case the chunks already issued still complete the
    // descriptor.
    ZokOffloadStatus OpRun(uint32_t deviceId, uint32_t queueId) override;
    uint32_t OffloadCallback(ZokOffloadStatus status, Data64Type& result) override;

private:
    ZokOffloadStatus RefuseRest(uint64_t issued, ZokOffloadStatus code);

    MemExchangeData copy;
    uint32_t direction;
    // Completions that complete the copy: every chunk, or only those issued
    // before the link refused one.
    uint64_t expected;
    uint64_t arrived = 0;
    // The link refused a chunk: that refusal stays the copy's result.
    bool refused = false;
};

}  // namespace Zok::Offload::Host
