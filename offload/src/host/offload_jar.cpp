/*
 * Keeps one owned copy of a jar's bytes, with their size, file name and SHA-256 digest. Prepare
 * fills the record under the exclusive lock, and the header's accessors read it afterwards.
 */
#include "offload_jar.h"

#include <mutex>
#include <new>

#include "offload_host_dma.h"
#include "offload_op_message.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Host {

ZokOffloadStatus OffloadJar::Prepare(const void* data, uint64_t dataSize, const std::string& filePath)
{
    // Exclusive for the whole call, so two Prepare calls cannot mix their buffers, sizes and
    // names.
    std::unique_lock<std::shared_mutex> guard(lock);
    // The jar travels as one bulk copy, whose length the wire limits.
    if (data == nullptr || dataSize == 0 || dataSize > kMaxCopyLength) {
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    // The nothrow form turns an allocation failure into a null pointer, which becomes
    // ZOK_ERROR_ALLOC instead of an exception.
    localDataPtr.reset(new (std::nothrow) uint8_t[dataSize]);
    if (localDataPtr == nullptr) {
        ZOK_LOG_ERROR << "Failed to alloc jar data, size = " << dataSize;
        return ZOK_ERROR_ALLOC;
    }
    size = dataSize;
    fileName = filePath;
    // The destination was sized to dataSize just above, so the bound and the length always match.
    if (BoundedCopy(localDataPtr.get(), dataSize, data, dataSize) != EOK) {
        ZOK_LOG_ERROR << "Failed to copy jar data, localDataPtr = " << static_cast<const void*>(localDataPtr.get())
                      << ", size = " << size << ", dataPtr = " << data << ", dataSize = " << dataSize;
        return ZOK_ERROR_MEMCPY;
    }
    (void)GenMessageDigest(DataRange{localDataPtr.get(), size}, sha256);
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Host
