/*
 * Checks multi-packet split and join against the packet layout: a first packet holds the header, a
 * 4-byte packet count at offset 8 and 244 data bytes from offset 12, each later packet 248 data
 * bytes from offset 8. Split tests call FillMultiPacket once per index into 256-byte heap buffers;
 * join tests feed those buffers to JoinFirstPacket and JoinNextPacket or to a
 * MultiPacketJoinTable. Table tests read time from a fake clock, so messages age only when a test
 * advances it; the limit tests pass their own stale limit and table limit.
 */
#include "multi_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fake_clock.h"
#include "multi_packet_join_table.h"
#include "offload_op_message.h"
#include "offload_test_log.h"

namespace Zok::Offload {
namespace {

// Packets carry the type plus 1024; the joined message gives back the plain type, as the round
// trip checks.
constexpr uint32_t kRunPacketType = OFFLOAD_OP_FUNC_RUN + kMultiPacketTypeOffset;

std::vector<uint8_t> Pattern(uint64_t size)
{
    std::vector<uint8_t> data(size);
    for (uint64_t i = 0; i < size; ++i) {
        // Byte 0 is 1, not the 0 of a zeroed buffer, and the i / 251 term breaks the 256-byte
        // period of i * 7, so misplaced data is unlikely to compare equal. Example: byte 251 is
        // (1757 + 1 + 1) mod 256 = 223.
        data[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
    }
    return data;
}

// One 256-byte packet on the heap, exactly as long as the link delivers it,
// so a read past its end is caught by the address sanitizer.
using Packet = std::unique_ptr<uint8_t[]>;

Packet MakePacket(uint32_t type, uint32_t msgId, uint64_t size = kLinkMessageSize)
{
    // The () zero-fills the buffer; a size under 8 gets only the header bytes that fit.
    Packet packet(new uint8_t[size]());
    OffloadOpMessage header{type, msgId};
    std::memcpy(packet.get(), &header, std::min<uint64_t>(size, sizeof(header)));
    return packet;
}

Packet FirstPacket(uint32_t msgId, uint32_t numPacket, uint64_t size = kLinkMessageSize)
{
    Packet packet = MakePacket(kRunPacketType, msgId, size);
    // The count is written only when the buffer reaches the first data byte, so the short first
    // packets of the refusal cases carry none.
    if (size >= kFirstPacketDataOffset) {
        std::memcpy(packet.get() + kPacketCountOffset, &numPacket, sizeof(numPacket));
    }
    return packet;
}

// The packets the host sends for data of the given size.
std::vector<Packet> Split(const std::vector<uint8_t>& data, uint32_t msgId)
{
    std::vector<Packet> packets;
    // Every call gets the same data and size; FillMultiPacket takes the slice for the index.
    uint64_t numPacket = MultiPacketCount(data.size());
    for (uint64_t index = 0; index < numPacket; ++index) {
        Packet packet = MakePacket(kRunPacketType, msgId);
        EXPECT_EQ(FillMultiPacket(data.data(), data.size(), index, packet.get(), kLinkMessageSize), ZOK_SUCCESS);
        packets.push_back(std::move(packet));
    }
    return packets;
}

TEST(OffloadMultiPacketSplit, PacketCountFollowsDataSize)
{
    struct Case {
        uint64_t size;
        uint64_t packets;
        bool multi;
    } cases[] = {
        {0, 1, false},   {244, 1, false}, {245, 2, true},  {246, 2, true},  {492, 2, true},
        {493, 3, true},  {740, 3, true},  {741, 4, true},  {800, 4, true},  {988, 4, true},
        {989, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Worked case: 493 bytes leave 249 after the first 244; 249 needs two 248-byte later
        // packets, three in all.
        EXPECT_EQ(MultiPacketCount(c.size), c.packets);
        EXPECT_EQ(NeedsMultiPacket(c.size), c.multi);
        // The capacity always holds the data, with less than one later packet to spare.
        EXPECT_GE(MultiPacketCapacity(c.packets), c.size);
        EXPECT_LT(MultiPacketCapacity(c.packets) - c.size, kNextPacketData);
    }
    // The count is computed, not refused, even for the largest 64-bit size.
    EXPECT_EQ(MultiPacketCount(std::numeric_limits<uint64_t>::max()),
              std::numeric_limits<uint64_t>::max() / kNextPacketData + 1);
}

TEST(OffloadMultiPacketSplit, RunArgumentsFitOneMessageUpTo28)
{
    struct Case {
        uint64_t args;
        uint64_t dataSize;
        bool multi;
        uint64_t packets;
    } cases[] = {{28, 240, false, 1}, {29, 248, true, 2}, {59, 488, true, 2}, {60, 496, true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // 28 arguments give 16 + 224 = 240 bytes, 248 with the header; 29 give 248, more than the
        // 244 data bytes of a first packet, so NeedsMultiPacket reports a split.
        std::vector<uint64_t> words(c.args, 0x1122334455667788ULL);
        RunData* runData = nullptr;
        ASSERT_EQ(Create(RunRequest{0xabcdef, words.data(), c.args}, runData), ZOK_SUCCESS);
        EXPECT_EQ(GetRunDataSize(*runData), c.dataSize);
        EXPECT_EQ(NeedsMultiPacket(GetRunDataSize(*runData)), c.multi);
        if (!c.multi) {
            EXPECT_LE(kOpHeaderSize + GetRunDataSize(*runData), kLinkMessageSize);
        } else {
            EXPECT_EQ(MultiPacketCount(GetRunDataSize(*runData)), c.packets);
        }
        Free(runData);
    }
}

TEST(OffloadMultiPacketSplit, FunctionNamesFitOneMessageUpTo239Characters)
{
    for (uint64_t nameLen : {239u, 240u}) {
        // 239 characters plus the length field and NUL make 244, the most that stays one message.
        std::string name(nameLen, 'f');
        GetFuncData* data = nullptr;
        ASSERT_EQ(Create(NameRequest{name.c_str(), nameLen}, data), ZOK_SUCCESS);
        EXPECT_EQ(GetFuncDataSize(*data), nameLen + 5);
        EXPECT_EQ(NeedsMultiPacket(GetFuncDataSize(*data)), nameLen == 240);
        Free(data);
    }
}

TEST(OffloadMultiPacketSplit, PacketsCarryCountThenDataAtFixedPlaces)
{
    std::vector<uint8_t> data = Pattern(493);
    std::vector<Packet> packets = Split(data, 77);
    ASSERT_EQ(packets.size(), 3u);

    uint32_t count = 0;
    // The count sits at offset 8; the first packet's data starts at 12, later packets' at 8.
    std::memcpy(&count, packets[0].get() + 8, sizeof(count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(packets[0].get() + 12, data.data(), 244), 0);
    EXPECT_EQ(std::memcmp(packets[1].get() + 8, data.data() + 244, 248), 0);
    // The last packet carries the one remaining byte; the header stays the caller's.
    EXPECT_EQ(packets[2].get()[8], data[492]);
    for (const Packet& packet : packets) {
        OffloadOpMessage header{};
        std::memcpy(&header, packet.get(), sizeof(header));
        EXPECT_EQ(header.offloadOpType, kRunPacketType);
        EXPECT_EQ(header.msgId, 77u);
    }
}

TEST(OffloadMultiPacketSplit, ShortLastPacketLeavesTheRestOfTheBufferAlone)
{
    // The host refills one buffer for every packet; what follows the last
    // packet's data is whatever the packet before left there.
    std::vector<uint8_t> data = Pattern(493);
    Packet packet = MakePacket(kRunPacketType, 8);
    // Marks every byte after the header so any byte FillMultiPacket writes shows.
    std::memset(packet.get() + 8, 0xaa, kLinkMessageSize - 8);
    ASSERT_EQ(FillMultiPacket(data.data(), data.size(), 2, packet.get(), kLinkMessageSize), ZOK_SUCCESS);
    EXPECT_EQ(packet.get()[8], data[492]);
    EXPECT_TRUE(std::all_of(packet.get() + 9, packet.get() + kLinkMessageSize, [](uint8_t b) { return b == 0xaa; }));
}

TEST(OffloadMultiPacketSplit, RefusesIndexPastLastPacketAndShortBuffer)
{
    std::vector<uint8_t> data = Pattern(245);
    Packet packet = MakePacket(kRunPacketType, 1);
    // 245 bytes need only packets 0 and 1, so index 2 is refused; a 255-byte buffer is refused
    // even for packet 1, whose one byte would fit.
    EXPECT_EQ(FillMultiPacket(data.data(), data.size(), 2, packet.get(), kLinkMessageSize),
              ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(FillMultiPacket(data.data(), data.size(), 1, packet.get(), kLinkMessageSize - 1),
              ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(FillMultiPacket(nullptr, data.size(), 0, packet.get(), kLinkMessageSize), ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(FillMultiPacket(data.data(), data.size(), 0, nullptr, kLinkMessageSize), ZOK_ERROR_INVALID_ARGUMENT);
}

// Joins the packets one by one; the message must complete exactly at the last.
JoinedMessage Join(const std::vector<Packet>& packets)
{
    JoinedMessage joined;
    // Complete must stay false before each later packet, so a message that finishes early fails at
    // the next packet.
    EXPECT_EQ(JoinFirstPacket(packets[0].get(), kLinkMessageSize, joined), ZOK_SUCCESS);
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_FALSE(joined.Complete()) << "packet " << i;
        EXPECT_EQ(JoinNextPacket(joined, packets[i].get(), kLinkMessageSize), ZOK_SUCCESS);
    }
    EXPECT_TRUE(joined.Complete());
    return joined;
}

TEST(OffloadMultiPacketJoin, SplitThenJoinRoundTripsEverySizeUpTo800)
{
    for (uint64_t size = 0; size <= 800; ++size) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data = Pattern(size);
        // The size doubles as msgId, checking that the first packet's id survives for every size
        // 0..800.
        JoinedMessage joined = Join(Split(data, static_cast<uint32_t>(size)));
        // The joined buffer spans the whole capacity: position and bytes both reach it, though
        // only size data bytes are compared.
        uint64_t capacity = MultiPacketCapacity(MultiPacketCount(size));
        ASSERT_EQ(joined.capacity, capacity);
        ASSERT_EQ(joined.position, capacity);
        ASSERT_EQ(joined.bytes.size(), kOpHeaderSize + capacity);
        EXPECT_EQ(joined.Message()->offloadOpType, static_cast<uint32_t>(OFFLOAD_OP_FUNC_RUN));
        EXPECT_EQ(joined.Message()->msgId, size);
        ASSERT_TRUE(size == 0 || std::memcmp(joined.Data(), data.data(), size) == 0);
    }
}

TEST(OffloadMultiPacketJoin, BoundarySizesJoinWithTheirCapacity)
{
    struct Case {
        uint64_t size;
        uint64_t capacity;
    } cases[] = {{244, 244}, {245, 492}, {492, 492}, {493, 740}, {740, 740}, {741, 988}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> data = Pattern(c.size);
        JoinedMessage joined = Join(Split(data, 5));
        EXPECT_EQ(joined.capacity, c.capacity);
        EXPECT_EQ(std::memcmp(joined.Data(), data.data(), c.size), 0);
    }
}

TEST(OffloadMultiPacketJoin, RefusesMalformedFirstPackets)
{
    struct Case {
        const char* what;
        uint32_t type;
        uint32_t numPacket;
        uint64_t packetSize;
    } cases[] = {
        {"packet count 0", kRunPacketType, 0, kLinkMessageSize},
        {"count whose size overflows 32 bits", kRunPacketType, std::numeric_limits<uint32_t>::max(), kLinkMessageSize},
        {"first count over 32 bits", kRunPacketType, 17318417, kLinkMessageSize},
        {"not a packet type", OFFLOAD_OP_FUNC_RUN, 2, kLinkMessageSize},
        {"truncated packet", kRunPacketType, 2, kLinkMessageSize - 1},
        {"header only", kRunPacketType, 2, kOpHeaderSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case breaks one rule: count 0; a count whose capacity passes 2^32 - 1 (17318417
        // gives 244 + 17318416 x 248 = 4294967412); a type without the 1024 offset; a packet under
        // 256 bytes; a bare header.
        Packet packet = MakePacket(c.type, 9, c.packetSize);
        if (c.packetSize >= kFirstPacketDataOffset) {
            std::memcpy(packet.get() + kPacketCountOffset, &c.numPacket, sizeof(c.numPacket));
        }
        JoinedMessage joined;
        EXPECT_EQ(JoinFirstPacket(packet.get(), c.packetSize, joined), ZOK_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(joined.bytes.empty());
    }
}

TEST(OffloadMultiPacketJoin, LargestCountWithin32BitsIsAcceptedWithoutReservingItAll)
{
    // 244 + (n - 1) x 248 <= 2^32 - 1 for n = 17318416.
    constexpr uint32_t kLargest = 17318416;
    // 17318416 packets give 244 + 17318415 x 248 = 4294967164, within 2^32 - 1; one more passes
    // it.
    ASSERT_LE(MultiPacketCapacity(kLargest), std::numeric_limits<uint32_t>::max());
    ASSERT_GT(MultiPacketCapacity(kLargest + 1), std::numeric_limits<uint32_t>::max());
    Packet packet = FirstPacket(3, kLargest);
    JoinedMessage joined;
    ASSERT_EQ(JoinFirstPacket(packet.get(), kLinkMessageSize, joined), ZOK_SUCCESS);
    EXPECT_EQ(joined.capacity, MultiPacketCapacity(kLargest));
    // Memory follows the bytes received, not the count announced.
    EXPECT_LE(joined.bytes.capacity(), 2u * kLinkMessageSize);
}

TEST(OffloadMultiPacketJoin, RefusesTruncatedLaterPacketWithoutReadingPastIt)
{
    Packet first = FirstPacket(4, 3);
    JoinedMessage joined;
    ASSERT_EQ(JoinFirstPacket(first.get(), kLinkMessageSize, joined), ZOK_SUCCESS);
    // Sizes below the header, the header alone and one byte short of 256 are all refused, and
    // position stays at the first packet's 244.
    for (uint64_t size : {uint64_t{0}, uint64_t{7}, uint64_t{8}, uint64_t{255}}) {
        SCOPED_TRACE(size);
        Packet later = MakePacket(kRunPacketType, 4, std::max<uint64_t>(size, 1));
        EXPECT_EQ(JoinNextPacket(joined, later.get(), size), ZOK_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(joined.position, kFirstPacketData);
    }
}

TEST(OffloadMultiPacketJoin, CountOfOneCompletesWithTheFirstPacket)
{
    // No sender announces fewer than 2 packets; one that does gets a message of
    // the first packet's 244 bytes, and nothing more is joined to it.
    Packet first = FirstPacket(6, 1);
    JoinedMessage joined;
    ASSERT_EQ(JoinFirstPacket(first.get(), kLinkMessageSize, joined), ZOK_SUCCESS);
    // Count 1 gives capacity 244, which the first packet already fills.
    EXPECT_TRUE(joined.Complete());
    EXPECT_EQ(joined.bytes.size(), kOpHeaderSize + kFirstPacketData);
    Packet later = MakePacket(kRunPacketType, 6);
    EXPECT_EQ(JoinNextPacket(joined, later.get(), kLinkMessageSize), ZOK_ERROR_INVALID_ARGUMENT);
}

// Each test owns a fake clock that the table reads; complete receives a finished message.
class OffloadJoinTable : public ::testing::Test {
protected:
    ZokTest::FakeClock clock;
    MultiPacketJoinTable table{clock};
    std::unique_ptr<JoinedMessage> complete;
};

TEST_F(OffloadJoinTable, DeliversOnceAfterTheLastPacket)
{
    std::vector<uint8_t> data = Pattern(600);
    std::vector<Packet> packets = Split(data, 11);
    ASSERT_EQ(packets.size(), 3u);
    for (size_t i = 0; i < packets.size(); ++i) {
        // 600 bytes need three packets (492 < 600 <= 740); the message comes out only with the
        // third, and no entry remains.
        ASSERT_EQ(table.Receive(packets[i].get(), kLinkMessageSize, complete), ZOK_SUCCESS);
        EXPECT_EQ(complete != nullptr, i + 1 == packets.size());
    }
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(complete->Message()->offloadOpType, static_cast<uint32_t>(OFFLOAD_OP_FUNC_RUN));
    EXPECT_EQ(std::memcmp(complete->Data(), data.data(), data.size()), 0);
}

TEST_F(OffloadJoinTable, InterleavedMessagesJoinByMessageId)
{
    std::vector<uint8_t> a = Pattern(300);
    std::vector<uint8_t> b(500, 0x5a);
    std::vector<Packet> pa = Split(a, 1);
    std::vector<Packet> pb = Split(b, 2);
    // Entries are keyed by msgId: a (300 bytes, 2 packets) and b (500 bytes, 3 packets) are held
    // side by side until each gets its last packet.
    ASSERT_EQ(table.Receive(pa[0].get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    ASSERT_EQ(table.Receive(pb[0].get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    ASSERT_EQ(table.Receive(pb[1].get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    EXPECT_EQ(table.Size(), 2u);
    ASSERT_EQ(table.Receive(pa[1].get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->Message()->msgId, 1u);
    EXPECT_EQ(std::memcmp(complete->Data(), a.data(), a.size()), 0);
    ASSERT_EQ(table.Receive(pb[2].get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(std::memcmp(complete->Data(), b.data(), b.size()), 0);
}

TEST_F(OffloadJoinTable, LaterPacketWithUnknownIdStartsANewMessage)
{
    // Its first four data bytes are read as the packet count: here 2.
    Packet stray = FirstPacket(40, 2);
    // No entry exists for id 40, so Receive treats the packet as a first packet and opens a
    // message.
    ASSERT_EQ(table.Receive(stray.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    EXPECT_EQ(complete, nullptr);
    EXPECT_EQ(table.Size(), 1u);
}

TEST_F(OffloadJoinTable, RefusedPacketsAreAnsweredAndLeaveNothingBehind)
{
    Packet zero = FirstPacket(50, 0);
    // A refused first packet adds no entry.
    EXPECT_EQ(table.Receive(zero.get(), kLinkMessageSize, complete), ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(table.Size(), 0u);

    Packet first = FirstPacket(51, 3);
    ASSERT_EQ(table.Receive(first.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    Packet shortLater = MakePacket(kRunPacketType, 51, 100);
    // A refused later packet discards its whole message, so message 51 is gone.
    EXPECT_EQ(table.Receive(shortLater.get(), 100, complete), ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(complete, nullptr);

    Packet headerless = MakePacket(kRunPacketType, 52, 4);
    EXPECT_EQ(table.Receive(headerless.get(), 4, complete), ZOK_ERROR_INVALID_ARGUMENT);

    // A single message is not a packet, even under the id of one being joined.
    Packet pending = FirstPacket(53, 2);
    ASSERT_EQ(table.Receive(pending.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    Packet single = MakePacket(OFFLOAD_OP_FUNC_RUN, 53);
    // A type without the offset is refused, and message 53 keeps its entry.
    EXPECT_EQ(table.Receive(single.get(), kLinkMessageSize, complete), ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(table.Size(), 1u);
}

TEST_F(OffloadJoinTable, UnfinishedMessageIsDroppedAfterStaleLimit)
{
    Packet first = FirstPacket(60, 3);
    ASSERT_EQ(table.Receive(first.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    // An age of exactly kJoinStaleLimit is not yet stale; only an age past it is dropped.
    clock.Advance(kJoinStaleLimit);
    EXPECT_EQ(table.DropStale(), 0u);
    // A packet keeps its message fresh.
    Packet second = MakePacket(kRunPacketType, 60);
    ASSERT_EQ(table.Receive(second.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    clock.Advance(kJoinStaleLimit);
    EXPECT_EQ(table.Size(), 1u);
    clock.Advance(std::chrono::milliseconds(1));
    // The next packet of any message finds the stale one gone.
    Packet other = FirstPacket(61, 2);
    // Receive drops message 60, now 1 ms past the limit, before opening 61, so one entry remains.
    ASSERT_EQ(table.Receive(other.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    EXPECT_EQ(table.Size(), 1u);
    clock.Advance(kJoinStaleLimit + std::chrono::seconds(1));
    // DropStale returns how many messages it removed.
    EXPECT_EQ(table.DropStale(), 1u);
    EXPECT_EQ(table.Size(), 0u);
}

TEST(OffloadJoinTableLimit, FullTableRefusesTheNextFirstPacketWith1003AndLogsIt)
{
    ZokTest::FakeClock clock;
    constexpr size_t limit = 3;
    MultiPacketJoinTable table{clock, kJoinStaleLimit, limit};
    std::unique_ptr<JoinedMessage> complete;
    // Each first packet announces 2 packets, so all three stay unfinished and fill the table.
    for (uint32_t id = 1; id <= limit; ++id) {
        Packet first = FirstPacket(id, 2);
        ASSERT_EQ(table.Receive(first.get(), kLinkMessageSize, complete), ZOK_SUCCESS) << id;
    }
    size_t mark = OffloadTest::TestLog::Get().Mark();
    Packet refused = FirstPacket(9, 2);
    EXPECT_EQ(table.Receive(refused.get(), kLinkMessageSize, complete), ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(table.Size(), limit);
    EXPECT_NE(OffloadTest::TestLog::Get().Since(mark).find(
                  "Too many unfinished multi packet messages, limit = 3, msgId = 9"),
              std::string::npos);
    // A message that needs no slot still passes, and a finished one frees its slot.
    Packet single = FirstPacket(10, 1);
    // Count 1 completes at once and needs no slot, so it passes a full table.
    EXPECT_EQ(table.Receive(single.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    EXPECT_NE(complete, nullptr);
    Packet last = MakePacket(kRunPacketType, 2);
    // The second packet of message 2 finishes it and frees a slot, so message 9's first packet
    // then fits.
    ASSERT_EQ(table.Receive(last.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(table.Receive(refused.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    EXPECT_EQ(table.Size(), limit);
}

TEST(OffloadJoinTableLimit, StaleMessagesGoOldestFirstAndARefreshedOneStays)
{
    ZokTest::FakeClock clock;
    MultiPacketJoinTable table{clock};
    std::unique_ptr<JoinedMessage> complete;
    // Messages 1, 2 and 3 start at 0 s, 10 s and 20 s; the clock ends at 30 s.
    for (uint32_t id = 1; id <= 3; ++id) {
        Packet first = FirstPacket(id, 5);
        ASSERT_EQ(table.Receive(first.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
        clock.Advance(std::chrono::seconds(10));
    }
    // Message 1 hears again: now the youngest.
    Packet more = MakePacket(kRunPacketType, 1);
    ASSERT_EQ(table.Receive(more.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    // Now 25 s past the limit: messages 2 and 3 are limit + 15 s and limit + 5 s old, message 1
    // only limit - 5 s.
    clock.Advance(kJoinStaleLimit - std::chrono::seconds(5));
    EXPECT_EQ(table.DropStale(), 2u) << "messages 2 and 3";
    EXPECT_EQ(table.Size(), 1u);
    Packet again = MakePacket(kRunPacketType, 1);
    // Message 1 announced 5 packets and has had 3, so it is not complete.
    ASSERT_EQ(table.Receive(again.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
    EXPECT_EQ(complete, nullptr) << "message 1 is still being joined";
}

// The stale check before each packet looks only at the oldest message: a
// packet costs about the same with thousands of unfinished messages waiting
// as with a few.
TEST(OffloadJoinTableLimit, PacketCostDoesNotGrowWithTheUnfinishedMessages)
{
    constexpr uint32_t packets = 20000;
    // Count 0xFFFF keeps every message unfinished: ids 0..15 each get 20000 / 16 = 1250 later
    // packets. The table limit equals the unfinished count so all fit, and the fake clock never
    // moves, so nothing goes stale.
    auto timePackets = [](uint32_t unfinished) {
        ZokTest::FakeClock clock;
        MultiPacketJoinTable table{clock, kJoinStaleLimit, unfinished};
        std::unique_ptr<JoinedMessage> complete;
        for (uint32_t id = 0; id < unfinished; ++id) {
            Packet first = FirstPacket(id, 0xFFFF);
            EXPECT_EQ(table.Receive(first.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
        }
        Packet next = MakePacket(kRunPacketType, 0);
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < packets; ++i) {
            reinterpret_cast<OffloadOpMessage*>(next.get())->msgId = i % 16;
            EXPECT_EQ(table.Receive(next.get(), kLinkMessageSize, complete), ZOK_SUCCESS);
        }
        return std::chrono::steady_clock::now() - start;
    };
    auto few = timePackets(16);
    auto many = timePackets(20000);
    // The bound is ten times the 16-message time plus 50 ms.
    EXPECT_LT(many, 10 * few + std::chrono::milliseconds(50))
        << std::chrono::duration_cast<std::chrono::microseconds>(few).count() << " us with 16, "
        << std::chrono::duration_cast<std::chrono::microseconds>(many).count() << " us with 20000";
}

}  // namespace
}  // namespace Zok::Offload
