#include "executor_region_list.h"

#include <iterator>

#include "zok_log.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

ExecutorRegionList::Use::Use(Use&& other) noexcept : list(other.list), region(other.region)
{
    other.list = nullptr;
    other.region = nullptr;
}

ExecutorRegionList::Use::~Use()
{
    if (region != nullptr) {
        list->Release(*region);
    }
}

int ExecutorRegionList::Add(const AddrProperty& region, uint32_t owner)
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
        Region& entry = regions[region.addr];
        entry.record = region;
        entry.owner = owner;
    }
    ZOK_LOG_DEBUG << "[LINK]Set property addr, addr=" << region.addr << " szie=" << region.size << " isReg=1";
    return 0;
}

int ExecutorRegionList::Remove(uint64_t addr)
{
    Region* region = nullptr;
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        auto found = regions.find(addr);
        if (found == regions.end() || found->second.closing.load()) {
            ZOK_LOG_ERROR << "[LINK]param is abnormal. addr=" << addr << " isReg=0";
            return -3;
        }
        region = &found->second;
        region->closing.store(true);
    }
    // A copy takes no more than one bulk request's bytes: a short wait, and
    // copies in other regions go on meanwhile.
    {
        std::unique_lock<std::mutex> guard(drainMutex);
        drained.wait(guard, [region] { return region->uses.load() == 0; });
    }
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        regions.erase(addr);
    }
    ZOK_LOG_DEBUG << "[LINK]Set property addr, addr=" << addr << " isReg=0";
    return 0;
}

void ExecutorRegionList::Disown(uint32_t owner)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    for (auto& entry : regions) {
        if (entry.second.owner == owner) {
            entry.second.owner = noChannel;
        }
    }
}

void ExecutorRegionList::Release(Region& region)
{
    // The count falls, and is tested, under drainMutex, where the removal
    // tests it too: once the removal sees 0 this release is done with the
    // record the removal then frees, and the wake cannot slip between the
    // removal's test and its wait.
    std::lock_guard<std::mutex> guard(drainMutex);
    if (region.uses.fetch_sub(1) == 1 && region.closing.load()) {
        drained.notify_all();
    }
}

namespace {

// The region of regions whose range holds addr, or null; the list's lock held.
template <typename Regions>
auto Holding(Regions& regions, uint64_t addr) -> decltype(&regions.begin()->second)
{
    auto next = regions.upper_bound(addr);
    if (next == regions.begin()) {
        return nullptr;
    }
    auto& region = std::prev(next)->second;
    return addr - region.record.addr < static_cast<uint64_t>(region.record.size) ? &region : nullptr;
}

}  // namespace

ExecutorRegionList::Use ExecutorRegionList::Take(uint64_t addr, uint64_t size, bool isRead, uint32_t channelId)
{
    if (size < 1 || addr + size < addr) {
        return Use();
    }
    std::shared_lock<std::shared_mutex> guard(lock);
    Region* region = Holding(regions, addr);
    if (region == nullptr || region->closing.load() || (region->owner != anyChannel && region->owner != channelId) ||
        addr + size > region->record.addr + static_cast<uint64_t>(region->record.size)) {
        return Use();
    }
    uint32_t flag = region->record.flag;
    bool allowed = isRead ? flag == regionReadOnly || flag == regionReadWrite
                          : flag == regionWriteOnly || flag == regionReadWrite;
    if (!allowed) {
        return Use();
    }
    region->uses.fetch_add(1);
    return Use(this, region);
}

uint64_t ExecutorRegionList::BytesFrom(uint64_t addr) const
{
    std::shared_lock<std::shared_mutex> guard(lock);
    const Region* region = Holding(regions, addr);
    return region != nullptr ? region->record.addr + static_cast<uint64_t>(region->record.size) - addr : 0;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
