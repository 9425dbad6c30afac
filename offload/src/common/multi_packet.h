// Splitting of operation data too large for one link message into 256-byte
// packets, and joining them again. Pure functions: the host runtime splits,
// the device engine joins, and both follow the same rules here.
//
// Packet layout (every packet has the header {type + 1024, msgId}):
//   first:  bytes 8..11 packet count N, bytes 12..255 data bytes 0..243
//   later:  bytes 8..255 the next 248 data bytes (the last one may be short)
// N = (S + 3) / 248 + 1 for S data bytes; the joined data has room for
// 244 + (N - 1) x 248 bytes, of which the record's own length fields say how
// many count.
#pragma once

#include <cstdint>
#include <vector>

#include "offload_op_message.h"
#include "zok_offload_status.h"

namespace Zok::Offload {

// Data bytes of the first packet, after the packet count.
constexpr uint32_t kFirstPacketData = 244;
// Data bytes of each later packet.
constexpr uint32_t kNextPacketData = 248;
constexpr uint32_t kPacketCountOffset = kOpHeaderSize;
constexpr uint32_t kFirstPacketDataOffset = kPacketCountOffset + sizeof(uint32_t);
constexpr uint32_t kNextPacketDataOffset = kOpHeaderSize;
static_assert(kFirstPacketDataOffset + kFirstPacketData == kLinkMessageSize);
static_assert(kNextPacketDataOffset + kNextPacketData == kLinkMessageSize);

// True when data of this size goes as a multi-packet message (245 bytes on).
bool NeedsMultiPacket(uint64_t dataSize);

// Packets a message of dataSize bytes is split into.
uint64_t MultiPacketCount(uint64_t dataSize);

// Data bytes the receiver reserves for a message of numPacket packets.
uint64_t MultiPacketCapacity(uint64_t numPacket);

// Writes packet `index` (0 = first) of the data into bytes 8.. of `packet`,
// which holds packetSize >= 256 bytes; the header is the caller's. Bytes after
// the data of a short last packet are left as they were. 1003 for an index
// past the last packet, a short buffer, or a message larger than a receiver
// accepts (joined size above 32 bits); 1002 when a copy fails.
ZokOffloadStatus FillMultiPacket(const void* data, uint64_t dataSize, uint64_t index, void* packet,
                                 uint64_t packetSize);

// One message being joined: the header with the reduced type, then the data
// received so far. Complete when position reaches capacity; bytes then holds
// exactly 8 + capacity bytes.
struct JoinedMessage {
    std::vector<uint8_t> bytes;
    uint64_t capacity = 0;
    uint64_t position = 0;

    bool Complete() const { return position >= capacity; }
    const OffloadOpMessage* Message() const { return reinterpret_cast<const OffloadOpMessage*>(bytes.data()); }
    OffloadOpMessage* Message() { return reinterpret_cast<OffloadOpMessage*>(bytes.data()); }
    uint8_t* Data() { return bytes.data() + kOpHeaderSize; }
};

// Starts a message from its first packet of packetSize received bytes. A
// packet count of 0 or one whose joined size exceeds 32 bits, a type below
// 1024 or a packet shorter than 256 bytes gives 1003; no memory gives 1001.
ZokOffloadStatus JoinFirstPacket(const void* packet, uint64_t packetSize, JoinedMessage& joined);

// Adds the next packet: min(248, capacity - position) bytes from its byte 8.
// A packet too short to carry them, or one for a complete message, gives 1003
// and changes nothing; no memory gives 1001.
ZokOffloadStatus JoinNextPacket(JoinedMessage& joined, const void* packet, uint64_t packetSize);

}  // namespace Zok::Offload
