#include "allocation_set.h"

#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>

#include "thread_group.h"
#include "zok_link_target_if.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

// The 16-byte region record ZokLinkPropertySet takes.
struct LinkRegion {
    uint64_t addr;
    int32_t size;
    uint32_t access;
};
static_assert(sizeof(LinkRegion) == 16);

// Access kind of a region the host may both read and write.
constexpr uint32_t kRegionReadWrite = 2;

int SetRegion(ZokPropertyType type, uint64_t addr, uint64_t size)
{
    LinkRegion region{addr, static_cast<int32_t>(size), kRegionReadWrite};
    return ZokLinkPropertySet(type, &region, sizeof(region));
}

void Unregister(uint64_t addr, uint64_t size)
{
    int ret = SetRegion(ZOK_PROPERTY_DEL_REGION, addr, size);
    if (ret != 0) {
        ZOK_LOG_ERROR << "Failed to unregister device memory, devicePtr is " << reinterpret_cast<void*>(addr)
                      << ", res = " << ret;
    }
}

}  // namespace

AllocationSet::~AllocationSet()
{
    while (!blocks.empty()) {
        Release(blocks.begin()->first);
    }
}

void* AllocationSet::Allocate(uint64_t size)
{
    // A region's size travels in 32 signed bits.
    if (size < 1 || size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return nullptr;
    }
    void* block = std::malloc(size);
    if (block == nullptr) {
        return nullptr;
    }
    auto addr = reinterpret_cast<uint64_t>(block);
    int ret = SetRegion(ZOK_PROPERTY_ADD_REGION, addr, size);
    if (ret != 0) {
        ZOK_LOG_ERROR << "Failed to register device memory with the link, devicePtr is " << block << ", res = " << ret;
        std::free(block);
        return nullptr;
    }
    blocks[addr] = size;
    return block;
}

bool AllocationSet::Release(uint64_t addr)
{
    auto found = blocks.find(addr);
    if (found == blocks.end()) {
        return false;
    }
    // Unregistered first: no bulk copy may start on memory that is being freed.
    Unregister(addr, found->second);
    blocks.erase(found);
    std::free(reinterpret_cast<void*>(addr));
    return true;
}

void AllocationSet::Abandon()
{
    if (blocks.empty()) {
        return;
    }
    for (const auto& [addr, size] : blocks) {
        Unregister(addr, size);
        KeepForLeftBehind(std::shared_ptr<void>(reinterpret_cast<void*>(addr), std::free));
    }
    ZOK_LOG_ERROR << "Device memory kept for offloaded calls still running: " << blocks.size() << " blocks";
    blocks.clear();
}

bool AllocationSet::Contains(uint64_t addr, uint64_t len) const
{
    if (len < 1 || addr + len < addr) {
        return false;
    }
    auto next = blocks.upper_bound(addr);
    if (next == blocks.begin()) {
        return false;
    }
    auto block = std::prev(next);
    return addr + len <= block->first + block->second;
}

}  // namespace Zok::Offload::Device
