/*
 * Builds operation messages and the two variable-length records in malloc blocks, each released by
 * the matching Free overload, and fills and digests fixed records in place. Message ids come from
 * one process-wide atomic counter, so concurrent Create calls get distinct ids until it wraps.
 * Record sizes are checked before allocating, and a failed copy frees the block first, so an out
 * parameter is set only on success.
 */
#include "offload_op_message.h"

#include <openssl/sha.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload {

namespace {

// Ids number the messages of this process from 0; they wrap modulo 2^32.
std::atomic<uint32_t> g_nextMsgId{0};

// Largest argument count whose run data size fits 64 bits.
constexpr uint64_t kMaxRunArgs = (std::numeric_limits<uint64_t>::max() - kRunDataHeadSize) / kRunDataArgSize;

}  // namespace

ZokOffloadStatus Create(uint32_t dataLength, uint32_t opType, OffloadOpMessage*& msg)
{
    // Example: dataLength 16 for an Alloc record gives a 24-byte block, of which only the 8 header
    // bytes are set here.
    size_t total = static_cast<size_t>(kOpHeaderSize) + dataLength;
    auto* block = static_cast<OffloadOpMessage*>(std::malloc(total));
    if (block == nullptr) {
        ZOK_LOG_ERROR << "Failed to alloc for creating message, opType = " << opType
                      << ", dataLength = " << dataLength;
        return ZOK_ERROR_ALLOC;
    }
    block->offloadOpType = opType;
    // fetch_add returns the value before the increment, so the process's first message gets id 0.
    block->msgId = g_nextMsgId.fetch_add(1, std::memory_order_seq_cst);
    msg = block;
    return ZOK_SUCCESS;
}

ZokOffloadStatus Free(OffloadOpMessage* msg)
{
    std::free(msg);
    return ZOK_SUCCESS;
}

ZokOffloadStatus Create(const RunRequest& runRequest, RunData*& runData)
{
    // Above kMaxRunArgs, 16 + 8 x numArgs would wrap, so the size becomes the maximum and malloc
    // is skipped, ending in the allocation error. Example: 3 arguments give 16 + 24 = 40 bytes.
    uint64_t size = runRequest.numArgs <= kMaxRunArgs
                        ? kRunDataHeadSize + kRunDataArgSize * runRequest.numArgs
                        : std::numeric_limits<uint64_t>::max();
    auto* block = runRequest.numArgs <= kMaxRunArgs ? static_cast<RunData*>(std::malloc(size)) : nullptr;
    if (block == nullptr) {
        ZOK_LOG_ERROR << "Fail to alloc for creating runData, func = " << runRequest.func
                      << ", dataLength = " << size;
        return ZOK_ERROR_ALLOC;
    }
    block->argNum = runRequest.numArgs;
    block->funcPtr = runRequest.func;
    // With no arguments nothing is copied and args may be null; with arguments a null args fails
    // as a copy error after the block is freed.
    if (runRequest.numArgs != 0) {
        uint64_t argBytes = size - kRunDataHeadSize;
        if (runRequest.args == nullptr ||
            memcpy_s(block->Args(), argBytes, runRequest.args, argBytes) != EOK) {
            ZOK_LOG_ERROR << "Fail to memcpy for creating runData, func is " << runRequest.func;
            std::free(block);
            return ZOK_ERROR_MEMCPY;
        }
    }
    runData = block;
    return ZOK_SUCCESS;
}

void Free(RunData* runData)
{
    std::free(runData);
}

uint64_t GetRunDataSize(const RunData& runData)
{
    // Recomputes the size from the stored argNum; 28 arguments give 240.
    return kRunDataArgSize * runData.argNum + kRunDataHeadSize;
}

ZokOffloadStatus Create(const NameRequest& nameRequest, GetFuncData*& getFuncData)
{
    const char* shownName = nameRequest.name != nullptr ? nameRequest.name : "(null)";
    // The record's length field is 32 bits wide.
    bool fits = nameRequest.len <= std::numeric_limits<uint32_t>::max() - kGetFuncDataOverhead;
    // Example: len 3 gives 8 bytes: the 4-byte length, three characters and the NUL.
    uint64_t size = nameRequest.len + kGetFuncDataOverhead;
    auto* block = fits ? static_cast<GetFuncData*>(std::malloc(size)) : nullptr;
    if (block == nullptr) {
        ZOK_LOG_ERROR << "Fail to alloc for creating getFuncData, funcName is " << shownName
                      << ", Len is " << nameRequest.len;
        return ZOK_ERROR_ALLOC;
    }
    block->len = static_cast<uint32_t>(nameRequest.len);
    // A bounded string copy: the name and its NUL must fit in len + 1 bytes.
    size_t nameLen = nameRequest.name != nullptr ? strnlen(nameRequest.name, nameRequest.len + 1) : 0;
    // strnlen looks at no more than len + 1 bytes, so a name without a NUL there measures len + 1
    // and is refused: with len 3, "abc" copies four bytes, "abcd" measures 4 and fails. Shorter
    // names pass; the record still declares len.
    if (nameRequest.name == nullptr || nameLen > nameRequest.len ||
        memcpy_s(block->FuncName(), nameRequest.len + 1, nameRequest.name, nameLen + 1) != EOK) {
        ZOK_LOG_ERROR << "Fail to memcpy for creating getFuncData, funcName is " << shownName
                      << ", Len is " << nameRequest.len;
        std::free(block);
        return ZOK_ERROR_MEMCPY;
    }
    getFuncData = block;
    return ZOK_SUCCESS;
}

void Free(GetFuncData* getFuncData)
{
    std::free(getFuncData);
}

uint64_t GetFuncDataSize(const GetFuncData& getFuncData)
{
    // Widened before adding, so a len near 2^32 does not wrap.
    return static_cast<uint64_t>(getFuncData.len) + kGetFuncDataOverhead;
}

ZokOffloadStatus SetAppName(OffloadOpInitDeviceData& data, const std::string& appName)
{
    // A 100-character name puts its NUL in the field's last byte, index 100.
    if (appName.size() > kAppNameMaxLen) {
        ZOK_LOG_ERROR << "app name error";
        return ZOK_ERROR_APP_NAME;
    }
    if (BoundedCopy(data.appName, sizeof(data.appName), appName.data(), appName.size()) != EOK) {
        ZOK_LOG_ERROR << "memcpy_s app name error!";
        return ZOK_ERROR_MEMCPY;
    }
    data.appName[appName.size()] = '\0';
    return ZOK_SUCCESS;
}

ZokOffloadStatus SetImageInfo(void* data, uint32_t index, uint32_t size, uint32_t num,
                              const unsigned char* md, const std::string& name)
{
    if (index >= kImageInfoCount) {
        return ZOK_ERROR_IMAGE_INDEX;
    }
    // The 84-byte field holds 83 characters plus the NUL written at name.size().
    if (name.size() > kImageNameMaxLen) {
        ZOK_LOG_ERROR << "invalid jar name";
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    // size and num are stored before the copies, so a later failure leaves them written.
    ImageInfoTy& info = static_cast<LoadImageData*>(data)->images[index];
    info.size = size;
    info.num = num;
    if (md == nullptr || memcpy_s(info.md, sizeof(info.md), md, kDigestLen) != EOK) {
        ZOK_LOG_ERROR << "memcpy_s image md error!";
        return ZOK_ERROR_MEMCPY;
    }
    if (BoundedCopy(info.name, sizeof(info.name), name.data(), name.size()) != EOK) {
        ZOK_LOG_ERROR << "memcpy_s image name error!";
        return ZOK_ERROR_MEMCPY;
    }
    info.name[name.size()] = '\0';
    return ZOK_SUCCESS;
}

ZokOffloadStatus GenMessageDigest(const DataRange& range, unsigned char* md)
{
    SHA256(static_cast<const unsigned char*>(range.first), range.second, md);
    return ZOK_SUCCESS;
}

ZokOffloadStatus MDToStr(const unsigned char* md, std::string& out)
{
    if (md == nullptr) {
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    static constexpr char kHexDigits[] = "0123456789abcdef";
    // Appends after what out holds, high nibble first: byte 0xa7 gives "a7".
    out.reserve(out.size() + 2 * kDigestLen);
    for (uint32_t i = 0; i < kDigestLen; ++i) {
        out.push_back(kHexDigits[md[i] >> 4]);
        out.push_back(kHexDigits[md[i] & 0x0f]);
    }
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload
