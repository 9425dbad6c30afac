// The descriptor of an operation whose data does not fit one message: the
// data goes as a train of 256-byte packets under one message id, sent back to
// back; the device answers once, through the last packet's completion.
#pragma once

#include <cstdint>
#include <memory>

#include "offload_host_op.h"

namespace Zok::Offload::Host {

class OffloadHostMulti : public OffloadHostOp {
public:
    explicit OffloadHostMulti(uint32_t opType) : OffloadHostOp(opType) {}

    // Keeps a copy of the data and makes the one message every packet is
    // built in: 0, 1001 or 1002.
    ZokOffloadStatus OffloadPrepare(const void* data, uint64_t size) override;
    // Sends the packets not sent yet, in order: 0, 1002, 1401, 1003 for data
    // larger than a device joins (or kOpRunLater, resumed at the same packet
    // by the next call).
    ZokOffloadStatus OpRun(uint32_t deviceId, uint32_t queueId) override;

private:
    std::unique_ptr<uint8_t[]> dataCopy;
    uint64_t dataSize = 0;
    uint64_t packetCount = 0;
    uint64_t packetsSent = 0;
};

// The descriptor for data of this size: one message up to 244 bytes, a
// packet train above.
std::unique_ptr<OffloadHostOp> MakeHostOp(uint32_t opType, uint64_t dataSize);

}  // namespace Zok::Offload::Host
