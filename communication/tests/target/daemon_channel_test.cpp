// The daemon side of the device link, run as its own process (the test
// daemon) and driven over loopback by test clients, in plain TCP and over
// mutual TLS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "link_comm_socket.h"
#include "link_test_client.h"
#include "link_test_daemon_fixture.h"
#include "temp_dir.h"

namespace {

using Zok::Offload::Socket::GetQueue;
using Zok::Offload::Socket::kLinkMsgPayloadLen;
using Zok::Offload::Socket::Pio;
using Zok::Offload::Socket::PutQueue;
using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;
using ZokTest::PioFrame;
using ZokTest::RequestFrame;
using ZokTest::TempDir;
using ZokTest::TestDaemon;
using Read = LinkTestClient::Read;

// Each answer's result is this base plus the message's arrival number in the daemon, counted from
// 1 across all connections. For example, the third message answered gets resultBase + 3.
constexpr uint64_t resultBase = ZokTest::kTestDaemonResultBase;
// Upper bound in milliseconds for each ReadAnswer, ReadEnd and ReadBytes wait on the client side.
constexpr int answerWaitMs = ZokTest::kAnswerWaitMs;

// Builds a GetQueue or PutQueue request whose payload is exactly kLinkMsgPayloadLen bytes, with
// word stored in its first four payload bytes. The tests use word as the major version for
// GetQueue and as the queue id for PutQueue.
std::vector<uint8_t> QueueFrame(uint16_t opCode, uint64_t ctx, uint32_t word)
{
    std::vector<uint8_t> frame = RequestFrame(opCode, kLinkMsgPayloadLen, ctx);
    // The payload starts right after the request head, so the word goes at offset
    // LinkReqHead::kSize. The rest of the payload keeps whatever RequestFrame put there.
    Zok::Offload::Socket::LinkStoreU32(frame.data() + Zok::Offload::Socket::LinkReqHead::kSize, word);
    return frame;
}

// A bulk request: descriptor and, for a write, its data bytes.
std::vector<uint8_t> DmaFrame(uint16_t opCode, uint64_t ctx, uint32_t length, uint64_t devAddr,
                              const std::vector<uint8_t>& data = {})
{
    using Zok::Offload::Socket::LinkDmaDesc;
    using Zok::Offload::Socket::LinkReqHead;
    // The payload is the descriptor followed by the data bytes. A read carries no data, so its
    // payload is the descriptor alone.
    std::vector<uint8_t> frame =
        RequestFrame(opCode, static_cast<uint32_t>(LinkDmaDesc::kSize + data.size()), ctx);
    auto* head = reinterpret_cast<LinkReqHead*>(frame.data());
    head->Dma()->SetLength(length);
    // Length is the size of the transfer asked for, while count is the number of data bytes the
    // frame carries. A write with count 4 and length 2 is refused further down.
    head->Dma()->SetCount(static_cast<uint32_t>(data.size()));
    head->Dma()->SetDevAddr(devAddr);
    // The frame was sized for descriptor plus data, so copying data.size() bytes after the
    // descriptor stays inside it.
    std::copy(data.begin(), data.end(), head->DmaData());
    return frame;
}

// Each int is narrowed to uint8_t, which keeps literal byte lists short to write in the
// expectations.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    return std::vector<uint8_t>(values.begin(), values.end());
}

// A daemon with no white list, from a fresh configuration folder.
class PlainDaemon : public ZokTest::DaemonFixture {};

// The same in plain TCP (false) and over mutual TLS (true).
class Daemon : public ZokTest::DaemonFixture, public ::testing::WithParamInterface<bool> {
protected:
    // The base set-up runs first. TLS is then switched on for the true parameter, before any test
    // body calls StartDaemon.
    void SetUp() override
    {
        DaemonFixture::SetUp();
        if (GetParam()) {
            UseTls();
        }
    }
    // A region of the test daemon holding the bytes 0..63, with that access kind.
    uint64_t AddRegion(int flag)
    {
        // Registers a region by sending the text "region=<flag>". The answer's result is the
        // region's device address, which later goes into DmaFrame as devAddr. Flags 0, 1 and 2 are
        // used below as read-only, write-only and both.
        LinkTestClient client;
        LinkAnswer answer;
        // EXPECT rather than ASSERT, since the helper must return a value; on failure it still
        // returns whatever result was read.
        EXPECT_EQ(Exchange(PioFrame(1, "region=" + std::to_string(flag)), answer, client), Read::Answer);
        EXPECT_EQ(answer.status, 0);
        return answer.result;
    }
    // A bulk request's answer: its status and data bytes.
    uint16_t Bulk(const std::vector<uint8_t>& frame, std::vector<uint8_t>& data)
    {
        LinkTestClient client;
        LinkAnswer answer;
        EXPECT_EQ(Exchange(frame, answer, client), Read::Answer);
        // Bulk answers carry magic 'q', while plain Pio answers checked elsewhere carry 'a'.
        EXPECT_EQ(answer.magic, 'q');
        auto* head = reinterpret_cast<const Zok::Offload::Socket::LinkReqHead*>(frame.data());
        // Only a read's answer is followed by data bytes, exactly the descriptor's length of them.
        // Refused reads still deliver that many bytes, all zero, as the region test checks.
        size_t expected = head->OpCode() == Zok::Offload::Socket::DmaRead ? head->Dma()->Length() : 0;
        EXPECT_TRUE(client.ReadBytes(data, expected, answerWaitMs));
        return answer.status;
    }
};

// Three messages, each on its own connection. The text "status=N" makes the daemon answer with
// status N, and 65535 is the top of the uint16 status range.
TEST_P(Daemon, AnswersMessageWithItsStatusResultAndContextThenCloses)
{
    StartDaemon();
    struct Case {
        std::string text;
        uint16_t status;
    };
    uint64_t arrival = 0;
    for (const Case& c : {Case{"hello", 0}, Case{"status=7", 7}, Case{"status=65535", 65535}}) {
        LinkTestClient client;
        LinkAnswer answer;
        // The context differs per message in its low byte (0x...7701, 0x...7702, 0x...7703), so a
        // mixed-up answer would show in answer.context.
        uint64_t ctx = 0x1122334455667700ULL + ++arrival;
        ASSERT_EQ(Exchange(PioFrame(ctx, c.text), answer, client), Read::Answer) << c.text;
        EXPECT_EQ(answer.magic, 'a');
        EXPECT_EQ(answer.status, c.status) << c.text;
        EXPECT_EQ(answer.result, resultBase + arrival) << c.text;
        EXPECT_EQ(answer.context, ctx);
        EXPECT_EQ(client.ReadEnd(answerWaitMs), Read::Closed) << "one request per connection";
    }
}

// The "reverse" text has the daemon answer the newer message before the older one. The link must
// refuse that, because answers go strictly oldest first.
TEST_P(Daemon, AnswersStrictlyInArrivalOrder)
{
    StartDaemon();
    LinkTestClient first;
    ASSERT_TRUE(Connect(first));
    ASSERT_TRUE(first.Send(PioFrame(0xA, "reverse")));
    // The first message is queued before the second one arrives.
    ASSERT_TRUE(WaitUntilRead(first));
    LinkTestClient second;
    ASSERT_TRUE(Connect(second));
    ASSERT_TRUE(second.Send(PioFrame(0xB, "next")));

    LinkAnswer a;
    LinkAnswer b;
    ASSERT_EQ(first.ReadAnswer(a, answerWaitMs), Read::Answer);
    ASSERT_EQ(second.ReadAnswer(b, answerWaitMs), Read::Answer);
    // The daemon tried to answer the newer message first: the link refused with 3.
    EXPECT_EQ(a.result, 3U);
    EXPECT_EQ(a.context, 0xAU);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.result, resultBase + 2);
    EXPECT_EQ(b.context, 0xBU);
    // This line is logged when an answer names a message that is not the oldest one waiting.
    EXPECT_NE(daemon.ServiceLog().find("[LINK]Daemon ctx is not match."), std::string::npos);
}

// With a 200 ms answer time-out, the "silent" message never gets a daemon answer. The link answers
// it instead with status 3, result 0 and the host's context, then closes.
TEST_P(Daemon, UnansweredMessageGetsStatus3AfterTheTimeOut)
{
    StartDaemon({"--answer-timeout-ms", "200"});
    LinkTestClient silent;
    LinkAnswer answer;
    ASSERT_EQ(Exchange(PioFrame(0x51, "silent"), answer, silent), Read::Answer);
    EXPECT_EQ(answer.status, 3);
    EXPECT_EQ(answer.result, 0U);
    EXPECT_EQ(answer.context, 0x51U);
    EXPECT_EQ(silent.ReadEnd(answerWaitMs), Read::Closed);
    EXPECT_NE(daemon.ServiceLog().find("[LINK]daemon pio cmd time out, fd="), std::string::npos);

    // Channel 0 goes on with the next message.
    LinkTestClient next;
    // The silent message still used arrival number 1, so the next message is arrival 2.
    ASSERT_EQ(Exchange(PioFrame(0x52, "after"), answer, next), Read::Answer);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.result, resultBase + 2);
}

// Each case breaks one field of an otherwise valid Pio frame: the magic byte 'X', a payload one
// byte short or long, or an op code of 0 or 6. None gets an answer.
TEST_P(Daemon, MalformedFramesCloseTheConnectionWithoutAnswer)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        const char* logLine;
    };
    StartDaemon();
    uint64_t good = 0;
    for (const Case& c :
         {Case{"bad magic", RequestFrame(Pio, kLinkMsgPayloadLen, 1, "x", 'X'), "[LINK]req magic error, fd="},
          Case{"short Pio", RequestFrame(Pio, kLinkMsgPayloadLen - 1, 1, "x"), "[LINK]Req size is abnormal. socketFd="},
          Case{"long Pio", RequestFrame(Pio, kLinkMsgPayloadLen + 1, 1, "x"), "[LINK]Req size is abnormal. socketFd="},
          Case{"op code 0", RequestFrame(0, kLinkMsgPayloadLen, 1, "x"), "[LINK]Req size is abnormal. socketFd="},
          Case{"op code 6", RequestFrame(6, kLinkMsgPayloadLen, 1, "x"), "[LINK]Req size is abnormal. socketFd="}}) {
        // The log is searched only from this offset, so a line left by an earlier case cannot
        // satisfy the current one.
        size_t logged = daemon.ServiceLog().size();
        LinkTestClient client;
        LinkAnswer answer;
        EXPECT_EQ(Exchange(c.frame, answer, client), Read::Closed) << c.name;
        EXPECT_NE(daemon.ServiceLog().find(c.logLine, logged), std::string::npos) << c.name;

        // The daemon goes on serving.
        LinkTestClient next;
        ASSERT_EQ(Exchange(PioFrame(0x77, "still there"), answer, next), Read::Answer) << c.name;
        // good counts only the well-formed messages. Malformed frames take no arrival number, so
        // the answers run resultBase + 1, + 2, and so on.
        EXPECT_EQ(answer.result, resultBase + ++good) << c.name;
    }
}

TEST_P(Daemon, FrameArrivingInPiecesIsAssembled)
{
    StartDaemon();
    std::vector<uint8_t> frame = PioFrame(0x99, "pieces");
    LinkTestClient client;
    ASSERT_TRUE(Connect(client));
    // Cuts before the size is known and inside the payload.
    size_t sent = 0;
    // The pieces are bytes [0,3), [3,9) and [9,end). The last cut is frame.size(), so the frame is
    // whole after the third send.
    for (size_t cut : {size_t{3}, size_t{9}, frame.size()}) {
        ASSERT_TRUE(client.Send(std::vector<uint8_t>(frame.begin() + sent, frame.begin() + cut)));
        // sent marks where the next piece starts.
        sent = cut;
        // Each piece is read on its own.
        ASSERT_TRUE(WaitUntilRead(client)) << cut;
    }
    LinkAnswer answer;
    ASSERT_EQ(client.ReadAnswer(answer, answerWaitMs), Read::Answer);
    EXPECT_EQ(answer.context, 0x99U);
    EXPECT_EQ(answer.result, resultBase + 1);
}

// Hosts that connect and send nothing, and hosts that send part of a request
// and stop, hold neither channel 0 nor a core: a host's GetQueue is answered
// within 1 s among 100 of each, and every one of them is closed after the
// time limit, in plain TCP as with TLS.
TEST_P(Daemon, SilentAndPartialHostsDoNotHoldChannelZero)
{
    // A 3000 ms limit for a connection to finish its first request or handshake.
    constexpr int limitMs = 3000;
    constexpr int each = 100;
    StartDaemon({"--handshake-timeout-ms", std::to_string(limitMs)});
    std::vector<uint8_t> part = PioFrame(0x21, "never complete");
    // Ten bytes is a head cut short, so the request can never complete.
    part.resize(10);
    std::vector<std::unique_ptr<LinkTestClient>> idle;
    // 200 idle connections in all. The silent ones connect with a bare Connect(port); the partial
    // ones go through the fixture's Connect.
    for (int i = 0; i < each; ++i) {
        idle.push_back(std::make_unique<LinkTestClient>());
        ASSERT_TRUE(idle.back()->Connect(port)) << "silent " << i;
        idle.push_back(std::make_unique<LinkTestClient>());
        ASSERT_TRUE(Connect(*idle.back())) << "partial " << i;
        ASSERT_TRUE(idle.back()->Send(part)) << "partial " << i;
    }
    // The CPU baseline is taken once all idle connections are in place. The check further down
    // fails if the daemon used more than a quarter of the wall time while they waited.
    double cpuBefore = daemon.CpuSeconds();
    auto before = std::chrono::steady_clock::now();

    LinkTestClient host;
    LinkAnswer answer;
    // Word 1 is the major version the daemon accepts. The answer's result 1 is the first queue id
    // granted.
    ASSERT_EQ(Exchange(QueueFrame(GetQueue, 0x41, 1), answer, host), Read::Answer);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.result, 1U);

    for (size_t i = 0; i < idle.size(); ++i) {
        // Each idle connection gets the full limit plus the usual answer wait to be closed.
        ASSERT_EQ(idle[i]->ReadEnd(limitMs + answerWaitMs), Read::Closed) << i;
    }
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(daemon.CpuSeconds() - cpuBefore, waited.count() / 4) << "the daemon spun while they waited";
    // With TLS the idle connections fail in the daemon's first SSL accept. In plain TCP they end
    // as requests not completed in time.
    EXPECT_NE(daemon.ServiceLog().find(GetParam() ? "[LINK]Target first SSL accept failed. newConnectFd="
                                                   : "[LINK]Request not complete within the time limit, close it."),
              std::string::npos);
}

// The link answered a message after its time-out; the daemon's late answer
// is dropped, and the next messages get their own answers, not status 3.
TEST_P(Daemon, LateAnswerIsDroppedAndLaterMessagesGetTheirOwn)
{
    // The "late=400" text has the daemon answer after the 200 ms time-out, so its answer comes
    // after the link has already given status 3.
    StartDaemon({"--answer-timeout-ms", "200"});
    LinkTestClient late;
    LinkAnswer answer;
    ASSERT_EQ(Exchange(PioFrame(0x61, "late=400"), answer, late), Read::Answer);
    EXPECT_EQ(answer.status, 3);
    EXPECT_EQ(answer.context, 0x61U);
    // The daemon has given its late answer (nothing waits then).
    ASSERT_TRUE(WaitForLogLine("[LINK]Daemon front fd is -1."));
    // The late message was arrival 1, so these are arrivals 2 to 4. All reuse context 0x61.
    for (uint64_t arrival = 2; arrival <= 4; ++arrival) {
        LinkTestClient next;
        ASSERT_EQ(Exchange(PioFrame(0x61, "next"), answer, next), Read::Answer) << arrival;
        EXPECT_EQ(answer.status, 0) << arrival;
        EXPECT_EQ(answer.result, resultBase + arrival) << arrival;
        EXPECT_EQ(answer.context, 0x61U) << arrival << ": a host may use one context again";
    }
}

// A 512 KiB bulk read answer reaches a host that sends a byte more after its
// request: the daemon shuts its side down and drains instead of resetting
// the connection with the answer's tail still unsent.
TEST_P(Daemon, LargeAnswerReachesAHostThatSendsMoreAfterItsRequest)
{
    using Zok::Offload::Socket::kLinkMaxDmaLen;
    StartDaemon();
    LinkTestClient setup;
    LinkAnswer answer;
    // "region=0,<len>" asks for a read-only region kLinkMaxDmaLen bytes long. The region test
    // below uses AddRegion(0) as its read-only region.
    ASSERT_EQ(Exchange(PioFrame(1, "region=0," + std::to_string(kLinkMaxDmaLen)), answer, setup), Read::Answer);
    ASSERT_EQ(answer.status, 0);
    uint64_t region = answer.result;
    // The expected bytes are i modulo 256 because of the uint8_t cast; a read of the whole region
    // must match this pattern exactly.
    std::vector<uint8_t> expected(kLinkMaxDmaLen);
    for (size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<uint8_t>(i);
    }
    std::vector<uint8_t> frame = DmaFrame(Zok::Offload::Socket::DmaRead, 2, kLinkMaxDmaLen, region);
    // Ten rounds, each on a fresh connection, with the extra byte sent the same way every time.
    for (int round = 0; round < 10; ++round) {
        LinkTestClient client;
        ASSERT_TRUE(Connect(client));
        ASSERT_TRUE(client.Send(frame));
        // The byte comes once the request has been read, while the answer is
        // on its way: nothing reads it before the close.
        ASSERT_TRUE(WaitUntilRead(client));
        ASSERT_TRUE(client.Send({'x'}));
        ASSERT_EQ(client.ReadAnswer(answer, answerWaitMs), Read::Answer) << round;
        EXPECT_EQ(answer.status, 0) << round;
        std::vector<uint8_t> data;
        // The full kLinkMaxDmaLen bytes must arrive before the connection ends.
        ASSERT_TRUE(client.ReadBytes(data, kLinkMaxDmaLen, answerWaitMs)) << round;
        EXPECT_TRUE(data == expected) << round;
        EXPECT_EQ(client.ReadEnd(answerWaitMs), Read::Closed) << round;
    }
}

// A granted connection is watched until its hand-over: when its host closes
// it, its id is free again at once.
TEST_P(Daemon, GrantedConnectionClosedByItsHostFreesItsId)
{
    StartDaemon();
    LinkAnswer answer;
    {
        LinkTestClient queue;
        ASSERT_EQ(Exchange(QueueFrame(GetQueue, 0x71, 1), answer, queue), Read::Answer);
        ASSERT_EQ(answer.result, 1U);
    }
    ASSERT_TRUE(WaitForLogLine("[LINK]Host closed a granted connection before its hand-over, free it. channelId=1"));
    LinkTestClient again;
    // The same id 1 is granted again, which shows the earlier grant was freed.
    ASSERT_EQ(Exchange(QueueFrame(GetQueue, 0x72, 1), answer, again), Read::Answer);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.result, 1U);
}

// A GetQueue with major version 0 gets status 3. PutQueue with ids 0, 401 or 0xFFFFFFFF gets
// 0xFFFF, while id 1 is accepted with status 0. Every request is answered once and then closed.
TEST_P(Daemon, WorkQueueRequests)
{
    StartDaemon();
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        uint16_t status;
        uint64_t result;
    };
    // Byte 0 of a GetQueue payload is the host's link major version (1).
    for (const Case& c : {Case{"other major version", QueueFrame(GetQueue, 1, 0), 3, 0},
                          Case{"put id 0", QueueFrame(PutQueue, 2, 0), 0xFFFF, 0},
                          Case{"put id 401", QueueFrame(PutQueue, 3, 401), 0xFFFF, 0},
                          Case{"put negative id", QueueFrame(PutQueue, 4, 0xFFFFFFFFU), 0xFFFF, 0},
                          Case{"put id 1", QueueFrame(PutQueue, 5, 1), 0, 0}}) {
        LinkTestClient client;
        LinkAnswer answer;
        ASSERT_EQ(Exchange(c.frame, answer, client), Read::Answer) << c.name;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.result, c.result) << c.name;
        EXPECT_EQ(client.ReadEnd(answerWaitMs), Read::Closed) << c.name;
    }
}

// The address a connection came from, and with TLS its certificate, make
// the host; what the host sends has no part in it.
TEST_P(Daemon, GrantedQueueBelongsToTheHostItWasGrantedTo)
{
    StartDaemon();
    LinkTestClient queue;
    LinkAnswer answer;
    // The queue is granted to a host connecting from 127.0.0.2.
    ASSERT_EQ(Exchange(QueueFrame(GetQueue, 0x51, 1), answer, queue, "127.0.0.2"), Read::Answer);
    ASSERT_EQ(answer.status, 0);
    std::string id = std::to_string(answer.result);
    // A second client certificate from the same CA but under another name. It is used only in the
    // TLS instance, to ask from the owner's address with a different certificate.
    ZokTest::PemCert otherCert = pki.ca.Issue(ZokTest::CertSpec{"zok-test-other-host"});
    ZokTest::ClientTls other{dir.Write("other/client.crt", otherCert.certPem),
                             dir.Write("other/client.key", otherCert.keyPem), dir.File("ca.crt")};
    struct Case {
        std::string name;
        std::string ip;
        const ZokTest::ClientTls* tls;
        std::string queue;
        int64_t result;
    };
    // The "owner=<id>" text asks whether the asking connection's host owns that queue. Only the
    // granting host gets 0; any other address, id or certificate gets -4.
    std::vector<Case> cases = {
        {"its host", "127.0.0.2", tls.get(), id, 0},
        {"another address", "127.0.0.1", tls.get(), id, -4},
        {"a queue never granted", "127.0.0.2", tls.get(), "400", -4},
        {"no queue", "127.0.0.2", tls.get(), "-1", -4},
    };
    if (GetParam()) {
        cases.push_back({"its address with another certificate", "127.0.0.2", &other, id, -4});
    }
    for (const Case& c : cases) {
        LinkTestClient asking;
        ASSERT_TRUE(asking.Connect(port, c.ip, c.tls) && asking.Send(PioFrame(0x52, "owner=" + c.queue))) << c.name;
        ASSERT_EQ(asking.ReadAnswer(answer, answerWaitMs), Read::Answer) << c.name;
        // The result is cast to int64_t so that -4 compares as a signed value.
        EXPECT_EQ(static_cast<int64_t>(answer.result), c.result) << c.name;
    }
}

TEST_P(Daemon, GrantedQueueNotHandedOverIsClosedAndItsIdFreed)
{
    // The granted connection is closed if no hand-over happens within 200 ms.
    StartDaemon({"--handover-timeout-ms", "200"});
    LinkTestClient queue;
    LinkAnswer answer;
    ASSERT_EQ(Exchange(QueueFrame(GetQueue, 0x41, 1), answer, queue), Read::Answer);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.result, 1U);
    EXPECT_EQ(answer.context, 0x41U);
    // Kept open for the hand-over, then closed when none comes.
    EXPECT_EQ(queue.ReadEnd(answerWaitMs), Read::Closed);
    EXPECT_NE(daemon.ServiceLog().find("[LINK]Fd create but not send to executor after one minute, clean it, "),
              std::string::npos);

    // Id 1 is free again after the clean-up.
    LinkTestClient again;
    ASSERT_EQ(Exchange(QueueFrame(GetQueue, 0x42, 1), answer, again), Read::Answer);
    EXPECT_EQ(answer.result, 1U);
}

TEST_P(Daemon, BulkRequestsTouchOnlyRegisteredRegions)
{
    using Zok::Offload::Socket::DmaRead;
    using Zok::Offload::Socket::DmaWrite;
    StartDaemon();
    // Going by AddRegion, each region holds the bytes 0..63, so it is 64 bytes long.
    uint64_t readOnly = AddRegion(0);
    uint64_t writeOnly = AddRegion(1);
    uint64_t both = AddRegion(2);
    std::vector<uint8_t> data;
    std::vector<uint8_t> first16 = Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});

    EXPECT_EQ(Bulk(DmaFrame(DmaRead, 1, 16, readOnly), data), 0);
    EXPECT_EQ(data, first16);
    struct Refused {
        const char* what;
        uint32_t length;
        uint64_t addr;
    };
    // Reads are refused when they start inside a region rather than at its start, when they are
    // one byte past its 64 bytes, when the region is write-only, or when the address is
    // unregistered. Each refusal has status 0xFFFF and sends length zero bytes.
    for (const Refused& r : {Refused{"inside, not at the start", 16, readOnly + 1},
                             Refused{"larger than the region", 65, readOnly},
                             Refused{"write-only region", 16, writeOnly},
                             Refused{"unknown address", 16, 0x1000}}) {
        EXPECT_EQ(Bulk(DmaFrame(DmaRead, 2, r.length, r.addr), data), 0xFFFF) << r.what;
        EXPECT_EQ(data, std::vector<uint8_t>(r.length, 0)) << r.what;
    }

    // The write replaces only the first four bytes of the region. The read of 8 bytes below shows
    // 9,9,9,9 followed by the untouched 4..7.
    EXPECT_EQ(Bulk(DmaFrame(DmaWrite, 3, 4, both, Bytes({9, 9, 9, 9})), data), 0);
    EXPECT_EQ(Bulk(DmaFrame(DmaWrite, 4, 2, both, Bytes({7, 7, 7, 7})), data), 0xFFFF) << "count beyond length";
    EXPECT_EQ(Bulk(DmaFrame(DmaWrite, 5, 4, readOnly, Bytes({7, 7, 7, 7})), data), 0xFFFF) << "read-only region";
    EXPECT_EQ(Bulk(DmaFrame(DmaRead, 6, 8, both), data), 0);
    EXPECT_EQ(data, Bytes({9, 9, 9, 9, 4, 5, 6, 7}));
    // The read-only region still reads 0..3, so the write reached only the region it named.
    EXPECT_EQ(Bulk(DmaFrame(DmaRead, 7, 4, readOnly), data), 0);
    EXPECT_EQ(data, Bytes({0, 1, 2, 3}));

    LinkTestClient remove;
    LinkAnswer answer;
    // "unregion=<addr>" removes the region. A read from it afterwards is refused like an unknown
    // address.
    ASSERT_EQ(Exchange(PioFrame(8, "unregion=" + std::to_string(both)), answer, remove), Read::Answer);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(Bulk(DmaFrame(DmaRead, 9, 4, both), data), 0xFFFF) << "removed region";
}

TEST_P(Daemon, OversizedBulkReadClosesTheConnectionWithoutAnswer)
{
    StartDaemon();
    uint64_t region = AddRegion(0);
    LinkTestClient client;
    LinkAnswer answer;
    // One byte over kLinkMaxDmaLen: the daemon closes without any answer. A read of exactly
    // kLinkMaxDmaLen is served in the large-answer test.
    EXPECT_EQ(Exchange(DmaFrame(Zok::Offload::Socket::DmaRead, 1, Zok::Offload::Socket::kLinkMaxDmaLen + 1, region),
                       answer, client),
              Read::Closed);
}

TEST_P(Daemon, ExitsCleanlyOnSigterm)
{
    StartDaemon();
    // A connection that never sends anything does not hold the daemon up.
    LinkTestClient idle;
    ASSERT_TRUE(Connect(idle));
    // Stop returns 0 only when the daemon ended cleanly, even with an idle connection open.
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_NE(daemon.ServiceLog().find("[LINK]daemon RecvDealLoop end."), std::string::npos);
}

// One start-up failure case: the configuration member to change, its bad value, and the log line
// expected for it.
struct ConfigErrorCase {
    const char* name;
    const char* member;
    nlohmann::json value;
    const char* logLine;
};

// Lets googletest print a failing case as member=value rather than as raw bytes.
void PrintTo(const ConfigErrorCase& c, std::ostream* os)
{
    *os << c.member << "=" << c.value.dump();
}

class ConfigError : public ZokTest::DaemonFixture, public ::testing::WithParamInterface<ConfigErrorCase> {};

TEST_P(ConfigError, StartUpFailsWithItsMessage)
{
    // Only the one member is overwritten before the configuration file is written, so the failure
    // comes from that member alone.
    config[GetParam().member] = GetParam().value;
    WriteConfig();
    EXPECT_FALSE(daemon.Start());
    EXPECT_EQ(daemon.ExitCode(), 1);
    EXPECT_NE(daemon.ServiceLog().find(GetParam().logLine), std::string::npos) << daemon.ServiceLog();
    // Every config error case also ends in this general initialisation failure line.
    EXPECT_NE(daemon.ServiceLog().find("[LINK]Target Init failed. ret=0 g_targetInitFlag=0"), std::string::npos);
}

// The refused values are ports 1023 and 65536, switch values 2 and -1, and listen addresses that
// are a host name, an octet of 256, or empty. The name lambda turns each case's name into the test
// name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigError,
    ::testing::Values(
        ConfigErrorCase{"Port1023", "communication_port", 1023, "[LINK]Target communication port parameter config error"},
        ConfigErrorCase{"Port65536", "communication_port", 65536, "[LINK]Target communication port parameter config error"},
        ConfigErrorCase{"TlsSwitch2", "target_tls_switch", 2, "[LINK]Target TARGET_CONFIG_TLS_SWITCH parameter config error. val=2"},
        ConfigErrorCase{"TlsSwitchNegative", "target_tls_switch", -1,
                        "[LINK]Target TARGET_CONFIG_TLS_SWITCH parameter config error. val=-1"},
        ConfigErrorCase{"WhiteListSwitch2", "ip_white_list_switch", 2,
                        "[LINK]TARGET_CONFIG_IP_WHITE_LIST_SWITCH parameter config error. val=2"},
        ConfigErrorCase{"ListenIpHostName", "listen_ip", "localhost", "[LINK]Target TARGET_CONFIG_LISTEN_IP parameter config error"},
        ConfigErrorCase{"ListenIpOutOfRange", "listen_ip", "127.0.0.256", "[LINK]Target TARGET_CONFIG_LISTEN_IP parameter config error"},
        ConfigErrorCase{"ListenIpEmpty", "listen_ip", "", "[LINK]Target TARGET_CONFIG_LISTEN_IP parameter config error"}),
    [](const ::testing::TestParamInfo<ConfigErrorCase>& info) { return info.param.name; });

// Each Daemon test runs twice, with the suffix Plain for false and Tls for true.
INSTANTIATE_TEST_SUITE_P(Transport, Daemon, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// Out of descriptors, the daemon pauses accepting instead of failing again
// at once, logs that once per interval, and serves again once the silent
// connections it holds are closed.
TEST_F(PlainDaemon, AcceptWithoutDescriptorsBacksOffAndLogsOncePerInterval)
{
    constexpr int limitMs = 1500;
    // Allowing 48 descriptors with 80 connections makes accept run out of descriptors.
    StartDaemon({"--max-files", "48", "--handshake-timeout-ms", std::to_string(limitMs)});
    std::vector<std::unique_ptr<LinkTestClient>> silent;
    for (int i = 0; i < 80; ++i) {
        silent.push_back(std::make_unique<LinkTestClient>());
        ASSERT_TRUE(silent.back()->Connect(port)) << i;
    }
    ASSERT_TRUE(WaitForLogLine("[LINK]Target accept failed."));
    double cpuBefore = daemon.CpuSeconds();
    auto before = std::chrono::steady_clock::now();
    for (size_t i = 0; i < silent.size(); ++i) {
        // Up to three times the limit is allowed, because connections left in the listen queue are
        // only accepted, and timed out, once earlier ones have closed.
        ASSERT_EQ(silent[i]->ReadEnd(3 * limitMs + answerWaitMs), Read::Closed) << i;
    }
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(daemon.CpuSeconds() - cpuBefore, waited.count() / 4) << "the daemon spun on accept";
    std::string log = daemon.ServiceLog();
    size_t lines = 0;
    // Counts every occurrence of the accept failure line in the whole log.
    for (size_t at = log.find("[LINK]Target accept failed."); at != std::string::npos;
         at = log.find("[LINK]Target accept failed.", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1U) << "one line per 10 s interval";

    LinkTestClient host;
    LinkAnswer answer;
    // Once the silent connections are gone, a new host is served normally.
    ASSERT_EQ(Exchange(PioFrame(0x81, "after"), answer, host), Read::Answer);
    EXPECT_EQ(answer.status, 0);
}

// A channel-0 request is answered as soon as the daemon answers it: the
// answer is written at once, not after the loop's idle wait.
TEST_F(PlainDaemon, AnswerLeavesAsSoonAsTheDaemonGivesIt)
{
    StartDaemon();
    std::vector<std::chrono::steady_clock::duration> took;
    // 21 samples, so element 10 after nth_element is the median. That discards single slow
    // outliers.
    for (int i = 0; i < 21; ++i) {
        LinkTestClient client;
        LinkAnswer answer;
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Exchange(PioFrame(static_cast<uint64_t>(i), "quick"), answer, client), Read::Answer);
        took.push_back(std::chrono::steady_clock::now() - start);
    }
    std::nth_element(took.begin(), took.begin() + 10, took.end());
    // The loop's idle wait is 20 ms.
    EXPECT_LT(took[10], std::chrono::milliseconds(10))
        << std::chrono::duration_cast<std::chrono::microseconds>(took[10]).count() << " us median";
}

// A burst of hosts connecting at once is queued by the listening socket and
// accepted in one go: no connection waits for a retried SYN (a second).
TEST_F(PlainDaemon, BurstOfHostsIsAcceptedWithoutConnectRetries)
{
    constexpr int hosts = 100;
    StartDaemon();
    std::vector<std::unique_ptr<LinkTestClient>> clients(hosts);
    std::vector<std::chrono::steady_clock::duration> took(hosts);
    // int rather than bool, since std::vector<bool> packs bits and threads writing neighbouring
    // elements would then share memory.
    std::vector<int> answered(hosts, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < hosts; ++i) {
        // Each thread writes only its own index i of clients, took and answered, so no locking is
        // needed.
        threads.emplace_back([&, i] {
            clients[i] = std::make_unique<LinkTestClient>();
            LinkAnswer answer;
            auto start = std::chrono::steady_clock::now();
            answered[i] = Exchange(PioFrame(static_cast<uint64_t>(i), "burst"), answer, *clients[i]) == Read::Answer;
            took[i] = std::chrono::steady_clock::now() - start;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < hosts; ++i) {
        EXPECT_TRUE(answered[i]) << i;
        // 900 ms stays under the one-second wait of a retried SYN.
        EXPECT_LT(took[i], std::chrono::milliseconds(900)) << i;
    }
}

TEST_F(PlainDaemon, PortInUseFailsStartUp)
{
    WriteConfig();
    ASSERT_TRUE(daemon.Start());
    // A second daemon on the same configuration folder tries the same port while the first still
    // holds it.
    TestDaemon second(dir.Path());
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(second.ExitCode(), 1);
    // The second daemon must fail in listen and exit with code 1.
    EXPECT_NE(second.ServiceLog().find("[LINK]Server listen failed."), std::string::npos);
}

}  // namespace
