#include "executor_region_list.h"

#include <mutex>

#include "zok_log.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

int ExecutorRegionList::Add(const AddrProperty& region)
{
    bool knownAccess =
        region.flag == regionReadOnly || region.flag == regionWriteOnly || region.flag == regionReadWrite;
    if (region.addr == 0 || region.size < 1 || !knownAccess ||
        region.addr + static_cast<uint64_t>(region.size) < region.addr) {
        ZOK_LOG_ERROR << "[LINK]param is abnormal. addr=" << region.addr << " isReg=1 size=" << region.size
                      << " flag=" << region.flag;
        return -3;
    }
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        regions[region.addr] = region;
    }
    ZOK_LOG_DEBUG << "[LINK]Set property addr, addr=" << region.addr << " szie=" << region.size << " isReg=1";
    return 0;
}

int ExecutorRegionList::Remove(uint64_t addr)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    if (regions.erase(addr) == 0) {
        ZOK_LOG_ERROR << "[LINK]param is abnormal. addr=" << addr << " isReg=0";
        return -3;
    }
    ZOK_LOG_DEBUG << "[LINK]Set property addr, addr=" << addr << " isReg=0";
    return 0;
}

bool ExecutorRegionList::Allows(uint64_t addr, uint64_t size, bool isRead) const
{
    if (size < 1 || addr + size < addr) {
        return false;
    }
    std::shared_lock<std::shared_mutex> guard(lock);
    auto next = regions.upper_bound(addr);
    if (next == regions.begin()) {
        return false;
    }
    const AddrProperty& region = std::prev(next)->second;
    if (addr + size > region.addr + static_cast<uint64_t>(region.size)) {
        return false;
    }
    if (isRead) {
        return region.flag == regionReadOnly || region.flag == regionReadWrite;
    }
    return region.flag == regionWriteOnly || region.flag == regionReadWrite;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
