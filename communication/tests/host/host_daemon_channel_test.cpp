// Control-channel exchanges against a scripted daemon on 127.0.0.1 (plain
// TCP: the TLS paths belong to the socket layer and the end-to-end tests).
#include "host_daemon_channel.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../target/link_test_log.h"
#include "control_peer.h"
#include "host_test_support.h"
#include "fake_clock.h"
#include "temp_dir.h"

namespace {

using Zok::Offload::Socket::DmaRead;
using Zok::Offload::Socket::Pio;
using Zok::Offload::Socket::Host::Api::V1::HostDaemonChannelTy;
using Zok::Offload::Socket::Host::Api::V1::MsgCtx;
using ZokTest::Completion;
using ZokTest::ControlPeer;
using ZokTest::Record;
using ZokTest::DataAnswer;
using ZokTest::StatusAnswer;

// A status and result the channel has no reason to alter: the tests only check that they reach the
// callback exactly as the daemon sent them.
constexpr uint16_t kDeviceStatus = 2204;
constexpr uint64_t kDeviceResult = 0x1122334455667788ULL;
// The status the channel itself hands the callback when an exchange fails on the host side, as on
// a receive timeout or a read answer of the wrong shape.
constexpr unsigned short kFail = 0xFFFF;
// Size of each read's destination buffer; a data answer must carry exactly this many bytes to be
// copied.
constexpr int kReadLen = 64;

// The context the channel wrote into the request head; the scripted daemon echoes it so the
// channel can match the answer to the waiting request, and any other value fails, as the "other
// context" case shows.
uint64_t ContextOf(const std::vector<uint8_t>& request)
{
    return reinterpret_cast<const ZokTest::LinkReqHead*>(request.data())->Context();
}

// A daemon that sends the bytes made from each request's context, then closes.
std::unique_ptr<ControlPeer> AnswerWith(std::function<std::vector<uint8_t>(uint64_t context)> answer)
{
    // The answer function is captured by value, so the peer keeps its own copy after the caller's
    // argument is gone.
    return std::make_unique<ControlPeer>([answer](ZokTest::PeerConn& conn, const std::vector<uint8_t>& request) {
        auto bytes = answer(ContextOf(request));
        conn.Send(bytes);
        return true;
    });
}

// Count bytes rising from first and wrapping at 256: Bytes(3, 1) gives {1, 2, 3}, and Bytes(300,
// 0) runs 0..255 then 0..43.
std::vector<uint8_t> Bytes(int count, uint8_t first)
{
    std::vector<uint8_t> bytes(count);
    for (int i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

class HostDaemonChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Later calls to Since() then return only the log lines written during this test.
        ZokTest::LinkTestLog::Get().Mark();
        // Zero keeps the channel on plain TCP, which the scripted daemon speaks.
        g_hostTlsSwitch = 0;
    }

    // A channel aimed at the port with its buffers and template socket.
    std::unique_ptr<HostDaemonChannelTy> MakeChannel(int port, Zok::Clock& clock = Zok::SystemClock())
    {
        // The clock is passed in so that tests can watch or fake the channel's waiting.
        auto channel = std::make_unique<HostDaemonChannelTy>(kDeviceId, clock);
        EXPECT_EQ(channel->HostDaemonRecvBuffInit(), 0);
        EXPECT_EQ(channel->InitSocket("127.0.0.1", port), 0);
        return channel;
    }

    // One whole control request as the link runs it: Start, SendRecv, close.
    // The request is freed here when SendRecv left it with the caller.
    // connection, when given, gets the connection's descriptor before the request is sent.
    int Exchange(HostDaemonChannelTy& channel, MsgCtx* msgCtx, std::atomic<int>* connection = nullptr)
    {
        // A negative result means no connection and no send, so the request is still owned here
        // and freed.
        int fd = channel.Start();
        if (fd < 0) {
            MsgCtx::Destroy(msgCtx);
            return fd;
        }
        if (connection != nullptr) {
            *connection = fd;
        }
        // Nonzero means SendRecv left the request with its caller, so it is destroyed here; on
        // zero the channel has taken it over and freeing it again would free it twice.
        int ret = channel.SendRecv(fd, msgCtx);
        if (ret != 0) {
            MsgCtx::Destroy(msgCtx);
        }
        // Both ends are called on every path after a successful Start, with the descriptor end
        // first.
        channel.DaemonFdEnd(fd);
        channel.ConnectEnd(fd);
        return ret;
    }

    MsgCtx* Message(Completion& completion)
    {
        MsgCtx* msgCtx = MsgCtx::Create(Pio, Record, &completion, 256);
        // The payload is zeroed so no leftover heap bytes travel to the daemon.
        std::memset(msgCtx->req->Payload(), 0, 256);
        return msgCtx;
    }

    MsgCtx* Read(Completion& completion, std::vector<uint8_t>& dest)
    {
        MsgCtx* msgCtx = MsgCtx::Create(DmaRead, Record, &completion, 24);
        std::memset(msgCtx->req->Payload(), 0, 24);
        // The read answer's data lands at hostAddr, and dmaSize is the exact byte count the answer
        // must carry.
        msgCtx->hostAddr = reinterpret_cast<uintptr_t>(dest.data());
        msgCtx->dmaSize = static_cast<int>(dest.size());
        return msgCtx;
    }

    static constexpr int kDeviceId = 3;
};

TEST_F(HostDaemonChannelTest, CallbackGetsDaemonStatusAndResult)
{
    auto peer = AnswerWith([](uint64_t ctx) { return StatusAnswer(ctx, kDeviceStatus, kDeviceResult); });
    auto channel = MakeChannel(peer->Port());
    Completion completion;
    EXPECT_EQ(Exchange(*channel, Message(completion)), 0);
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.status, kDeviceStatus);
    EXPECT_EQ(completion.result, kDeviceResult);
}

// The machine's clock, telling a waiting thread each time the channel reads
// it: the receive loop does so after every pass.
class PassClock final : public Zok::Clock {
public:
    TimePoint Now() const override
    {
        { std::lock_guard<std::mutex> lock(mutex); }
        passed.notify_all();
        return Zok::SystemClock().Now();
    }
    void SleepFor(Duration duration) override { Zok::SystemClock().SleepFor(duration); }
    // Checks done after each pass until it holds; false when it still does not after 5 s.
    bool WaitFor(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // With a predicate, wait_for checks before blocking and, when the 5 s run out, returns the
        // predicate's last value.
        return passed.wait_for(lock, std::chrono::seconds(5), done);
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable passed;
};

// With SIOCOUTQ the count is bytes sent but not yet acknowledged, and with SIOCINQ bytes received
// but not yet read; a failing ioctl gives -1, which never passes a check against 0.
int QueuedBytes(int fd, unsigned long request)
{
    int bytes = -1;
    return ioctl(fd, request, &bytes) == 0 ? bytes : -1;
}

TEST_F(HostDaemonChannelTest, AnswerInPiecesIsAssembled)
{
    // Pieces shorter than the size prefix, then the rest of the head; each
    // sent once the host has read the one before.
    PassClock clock;
    std::atomic<int> hostFd{-1};
    std::atomic<bool> eachPieceRead{true};
    ControlPeer peer([&](ZokTest::PeerConn& conn, const std::vector<uint8_t>& request) {
        auto answer = StatusAnswer(ContextOf(request), 1, 2);
        size_t sent = 0;
        // Cuts 3, 10 and the full size: a 3-byte piece, then bytes 3 to 9, then the rest.
        for (size_t cut : {size_t(3), size_t(10), answer.size()}) {
            conn.Send(answer.data() + sent, cut - sent);
            sent = cut;
            // Acknowledged, so it reached the host's socket, and no longer queued there.
            if (cut < answer.size() && !clock.WaitFor([&] {
                    // Until Exchange stores the descriptor hostFd is -1, the ioctl fails and the
                    // wait goes on.
                    return QueuedBytes(conn.Fd(), SIOCOUTQ) == 0 && QueuedBytes(hostFd, SIOCINQ) == 0;
                })) {
                // A piece that was not read in time is recorded in an atomic and reported after
                // the exchange instead of failing inside the peer's handler.
                eachPieceRead = false;
            }
        }
        return true;
    });
    auto channel = MakeChannel(peer.Port(), clock);
    Completion completion;
    EXPECT_EQ(Exchange(*channel, Message(completion), &hostFd), 0);
    EXPECT_TRUE(eachPieceRead);
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.result, 2u);
}

TEST_F(HostDaemonChannelTest, BadAnswersFailWithoutCallback)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(uint64_t context)> answer;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"other context", [](uint64_t ctx) { return StatusAnswer(ctx + 8, 0, 0); },
         "[LINK]Deamon recv deal, ctx not match. ctx="},
        {"bad magic",
         [](uint64_t ctx) {
             auto bytes = StatusAnswer(ctx, 0, 0);
             bytes[0] = 'x';
             return bytes;
         },
         "[LINK]Daemon recv deal, resp magic is error, msgCtx="},
        {"length beyond any frame",
         [](uint64_t ctx) {
             auto bytes = DataAnswer(ctx, {});
             // 0x7fffffff bytes is far beyond any frame the channel accepts, so it refuses the
             // answer before waiting for that much data.
             reinterpret_cast<ZokTest::LinkRespHead*>(bytes.data())->SetLength(0x7fffffff);
             return bytes;
         },
         "[LINK]Daemon recv deal resp get size is error. msgCtx="},
        {"closed mid-answer",
         [](uint64_t ctx) {
             auto bytes = StatusAnswer(ctx, 0, 0);
             // Ten bytes leave the head incomplete when the connection closes.
             bytes.resize(10);
             return bytes;
         },
         "[LINK]Daemon connect disconnect. socketFd="},
        {"closed without answer", [](uint64_t) { return std::vector<uint8_t>(); },
         "[LINK]Daemon connect disconnect. socketFd="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Marked again for each case so the log search sees only that case's lines.
        ZokTest::LinkTestLog::Get().Mark();
        auto peer = AnswerWith(c.answer);
        auto channel = MakeChannel(peer->Port());
        Completion completion;
        // Each bad answer makes SendRecv return -1 without calling back, so Exchange frees the
        // request.
        EXPECT_EQ(Exchange(*channel, Message(completion)), -1);
        EXPECT_EQ(completion.calls, 0);
        std::string log = ZokTest::LinkTestLog::Get().Since();
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        EXPECT_NE(log.find("[LINK]Daemon SendRecv failed. socketFd="), std::string::npos) << log;
    }
}

TEST_F(HostDaemonChannelTest, SilentDaemonTimesOutWithOneFailureCallback)
{
    // The handler answers nothing, so the channel can only stop waiting through its receive
    // timeout.
    ControlPeer peer([](ZokTest::PeerConn&, const std::vector<uint8_t>&) { return false; });
    auto channel = MakeChannel(peer.Port());
    channel->SetRecvTimeout(std::chrono::milliseconds(200));
    Completion completion;
    auto begin = std::chrono::steady_clock::now();
    // A timeout still counts as a handled exchange: zero is returned and the callback ran once
    // with the failure status and result 0.
    EXPECT_EQ(Exchange(*channel, Message(completion)), 0);
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    // The upper bound shows the 200 ms setting took effect rather than some longer wait.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.status, kFail);
    EXPECT_EQ(completion.result, 0u);
    EXPECT_NE(ZokTest::LinkTestLog::Get().Since().find("[LINK]Daemon SendRecv time out. socketFd="),
              std::string::npos);
}

TEST_F(HostDaemonChannelTest, ReadDeliversOnlyExactDataAnswers)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(uint64_t context)> answer;
        unsigned short status;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"exact", [](uint64_t ctx) { return DataAnswer(ctx, Bytes(kReadLen, 1)); }, 0, true},
        {"short", [](uint64_t ctx) { return DataAnswer(ctx, Bytes(kReadLen / 2, 1)); }, kFail, false},
        {"empty", [](uint64_t ctx) { return DataAnswer(ctx, {}); }, kFail, false},
        {"too long", [](uint64_t ctx) { return DataAnswer(ctx, Bytes(kReadLen + 36, 1)); }, kFail, false},
        {"status answer", [](uint64_t ctx) { return StatusAnswer(ctx, 0, 0); }, kFail, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = AnswerWith(c.answer);
        auto channel = MakeChannel(peer->Port());
        Completion completion;
        // Filled with 0xEE so that any partial copy from a refused answer would show up.
        std::vector<uint8_t> dest(kReadLen, 0xEE);
        EXPECT_EQ(Exchange(*channel, Read(completion, dest)), 0);
        EXPECT_EQ(completion.calls, 1);
        EXPECT_EQ(completion.status, c.status);
        EXPECT_EQ(dest, c.copied ? Bytes(kReadLen, 1) : std::vector<uint8_t>(kReadLen, 0xEE));
    }
}

TEST_F(HostDaemonChannelTest, LargestReadArrivesInPiecesIntact)
{
    constexpr int kLargest = 524288;
    ControlPeer peer([](ZokTest::PeerConn& conn, const std::vector<uint8_t>& request) {
        auto answer = DataAnswer(ContextOf(request), Bytes(kLargest, 7));
        // 100000-byte pieces split the answer, head plus 524288 bytes, into six sends, so the
        // channel must join reads across the head and the data.
        constexpr size_t kPiece = 100000;
        for (size_t off = 0; off < answer.size(); off += kPiece) {
            conn.Send(answer.data() + off, std::min(kPiece, answer.size() - off));
        }
        return true;
    });
    auto channel = MakeChannel(peer.Port());
    Completion completion;
    std::vector<uint8_t> dest(kLargest, 0);
    EXPECT_EQ(Exchange(*channel, Read(completion, dest)), 0);
    EXPECT_EQ(completion.status, 0);
    EXPECT_EQ(dest, Bytes(kLargest, 7));
}

TEST_F(HostDaemonChannelTest, UnreachableDeviceFailsAfterFourAttempts)
{
    // On this clock the three retry pauses show up as exactly 3 s of its time.
    ZokTest::FakeClock clock;
    ZokTest::ClosedPort closed;
    auto channel = MakeChannel(closed.Port(), clock);
    auto before = clock.Now();
    EXPECT_EQ(channel->Start(), -1);
    // Three one-second pauses between four attempts.
    EXPECT_EQ(clock.Now() - before, std::chrono::seconds(3));
    std::string log = ZokTest::LinkTestLog::Get().Since();
    EXPECT_EQ(ZokTest::Count(log, "[LINK]connect failed. ip=127.0.0.1"), 4u) << log;
}

TEST_F(HostDaemonChannelTest, SixConcurrentExchangesShareFiveBuffers)
{
    // The daemon answers nothing until all six requests are in, so all six
    // must have been sent while at most five buffers were free.
    constexpr int kExchanges = 6;
    std::vector<std::pair<ZokTest::PeerConn*, uint64_t>> waiting;
    ControlPeer peer([&waiting](ZokTest::PeerConn& conn, const std::vector<uint8_t>& request) {
        waiting.emplace_back(&conn, ContextOf(request));
        // Answers start only when the sixth request arrives, so every request has to be sent
        // before any buffer comes back.
        if (waiting.size() == kExchanges) {
            for (auto& [heldConn, ctx] : waiting) {
                // The result is the context's low 16 bits, which only has to differ between
                // requests; only the status is checked.
                auto answer = StatusAnswer(ctx, 0, ctx & 0xffff);
                heldConn->Send(answer);
            }
        }
        return false;
    });
    auto channel = MakeChannel(peer.Port());
    std::vector<Completion> completions(kExchanges);
    // 99 is a value Exchange never returns here, so a thread that did not store its result shows
    // up.
    std::vector<int> results(kExchanges, 99);
    std::vector<std::thread> threads;
    for (int i = 0; i < kExchanges; ++i) {
        threads.emplace_back([&, i] { results[i] = Exchange(*channel, Message(completions[i])); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kExchanges; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_EQ(completions[i].calls, 1) << i;
        EXPECT_EQ(completions[i].status, 0) << i;
    }
    EXPECT_EQ(peer.Requests(), kExchanges);
}

TEST_F(HostDaemonChannelTest, SendOnClosedDescriptorLeavesRequestWithCaller)
{
    auto channel = MakeChannel(ZokTest::FreePort());
    Completion completion;
    MsgCtx* msgCtx = Message(completion);
    // On descriptor -1 SendRecv returns -8 without calling back, and the request stays with the
    // caller, which destroys it next.
    EXPECT_EQ(channel->SendRecv(-1, msgCtx), -8);
    EXPECT_EQ(completion.calls, 0);
    MsgCtx::Destroy(msgCtx);
    // The descriptor end is still called, as Exchange does after every SendRecv.
    channel->DaemonFdEnd(-1);
}

}  // namespace
