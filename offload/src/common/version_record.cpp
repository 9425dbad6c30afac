/*
 * Builds, compares and packs the 8-byte version record, copying bytes with memcpy instead of
 * reading field by field.
 */
#include "version_record.h"

#include <cstring>

#include "link_version.h"

namespace Zok::Offload {

VersionRecord BuildVersionRecord(const void* linkRecord)
{
    VersionRecord version{};
    // linkRecord must point to at least 8 bytes. All 8 are copied, and then the three offload
    // fields are overwritten, so only the link minor, major and patch survive.
    std::memcpy(&version, linkRecord, sizeof(version));
    version.offloadMinor = kOffloadMinor;
    version.offloadMajor = kOffloadMajor;
    version.offloadPatch = kOffloadPatch;
    return version;
}

const VersionRecord& GetVersionRecord()
{
    // A function-local static is initialised once, on the first call, even when callers arrive
    // concurrently.
    static const VersionRecord version = BuildVersionRecord(ZokLinkGetVersion());
    return version;
}

ZokOffloadStatus CheckVersionCompatible(const VersionRecord& host, const VersionRecord& device)
{
    // The offload major is checked first, so a host differing in both majors gets the offload
    // error. Minors and patches are never compared.
    if (host.offloadMajor != device.offloadMajor) {
        return ZOK_ERROR_OFFLOAD_VERSION;
    }
    if (host.linkMajor != device.linkMajor) {
        return ZOK_ERROR_LINK_VERSION;
    }
    return ZOK_SUCCESS;
}

uint64_t VersionToData64(const VersionRecord& version)
{
    uint64_t word = 0;
    // The word takes the record's bytes in memory order, so on a little-endian machine byte 0
    // becomes its low byte.
    std::memcpy(&word, &version, sizeof(word));
    return word;
}

VersionRecord VersionFromData64(uint64_t word)
{
    VersionRecord version{};
    std::memcpy(&version, &word, sizeof(version));
    return version;
}

}  // namespace Zok::Offload
