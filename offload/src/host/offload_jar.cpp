#include "offload_jar.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "bounded_copy.h"
#include "offload_host_dma.h"
#include "offload_op_message.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

// The bounds-checked copy refuses more than 256 MiB at once.
constexpr uint64_t kCopyPiece = 64ULL << 20;

}  // namespace

ZokOffloadStatus OffloadJar::Prepare(const void* data, uint64_t dataSize, const std::string& filePath)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    // The jar travels as one bulk copy, whose length the wire limits.
    if (data == nullptr || dataSize == 0 || dataSize > kMaxCopyLength) {
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    localDataPtr.reset(new (std::nothrow) uint8_t[dataSize]);
    if (localDataPtr == nullptr) {
        ZOK_LOG_ERROR << "Failed to alloc jar data, size = " << dataSize;
        return ZOK_ERROR_ALLOC;
    }
    size = dataSize;
    fileName = filePath;
    const auto* src = static_cast<const uint8_t*>(data);
    for (uint64_t done = 0; done < dataSize; done += kCopyPiece) {
        uint64_t piece = std::min(kCopyPiece, dataSize - done);
        int ret = BoundedCopy(localDataPtr.get() + done, piece, src + done, piece);
        if (ret != EOK) {
            ZOK_LOG_ERROR << "Failed to copy jar data, localDataPtr = " << static_cast<const void*>(localDataPtr.get())
                          << ", size = " << size << ", dataPtr = " << data << ", dataSize = " << dataSize;
            return ZOK_ERROR_MEMCPY;
        }
    }
    (void)GenMessageDigest(DataRange{localDataPtr.get(), size}, sha256);
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Host
