/*
 * Checks a received operation's data before it is used. For each known operation type it makes
 * sure the byte count covers the fixed record, that name fields contain their terminating NUL, and
 * that counts and lengths taken from the record fit within the bytes actually received. Each
 * helper returns a static reason string, or nullptr when the data passes. CheckOpData logs the
 * reason and maps it to a status.
 */
#include "offload_op_check.h"

#include <cstring>

#include "offload_op_message.h"
#include "zok_log.h"

namespace Zok::Offload {

namespace {

// memchr scans at most fieldSize bytes, so an unterminated name is never read past its field. A
// fieldSize of 0 gives false.
bool EndsWithin(const char* field, uint64_t fieldSize)
{
    return std::memchr(field, '\0', fieldSize) != nullptr;
}

const char* CheckInitDevice(const uint8_t* data, uint64_t size)
{
    if (size < sizeof(OffloadOpInitDeviceData)) {
        return "record truncated";
    }
    // The size was checked first, so the whole record, including appName, lies inside the received
    // bytes.
    const auto* record = reinterpret_cast<const OffloadOpInitDeviceData*>(data);
    return EndsWithin(record->appName, sizeof(record->appName)) ? nullptr : "app name not terminated";
}

const char* CheckLoadImage(const uint8_t* data, uint64_t size)
{
    if (size < sizeof(LoadImageData)) {
        return "record truncated";
    }
    const auto* record = reinterpret_cast<const LoadImageData*>(data);
    // Every entry of the fixed images array is checked, and the first unterminated name ends the
    // check.
    for (const ImageInfoTy& image : record->images) {
        if (!EndsWithin(image.name, sizeof(image.name))) {
            return "image name not terminated";
        }
    }
    return nullptr;
}

const char* CheckRunData(const uint8_t* data, uint64_t size)
{
    if (size < kRunDataHeadSize) {
        return "record truncated";
    }
    const auto* record = reinterpret_cast<const RunData*>(data);
    // Compared by division: argNum comes from the peer and may be any value.
    if (record->argNum > (size - kRunDataHeadSize) / kRunDataArgSize) {
        return "argument count beyond data";
    }
    return nullptr;
}

const char* CheckGetFunc(const uint8_t* data, uint64_t size)
{
    if (size < kGetFuncDataOverhead) {
        return "record truncated";
    }
    const auto* record = reinterpret_cast<const GetFuncData*>(data);
    // The size check above guarantees the subtraction cannot wrap.
    if (record->len > size - kGetFuncDataOverhead) {
        return "name length beyond data";
    }
    // The name and its NUL lie in the len + 1 bytes after the length field.
    return EndsWithin(record->FuncName(), static_cast<uint64_t>(record->len) + 1) ? nullptr
                                                                                 : "name not terminated";
}

const char* CheckFixed(uint64_t recordSize, uint64_t size)
{
    // Extra bytes after a fixed-size record are accepted. Only a short record is refused.
    return size < recordSize ? "record truncated" : nullptr;
}

}  // namespace

ZokOffloadStatus CheckOpData(uint32_t opType, const void* data, uint64_t dataSize)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    const char* fault = nullptr;
    // Null data is refused with the invalid-argument status before the type is looked at, even
    // when the type is unknown.
    if (bytes == nullptr) {
        fault = "no data";
    } else {
        switch (opType) {
            case OFFLOAD_OP_INIT_DEVICE: fault = CheckInitDevice(bytes, dataSize); break;
            case OFFLOAD_OP_GET_DEVICE_INFO: fault = CheckFixed(sizeof(VersionRecord), dataSize); break;
            case OFFLOAD_OP_LOAD_IMAGE: fault = CheckLoadImage(bytes, dataSize); break;
            case OFFLOAD_OP_ALLOC: fault = CheckFixed(sizeof(AllocData), dataSize); break;
            case OFFLOAD_OP_FREE: fault = CheckFixed(sizeof(FreeData), dataSize); break;
            case OFFLOAD_OP_FUNC_RUN: fault = CheckRunData(bytes, dataSize); break;
            case OFFLOAD_OP_MEM_EXCHANGE: fault = CheckFixed(sizeof(MemExchangeData), dataSize); break;
            case OFFLOAD_OP_DESTROY: fault = CheckFixed(sizeof(DestroyData), dataSize); break;
            case OFFLOAD_OP_GET_FUNC: fault = CheckGetFunc(bytes, dataSize); break;
            case OFFLOAD_OP_HEARTBEAT: fault = CheckFixed(sizeof(HeartbeatData), dataSize); break;
            // An unknown type returns before the logging below, so it leaves no log line.
            default: return ZOK_ERROR_INVALID_OPERATION;
        }
    }
    if (fault != nullptr) {
        ZOK_LOG_ERROR << "Invalid operation data, offloadOpType = " << opType << ", dataLength = " << dataSize
                      << ", " << fault;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload
