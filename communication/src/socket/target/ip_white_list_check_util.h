// The daemon's IP white list: exact IPv4 addresses and IPv4 blocks that may
// connect to channel 0. One checker lives inside the daemon channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Zok::Offload::Socket::Device::Api::V1 {

// One address block; all three words in network byte order, as inet_pton
// writes them, so a peer is inside when (peer & mask) == net.
struct IpSegment {
    uint32_t net;
    uint32_t mask;
};

class IpWhiteListCheckUtil {
public:
    IpWhiteListCheckUtil() = default;
    IpWhiteListCheckUtil(const IpWhiteListCheckUtil&) = delete;
    IpWhiteListCheckUtil& operator=(const IpWhiteListCheckUtil&) = delete;

    // Empties the list: with the check on, every peer is refused.
    void Clean();
    // Off: every peer is legal, whatever the list holds.
    void SetIpCheckSwitch(bool on) { ipCheckSwitch.store(on); }
    // The accept check for a peer's dotted IPv4 text.
    bool IsLegalIpAddress(const std::string& ip);
    // Replaces the list by the entries of a plain list text ("," separated).
    // -1 at the first bad entry; the list in force is then left untouched.
    int AddAndUpdateCheckList(const std::string& text);

private:
    static int IpSegmentsDeal(const std::string& entry, std::vector<IpSegment>& segments);
    static int IpSegment2Int(const std::string& address, uint32_t prefixNum, std::vector<IpSegment>& segments);
    // Callers hold segmentLock and ipListLock, shared.
    bool IsIpInSegments(const std::string& ip) const;
    bool IsIpInList(const std::string& ip) const;
    void CleanIpList();
    void CleanIpSegments();

    std::vector<IpSegment> ipSegments;
    std::shared_timed_mutex segmentLock;
    std::vector<std::string> ipList;
    std::shared_timed_mutex ipListLock;
    // Written at daemon start only; atomic because the accept thread reads it.
    std::atomic<bool> ipCheckSwitch{true};
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
