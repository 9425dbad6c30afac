// A host image record: the bytes of a C shared object given by the
// application (by address, not copied), their SHA-256, a stream of its own,
// and what the device answered. The first entry-table fetch or function
// look-up uploads it: LoadImage is answered 2411 (send the C image to this
// address) or 2412 (send the registered jar) until the device has both, then
// 0 with the address of the image's entry table.
#pragma once

#include <cstdint>
#include <mutex>

#include "offload_op_data.h"
#include "offload_stream.h"
#include "zok_offload_status.h"

namespace Zok::Offload::Host {

class OffloadDeviceManager;

class OffloadImage {
public:
    // registry gives the registered jar at every upload.
    explicit OffloadImage(OffloadDeviceManager& registry) : registry(registry) {}

    // Keeps the bytes' address and digests them; null data makes a record
    // that uploads only the jar.
    void Load(const void* data, uint64_t dataSize, OffloadStream* imageStream);
    // The upload handshake: 0 once the device has the image; nothing is sent
    // when it already has.
    ZokOffloadStatus LoadImage();
    // Uploads, then copies entriesSize bytes of the entry table into
    // localEntries (nothing copied for size 0 or no buffer).
    ZokOffloadStatus GetEntries(void* localEntries, uint64_t entriesSize);
    // The device address of a function; *pFunc is set only on 0.
    ZokOffloadStatus GetFunction(const char* name, uint64_t nameLength, uint64_t* pFunc);
    ZokOffloadStatus LoadImageCallback(ZokOffloadStatus status, Data64Type& result);


private:
    ZokOffloadStatus SendLoadImage();
    ZokOffloadStatus EntriesLocked(void* localEntries, uint64_t entriesSize);
    ZokOffloadStatus FunctionLocked(const char* name, uint64_t nameLength, uint64_t* pFunc);
    // Replaces the record's stream when a failure stuck to it.
    void DropFailure();
    // The record's stream, free of earlier failures.
    OffloadStream& Stream();

    // Serialises the calls on one record.
    std::mutex callLock;
    const void* localData = nullptr;
    uint64_t deviceImageAddr = 0;
    uint64_t size = 0;
    unsigned char sha256[kDigestLen] = {};
    uint32_t imageLoadStatus = ZOK_ERROR_IMAGE_NOT_LOADED;
    OffloadStream* stream = nullptr;
    bool loaded = false;
    OffloadDeviceManager& registry;
    uint64_t deviceJarAddr = 0;
    uint64_t deviceEntries = 0;
    uint64_t numEntries = 0;
};

}  // namespace Zok::Offload::Host
