/*
 * Turns the header's region requests into link property records. OpenToHost checks the range and
 * sends an add-region record for one channel, and RecordBounds sends that same record for no
 * channel. CloseToHost sends a delete-region record that carries only the start address.
 */
#include "host_region.h"

#include <climits>

#include "daemon_channel.h"
#include "zok_link_target_if.h"
#include "zok_log.h"

namespace Zok::Offload::Device {
namespace {

using Zok::Offload::Socket::Device::Api::V1::AddrProperty;

uint32_t RegionFlag(HostAccess access)
{
    namespace Link = Zok::Offload::Socket::Device::Api::V1;
    // Any access other than Read or Write, ReadWrite included, gets the read-write flag.
    switch (access) {
        case HostAccess::Read:
            return Link::regionReadOnly;
        case HostAccess::Write:
            return Link::regionWriteOnly;
        default:
            return Link::regionReadWrite;
    }
}

}  // namespace

bool OpenToHost(void* addr, uint64_t size, HostAccess access, int channelId)
{
    // The link's record carries the size as a positive 32-bit count.
    if (addr == nullptr || size < 1 || size > INT32_MAX) {
        ZOK_LOG_ERROR << "region cannot be opened to the host, addr is " << addr << ", size is " << size;
        return false;
    }
    // The int32_t cast cannot truncate, because the check above keeps size within 1..INT32_MAX;
    // for example, 4096 stays 4096.
    AddrProperty region{reinterpret_cast<uint64_t>(addr), static_cast<int32_t>(size), RegionFlag(access)};
    int ret = ZokLinkChannelPropertySet(channelId, ZOK_PROPERTY_ADD_REGION, &region, sizeof(region));
    if (ret != 0) {
        ZOK_LOG_ERROR << "link refused the region, addr is " << addr << ", size is " << size << ", ret is " << ret;
        return false;
    }
    return true;
}

bool RecordBounds(void* addr, uint64_t size)
{
    return OpenToHost(addr, size, HostAccess::Read, ZOK_LINK_NO_CHANNEL);
}

void CloseToHost(const void* addr)
{
    // Size and flag are zero here: the start address alone names the region to remove.
    AddrProperty region{reinterpret_cast<uint64_t>(addr), 0, 0};
    ZokLinkPropertySet(ZOK_PROPERTY_DEL_REGION, &region, sizeof(region));
}

}  // namespace Zok::Offload::Device
