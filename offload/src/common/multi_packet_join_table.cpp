/*
 * Joins multi-packet messages, keyed by message id, from packets received one at a time. Receive
 * first drops stale messages, then checks the packet's header and hands it to ReceiveFirst or
 * ReceiveNext depending on whether its id is already in the table. Two structures share the state:
 * byAge holds each unfinished message in order of its last packet, and entries maps each id to
 * that message's list node. Every insert and refresh puts a node at the back with the current
 * time, so DropStale only has to look at the front.
 */
#include "multi_packet_join_table.h"

#include <cstring>

#include "zok_log.h"

namespace Zok::Offload {

// The clock is held by reference, so it must outlive the table.
MultiPacketJoinTable::MultiPacketJoinTable(Zok::Clock& clock, Zok::Clock::Duration staleLimit, size_t maxUnfinished)
    : clock(clock), staleLimit(staleLimit), maxUnfinished(maxUnfinished)
{
}

ZokOffloadStatus MultiPacketJoinTable::Receive(const void* packet, uint64_t packetSize,
                                               std::unique_ptr<JoinedMessage>& complete)
{
    complete.reset();
    // Stale messages are dropped before anything else, so their slots count as free when
    // ReceiveFirst checks the limit.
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
        // An id that is not in the table always starts a new message, even when the packet is not
        // that message's first.
        return ReceiveFirst(header.msgId, packet, packetSize, complete);
    }
    return ReceiveNext(found->second, packet, packetSize, complete);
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
    // A message that is complete in one packet is handed back at once and never stored, so it
    // needs no slot even when the table is full.
    if (joined->Complete()) {
        complete = std::move(joined);
        return ZOK_SUCCESS;
    }
    if (entries.size() >= maxUnfinished) {
        ZOK_LOG_ERROR << "Too many unfinished multi packet messages, limit = " << maxUnfinished
                      << ", msgId = " << msgId;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    // The new node goes to the back with the current time, which keeps byAge ordered. Its iterator
    // stays valid through later push_back and splice calls, which is why the map can store it.
    byAge.push_back(Entry{msgId, std::move(*joined), clock.Now()});
    entries[msgId] = std::prev(byAge.end());
    return ZOK_SUCCESS;
}

ZokOffloadStatus MultiPacketJoinTable::ReceiveNext(AgeList::iterator entry, const void* packet, uint64_t packetSize,
                                                   std::unique_ptr<JoinedMessage>& complete)
{
    ZokOffloadStatus status = JoinNextPacket(entry->joined, packet, packetSize);
    if (status != ZOK_SUCCESS) {
        // A packet that fails to join drops its whole message, so a later packet with the same id
        // starts a new message.
        Erase(entry);
        return status;
    }
    ZOK_LOG_DEBUG << "multi packet recv, id[" << entry->msgId << "] pos : " << entry->joined.position;
    if (!entry->joined.Complete()) {
        entry->lastPacket = clock.Now();
        // Moving the node to the back after refreshing its time keeps byAge ordered by last
        // packet.
        byAge.splice(byAge.end(), byAge, entry);
        return ZOK_SUCCESS;
    }
    // The joined data is moved out before Erase destroys the node.
    complete = std::make_unique<JoinedMessage>(std::move(entry->joined));
    Erase(entry);
    return ZOK_SUCCESS;
}

void MultiPacketJoinTable::Erase(AgeList::iterator entry)
{
    // The map entry is removed first because its key is read through the node, and byAge.erase
    // invalidates that node.
    entries.erase(entry->msgId);
    byAge.erase(entry);
}

size_t MultiPacketJoinTable::DropStale()
{
    Zok::Clock::TimePoint now = clock.Now();
    size_t dropped = 0;
    // The comparison is strict. With a 120 s limit and the last packet at t=0, the message is kept
    // at t=120 s and dropped at t=121 s. The loop stops at the first message that is not stale,
    // because every message behind it is newer.
    while (!byAge.empty() && now - byAge.front().lastPacket > staleLimit) {
        ZOK_LOG_WARN << "multi packet message dropped unfinished, id[" << byAge.front().msgId
                     << "] pos : " << byAge.front().joined.position;
        Erase(byAge.begin());
        ++dropped;
    }
    return dropped;
}

}  // namespace Zok::Offload
