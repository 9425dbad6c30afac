/*
 * Splits operation data into packets and joins them back. A sender takes MultiPacketCount, then
 * calls FillMultiPacket once per index from 0 to N-1, having written each packet's header itself.
 * A receiver calls JoinFirstPacket on packet 0, then JoinNextPacket on each later one until the
 * JoinedMessage is Complete. Both sides reject any packet count whose joined data would not fit in
 * 32 bits, and the joined buffer grows only as packets arrive.
 */
#include "multi_packet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload {

namespace {

// Largest joined data a receiver accepts: its size travels in 32 bits.
constexpr uint64_t kMaxJoinedData = std::numeric_limits<uint32_t>::max();

// Copies through memcpy because the count sits at byte 8 of a received buffer that promises no
// alignment; the value is read in host byte order.
uint32_t ReadU32(const uint8_t* bytes)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// Grows bytes to hold `extra` more, never past the message's final size, so a
// message holds only what has arrived (plus at most as much again).
bool Reserve(JoinedMessage& joined, uint64_t extra)
{
    uint64_t needed = joined.bytes.size() + extra;
    if (needed <= joined.bytes.capacity()) {
        return true;
    }
    // Example: capacity 1000 gives a final size of 1008; with 252 reserved and 500 needed, the
    // reserve becomes min(1008, max(500, 504)) = 504.
    uint64_t finalSize = kOpHeaderSize + joined.capacity;
    uint64_t grown = std::min<uint64_t>(finalSize, std::max<uint64_t>(needed, 2 * joined.bytes.capacity()));
    // A failed allocation returns false, so the join functions can report 1001 instead of
    // throwing.
    try {
        joined.bytes.reserve(grown);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

void Append(JoinedMessage& joined, const uint8_t* src, uint64_t count)
{
    joined.bytes.insert(joined.bytes.end(), src, src + count);
}

}  // namespace

bool NeedsMultiPacket(uint64_t dataSize)
{
    return dataSize > kFirstPacketData;
}

// Examples: 244 bytes give 1 packet, 245 give 2, 492 give 2 and 493 give 3, with capacities of
// 244, 492 and 740.
uint64_t MultiPacketCount(uint64_t dataSize)
{
    // (dataSize + 3) / 248 + 1, without overflowing for the largest sizes.
    return dataSize / kNextPacketData + (dataSize % kNextPacketData + 3) / kNextPacketData + 1;
}

uint64_t MultiPacketCapacity(uint64_t numPacket)
{
    if (numPacket == 0) {
        return 0;
    }
    // A count whose capacity would wrap saturates to the maximum, so the callers' 32-bit limit
    // check still rejects it.
    constexpr uint64_t maxLater = (std::numeric_limits<uint64_t>::max() - kFirstPacketData) / kNextPacketData;
    if (numPacket - 1 > maxLater) {
        return std::numeric_limits<uint64_t>::max();
    }
    return kFirstPacketData + (numPacket - 1) * kNextPacketData;
}

ZokOffloadStatus FillMultiPacket(const void* data, uint64_t dataSize, uint64_t index, void* packet,
                                 uint64_t packetSize)
{
    uint64_t numPacket = MultiPacketCount(dataSize);
    // An empty message counts as one packet and may come with a null data pointer.
    if ((data == nullptr && dataSize != 0) || packet == nullptr || packetSize < kLinkMessageSize || index >= numPacket ||
        MultiPacketCapacity(numPacket) > kMaxJoinedData) {
        ZOK_LOG_ERROR << "Invalid multi packet fill, dataSize = " << dataSize << ", index = " << index
                      << ", packetSize = " << packetSize;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    auto* out = static_cast<uint8_t*>(packet);
    const auto* src = static_cast<const uint8_t*>(data);
    if (index == 0) {
        // The count fits in 32 bits here because its capacity passed the limit check above.
        auto count = static_cast<uint32_t>(numPacket);
        std::memcpy(out + kPacketCountOffset, &count, sizeof(count));
        uint64_t chunk = std::min<uint64_t>(kFirstPacketData, dataSize);
        return BoundedCopy(out + kFirstPacketDataOffset, kFirstPacketData, src, chunk) == EOK ? ZOK_SUCCESS
                                                                                          : ZOK_ERROR_MEMCPY;
    }
    // Later packet i starts at 244 + (i - 1) x 248, e.g. 492 for i = 2. Since N - 1 = (S + 3) /
    // 248, the last offset is at most S - 1, so every later packet carries at least one byte and
    // the subtraction does not wrap.
    uint64_t offset = kFirstPacketData + (index - 1) * kNextPacketData;
    uint64_t chunk = std::min<uint64_t>(kNextPacketData, dataSize - offset);
    return BoundedCopy(out + kNextPacketDataOffset, kNextPacketData, src + offset, chunk) == EOK ? ZOK_SUCCESS
                                                                                            : ZOK_ERROR_MEMCPY;
}

ZokOffloadStatus JoinFirstPacket(const void* packet, uint64_t packetSize, JoinedMessage& joined)
{
    const auto* in = static_cast<const uint8_t*>(packet);
    if (in == nullptr || packetSize < kLinkMessageSize) {
        ZOK_LOG_ERROR << "Invalid multi packet, packetSize = " << packetSize;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    OffloadOpMessage header{};
    std::memcpy(&header, in, sizeof(header));
    uint32_t numPacket = ReadU32(in + kPacketCountOffset);
    uint64_t capacity = MultiPacketCapacity(numPacket);
    // A type of 1024 or more marks a multi-packet message; the offset is removed before the header
    // is stored.
    if (header.offloadOpType < kMultiPacketTypeOffset || numPacket == 0 || capacity > kMaxJoinedData) {
        ZOK_LOG_ERROR << "Invalid multi packet, offloadOpType = " << header.offloadOpType
                      << ", msgId = " << header.msgId << ", numPacket = " << numPacket;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    // Built aside and moved in only on success, so a failure leaves the caller's message
    // untouched.
    JoinedMessage started;
    started.capacity = capacity;
    if (!Reserve(started, kOpHeaderSize + kFirstPacketData)) {
        ZOK_LOG_ERROR << "Failed to alloc for multi packet, msgId = " << header.msgId << ", capacity = " << capacity;
        return ZOK_ERROR_ALLOC;
    }
    header.offloadOpType -= kMultiPacketTypeOffset;
    Append(started, reinterpret_cast<const uint8_t*>(&header), sizeof(header));
    // All 244 bytes are taken because the receiver cannot tell how many are real; the record's
    // length fields decide that later. A count of 1 is complete at once.
    Append(started, in + kFirstPacketDataOffset, kFirstPacketData);
    started.position = kFirstPacketData;
    joined = std::move(started);
    return ZOK_SUCCESS;
}

ZokOffloadStatus JoinNextPacket(JoinedMessage& joined, const void* packet, uint64_t packetSize)
{
    const auto* in = static_cast<const uint8_t*>(packet);
    // Clamping position to capacity keeps the subtraction from wrapping; a short last packet needs
    // only 8 + chunk bytes.
    uint64_t chunk = std::min<uint64_t>(kNextPacketData, joined.capacity - std::min(joined.position, joined.capacity));
    if (in == nullptr || joined.Complete() || packetSize < kNextPacketDataOffset + chunk) {
        ZOK_LOG_ERROR << "Invalid multi packet, packetSize = " << packetSize << ", pos = " << joined.position
                      << ", capacity = " << joined.capacity;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    // With room reserved first, the insert below does not reallocate, so running out of memory is
    // reported as 1001 rather than thrown.
    if (!Reserve(joined, chunk)) {
        ZOK_LOG_ERROR << "Failed to alloc for multi packet, pos = " << joined.position
                      << ", capacity = " << joined.capacity;
        return ZOK_ERROR_ALLOC;
    }
    Append(joined, in + kNextPacketDataOffset, chunk);
    joined.position += chunk;
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload
