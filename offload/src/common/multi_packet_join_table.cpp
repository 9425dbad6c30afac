#include "multi_packet_join_table.h"

#include <cstring>

#include "zok_log.h"

namespace Zok::Offload {

MultiPacketJoinTable::MultiPacketJoinTable(Zok::Clock& clock, Zok::Clock::Duration staleLimit)
    : clock(clock), staleLimit(staleLimit)
{
}

ZokOffloadStatus MultiPacketJoinTable::Receive(const void* packet, uint64_t packetSize,
                                               std::unique_ptr<JoinedMessage>& complete)
{
    complete.reset();
    DropStale();
    if (packet == nullptr || packetSize < kOpHeaderSize) {
        ZOK_LOG_ERROR << "Invalid multi packet, packetSize = " << packetSize;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    OffloadOpMessage header{};
    std::memcpy(&header, packet, sizeof(header));
    if (header.offloadOpType < kMultiPacketTypeOffset) {
        ZOK_LOG_ERROR << "Invalid multi packet, offloadOpType = " << header.offloadOpType
                      << ", msgId = " << header.msgId;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    auto found = entries.find(header.msgId);
    if (found == entries.end()) {
        return ReceiveFirst(header.msgId, packet, packetSize, complete);
    }
    return ReceiveNext(header.msgId, found->second, packet, packetSize, complete);
}

ZokOffloadStatus MultiPacketJoinTable::ReceiveFirst(uint32_t msgId, const void* packet, uint64_t packetSize,
                                                    std::unique_ptr<JoinedMessage>& complete)
{
    auto joined = std::make_unique<JoinedMessage>();
    ZokOffloadStatus status = JoinFirstPacket(packet, packetSize, *joined);
    if (status != ZOK_SUCCESS) {
        return status;
    }
    ZOK_LOG_DEBUG << "multi packet recv, id[" << msgId << "] pos : " << joined->position;
    if (joined->Complete()) {
        complete = std::move(joined);
        return ZOK_SUCCESS;
    }
    entries[msgId] = Entry{std::move(*joined), clock.Now()};
    return ZOK_SUCCESS;
}

ZokOffloadStatus MultiPacketJoinTable::ReceiveNext(uint32_t msgId, Entry& entry, const void* packet,
                                                   uint64_t packetSize, std::unique_ptr<JoinedMessage>& complete)
{
    ZokOffloadStatus status = JoinNextPacket(entry.joined, packet, packetSize);
    if (status != ZOK_SUCCESS) {
        entries.erase(msgId);
        return status;
    }
    ZOK_LOG_DEBUG << "multi packet recv, id[" << msgId << "] pos : " << entry.joined.position;
    if (!entry.joined.Complete()) {
        entry.lastPacket = clock.Now();
        return ZOK_SUCCESS;
    }
    complete = std::make_unique<JoinedMessage>(std::move(entry.joined));
    entries.erase(msgId);
    return ZOK_SUCCESS;
}

size_t MultiPacketJoinTable::DropStale()
{
    Zok::Clock::TimePoint now = clock.Now();
    size_t dropped = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        if (now - it->second.lastPacket > staleLimit) {
            ZOK_LOG_WARN << "multi packet message dropped unfinished, id[" << it->first
                         << "] pos : " << it->second.joined.position;
            it = entries.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

}  // namespace Zok::Offload
