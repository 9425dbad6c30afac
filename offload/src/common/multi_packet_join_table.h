// One work queue's table of multi-packet messages being joined, by message id.
// A packet whose id is in the table continues that message; any other packet
// starts one. A message whose packets stop arriving is dropped once it has
// been silent for the stale limit, and the table holds a bounded number of
// unfinished messages, so a peer cannot pin memory or time forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "multi_packet.h"
#include "zok_clock.h"
#include "zok_offload_status.h"

namespace Zok::Offload {

// The packets of one message are sent back to back; one that has heard
// nothing for as long as a peer may stay silent before probing is abandoned.
constexpr std::chrono::seconds kJoinStaleLimit{120};
// Unfinished messages one work queue may have: the packets of one message
// come back to back, so only senders running at the same time interleave.
constexpr size_t kJoinTableLimit = 1024;

class MultiPacketJoinTable {
public:
    explicit MultiPacketJoinTable(Zok::Clock& clock = Zok::SystemClock(),
                                  Zok::Clock::Duration staleLimit = kJoinStaleLimit,
                                  size_t maxUnfinished = kJoinTableLimit);

    // Takes one packet (type 1024 or more) of packetSize received bytes. 0 with
    // `complete` holding the joined message when the packet finishes one; 0 with
    // `complete` empty while the message is unfinished; otherwise the status to
    // answer the packet with (its message is dropped). A packet that would start
    // a message while the table is full is refused with 1003.
    ZokOffloadStatus Receive(const void* packet, uint64_t packetSize, std::unique_ptr<JoinedMessage>& complete);

    // Drops the messages silent for longer than the stale limit, oldest first;
    // returns how many. Costs nothing for the messages that are not stale.
    size_t DropStale();

    size_t Size() const { return entries.size(); }

private:
    struct Entry {
        uint32_t msgId;
        JoinedMessage joined;
        Zok::Clock::TimePoint lastPacket;
    };
    // Oldest packet first: a packet moves its message to the back.
    using AgeList = std::list<Entry>;

    ZokOffloadStatus ReceiveFirst(uint32_t msgId, const void* packet, uint64_t packetSize,
                                  std::unique_ptr<JoinedMessage>& complete);
    ZokOffloadStatus ReceiveNext(AgeList::iterator entry, const void* packet, uint64_t packetSize,
                                 std::unique_ptr<JoinedMessage>& complete);
    void Erase(AgeList::iterator entry);

    Zok::Clock& clock;
    Zok::Clock::Duration staleLimit;
    size_t maxUnfinished;
    AgeList byAge;
    std::unordered_map<uint32_t, AgeList::iterator> entries;
};

}  // namespace Zok::Offload
