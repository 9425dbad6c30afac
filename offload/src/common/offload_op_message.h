// Operation messages: an 8-byte header {operation type, message id} and the
// operation's data record, in one C heap block. Also the allocation of the two
// variable-length records and the helpers that fill and digest records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "offload_op_data.h"
#include "zok_offload_status.h"

namespace Zok::Offload {

enum OffloadOpType : uint32_t {
    OFFLOAD_OP_INIT_DEVICE = 1,
    OFFLOAD_OP_GET_DEVICE_INFO = 2,
    OFFLOAD_OP_LOAD_IMAGE = 101,
    OFFLOAD_OP_ALLOC = 102,
    OFFLOAD_OP_FREE = 103,
    OFFLOAD_OP_FUNC_RUN = 104,
    OFFLOAD_OP_MEM_EXCHANGE = 105,
    OFFLOAD_OP_DESTROY = 106,
    OFFLOAD_OP_GET_FUNC = 107,
    OFFLOAD_OP_HEARTBEAT = 108,
};

// Added to the operation type in every packet of a multi-packet message.
constexpr uint32_t kMultiPacketTypeOffset = 1024;
// Payload of one link message: the most one message or packet may occupy.
constexpr uint32_t kLinkMessageSize = 256;

struct OffloadOpMessage {
    uint32_t offloadOpType;
    // Number of the message in the sending process; joins packets on the device.
    uint32_t msgId;

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

constexpr uint32_t kOpHeaderSize = sizeof(OffloadOpMessage);
// Largest data record that travels as a single message.
constexpr uint32_t kSingleMessageMaxData = kLinkMessageSize - kOpHeaderSize;
static_assert(kOpHeaderSize == 8);

// What FuncRun is asked to call: numArgs 64-bit words at args.
struct RunRequest {
    uint64_t func;
    const void* args;
    uint64_t numArgs;
};

// The function name GetFunc looks up: NUL-terminated, at most len characters.
struct NameRequest {
    const char* name;
    uint64_t len;
};

// A byte range to digest.
using DataRange = std::pair<const void*, uint64_t>;

// Allocates 8 + dataLength bytes with opType and the process's next message id;
// the data is left for the caller. 1001 when memory runs out (msg unchanged).
ZokOffloadStatus Create(uint32_t dataLength, uint32_t opType, OffloadOpMessage*& msg);
ZokOffloadStatus Free(OffloadOpMessage* msg);

// 16 + 8 x numArgs bytes: argument count, function address, the words.
ZokOffloadStatus Create(const RunRequest& runRequest, RunData*& runData);
void Free(RunData* runData);
uint64_t GetRunDataSize(const RunData& runData);

// len + 5 bytes: the length, then the name and its NUL. 1002 when the name is
// longer than len.
ZokOffloadStatus Create(const NameRequest& nameRequest, GetFuncData*& getFuncData);
void Free(GetFuncData* getFuncData);
uint64_t GetFuncDataSize(const GetFuncData& getFuncData);

// The one owner of a record made by Create, which Free ends.
struct RecordFree {
    void operator()(RunData* runData) const { Free(runData); }
    void operator()(GetFuncData* getFuncData) const { Free(getFuncData); }
};
using RunDataHolder = std::unique_ptr<RunData, RecordFree>;
using GetFuncDataHolder = std::unique_ptr<GetFuncData, RecordFree>;

// Copies appName (at most 100 characters) and its NUL into the record.
ZokOffloadStatus SetAppName(OffloadOpInitDeviceData& data, const std::string& appName);

// Fills image record index (0 C image, 1 jar) of the 248-byte LoadImage data.
ZokOffloadStatus SetImageInfo(void* data, uint32_t index, uint32_t size, uint32_t num,
                              const unsigned char* md, const std::string& name);

// SHA-256 of the range into the 32 bytes at md.
ZokOffloadStatus GenMessageDigest(const DataRange& range, unsigned char* md);

// Appends the 32 digest bytes to out as 64 lower-case hex digits.
ZokOffloadStatus MDToStr(const unsigned char* md, std::string& out);

}  // namespace Zok::Offload
