// The jar an application registers once per process: a copy of its bytes,
// their SHA-256 and its file name, sent with every image upload.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "offload_op_data.h"
#include "zok_offload_status.h"

namespace Zok::Offload::Host {

class OffloadJar {
public:
    // Copies the bytes and digests them: 0; 1003 for no bytes or more than a
    // copy can carry; 1001 without memory; 1002 when the copy fails.
    ZokOffloadStatus Prepare(const void* data, uint64_t size, const std::string& filePath);

    // Read without the lock: the record does not change once registered.
    const uint8_t* Data() const { return localDataPtr.get(); }
    uint64_t Size() const { return size; }
    const unsigned char* Sha256() const { return sha256; }
    std::string FileName() const { return fileName; }

private:
    std::unique_ptr<uint8_t[]> localDataPtr;
    uint64_t size = 0;
    unsigned char sha256[kDigestLen] = {};
    std::shared_mutex lock;
    std::string fileName;
};

}  // namespace Zok::Offload::Host
