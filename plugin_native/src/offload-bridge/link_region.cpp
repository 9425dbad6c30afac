#include "link_region.h"

#include <dlfcn.h>

#include <climits>
#include <mutex>

#include "zok_log.h"

namespace jni {
namespace {

// The device link is not a link-time dependency: it belongs to the process
// (an executor, or the JVM hosting the in-process service) and is found among
// the libraries that process has loaded.
constexpr const char* kLinkLibrary = "libzok_link_target.so";
// Link name of ZokLinkPropertySet(ZokPropertyType, void*, int).
constexpr const char* kPropertySetName = "_Z18ZokLinkPropertySet15ZokPropertyTypePvi";
// Link name of ZokLinkRegionBytes(const void*).
constexpr const char* kRegionBytesName = "_Z18ZokLinkRegionBytesPKv";
constexpr int kAddRegion = 0;
constexpr int kDelRegion = 1;
constexpr uint32_t kRegionReadOnly = 0;

// The link's 16-byte region record.
struct RegionRecord {
    uint64_t addr;
    int32_t size;
    uint32_t flag;
};
static_assert(sizeof(RegionRecord) == 16, "the link takes a 16-byte region record");

using PropertySetFn = int (*)(int type, void* data, int size);
using RegionBytesFn = uint64_t (*)(const void* addr);

struct DeviceLink {
    bool present = false;
    // Null in a link without the function: nothing can be registered.
    PropertySetFn setProperty = nullptr;
    // Null in a link without the function: no block is known.
    RegionBytesFn regionBytes = nullptr;
};

const DeviceLink& FindDeviceLink()
{
    static const DeviceLink link = [] {
        DeviceLink found;
        void* library = dlopen(kLinkLibrary, RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) {
            ZOK_LOG_DEBUG << "no device link in this process, results are not registered";
            return found;
        }
        found.present = true;
        found.setProperty = reinterpret_cast<PropertySetFn>(dlsym(library, kPropertySetName));
        found.regionBytes = reinterpret_cast<RegionBytesFn>(dlsym(library, kRegionBytesName));
        // The handle only pins a library the process already holds.
        dlclose(library);
        if (found.setProperty == nullptr) {
            ZOK_LOG_ERROR << "device link without " << kPropertySetName;
        }
        if (found.regionBytes == nullptr) {
            ZOK_LOG_ERROR << "device link without " << kRegionBytesName;
        }
        return found;
    }();
    return link;
}

}  // namespace

bool AddReadableRegion(const void* addr, uint64_t size)
{
    const DeviceLink& link = FindDeviceLink();
    if (!link.present) {
        return true;
    }
    if (link.setProperty == nullptr) {
        return false;
    }
    if (size == 0 || size > static_cast<uint64_t>(INT32_MAX)) {
        ZOK_LOG_ERROR << "region size out of range, size = " << size;
        return false;
    }
    RegionRecord region{reinterpret_cast<uint64_t>(addr), static_cast<int32_t>(size), kRegionReadOnly};
    int res = link.setProperty(kAddRegion, &region, sizeof(region));
    if (res != 0) {
        ZOK_LOG_ERROR << "register result region failed, addr = " << addr << ", size = " << size << ", res = " << res;
        return false;
    }
    return true;
}

void RemoveReadableRegion(const void* addr)
{
    const DeviceLink& link = FindDeviceLink();
    if (link.setProperty == nullptr) {
        return;
    }
    RegionRecord region{reinterpret_cast<uint64_t>(addr), 1, kRegionReadOnly};
    int res = link.setProperty(kDelRegion, &region, sizeof(region));
    if (res != 0) {
        ZOK_LOG_ERROR << "remove result region failed, addr = " << addr << ", res = " << res;
    }
}

uint64_t BlockBytesFrom(const void* addr)
{
    const DeviceLink& link = FindDeviceLink();
    if (!link.present) {
        return kUnknownBounds;
    }
    return link.regionBytes != nullptr ? link.regionBytes(addr) : 0;
}

}  // namespace jni
