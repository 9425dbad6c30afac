// Frame heads on the wire, their size rules and checks, the builders,
// receive buffers, the epoll wrappers and the wall-clock helpers.
#include "link_comm_socket.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "../../../common/tests/zok_log_capture.h"
#include "link_comm_epoll.h"

using namespace Zok::Offload::Socket;

namespace {

// Copies n bytes from p into a vector, so raw head bytes can be compared with an expected list
// element by element.
std::vector<uint8_t> Bytes(const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// A request head laid over a buffer as a receiver sees it.
LinkReqHead ReqHead(uint16_t opCode, uint32_t length)
{
    // Zero-initialising first leaves the flag and context bytes zero, so only magic, operation and
    // length vary between cases.
    LinkReqHead head{};
    head.SetMagic(kLinkReqMagic);
    head.SetOpCode(opCode);
    head.SetLength(length);
    return head;
}

// One row of the size table: a head's operation and length, and the frame size GetSize must
// return, or -1 when the head is refused.
struct ReqSizeCase {
    uint16_t opCode;
    uint32_t length;
    int size;
};

}  // namespace

TEST(LinkReqHeadTest, SizeFollowsTheOperationsLengthRule)
{
    // Size is the 16-byte head plus the length, so Pio 256 gives 272. Pio, GetQueue and PutQueue
    // accept only 256, DmaRead only its 24-byte descriptor, and DmaWrite the descriptor plus 0 to
    // 524288 data bytes, so 524312 gives 524328 and one byte more is refused. Operation codes 0, 6
    // and 0xFFFF are refused at any length.
    const ReqSizeCase cases[] = {
        {Pio, 256, 272},
        {Pio, 255, -1},
        {Pio, 257, -1},
        {Pio, 0, -1},
        {GetQueue, 256, 272},
        {GetQueue, 24, -1},
        {PutQueue, 256, 272},
        {PutQueue, 4, -1},
        {DmaRead, 24, 40},
        {DmaRead, 25, -1},
        {DmaRead, 0, -1},
        {DmaWrite, 24, 40},
        {DmaWrite, 25, 41},
        // A write shorter than its descriptor cannot be read.
        {DmaWrite, 23, -1},
        {DmaWrite, 0, -1},
        {DmaWrite, 524312, 524328},
        {DmaWrite, 524313, -1},
        {DmaWrite, 0xFFFFFFFFu, -1},
        {0, 256, -1},
        {6, 256, -1},
        {0xFFFF, 24, -1},
    };
    // The capture is made per case, so each case's log is checked on its own.
    for (const auto& c : cases) {
        ZokTest::LogCapture log;
        LinkReqHead head = ReqHead(c.opCode, c.length);
        EXPECT_EQ(head.GetSize(), c.size) << "opCode=" << c.opCode << " length=" << c.length;
        // Every refused head logs the abnormal line, and no accepted head logs it.
        EXPECT_EQ(log.Contains("[LINK]Link req head abnormal."), c.size == -1)
            << "opCode=" << c.opCode << " length=" << c.length;
    }
}

TEST(LinkReqHeadTest, SizeNeedsOnlyTheFirstEightBytes)
{
    // Magic, flag, then the operation in bytes 2 and 3 and the length in bytes 4 to 7,
    // little-endian: operation 1 and length 0,1,0,0, which is 256.
    uint8_t bytes[kLinkHeadSizePrefix] = {'Q', 0, 1, 0, 0, 1, 0, 0};
    // Only the prefix bytes exist, so decoding operation and length from them shows a receiver can
    // size a frame before the context has arrived.
    const auto* head = reinterpret_cast<const LinkReqHead*>(bytes);
    EXPECT_EQ(head->OpCode(), Pio);
    EXPECT_EQ(head->Length(), 256u);
}

namespace {

// descLength and count go into the descriptor, carried is how many data bytes follow it in the
// frame, and accepted is the verdict CheckDmaDesc must give.
struct DmaCase {
    const char* name;
    uint16_t opCode;
    uint32_t descLength;
    uint32_t count;
    uint32_t carried;
    bool accepted;
};

}  // namespace

TEST(LinkReqHeadTest, DmaDescriptorIsCheckedAgainstTheFrame)
{
    // A read is accepted for any descriptor length up to 524288. A write is accepted only when
    // count equals the bytes carried and does not exceed the descriptor length: 200 claimed
    // against 100 carried fails, and so do 100 bytes carried into a 50-byte range.
    const DmaCase cases[] = {
        {"read of the most bytes", DmaRead, 524288, 0, 0, true},
        {"read of one byte more", DmaRead, 524289, 0, 0, false},
        {"read of 4 GiB", DmaRead, 0xFFFFFFFFu, 0, 0, false},
        {"read of nothing", DmaRead, 0, 0, 0, true},
        {"write of exactly what follows", DmaWrite, 100, 100, 100, true},
        {"write into a larger range", DmaWrite, 4096, 100, 100, true},
        {"write of the most bytes", DmaWrite, 524288, 524288, 524288, true},
        {"write claiming more than follows", DmaWrite, 200, 200, 100, false},
        {"write claiming less than follows", DmaWrite, 200, 50, 100, false},
        {"write beyond its range", DmaWrite, 50, 100, 100, false},
        {"empty write", DmaWrite, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        // A read frame holds only the descriptor, while a write frame holds the descriptor
        // followed by the carried bytes.
        uint32_t length = c.opCode == DmaRead ? LinkDmaDesc::kSize : LinkDmaDesc::kSize + c.carried;
        LinkReqHead* req = LinkReqHead::CreateSocketReq(c.opCode, static_cast<int>(length), nullptr, 0);
        ASSERT_NE(req, nullptr);
        req->Dma()->SetLength(c.descLength);
        req->Dma()->SetCount(c.count);
        // The head must size correctly first, so any refusal below comes from the descriptor check
        // alone.
        ASSERT_GT(req->GetSize(), 0) << c.name;
        // Created after the frame is built, so only what CheckDmaDesc logs is seen.
        ZokTest::LogCapture log;
        EXPECT_EQ(req->CheckDmaDesc(), c.accepted) << c.name;
        EXPECT_EQ(log.Contains("[LINK]Dma"), !c.accepted) << c.name;
        LinkReqHead::DestroySocketReq(req);
    }
}

TEST(LinkReqHeadTest, NonDmaRequestsPassTheDescriptorCheck)
{
    LinkReqHead* req = LinkReqHead::CreateSocketReq(Pio, 256, nullptr, 0);
    ASSERT_NE(req, nullptr);
    // A payload of 0xFF bytes, read as a descriptor, would fail every limit, so passing shows the
    // check leaves other operations' payloads alone.
    memset(req->Payload(), 0xFF, 256);
    EXPECT_TRUE(req->CheckDmaDesc());
    LinkReqHead::DestroySocketReq(req);
}

TEST(LinkReqHeadTest, BuilderWritesALittleEndianHead)
{
    int marker = 0;
    // The length becomes 0x0304, the context is the address of marker, and the flag is 1.
    LinkReqHead* req = LinkReqHead::CreateSocketReq(DmaWrite, 0x01020304 & 0xFFFF, &marker, 1);
    ASSERT_NE(req, nullptr);
    uint64_t ctx = reinterpret_cast<uintptr_t>(&marker);
    // Magic, flag 1, operation 3 in two bytes and length 0x0304 in four little-endian bytes,
    // followed by the eight context bytes, lowest first.
    std::vector<uint8_t> expected = {'Q', 1, 3, 0, 0x04, 0x03, 0, 0};
    for (int i = 0; i < 8; ++i) {
        expected.push_back(static_cast<uint8_t>(ctx >> (8 * i)));
    }
    EXPECT_EQ(Bytes(req->raw, LinkReqHead::kSize), expected);
    EXPECT_EQ(req->Context(), ctx);
    EXPECT_EQ(req->Flag(), 1);
    EXPECT_EQ(req->Length(), 0x0304u);
    LinkReqHead::DestroySocketReq(req);
}

TEST(LinkReqHeadTest, FieldsDecodeFromWireBytes)
{
    // Operation 2 with length 24 is a DmaRead carrying only its descriptor, so the frame is 16 +
    // 24 = 40 bytes; the context is read lowest byte first.
    const uint8_t wire[16] = {'Q', 0, 2, 0, 24, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    const auto* head = reinterpret_cast<const LinkReqHead*>(wire);
    EXPECT_EQ(head->Magic(), kLinkReqMagic);
    EXPECT_EQ(head->OpCode(), DmaRead);
    EXPECT_EQ(head->Length(), 24u);
    EXPECT_EQ(head->Context(), 0x1122334455667788ull);
    EXPECT_EQ(head->GetSize(), 40);

    // Length sits in bytes 0 to 3, count in 4 to 7, the host address in 8 to 15 and the device
    // address in 16 to 23, each little-endian.
    const uint8_t desc[24] = {1, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0};
    const auto* dma = reinterpret_cast<const LinkDmaDesc*>(desc);
    EXPECT_EQ(dma->Length(), 0x0201u);
    EXPECT_EQ(dma->Count(), 0u);
    EXPECT_EQ(dma->HostAddr(), 0x8000000000000001ull);
    EXPECT_EQ(dma->DevAddr(), 0xDEADBEEFull);
}

TEST(LinkReqHeadTest, BuilderRefusesANegativeLengthAndAcceptsZero)
{
    ZokTest::LogCapture log;
    // A negative length yields no frame and logs the refused value.
    EXPECT_EQ(LinkReqHead::CreateSocketReq(Pio, -1, nullptr, 0), nullptr);
    EXPECT_TRUE(log.Contains("[LINK]Create socket req, dataLen=-1 is ERR."));
    LinkReqHead* bare = LinkReqHead::CreateSocketReq(GetQueue, 0, nullptr, 0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->Length(), 0u);
    EXPECT_EQ(bare->Magic(), 'Q');
    LinkReqHead::DestroySocketReq(bare);
    // Destroying a null request is accepted and does nothing visible.
    LinkReqHead::DestroySocketReq(nullptr);
}

namespace {

struct RespSizeCase {
    uint8_t magic;
    uint32_t length;
    int size;
};

}  // namespace

TEST(LinkRespHeadTest, SizeIsRefusedBeyondWhatAFrameMayCarry)
{
    // A response head is 24 bytes. A data answer 'q' may carry 0 to 524288 bytes, so 524288 gives
    // 524312, while a status answer 'a' may carry none. The request magic 'Q' and a zero magic are
    // refused.
    const RespSizeCase cases[] = {
        {'q', 0, 24},
        {'q', 524288, 524312},
        {'q', 524289, -1},
        {'q', 0xFFFFFFFFu, -1},
        {'a', 0, 24},
        // A status answer carries no data.
        {'a', 1, -1},
        {'Q', 0, -1},
        {0, 0, -1},
    };
    for (const auto& c : cases) {
        LinkRespHead head{};
        head.SetMagic(c.magic);
        head.SetLength(c.length);
        ZokTest::LogCapture log;
        EXPECT_EQ(head.GetSize(), c.size) << "magic=" << int(c.magic) << " length=" << c.length;
        // Count rather than Contains, because one GetSize call must log a refusal exactly once.
        EXPECT_EQ(log.Count("[LINK]Link resp head abnormal."), c.size == -1 ? 1u : 0u)
            << "magic=" << int(c.magic) << " length=" << c.length;
    }
}

TEST(LinkRespHeadTest, StatusBuilderWritesALittleEndianAnswer)
{
    // The arguments are the result, the status and the context.
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(0x0102030405060708ul, 0xA1B2, reinterpret_cast<void*>(0x55));
    ASSERT_NE(resp, nullptr);
    // Magic 'a', a zero byte, status 0xA1B2 low byte first and a zero length, then the result and
    // the context, each eight bytes with the lowest first.
    std::vector<uint8_t> expected = {'a', 0,    0xB2, 0xA1, 0,    0, 0, 0, 8, 7, 6, 5,
                                     4,   3,    2,    1,    0x55, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(resp->raw, LinkRespHead::kSize), expected);
    EXPECT_EQ(resp->GetSize(), 24);
    LinkRespHead::DestroySocketResp(resp);
}

TEST(LinkRespHeadTest, DataBuilderLeavesStatusAndResultZero)
{
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(300, reinterpret_cast<void*>(0x1234));
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Magic(), 'q');
    EXPECT_EQ(resp->raw[1], 0);
    EXPECT_EQ(resp->Status(), 0);
    EXPECT_EQ(resp->Result(), 0u);
    EXPECT_EQ(resp->Length(), 300u);
    EXPECT_EQ(resp->Context(), 0x1234u);
    // The 24-byte head plus 300 data bytes.
    EXPECT_EQ(resp->GetSize(), 324);
    LinkRespHead::DestroySocketResp(resp);
}

TEST(LinkRespHeadTest, DataBuilderRefusesANegativeLengthAndAcceptsZero)
{
    ZokTest::LogCapture log;
    EXPECT_EQ(LinkRespHead::CreateSocketResp(-1, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("[LINK]dma len abnormal."));
    LinkRespHead* bare = LinkRespHead::CreateSocketResp(0, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->GetSize(), 24);
    LinkRespHead::DestroySocketResp(bare);
    LinkRespHead::DestroySocketResp(nullptr);
}

TEST(RecvBuffTest, AllocatesFourMiBAndFreesOnce)
{
    RecvBuff buff;
    // recvSize is 4194304 bytes, 4 MiB, before any memory is allocated.
    EXPECT_EQ(buff.recvSize, 4194304);
    ASSERT_EQ(InitRecvBuffMem(&buff.recvBuf), 0);
    ASSERT_NE(buff.recvBuf, nullptr);
    // The whole block is usable.
    memset(buff.recvBuf, 0x5A, buff.recvSize);
    FreeRecvBuffMem(&buff.recvBuf);
    EXPECT_EQ(buff.recvBuf, nullptr);
    // A second free of a pointer that is already null leaves it null.
    FreeRecvBuffMem(&buff.recvBuf);
    EXPECT_EQ(buff.recvBuf, nullptr);
}

TEST(LinkTimeTest, WholeUnitsSinceTheEpochCutTheFraction)
{
    using namespace std::chrono;
    system_clock::time_point minute5 = system_clock::time_point(minutes(5));
    // 5 minutes plus 59.9 s is still minute 5, because the fraction is cut, not rounded.
    EXPECT_EQ(ToTimeMin(minute5 + milliseconds(59900)), 5);
    EXPECT_EQ(ToTimeMin(minute5 + seconds(60)), 6);
    // 300000 ms plus 1.999 ms is cut to 300001.
    EXPECT_EQ(ToTimeMs(minute5 + microseconds(1999)), 300001);
    int64_t before = ToTimeMs(system_clock::now());
    int64_t now = GetCurrentTimeMs();
    EXPECT_GE(now, before);
    EXPECT_EQ(GetCurrentTimeMin(), now / 60000);
}

TEST(LinkEpollTest, EventNamesItsDescriptor)
{
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    int eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_EQ(AddEpollEvent(epollFd, eventFd, EPOLLIN), 0);
    uint64_t one = 1;
    // Adding 1 to the eventfd counter, an 8-byte write, makes it readable.
    ASSERT_EQ(write(eventFd, &one, sizeof(one)), 8);
    epoll_event event{};
    ASSERT_EQ(epoll_wait(epollFd, &event, 1, 1000), 1);
    EXPECT_EQ(event.data.fd, eventFd);

    DeleteEpollEvent(epollFd, eventFd, EPOLLIN);
    // The counter is still set, so seeing no event shows the descriptor is no longer watched.
    EXPECT_EQ(epoll_wait(epollFd, &event, 1, 0), 0);
    close(eventFd);
    close(epollFd);
}

TEST(LinkEpollTest, FailuresAreReportedAndLogged)
{
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    ZokTest::LogCapture log;
    // -1 is not a descriptor, so the add fails, and the log names both descriptors.
    EXPECT_EQ(AddEpollEvent(epollFd, -1, EPOLLIN), -1);
    EXPECT_TRUE(log.Contains("[LINK]AddEpollEvent failed. epollFd=" + std::to_string(epollFd) + " fd=-1"));
    // Descriptor 0 was never added, so the delete fails; it returns nothing, so the failure shows
    // only in the log.
    DeleteEpollEvent(epollFd, 0, EPOLLIN);
    EXPECT_TRUE(log.Contains("[LINK]DeleteEpollEvent failed."));
    close(epollFd);
}
