// The descriptor of an operation whose request fits one link message: the
// 8-byte header and at most 248 data bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "offload_descriptor.h"
#include "offload_op_message.h"

namespace Zok::Offload::Host {

// Turns the device's answer into the operation's status; may keep the
// answer's value in memory the operation owns.
using OpCompletionHandler = std::function<ZokOffloadStatus(ZokOffloadStatus status, Data64Type& result)>;

class OffloadHostOp : public OffloadDescriptor {
public:
    explicit OffloadHostOp(uint32_t opType = 0) : opType(opType) {}
    ~OffloadHostOp() override;

    ZokOffloadStatus OpRun(uint32_t deviceId, uint32_t queueId) override;
    uint32_t OffloadCallback(ZokOffloadStatus status, Data64Type& result) override;
    // Builds the message around a copy of the data: 0, 1001 or 1002.
    virtual ZokOffloadStatus OffloadPrepare(const void* data, uint64_t size);

    // Installed after OffloadPrepare and before OpRun.
    void SetCallback(OpCompletionHandler completionHandler) { handler = std::move(completionHandler); }

    uint32_t GetOpType() const { return opType; }
    uint32_t GetMsgId() const { return message != nullptr ? message->msgId : 0; }

protected:
    uint32_t opType;
    OffloadOpMessage* message = nullptr;
    uint32_t messageLength = 0;

private:
    OpCompletionHandler handler;
};

// Where a device address from an answer (an allocation, a function) lands:
// owned by the operation, so an answer that arrives after its caller stopped
// waiting writes nothing of the caller's.
struct AddressResult {
    std::atomic<bool> written{false};
    std::atomic<uint64_t> devicePtr{0};

    void Store(uint64_t address)
    {
        devicePtr.store(address);
        written.store(true);
    }
};

// Completion handler of allocations: a status of 0 stores the device address
// and gives 0, or 1001 when the device answered address 0; any other status
// is returned unchanged and nothing is stored.
ZokOffloadStatus StoreResultPointer(AddressResult& out, ZokOffloadStatus status, Data64Type result);

// Largest allocation the wire carries: the device reads its 32 bits as signed.
constexpr uint64_t kMaxAllocSize = 0x7FFFFFFF;

// The Alloc record of a size: 0, or 1003 for 0 bytes or more than kMaxAllocSize.
ZokOffloadStatus MakeAllocData(uint64_t size, AllocData& data);

}  // namespace Zok::Offload::Host
