#include "ip_white_list_check_util.h"

#include <arpa/inet.h>

#include <array>
#include <mutex>

#include "zok_log.h"
#include "zok_securec.h"
#include "zok_util.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

// An IPv4 address has four octets of eight bits; a prefix covers 0..32 bits.
constexpr uint32_t bitsPerOctet = 8;
constexpr uint32_t octetCount = 4;
constexpr uint32_t maxPrefixNum = 32;

// Position (1..8, from the octet's top bit) of the lowest one bit; 8 for 0,
// so an all-zero block address still needs a prefix of at least 8.
uint32_t LastOneBitPos(uint32_t octet)
{
    if (octet == 0) {
        return bitsPerOctet;
    }
    uint32_t trailingZeros = 0;
    while ((octet & 1U) == 0) {
        ++trailingZeros;
        octet >>= 1U;
    }
    return bitsPerOctet > trailingZeros ? bitsPerOctet - trailingZeros : 0;
}

// Dotted netmask of a prefix length 0..32: 12 gives 255.240.0.0.
std::string PrefixNum2SubNet(uint32_t prefixNum)
{
    // Index = number of leading one bits of a partial octet.
    static const std::array<const char*, bitsPerOctet + 1> partialOctets = {
        "0", "128", "192", "224", "240", "248", "252", "254", "255"};
    std::string subNet;
    uint32_t written = 0;
    while (prefixNum > 0) {
        if (prefixNum >= bitsPerOctet) {
            subNet += partialOctets[bitsPerOctet];
            prefixNum -= bitsPerOctet;
        } else {
            subNet += partialOctets[prefixNum];
            prefixNum = 0;
        }
        subNet += ".";
        ++written;
    }
    for (; written < octetCount; ++written) {
        subNet += "0.";
    }
    subNet.pop_back();
    return subNet;
}

bool ParseIpv4(const std::string& text, uint32_t& out)
{
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        return false;
    }
    out = addr.s_addr;
    return true;
}

}  // namespace

void IpWhiteListCheckUtil::Clean()
{
    CleanIpList();
    CleanIpSegments();
}

void IpWhiteListCheckUtil::CleanIpList()
{
    std::unique_lock<std::shared_timed_mutex> lock(ipListLock);
    ipList.clear();
}

void IpWhiteListCheckUtil::CleanIpSegments()
{
    std::unique_lock<std::shared_timed_mutex> lock(segmentLock);
    ipSegments.clear();
}

bool IpWhiteListCheckUtil::IsLegalIpAddress(const std::string& ip)
{
    if (!ipCheckSwitch.load()) {
        return true;
    }
    // Both lists are read under one view, so a reload in between can never
    // make a peer that the old and the new list both allow look refused.
    std::shared_lock<std::shared_timed_mutex> segmentGuard(segmentLock);
    std::shared_lock<std::shared_timed_mutex> listGuard(ipListLock);
    return IsIpInSegments(ip) || IsIpInList(ip);
}

bool IpWhiteListCheckUtil::IsIpInSegments(const std::string& ip) const
{
    in_addr addr{};
    int ret = inet_pton(AF_INET, ip.c_str(), &addr);
    if (ret <= 0) {
        ZOK_LOG_ERROR << "Ip segments check fail" << ", ret = " << ret;
        return false;
    }
    for (const IpSegment& segment : ipSegments) {
        if ((addr.s_addr & segment.mask) == segment.net) {
            return true;
        }
    }
    return false;
}

bool IpWhiteListCheckUtil::IsIpInList(const std::string& ip) const
{
    for (const std::string& entry : ipList) {
        if (entry == ip) {
            return true;
        }
    }
    return false;
}

int IpWhiteListCheckUtil::AddAndUpdateCheckList(const std::string& text)
{
    std::vector<std::string> entries;
    Utils::Split(text, ",", entries);
    // Parsed aside and swapped in whole, so a bad text never leaves a partial
    // list in force and a concurrent check sees the old list until the swap.
    std::vector<IpSegment> segments;
    std::vector<std::string> exactAddresses;
    for (const std::string& entry : entries) {
        if (IpSegmentsDeal(entry, segments) == 0) {
            continue;
        }
        uint32_t unused = 0;
        if (!ParseIpv4(entry, unused)) {
            ZOK_LOG_ERROR << "[LINK]Check ip_white_list failed, ip format error.";
            return -1;
        }
        exactAddresses.push_back(entry);
    }
    std::unique_lock<std::shared_timed_mutex> segmentGuard(segmentLock);
    std::unique_lock<std::shared_timed_mutex> listGuard(ipListLock);
    ipSegments.swap(segments);
    ipList.swap(exactAddresses);
    return 0;
}

int IpWhiteListCheckUtil::IpSegmentsDeal(const std::string& entry, std::vector<IpSegment>& segments)
{
    size_t slash = entry.find('/');
    if (slash == std::string::npos) {
        return -1;
    }
    if (entry.rfind('/') != slash) {
        ZOK_LOG_ERROR << "[LINK] Ip segment format error, include one more /";
        return -1;
    }
    std::string address = entry.substr(0, slash);
    std::string prefixText = entry.substr(slash + 1);
    uint32_t unused = 0;
    if (!ParseIpv4(address, unused)) {
        ZOK_LOG_ERROR << "[LINK] Ip segment format error, ip is invalid";
        return -1;
    }
    int prefixNum = 0;
    if (sscanf_s(prefixText.c_str(), "%d", &prefixNum) != 1) {
        ZOK_LOG_ERROR << "[LINK] read ip prefix num failed";
        return -1;
    }
    if (static_cast<uint32_t>(prefixNum) > maxPrefixNum) {
        ZOK_LOG_ERROR << "[LINK] Ip segment format error, prefix num is" << prefixNum;
        return -1;
    }
    return IpSegment2Int(address, static_cast<uint32_t>(prefixNum), segments);
}

int IpWhiteListCheckUtil::IpSegment2Int(const std::string& address, uint32_t prefixNum,
                                         std::vector<IpSegment>& segments)
{
    std::vector<std::string> octets;
    Utils::Split(address, ".", octets);
    if (octets.size() != octetCount) {
        ZOK_LOG_ERROR << "[LINK] read ip int num failed";
        return -1;
    }
    // The rightmost octet that is not 0 holds the block address's lowest one bit.
    uint32_t index = octetCount - 1;
    while (index > 0 && octets[index] == "0") {
        --index;
    }
    int octetValue = 0;
    if (sscanf_s(octets[index].c_str(), "%d", &octetValue) != 1) {
        ZOK_LOG_ERROR << "[LINK] read ip int num failed";
        return -1;
    }
    if (index * bitsPerOctet + LastOneBitPos(static_cast<uint32_t>(octetValue)) > prefixNum) {
        ZOK_LOG_ERROR << "[LINK] Ip segment format error, prefixNum is invalid";
        return -1;
    }
    IpSegment segment{};
    if (!ParseIpv4(address, segment.net)) {
        ZOK_LOG_ERROR << "[LINK] ipSeg to int failed";
        return -1;
    }
    if (!ParseIpv4(PrefixNum2SubNet(prefixNum), segment.mask)) {
        ZOK_LOG_ERROR << "[LINK] subNet to int failed";
        return -1;
    }
    segments.push_back(segment);
    return 0;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
