// One work queue's table of multi-packet messages being joined, by message id.
// A packet whose id is in the table continues that message; any other packet
// starts one. A message whose packets stop arriving is dropped once it has
// been silent for the stale limit, so a peer cannot pin memory forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "multi_packet.h"
#include "zok_clock.h"
#include "zok_offload_status.h"

namespace Zok::Offload {

// The packets of one message are sent back to back; one that has heard
// nothing for as long as a peer may stay silent before probing is abandoned.
constexpr std::chrono::seconds kJoinStaleLimit{120};

class MultiPacketJoinTable {
public:
    explicit MultiPacketJoinTable(Zok::Clock& clock = Zok::SystemClock(),
                                  Zok::Clock::Duration staleLimit = kJoinStaleLimit);

    // Takes one packet (type 1024 or more) of packetSize received bytes. 0 with
    // `complete` holding the joined message when the packet finishes one; 0 with
    // `complete` empty while the message is unfinished; otherwise the status to
    // answer the packet with (its message is dropped).
    ZokOffloadStatus Receive(const void* packet, uint64_t packetSize, std::unique_ptr<JoinedMessage>& complete);

    // Drops the messages silent for longer than the stale limit; returns how many.
    size_t DropStale();

    size_t Size() const { return entries.size(); }

private:
    struct Entry {
        JoinedMessage joined;
        Zok::Clock::TimePoint lastPacket;
    };

    ZokOffloadStatus ReceiveFirst(uint32_t msgId, const void* packet, uint64_t packetSize,
                                  std::unique_ptr<JoinedMessage>& complete);
    ZokOffloadStatus ReceiveNext(uint32_t msgId, Entry& entry, const void* packet, uint64_t packetSize,
                                 std::unique_ptr<JoinedMessage>& complete);

    Zok::Clock& clock;
    Zok::Clock::Duration staleLimit;
    std::unordered_map<uint32_t, Entry> entries;
};

}  // namespace Zok::Offload
