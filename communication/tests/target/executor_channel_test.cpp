// An executor's data channels in one process: connections over loopback put
// into the descriptor table as a take-over would, served by the real receive
// and send threads, driven by a test host in plain TCP.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "executor_target.h"
#include "fake_clock.h"
#include "link_comm_socket.h"
#include "link_comm_version.h"
#include "link_target_socket.h"
#include "link_test_client.h"
#include "link_test_data_frames.h"
#include "link_test_threads.h"
#include "temp_dir.h"
#include "thread_use.h"
#include "zok_common_ipc.h"

namespace {

// Cuts one frame the executor sends to the host at peerPort: the first send
// there goes out in part, the send after it fails once (as a kernel short of
// memory fails it), and later sends pass as usual. 0: nothing is cut.
struct SendCut {
    std::atomic<int> peerPort{0};
    std::atomic<size_t> partBytes{0};
    std::atomic<bool> partSent{false};
};
SendCut g_sendCut;

int PeerPort(int fd)
{
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) {
        return -1;
    }
    return ntohs(peer.sin_port);
}

}  // namespace

// This program's own send (exported, so the link library binds to it): the
// executor's plain-TCP writes come here first.
extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void* data, size_t length, int flags)
{
    using SendFn = ssize_t (*)(int, const void*, size_t, int);
    static const auto real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    int port = g_sendCut.peerPort.load();
    if (port == 0 || PeerPort(fd) != port) {
        return real(fd, data, length, flags);
    }
    if (!g_sendCut.partSent.exchange(true)) {
        return real(fd, data, std::min(length, g_sendCut.partBytes.load()), flags);
    }
    g_sendCut.peerPort.store(0);
    errno = ENOMEM;
    return -1;
}

namespace {

using namespace Zok::Offload::Socket;
using Zok::Offload::Socket::Device::Api::V1::AddrProperty;
using Zok::Offload::Socket::Device::Api::V1::ExecutorTarget;
using Zok::Offload::Socket::Device::Api::V1::regionReadOnly;
using Zok::Offload::Socket::Device::Api::V1::regionReadWrite;
using Zok::Offload::Socket::Device::Api::V1::regionWriteOnly;
using ZokTest::DmaFrame;
using ZokTest::FlaggedPio;
using ZokTest::GetQueueFrame;
using ZokTest::LinkAnswer;
using ZokTest::Pattern;
using ZokTest::LinkTestClient;
using ZokTest::PioFrame;
using ZokTest::RequestFrame;
using Read = LinkTestClient::Read;

// Long enough for anything the channel answers at once.
constexpr int waitMs = 5000;
// Short enough for "no answer comes".
constexpr int silenceMs = 300;

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name)
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
        std::string comm = ZokTest::ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        count += comm == name + "\n" ? 1 : 0;
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return count;
}

// A listening socket on a free loopback port; each test host's connection is
// accepted here and its descriptor given to the executor target.
class Listener {
public:
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd, 16);
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd); }
    int Accept() const
    {
        int conn = accept(fd, nullptr, nullptr);
        fcntl(conn, F_SETFL, fcntl(conn, F_GETFL) | O_NONBLOCK);
        return conn;
    }
    int fd = -1;
    int port = 0;
};

class ExecutorChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_targetTlsFlag.store(false);
        MakeTarget(Zok::SystemClock());
    }
    void TearDown() override
    {
        target.reset();
        g_targetTlsFlag.store(true);
    }
    void MakeTarget(Zok::Clock& clock, uint32_t checkPasses = 3000)
    {
        target.reset();
        target = std::make_unique<ExecutorTarget>(fdList, hostIps, clock);
        ExecutorTarget::Policy policy;
        policy.descriptorChecks = 1;
        policy.checkPasses = checkPasses;
        target->SetPolicy(policy);
        target->SetChannelTimeOut(timeOutMinutes);
    }
    // Connects a test host and starts the channel on the accepted descriptor.
    void Open(uint32_t id, LinkTestClient& host)
    {
        ASSERT_TRUE(host.Connect(listener.port));
        fdList.Get(id) = listener.Accept();
        ASSERT_EQ(target->StartCh(id), 0);
    }
    // The same, with the host's receive buffer and the channel's send buffer
    // set: small ones make a host that reads slowly or not at all hold up the
    // channel's writes at once.
    void OpenWithBuffers(uint32_t id, LinkTestClient& host, int channelSendBuffer = 4096)
    {
        constexpr int smallBuffer = 4096;
        host.SetReceiveBuffer(smallBuffer);
        ASSERT_TRUE(host.Connect(listener.port));
        int fd = listener.Accept();
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &channelSendBuffer, sizeof(channelSendBuffer));
        fdList.Get(id) = fd;
        ASSERT_EQ(target->StartCh(id), 0);
    }
    // Waits for the next message of the channel: its text, "" on time-out.
    std::string NextMessage(uint32_t id, void*& ctx, int timeoutMs = waitMs)
    {
        char buffer[kLinkMsgPayloadLen + 1] = {};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            ZokLinkData data{buffer, kLinkMsgPayloadLen};
            uint32_t length = 0;
            if (target->RecvData(id, data, length, ctx) != 0) {
                return "";
            }
            if (length == kLinkMsgPayloadLen) {
                return buffer;
            }
            target->RecvWait(id, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
        }
        return "";
    }
    int Answer(uint32_t id, void* ctx, uint64_t result, uint16_t status)
    {
        LinkRespHead* resp = LinkRespHead::CreateSocketResp(result, status, ctx);
        ZokLinkData data{resp, LinkRespHead::kSize};
        int ret = target->PushFinishQue(id, data);
        if (ret != 0) {
            LinkRespHead::DestroySocketResp(resp);
        }
        return ret;
    }
    // Polls RecvData until the channel reports itself closed (-4).
    bool WaitClosed(uint32_t id, int timeoutMs = waitMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            char buffer[kLinkMsgPayloadLen];
            ZokLinkData data{buffer, sizeof(buffer)};
            uint32_t length = 0;
            void* ctx = nullptr;
            if (target->RecvData(id, data, length, ctx) == -4) {
                return true;
            }
            // Woken by the end of the channel (or a message, which is dropped).
            target->RecvWait(id, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
        }
        return false;
    }

    static constexpr int64_t timeOutMinutes = 120;
    // Outlives the target, whose threads read it.
    ZokTest::FakeClock fakeClock;
    Listener listener;
    ChannelIdTable<int> fdList{-1};
    ChannelIdTable<std::string> hostIps{std::string()};
    std::unique_ptr<ExecutorTarget> target;
};

TEST_F(ExecutorChannelTest, MessageIsAnsweredWithTheCompletionOrAcknowledgedOnArrival)
{
    LinkTestClient host;
    Open(1, host);
    ASSERT_TRUE(host.Send(FlaggedPio(0x100, "wait for me", 0)));
    void* ctx = nullptr;
    ASSERT_EQ(NextMessage(1, ctx), "wait for me");
    EXPECT_EQ(reinterpret_cast<uint64_t>(ctx), 0x100U);
    LinkAnswer answer;
    EXPECT_EQ(host.ReadAnswer(answer, silenceMs), Read::TimedOut) << "flag 0 waits for the completion";
    ASSERT_EQ(Answer(1, ctx, 0xABCDEF, 77), 0);
    ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.magic, 'a');
    EXPECT_EQ(answer.status, 77);
    EXPECT_EQ(answer.result, 0xABCDEFU);
    EXPECT_EQ(answer.context, 0x100U);

    ASSERT_TRUE(host.Send(FlaggedPio(0x200, "no callback", 1)));
    ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.result, 0U);
    EXPECT_EQ(answer.context, 0x200U);
    EXPECT_EQ(NextMessage(1, ctx), "no callback") << "acknowledged and still queued";
}

// The queue thread's idle wait: woken by the receive thread when a message
// arrives and when the host closes the channel, never taking the message.
TEST_F(ExecutorChannelTest, RecvWaitWakesForAMessageAndForTheChannelsEnd)
{
    LinkTestClient host;
    Open(1, host);
    EXPECT_EQ(target->RecvWait(1, std::chrono::milliseconds(0)), 0);
    constexpr auto longWait = std::chrono::seconds(30);
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Step> steps = {
        {"message", [&] { ASSERT_TRUE(host.Send(FlaggedPio(0x31, "wake up", 0))); }},
        {"host closes", [&] { host.Close(); }},
    };
    for (const Step& step : steps) {
        std::atomic<pid_t> waiterId{0};
        int woken = -1;
        auto waited = std::chrono::steady_clock::duration::zero();
        std::thread waiter([&] {
            waiterId.store(ZokTest::CurrentThreadId());
            auto start = std::chrono::steady_clock::now();
            woken = target->RecvWait(1, longWait);
            waited = std::chrono::steady_clock::now() - start;
        });
        while (waiterId.load() == 0) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(ZokTest::WaitUntilAsleep(waiterId.load())) << step.name;
        step.act();
        waiter.join();
        EXPECT_EQ(woken, 1) << step.name;
        EXPECT_LT(waited, longWait) << step.name;
        EXPECT_EQ(target->RecvWait(1, std::chrono::milliseconds(0)), 1) << step.name;
        if (step.name == steps.front().name) {
            void* ctx = nullptr;
            EXPECT_EQ(NextMessage(1, ctx), "wake up");
            EXPECT_EQ(target->RecvWait(1, std::chrono::milliseconds(0)), 0) << "taken by RecvData only";
        }
    }
    EXPECT_TRUE(WaitClosed(1));
}

TEST_F(ExecutorChannelTest, FramesSplitAnywhereAreAssembled)
{
    LinkTestClient host;
    Open(2, host);
    std::vector<uint8_t> stream;
    for (uint64_t i = 1; i <= 3; ++i) {
        std::vector<uint8_t> frame = PioFrame(i, "piece " + std::to_string(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Cuts inside the first 8 bytes of a head, inside a payload and on a boundary.
    size_t sent = 0;
    for (size_t cut : {size_t{3}, size_t{5}, size_t{100}, size_t{272}, size_t{400}, size_t{544}, stream.size()}) {
        ASSERT_TRUE(host.Send(std::vector<uint8_t>(stream.begin() + static_cast<long>(sent),
                                                   stream.begin() + static_cast<long>(cut))));
        sent = cut;
        // Each piece is read on its own.
        ASSERT_TRUE(ZokTest::WaitUntilServerRead(host.LocalPort(), listener.port, waitMs)) << cut;
    }
    for (uint64_t i = 1; i <= 3; ++i) {
        void* ctx = nullptr;
        EXPECT_EQ(NextMessage(2, ctx), "piece " + std::to_string(i));
        EXPECT_EQ(reinterpret_cast<uint64_t>(ctx), i);
    }
}

TEST_F(ExecutorChannelTest, InvalidFramesCloseTheChannel)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
    };
    const std::vector<Case> cases = {
        {"magic", RequestFrame(Pio, kLinkMsgPayloadLen, 1, "", 'X')},
        {"pio 255", RequestFrame(Pio, 255, 2)},
        {"dma read 25", RequestFrame(DmaRead, 25, 3)},
        {"dma write 524313", RequestFrame(DmaWrite, 524313, 4)},
    };
    uint32_t id = 5;
    for (const Case& c : cases) {
        LinkTestClient host;
        Open(id, host);
        // The head alone gives the frame away; the channel closes before the rest.
        ASSERT_TRUE(host.Send(std::vector<uint8_t>(c.frame.begin(), c.frame.begin() + LinkReqHead::kSize)))
            << c.name;
        EXPECT_TRUE(WaitClosed(id)) << c.name;
        EXPECT_EQ(host.ReadEnd(waitMs), Read::Closed) << c.name;
        EXPECT_EQ(target->EndCh(id), 0);
        ++id;
    }
}

TEST_F(ExecutorChannelTest, WorkQueueRequestOnDataChannelGetsNoAnswerAndChannelGoesOn)
{
    LinkTestClient host;
    Open(3, host);
    ASSERT_TRUE(host.Send(GetQueueFrame(0x44)));
    ASSERT_TRUE(host.Send(FlaggedPio(0x45, "after", 1)));
    LinkAnswer answer;
    ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.context, 0x45U) << "the GetQueue got nothing";
    void* ctx = nullptr;
    EXPECT_EQ(NextMessage(3, ctx), "after");
}

TEST_F(ExecutorChannelTest, MoreThan8192WaitingMessagesAreRefusedWithStatus2)
{
    LinkTestClient host;
    Open(4, host);
    constexpr uint64_t total = 8195;
    std::vector<uint8_t> burst;
    for (uint64_t ctx = 1; ctx <= total; ++ctx) {
        std::vector<uint8_t> frame = FlaggedPio(ctx, "m", 0);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(host.Send(burst));
    // 8193 wait (the count is tested before the append): the last two are refused.
    for (uint64_t expected : {total - 1, total}) {
        LinkAnswer answer;
        ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
        EXPECT_EQ(answer.status, 2);
        EXPECT_EQ(answer.result, 0U);
        EXPECT_EQ(answer.context, expected);
    }
    void* ctx = nullptr;
    uint64_t taken = 0;
    while (!NextMessage(4, ctx, silenceMs).empty()) {
        ++taken;
    }
    EXPECT_EQ(taken, total - 2);
}

// A host that floods messages and reads nothing gets its refusals from its
// send thread: the receive thread, which serves every channel, never waits
// on that host, so another channel's messages still arrive. Past the answer
// queue's limit the host is not read until its refusals are written down,
// and once it reads again every refusal arrives, in order.
TEST_F(ExecutorChannelTest, RefusalsToAHostThatStopsReadingNeverHoldTheReceiveThread)
{
    ExecutorTarget::Policy policy;
    policy.descriptorChecks = 1;
    // The host stalls here on purpose: it is not to be given up meanwhile.
    policy.sendStallLimit = std::chrono::minutes(1);
    target->SetPolicy(policy);
    LinkTestClient flooding;
    OpenWithBuffers(1, flooding);
    // Served by another send thread.
    LinkTestClient other;
    Open(5, other);

    // Messages nobody takes, then more refusals than the answer queue holds
    // and the frames of two receive buffers (the most one read takes) besides.
    constexpr uint64_t waiting = 8193;
    constexpr uint64_t refused = 8193 + 2 * (4 << 20) / (LinkReqHead::kSize + kLinkMsgPayloadLen);
    std::vector<uint8_t> burst;
    for (uint64_t ctx = 1; ctx <= waiting + refused; ++ctx) {
        std::vector<uint8_t> frame = FlaggedPio(ctx, "m", 0);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    std::thread sender([&] { EXPECT_TRUE(flooding.Send(burst)); });
    ZokTest::JoinWithHost joinAtEnd(sender, flooding);
    // The flooding host is no longer read: its bytes stay in the socket.
    ASSERT_TRUE(ZokTest::WaitUntilLeftUnread(listener.port, flooding.LocalPort(), 0, waitMs));

    ASSERT_TRUE(other.Send(FlaggedPio(7, "meanwhile", 0)));
    void* ctx = nullptr;
    EXPECT_EQ(NextMessage(5, ctx, 2000), "meanwhile");

    for (uint64_t expected = waiting + 1; expected <= waiting + refused; ++expected) {
        LinkAnswer answer;
        ASSERT_EQ(flooding.ReadAnswer(answer, waitMs), Read::Answer) << expected;
        EXPECT_EQ(answer.status, 2);
        ASSERT_EQ(answer.context, expected);
    }
    sender.join();
}

class ExecutorBulkTest : public ExecutorChannelTest {
protected:
    static constexpr uint32_t regionSize = 2 * kLinkMaxDmaLen;

    void SetUp() override
    {
        ExecutorChannelTest::SetUp();
        memory.assign(regionSize + guard, 0xEE);
        Register(base(), regionSize, regionReadWrite);
        Open(9, host);
    }
    uint64_t base() { return reinterpret_cast<uint64_t>(memory.data()); }
    // Fills the region with a pattern: the bytes now there.
    std::vector<uint8_t> FillRegion(uint8_t seed)
    {
        std::vector<uint8_t> contents = Pattern(regionSize, seed);
        std::copy(contents.begin(), contents.end(), memory.begin());
        return contents;
    }
    void Register(uint64_t addr, int32_t size, uint32_t flag)
    {
        AddrProperty region{addr, size, flag};
        ASSERT_EQ(target->SetAddrProperty(&region, true), 0);
    }
    LinkAnswer Write(uint64_t ctx, uint64_t addr, const std::vector<uint8_t>& data)
    {
        LinkAnswer answer;
        EXPECT_TRUE(host.Send(DmaFrame(DmaWrite, ctx, addr, static_cast<uint32_t>(data.size()), data)));
        EXPECT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
        return answer;
    }
    // The host sends a message and the executor answers it, from this
    // thread, with `size` bytes of data: the message's context.
    void* AnswerWithData(uint32_t id, LinkTestClient& from, uint64_t ctx, uint32_t size)
    {
        void* got = nullptr;
        EXPECT_TRUE(from.Send(FlaggedPio(ctx, "data", 0)));
        EXPECT_EQ(NextMessage(id, got), "data");
        LinkRespHead* resp = LinkRespHead::CreateSocketResp(static_cast<int>(size), got);
        if (resp == nullptr) {
            ADD_FAILURE() << "no memory for the answer";
            return got;
        }
        std::fill(resp->Data(), resp->Data() + size, 0x5A);
        ZokLinkData data{resp, LinkRespHead::kSize + size};
        int ret = target->PushFinishQue(id, data);
        EXPECT_EQ(ret, 0);
        if (ret != 0) {
            LinkRespHead::DestroySocketResp(resp);
        }
        return got;
    }
    LinkAnswer ReadBack(uint64_t ctx, uint64_t addr, uint32_t length, std::vector<uint8_t>& data)
    {
        LinkAnswer answer;
        EXPECT_TRUE(host.Send(DmaFrame(DmaRead, ctx, addr, length)));
        EXPECT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
        EXPECT_TRUE(host.ReadBytes(data, length, waitMs));
        return answer;
    }

    // Bytes after the region that no transfer may touch.
    static constexpr size_t guard = 4096;
    // A channel on the send thread of host's channel 9, for a host that reads slowly.
    static constexpr uint32_t slowId = 10;
    std::vector<uint8_t> memory;
    LinkTestClient host;
};

TEST_F(ExecutorBulkTest, WriteThenReadInsideRegionRoundTrips)
{
    uint64_t ctx = 1;
    for (uint32_t size : {1U, 65536U, kLinkMaxDmaLen}) {
        std::vector<uint8_t> data = Pattern(size, static_cast<uint8_t>(size));
        // At an offset inside the region, as a host copy split into chunks does.
        uint64_t addr = base() + regionSize - size;
        LinkAnswer written = Write(++ctx, addr, data);
        EXPECT_EQ(written.magic, 'q');
        EXPECT_EQ(written.status, 0) << size;
        EXPECT_EQ(written.context, ctx);
        std::vector<uint8_t> back;
        LinkAnswer read = ReadBack(++ctx, addr, size, back);
        EXPECT_EQ(read.status, 0) << size;
        EXPECT_EQ(read.context, ctx);
        EXPECT_EQ(back, data) << size;
    }
    EXPECT_EQ(std::vector<uint8_t>(memory.end() - guard, memory.end()), std::vector<uint8_t>(guard, 0xEE));
}

TEST_F(ExecutorBulkTest, TransfersOutsideARegionOrWithWrongAccessAreRefusedAndTouchNothing)
{
    std::vector<uint8_t> readOnly(64, 0x11);
    std::vector<uint8_t> writeOnly(64, 0x22);
    Register(reinterpret_cast<uint64_t>(readOnly.data()), 64, regionReadOnly);
    Register(reinterpret_cast<uint64_t>(writeOnly.data()), 64, regionWriteOnly);
    struct Case {
        const char* name;
        uint64_t addr;
        uint32_t size;
    };
    std::vector<uint8_t> outside(64, 0x33);
    const std::vector<Case> writes = {
        {"past the end", base() + regionSize - 8, 16},
        {"no region", reinterpret_cast<uint64_t>(outside.data()), 16},
        {"read-only region", reinterpret_cast<uint64_t>(readOnly.data()), 16},
    };
    uint64_t ctx = 100;
    for (const Case& c : writes) {
        LinkAnswer answer = Write(++ctx, c.addr, std::vector<uint8_t>(c.size, 0x5A));
        EXPECT_EQ(answer.status, 0xFFFF) << c.name;
    }
    EXPECT_EQ(std::vector<uint8_t>(memory.end() - guard, memory.end()), std::vector<uint8_t>(guard, 0xEE));
    EXPECT_EQ(outside, std::vector<uint8_t>(64, 0x33));
    EXPECT_EQ(readOnly, std::vector<uint8_t>(64, 0x11));

    const std::vector<Case> reads = {
        {"past the end", base() + regionSize - 8, 16},
        {"no region", reinterpret_cast<uint64_t>(outside.data()), 16},
        {"write-only region", reinterpret_cast<uint64_t>(writeOnly.data()), 16},
    };
    for (const Case& c : reads) {
        std::vector<uint8_t> data;
        LinkAnswer answer = ReadBack(++ctx, c.addr, c.size, data);
        EXPECT_EQ(answer.status, 0xFFFF) << c.name;
        EXPECT_EQ(data, std::vector<uint8_t>(c.size, 0)) << c.name;
    }

    // A write whose count exceeds its destination length.
    std::vector<uint8_t> frame = DmaFrame(DmaWrite, ++ctx, base(), 32, std::vector<uint8_t>(32, 0x77));
    reinterpret_cast<LinkReqHead*>(frame.data())->Dma()->SetLength(16);
    ASSERT_TRUE(host.Send(frame));
    LinkAnswer answer;
    ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.status, 0xFFFF);
    EXPECT_EQ(memory[0], 0xEE);

    // A removed region refuses from then on.
    AddrProperty removal{reinterpret_cast<uint64_t>(readOnly.data()), 0, 0};
    ASSERT_EQ(target->SetAddrProperty(&removal, false), 0);
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadBack(++ctx, removal.addr, 16, data).status, 0xFFFF);
}

// A daemon gives an id again once its channel is reported closed: memory
// handed out to the ended channel is out of reach of the next one on its id.
TEST_F(ExecutorBulkTest, MemoryOfAnEndedChannelIsOutOfReachOfTheNextOnItsId)
{
    std::vector<uint8_t> owned(64, 0x44);
    AddrProperty region{reinterpret_cast<uint64_t>(owned.data()), 64, regionReadWrite};
    ASSERT_EQ(target->SetAddrProperty(&region, true, 9), 0);
    std::vector<uint8_t> data;
    ASSERT_EQ(ReadBack(1, region.addr, 16, data).status, 0) << "its own channel reaches it";
    ASSERT_EQ(target->EndCh(9), 0);
    LinkTestClient next;
    Open(9, next);
    LinkAnswer answer;
    ASSERT_TRUE(next.Send(DmaFrame(DmaRead, 2, region.addr, 16)));
    ASSERT_EQ(next.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.status, 0xFFFF);
    ASSERT_TRUE(next.ReadBytes(data, 16, waitMs));
    EXPECT_EQ(data, std::vector<uint8_t>(16, 0));
    ASSERT_TRUE(next.Send(DmaFrame(DmaWrite, 3, region.addr, 16, std::vector<uint8_t>(16, 0x5A))));
    ASSERT_EQ(next.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.status, 0xFFFF);
    EXPECT_EQ(owned, std::vector<uint8_t>(64, 0x44));
    // Memory of the executor as a whole stays every channel's.
    ASSERT_TRUE(next.Send(DmaFrame(DmaRead, 4, base(), 16)));
    ASSERT_EQ(next.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.status, 0);
}

TEST_F(ExecutorBulkTest, BulkRequestsSpreadOverManyRingBuffersAllGetAnswers)
{
    // More bulk data than the six usable ring buffers hold at once.
    constexpr int writes = 40;
    std::vector<uint8_t> burst;
    for (int i = 0; i < writes; ++i) {
        std::vector<uint8_t> frame =
            DmaFrame(DmaWrite, static_cast<uint64_t>(i), base() + (i % 2) * kLinkMaxDmaLen, kLinkMaxDmaLen,
                     Pattern(kLinkMaxDmaLen, static_cast<uint8_t>(i)));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    std::thread sender([&] { EXPECT_TRUE(host.Send(burst)); });
    for (int i = 0; i < writes; ++i) {
        LinkAnswer answer;
        ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer) << i;
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.context, static_cast<uint64_t>(i)) << "bulk answers keep their order";
    }
    sender.join();
    std::vector<uint8_t> back;
    ReadBack(1000, base(), kLinkMaxDmaLen, back);
    EXPECT_EQ(back, Pattern(kLinkMaxDmaLen, writes - 2));
}

// Bulk requests wait in the receive buffer where they arrived while the
// frames behind them come in pieces: a frame cut inside its head or its data
// is completed, whether in place or in the next buffer, and every write lands
// whole, answered in order with a read between them, and a message between
// them is delivered.
TEST_F(ExecutorBulkTest, BulkWritesCutInsideFramesLandWholeAndInOrder)
{
    constexpr uint32_t chunk = 65536;
    constexpr int writes = 8;
    std::vector<uint8_t> stream;
    std::vector<size_t> frameStart;
    for (int i = 0; i < writes; ++i) {
        if (i == 2) {
            std::vector<uint8_t> message = PioFrame(500, "between bulk writes");
            stream.insert(stream.end(), message.begin(), message.end());
        }
        if (i == 5) {
            std::vector<uint8_t> read = DmaFrame(DmaRead, 600, base(), 100);
            stream.insert(stream.end(), read.begin(), read.end());
        }
        frameStart.push_back(stream.size());
        std::vector<uint8_t> frame = DmaFrame(DmaWrite, static_cast<uint64_t>(i), base() + i * chunk, chunk,
                                              Pattern(chunk, static_cast<uint8_t>(i + 1)));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Cuts: inside the first 8 bytes of a head, inside a head after them,
    // inside data, a record's size (16 KiB) into data, on a boundary, the end.
    const std::vector<size_t> cuts = {frameStart[1] + 3,    frameStart[2] + 20,    frameStart[3] + 1000,
                                      frameStart[4] + 16384, frameStart[5],         frameStart[6] + 40000,
                                      stream.size()};
    size_t sent = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(host.Send(std::vector<uint8_t>(stream.begin() + static_cast<long>(sent),
                                                   stream.begin() + static_cast<long>(cut))));
        sent = cut;
        ASSERT_TRUE(ZokTest::WaitUntilServerRead(host.LocalPort(), listener.port, waitMs)) << cut;
    }
    // The read between the writes is answered between their answers, with
    // the bytes the first write left.
    for (uint64_t expected : {0, 1, 2, 3, 4, 600, 5, 6, 7}) {
        LinkAnswer answer;
        ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer) << expected;
        EXPECT_EQ(answer.status, 0) << expected;
        EXPECT_EQ(answer.context, expected) << "bulk answers keep their order";
        if (expected == 600) {
            std::vector<uint8_t> data;
            ASSERT_TRUE(host.ReadBytes(data, 100, waitMs));
            std::vector<uint8_t> first = Pattern(chunk, 1);
            EXPECT_EQ(data, std::vector<uint8_t>(first.begin(), first.begin() + 100));
        }
    }
    void* ctx = nullptr;
    EXPECT_EQ(NextMessage(9, ctx), "between bulk writes");
    EXPECT_EQ(reinterpret_cast<uint64_t>(ctx), 500U);
    for (int i = 0; i < writes; ++i) {
        std::vector<uint8_t> landed(memory.begin() + i * chunk, memory.begin() + (i + 1) * chunk);
        EXPECT_EQ(landed, Pattern(chunk, static_cast<uint8_t>(i + 1))) << i;
    }
}

// A host that sends bulk requests but stops reading their answers fills the
// receive ring while the send thread waits to write: the receive thread then
// sleeps instead of waking again and again for bytes it has no room for, and
// once the host reads again every request is served, in order.
TEST_F(ExecutorBulkTest, FullReceiveRingLeavesTheReceiveThreadAsleepAndLosesNothing)
{
    // Read answers enough to fill both sockets' buffers, so the send thread
    // waits inside the first ring buffer, then writes enough for every other.
    constexpr int reads = 16;
    constexpr int writes = 80;
    constexpr uint64_t firstWrite = 1000;
    std::vector<uint8_t> burst;
    for (int i = 0; i < reads; ++i) {
        std::vector<uint8_t> frame = DmaFrame(DmaRead, static_cast<uint64_t>(i), base(), kLinkMaxDmaLen);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    for (int i = 0; i < writes; ++i) {
        std::vector<uint8_t> frame =
            DmaFrame(DmaWrite, firstWrite + i, base() + (i % 2) * kLinkMaxDmaLen, kLinkMaxDmaLen,
                     Pattern(kLinkMaxDmaLen, static_cast<uint8_t>(i)));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    std::thread sender([&] { EXPECT_TRUE(host.Send(burst)); });
    // After a failed check below the host ends its connection: its send
    // returns, and the executor's writes to it fail.
    ZokTest::JoinWithHost joinAtEnd(sender, host);
    // The ring is full once bytes stay in the executor's socket (they come
    // and go there while the receive thread still reads).
    constexpr unsigned long stalledBytes = 1UL << 20;
    auto stalled = [&] {
        unsigned long send = 0;
        unsigned long waiting = 0;
        return ZokTest::LoopbackQueues(listener.port, host.LocalPort(), send, waiting) && waiting > stalledBytes;
    };
    ASSERT_TRUE(ZokTest::WaitUntilLeftUnread(listener.port, host.LocalPort(), stalledBytes, waitMs));

    // The measuring window: the host reads nothing.
    ZokTest::Measured receive = ZokTest::Measure([] { return ZokTest::UseOfThreads(getpid(), "target_recv"); },
                                                 [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    EXPECT_TRUE(stalled()) << "the ring stayed full through the window";
    // A thread woken again and again by bytes it has no room for sleeps as
    // often as it is woken, thousands of times.
    EXPECT_LE(receive.use.sleeps, 5u) << receive.Text();
    EXPECT_LT(receive.Share(), ZokTest::kSpinningShare) << receive.Text();
    RecordProperty("receive", receive.Text());

    for (int i = 0; i < reads; ++i) {
        LinkAnswer answer;
        ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer) << i;
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.context, static_cast<uint64_t>(i));
        std::vector<uint8_t> data;
        ASSERT_TRUE(host.ReadBytes(data, kLinkMaxDmaLen, waitMs)) << i;
        EXPECT_EQ(data, std::vector<uint8_t>(kLinkMaxDmaLen, 0xEE)) << "read before every write " << i;
    }
    for (int i = 0; i < writes; ++i) {
        LinkAnswer answer;
        ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer) << i;
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.context, firstWrite + i) << "bulk answers keep their order";
    }
    sender.join();
    std::vector<uint8_t> back;
    ReadBack(1, base(), kLinkMaxDmaLen, back);
    EXPECT_EQ(back, Pattern(kLinkMaxDmaLen, writes - 2));
    ReadBack(2, base() + kLinkMaxDmaLen, kLinkMaxDmaLen, back);
    EXPECT_EQ(back, Pattern(kLinkMaxDmaLen, writes - 1));
}

// A host that takes its answers slowly, but steadily, shares the send thread
// with another host: the other host's calls are answered as promptly as
// without it, and the executor's answers to the slow host never wait for its
// socket. The slow host gets all its answers, bulk reads in order and byte
// for byte, the executor's answers in order.
TEST_F(ExecutorBulkTest, SlowReaderDelaysOnlyItsOwnAnswers)
{
    std::vector<uint8_t> contents = FillRegion(3);
    LinkTestClient slow;
    OpenWithBuffers(slowId, slow);
    // Bytes a second: each bulk answer takes the slow host half a second.
    constexpr size_t pace = 1000000;
    constexpr uint64_t reads = 8;
    constexpr uint64_t firstMessage = 100;
    constexpr uint64_t resultBase = 0xA0;
    std::vector<uint8_t> burst;
    for (uint64_t i = 0; i < reads; ++i) {
        std::vector<uint8_t> read = DmaFrame(DmaRead, i, base() + (i % 2) * kLinkMaxDmaLen, kLinkMaxDmaLen);
        std::vector<uint8_t> message = FlaggedPio(firstMessage + i, "m", 0);
        burst.insert(burst.end(), read.begin(), read.end());
        burst.insert(burst.end(), message.begin(), message.end());
    }
    ASSERT_TRUE(slow.Send(burst));
    std::vector<uint8_t> stream;
    size_t total = reads * (LinkRespHead::kSize + kLinkMaxDmaLen) + reads * LinkRespHead::kSize;
    std::thread reader([&] { slow.ReadPaced(pace, std::chrono::seconds(30), total, &stream); });
    ZokTest::JoinWithHost joinReader(reader, slow);

    ZokTest::RepeatedCalls caller([&](uint64_t round) {
        uint64_t ctx = 0x1000 + 2 * round;
        LinkAnswer ack;
        std::vector<uint8_t> bytes;
        LinkAnswer read = ReadBack(ctx + 1, base(), 64, bytes);
        return host.Send(FlaggedPio(ctx, "small", 1)) && host.ReadAnswer(ack, waitMs) == Read::Answer &&
               ack.context == ctx && read.status == 0 && read.context == ctx + 1 &&
               bytes == std::vector<uint8_t>(contents.begin(), contents.begin() + 64);
    });

    // The executor's answers to the slow host's messages, spread over the
    // time its bulk answers are being written.
    std::chrono::steady_clock::duration slowestPush{};
    for (uint64_t i = 0; i < reads; ++i) {
        void* ctx = nullptr;
        ASSERT_EQ(NextMessage(slowId, ctx), "m");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Answer(slowId, ctx, resultBase + i, 0), 0);
        slowestPush = std::max(slowestPush, std::chrono::steady_clock::now() - start);
    }
    reader.join();
    caller.Stop();
    RecordProperty("slowestCallMs", std::to_string(caller.SlowestMs()));
    EXPECT_FALSE(caller.Failed()) << caller.Calls() << " calls";
    EXPECT_LT(caller.SlowestMs(), 1000) << caller.Calls() << " calls";
    int64_t slowestPushMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowestPush).count();
    EXPECT_LT(slowestPushMs, 250);

    ASSERT_EQ(stream.size(), total);
    uint64_t nextRead = 0;
    uint64_t nextAnswer = 0;
    for (size_t at = 0; at < stream.size();) {
        const auto* head = reinterpret_cast<const LinkRespHead*>(stream.data() + at);
        at += LinkRespHead::kSize;
        EXPECT_EQ(head->Status(), 0);
        if (head->Magic() == kLinkRespDataMagic) {
            ASSERT_EQ(head->Length(), kLinkMaxDmaLen);
            ASSERT_EQ(head->Context(), nextRead) << "bulk answers keep their order";
            auto from = contents.begin() + static_cast<long>((nextRead % 2) * kLinkMaxDmaLen);
            EXPECT_TRUE(std::equal(from, from + kLinkMaxDmaLen, stream.begin() + static_cast<long>(at)))
                << "bulk answer " << nextRead;
            at += kLinkMaxDmaLen;
            ++nextRead;
        } else {
            ASSERT_EQ(head->Magic(), kLinkRespStatusMagic);
            ASSERT_EQ(head->Context(), firstMessage + nextAnswer) << "answers keep their order";
            EXPECT_EQ(head->Result(), resultBase + nextAnswer);
            ++nextAnswer;
        }
    }
    EXPECT_EQ(nextRead, reads);
    EXPECT_EQ(nextAnswer, reads);
}

// The executor ends a queue while its host still takes a bulk answer
// slowly: the answer it gave just before the end reaches the host too, after
// the bulk answer, and only then is the connection closed.
TEST_F(ExecutorBulkTest, ChannelEndWritesWhatWaitsBehindAFrameTheHostTakesSlowly)
{
    std::vector<uint8_t> contents = FillRegion(5);
    LinkTestClient slow;
    OpenWithBuffers(slowId, slow);
    std::vector<uint8_t> burst = DmaFrame(DmaRead, 1, base(), kLinkMaxDmaLen);
    std::vector<uint8_t> message = FlaggedPio(2, "last", 0);
    burst.insert(burst.end(), message.begin(), message.end());
    ASSERT_TRUE(slow.Send(burst));
    void* ctx = nullptr;
    ASSERT_EQ(NextMessage(slowId, ctx), "last");
    // The bulk answer has begun and the rest of it waits for the host.
    ASSERT_TRUE(ZokTest::WaitUntilLeftUnread(slow.LocalPort(), listener.port, 0, waitMs));
    ASSERT_EQ(Answer(slowId, ctx, 0xE, 0), 0);

    std::vector<uint8_t> stream;
    size_t total = LinkRespHead::kSize + kLinkMaxDmaLen + LinkRespHead::kSize;
    std::thread reader([&] { slow.ReadPaced(2000000, std::chrono::seconds(30), total, &stream); });
    ZokTest::JoinWithHost joinReader(reader, slow);
    ASSERT_EQ(target->EndCh(slowId), 0);
    reader.join();
    ASSERT_EQ(stream.size(), total);
    const auto* read = reinterpret_cast<const LinkRespHead*>(stream.data());
    EXPECT_EQ(read->Context(), 1U);
    EXPECT_TRUE(std::equal(contents.begin(), contents.begin() + kLinkMaxDmaLen, stream.begin() + LinkRespHead::kSize));
    const auto* last = reinterpret_cast<const LinkRespHead*>(stream.data() + LinkRespHead::kSize + kLinkMaxDmaLen);
    EXPECT_EQ(last->Context(), 2U);
    EXPECT_EQ(last->Result(), 0xEU);
    EXPECT_EQ(slow.ReadEnd(waitMs), Read::Closed);
}

// A host that takes its answers steadily, but too slowly for its socket to
// show room again within the stall limit, is not taken for one that takes
// nothing: it stays served, long past the limit.
TEST_F(ExecutorBulkTest, HostTakingBytesTooSlowlyToShowRoomIsNotGivenUp)
{
    ExecutorTarget::Policy policy;
    policy.descriptorChecks = 1;
    policy.sendStallLimit = std::chrono::milliseconds(300);
    target->SetPolicy(policy);
    // Room shows again once a third of what the socket holds has gone: at
    // this pace, long after the limit.
    constexpr int bigSendBuffer = 1 << 20;
    constexpr size_t pace = 50000;
    LinkTestClient slow;
    OpenWithBuffers(slowId, slow, bigSendBuffer);
    std::vector<uint8_t> burst;
    for (uint64_t i = 0; i < 8; ++i) {
        std::vector<uint8_t> read = DmaFrame(DmaRead, i, base() + (i % 2) * kLinkMaxDmaLen, kLinkMaxDmaLen);
        burst.insert(burst.end(), read.begin(), read.end());
    }
    ASSERT_TRUE(slow.Send(burst));
    LinkTestClient::PacedRead taken = slow.ReadPaced(pace, std::chrono::seconds(3));
    EXPECT_FALSE(taken.closed || ZokTest::LoopbackPeerClosed(slow.LocalPort(), listener.port))
        << "a host that keeps taking bytes is served";
    EXPECT_GE(taken.bytes, 100000U);
}

// A host that stops reading with an answer kept for it is given up at the
// stall limit, whichever thread kept the frame: the send thread serving a
// bulk read, or an executor thread that wrote its answer itself while the
// send thread had nothing to do, alone or with a second answer behind it.
TEST_F(ExecutorBulkTest, HostThatStopsReadingIsGivenUpAtTheStallLimitWhicheverThreadKeptTheFrame)
{
    constexpr auto stallLimit = std::chrono::milliseconds(300);
    constexpr auto closeBound = stallLimit + std::chrono::seconds(1);
    ExecutorTarget::Policy policy;
    policy.descriptorChecks = 1;
    policy.sendStallLimit = stallLimit;
    target->SetPolicy(policy);
    // The executor answers a message with a frame too large for the host's
    // sockets, then with `more` small answers.
    auto answerLarge = [this](uint32_t id, LinkTestClient& stalled, int more) {
        void* ctx = AnswerWithData(id, stalled, 0x70, kLinkMaxDmaLen);
        for (int i = 0; i < more; ++i) {
            ASSERT_EQ(Answer(id, ctx, 1, 0), 0);
        }
    };
    struct Case {
        const char* name;
        uint32_t id;
        std::function<void(uint32_t id, LinkTestClient& stalled)> keep;
    };
    const Case cases[] = {
        {"a bulk read's answer, kept by the send thread", slowId,
         [this](uint32_t, LinkTestClient& stalled) {
             ASSERT_TRUE(stalled.Send(DmaFrame(DmaRead, 0x60, base(), kLinkMaxDmaLen)));
         }},
        {"an executor's answer, kept by its own thread", slowId + 1,
         [&](uint32_t id, LinkTestClient& stalled) { answerLarge(id, stalled, 0); }},
        {"an executor's answer with a second one queued behind it", slowId + 2,
         [&](uint32_t id, LinkTestClient& stalled) { answerLarge(id, stalled, 1); }},
    };
    std::string closedAfter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkTestClient stalled;
        OpenWithBuffers(c.id, stalled);
        auto start = std::chrono::steady_clock::now();
        c.keep(c.id, stalled);
        bool closed = WaitClosed(c.id, static_cast<int>(closeBound.count()));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        closedAfter += std::to_string(waited.count()) + " ms ";
        EXPECT_TRUE(closed) << "still open after " << waited.count() << " ms";
        EXPECT_EQ(stalled.DrainToEnd(waitMs), Read::Closed) << "the host sees its end";
    }
    RecordProperty("closedAfter", closedAfter);
}

// A frame cut by a failed write (part of it out) is the last bytes on its
// connection, and the channel is closed: a host that went on reading would
// take the next frame's bytes for the rest of the cut one. Whether the next
// frame is a bulk read served with the cut write answers, a bulk read behind
// a cut one, or an executor's answer after its cut one.
TEST_F(ExecutorBulkTest, CutFrameIsTheLastBytesOnItsConnection)
{
    constexpr size_t cutAt = 30;
    constexpr uint32_t bytes = 64;
    struct Case {
        const char* name;
        uint32_t id;
        // The context of the answer cut.
        uint64_t cutContext;
        std::function<void(uint32_t id, LinkTestClient& host)> serve;
    };
    const Case cases[] = {
        {"bulk write answers, a bulk read behind them", slowId, 1,
         [this](uint32_t, LinkTestClient& cutHost) {
             std::vector<uint8_t> burst = DmaFrame(DmaWrite, 1, base(), bytes, Pattern(bytes, 1));
             std::vector<uint8_t> second = DmaFrame(DmaWrite, 2, base() + bytes, bytes, Pattern(bytes, 2));
             std::vector<uint8_t> read = DmaFrame(DmaRead, 3, base(), bytes);
             burst.insert(burst.end(), second.begin(), second.end());
             burst.insert(burst.end(), read.begin(), read.end());
             ASSERT_TRUE(cutHost.Send(burst));
         }},
        {"a bulk read's answer, another behind it", slowId + 1, 1,
         [this](uint32_t, LinkTestClient& cutHost) {
             std::vector<uint8_t> burst = DmaFrame(DmaRead, 1, base(), bytes);
             std::vector<uint8_t> second = DmaFrame(DmaRead, 2, base(), bytes);
             burst.insert(burst.end(), second.begin(), second.end());
             ASSERT_TRUE(cutHost.Send(burst));
         }},
        {"an executor's answer, another after it", slowId + 2, 0x80,
         [this](uint32_t id, LinkTestClient& cutHost) {
             void* ctx = AnswerWithData(id, cutHost, 0x80, bytes);
             EXPECT_EQ(Answer(id, ctx, 2, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkTestClient cutHost;
        Open(c.id, cutHost);
        g_sendCut.partBytes.store(cutAt);
        g_sendCut.partSent.store(false);
        g_sendCut.peerPort.store(cutHost.LocalPort());
        c.serve(c.id, cutHost);
        std::vector<uint8_t> stream;
        LinkTestClient::PacedRead taken =
            cutHost.ReadPaced(SIZE_MAX / 2, std::chrono::milliseconds(waitMs), SIZE_MAX, &stream);
        g_sendCut.peerPort.store(0);
        EXPECT_TRUE(taken.closed) << "the connection is closed";
        EXPECT_EQ(stream.size(), cutAt) << "nothing follows the cut frame";
        if (stream.size() >= LinkRespHead::kSize) {
            EXPECT_EQ(reinterpret_cast<const LinkRespHead*>(stream.data())->Context(), c.cutContext);
        }
        EXPECT_TRUE(WaitClosed(c.id));
    }
}

TEST_F(ExecutorChannelTest, OnlyASilentChannelIsClosedAsIdle)
{
    MakeTarget(fakeClock, 1);
    LinkTestClient busy;
    LinkTestClient silent;
    Open(1, busy);
    Open(2, silent);
    // Far beyond channel_timeout, in steps shorter than it, with traffic on
    // channel 1 in each step.
    for (int step = 0; step < 5; ++step) {
        fakeClock.Advance(std::chrono::minutes(timeOutMinutes / 2));
        ASSERT_TRUE(busy.Send(FlaggedPio(static_cast<uint64_t>(step), "tick", 1)));
        LinkAnswer answer;
        ASSERT_EQ(busy.ReadAnswer(answer, waitMs), Read::Answer);
    }
    EXPECT_TRUE(WaitClosed(2)) << "silent for more than channel_timeout";
    EXPECT_EQ(silent.ReadEnd(waitMs), Read::Closed);
    void* ctx = nullptr;
    EXPECT_EQ(NextMessage(1, ctx), "tick") << "the busy channel stays open";
}

TEST_F(ExecutorChannelTest, ChannelsOfOneSendThreadEndAndRestartIndependently)
{
    LinkTestClient first;
    LinkTestClient second;
    Open(4, first);
    Open(5, second);
    LinkTestClient neighbour;
    Open(3, neighbour);
    // Id 4 shares its send thread with id 3; ending it leaves id 3 served.
    ASSERT_EQ(target->EndCh(4), 0);
    EXPECT_EQ(first.ReadEnd(waitMs), Read::Closed);
    LinkAnswer answer;
    ASSERT_TRUE(neighbour.Send(FlaggedPio(7, "x", 1)));
    ASSERT_EQ(neighbour.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(ThreadsNamed("target_send0"), 1);
    // Ending every channel stops every thread; the next channel starts them again.
    ASSERT_EQ(target->EndCh(3), 0);
    ASSERT_EQ(target->EndCh(5), 0);
    EXPECT_EQ(ThreadsNamed("target_recv"), 0);
    EXPECT_EQ(ThreadsNamed("target_send0"), 0);
    EXPECT_EQ(ThreadsNamed("target_send1"), 0);
    LinkTestClient again;
    Open(4, again);
    EXPECT_EQ(ThreadsNamed("target_recv"), 1);
    ASSERT_TRUE(again.Send(FlaggedPio(8, "y", 1)));
    ASSERT_EQ(again.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.context, 8U);
}

TEST_F(ExecutorChannelTest, ChannelStartedAgainWithoutAnEndReplacesTheOldOne)
{
    LinkTestClient first;
    Open(2, first);
    LinkTestClient second;
    Open(2, second);
    EXPECT_EQ(first.ReadEnd(waitMs), Read::Closed) << "the old channel's connection is closed";
    LinkAnswer answer;
    ASSERT_TRUE(second.Send(FlaggedPio(9, "new", 1)));
    ASSERT_EQ(second.ReadAnswer(answer, waitMs), Read::Answer);
    // One end stops the threads the two starts share; a later start brings them back.
    ASSERT_EQ(target->EndCh(2), 0);
    EXPECT_EQ(ThreadsNamed("target_recv"), 0);
    EXPECT_EQ(ThreadsNamed("target_send0"), 0);
    LinkTestClient third;
    Open(2, third);
    ASSERT_TRUE(third.Send(FlaggedPio(10, "again", 1)));
    ASSERT_EQ(third.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.context, 10U);
}

// Both ends of one executor's IPC channel in this process, in a device
// layout of its own: connections reach the target through take-overs.
class ExecutorTakeOverTest : public ExecutorChannelTest {
protected:
    void SetUp() override
    {
        ExecutorChannelTest::SetUp();
        ASSERT_EQ(Zok::ZokCommonIPCInit(), 0);
        {
            ZokTest::ScopedChdir inDaemon(layout.MakeDir("daemon"));
            daemonIpc = Zok::ZokCommonIPCCreate(user, tag);
        }
        ZokTest::ScopedChdir inExecutor(layout.MakeDir("zok_user/app"));
        executorIpc = Zok::ZokCommonIPCGet(user, tag);
        ASSERT_GE(daemonIpc, 0);
        ASSERT_GE(executorIpc, 0);
    }
    void TearDown() override
    {
        ExecutorChannelTest::TearDown();
        Zok::ZokCommonIPCDel();
    }
    // Connects host and hands its connection over for id as a daemon does:
    // the take-over's result.
    int HandOver(uint32_t id, LinkTestClient& host)
    {
        EXPECT_TRUE(host.Connect(listener.port));
        int fd = listener.Accept();
        Zok::FdShareMsg share;
        share.fd = fd;
        EXPECT_EQ(Zok::ZokCommonIPCSendFd(daemonIpc, share, Zok::IPC_FRAME_SIZE), Zok::IPC_FRAME_SIZE);
        close(fd);
        return target->DriveRecvHandle(executorIpc, id);
    }
    // Channels 2 and 5 run for hosts a and b.
    void ServeTwo(LinkTestClient& a, LinkTestClient& b)
    {
        ASSERT_EQ(HandOver(2, a), 0);
        ASSERT_EQ(target->StartCh(2), 0);
        ASSERT_EQ(HandOver(5, b), 0);
        ASSERT_EQ(target->StartCh(5), 0);
    }
    // What the daemon's end received of type since the last look: the channel ids.
    template <typename Message>
    std::vector<int> Received(Zok::IPCMsgType type)
    {
        std::vector<int> ids;
        Message message;
        while (Zok::ZokCommonIPCRecv(daemonIpc, type, message, Zok::IPC_FRAME_SIZE) > 0) {
            ids.push_back(message.channelId);
        }
        return ids;
    }

    ZokTest::TempDir layout;
    std::string user = "alice";
    int tag = 7;
    int daemonIpc = -1;
    int executorIpc = -1;
};

// A daemon started after the executor may give an id the executor still
// serves: the take-over refuses it and closes the connection sent, and the
// channel that runs goes on; once it is reported closed the id is taken again.
TEST_F(ExecutorTakeOverTest, HandOverOfAnIdStillServedIsRefusedAndItsChannelGoesOn)
{
    LinkTestClient first;
    ASSERT_EQ(HandOver(3, first), 0);
    ASSERT_EQ(target->StartCh(3), 0);
    LinkTestClient second;
    EXPECT_EQ(HandOver(3, second), ZOK_LINK_CHANNEL_IN_USE);
    EXPECT_EQ(second.ReadEnd(waitMs), Read::Closed) << "the connection sent for the id is closed";
    LinkAnswer answer;
    ASSERT_TRUE(first.Send(FlaggedPio(1, "still here", 1)));
    ASSERT_EQ(first.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.context, 1U);
    ASSERT_EQ(target->EndCh(3), 0);
    EXPECT_EQ(Received<Zok::ExecutorLinkMsg>(Zok::EXECUTOR_LINK_MSG), std::vector<int>{3});
    LinkTestClient third;
    EXPECT_EQ(HandOver(3, third), 0);
}

// After each connect the executor lists the ids it still serves, ended by 0;
// an id that ends is left out of later lists and reported closed.
TEST_F(ExecutorTakeOverTest, ListOfServedChannelsHoldsTheIdsNotReportedClosed)
{
    LinkTestClient a;
    LinkTestClient b;
    ASSERT_NO_FATAL_FAILURE(ServeTwo(a, b));
    target->ReportChannels(executorIpc);
    EXPECT_EQ(Received<Zok::ExecutorChannelMsg>(Zok::EXECUTOR_CHANNEL_MSG), (std::vector<int>{2, 5, 0}));
    ASSERT_EQ(target->EndCh(2), 0);
    target->ReportChannels(executorIpc);
    EXPECT_EQ(Received<Zok::ExecutorChannelMsg>(Zok::EXECUTOR_CHANNEL_MSG), (std::vector<int>{5, 0}));
    EXPECT_EQ(Received<Zok::ExecutorLinkMsg>(Zok::EXECUTOR_LINK_MSG), std::vector<int>{2});
}

// A close report that finds the daemon's end gone is not lost: it goes out
// after the next connect, ahead of the list of ids still served, so the
// daemon, which keeps the ids of a live executor, learns the id is free.
TEST_F(ExecutorTakeOverTest, CloseReportThatFoundNoConnectionGoesOutAfterTheNextConnect)
{
    LinkTestClient a;
    LinkTestClient b;
    ASSERT_NO_FATAL_FAILURE(ServeTwo(a, b));
    ASSERT_EQ(Zok::ZokCommonIPCEnd(daemonIpc), 0);
    ASSERT_EQ(target->EndCh(2), 0);
    {
        ZokTest::ScopedChdir inDaemon(layout.File("daemon"));
        daemonIpc = Zok::ZokCommonIPCCreate(user, tag);
    }
    ASSERT_GE(daemonIpc, 0);
    // The executor's loop connects again in its next receive, then lists.
    ZokTest::ScopedChdir inExecutor(layout.File("zok_user/app"));
    int connected = Zok::ZokCommonIPCConnections(executorIpc);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (Zok::ZokCommonIPCConnections(executorIpc) == connected && std::chrono::steady_clock::now() < deadline) {
        Zok::DaemonOffloadMsg command;
        (void)Zok::ZokCommonIPCRecv(executorIpc, Zok::DAEMON_OFFLOAD_MSG, command, Zok::IPC_FRAME_SIZE);
    }
    target->ReportChannels(executorIpc);
    EXPECT_EQ(Received<Zok::ExecutorLinkMsg>(Zok::EXECUTOR_LINK_MSG), std::vector<int>{2});
    EXPECT_EQ(Received<Zok::ExecutorChannelMsg>(Zok::EXECUTOR_CHANNEL_MSG), (std::vector<int>{5, 0}));
    // Sent once: the next list comes alone.
    target->ReportChannels(executorIpc);
    EXPECT_EQ(Received<Zok::ExecutorLinkMsg>(Zok::EXECUTOR_LINK_MSG), std::vector<int>{});
    EXPECT_EQ(Received<Zok::ExecutorChannelMsg>(Zok::EXECUTOR_CHANNEL_MSG), (std::vector<int>{5, 0}));
}

TEST_F(ExecutorChannelTest, AnswersBeyondOneWakeLeaveInBatchesAndAllArrive)
{
    LinkTestClient host;
    Open(6, host);
    constexpr uint64_t count = 2500;
    for (uint64_t i = 1; i <= count; ++i) {
        ASSERT_EQ(Answer(6, reinterpret_cast<void*>(i), i, 0), 0);
    }
    for (uint64_t i = 1; i <= count; ++i) {
        LinkAnswer answer;
        ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
        ASSERT_EQ(answer.context, i);
    }
}

// Open channels with nothing to do leave their receive and send threads
// asleep: a thread that polled, even with pauses, would wake thousands of
// times in the window.
TEST_F(ExecutorChannelTest, IdleChannelsLeaveTheirThreadsAsleep)
{
    constexpr uint32_t channels = 8;
    std::vector<std::unique_ptr<LinkTestClient>> hosts;
    for (uint32_t id = 1; id <= channels; ++id) {
        hosts.push_back(std::make_unique<LinkTestClient>());
        Open(id, *hosts.back());
        // Every thread has served once before the measure.
        ASSERT_TRUE(hosts.back()->Send(FlaggedPio(id, "once", 1)));
        LinkAnswer answer;
        ASSERT_EQ(hosts.back()->ReadAnswer(answer, waitMs), Read::Answer);
    }
    // The measuring window: nothing is waited for.
    ZokTest::Measured idle = ZokTest::Measure([] { return ZokTest::UseOfThreads(getpid(), "target_*"); },
                                              [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    EXPECT_LE(idle.use.sleeps, 5u) << idle.Text();
    EXPECT_LT(idle.Share(), ZokTest::kSpinningShare) << idle.Text();
    RecordProperty("idle", idle.Text());
}

// Idle, the receive thread sleeps until an event or its next idle check, a
// minute away, instead of waking every 20 ms; ending the last channel still
// stops it at once.
TEST_F(ExecutorChannelTest, IdleReceiveThreadSleepsUntilItsIdleCheckAndStopsAtOnce)
{
    LinkTestClient host;
    Open(1, host);
    ASSERT_TRUE(host.Send(FlaggedPio(1, "once", 1)));
    LinkAnswer answer;
    ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
    // The measuring window: nothing is waited for.
    ZokTest::Measured idle = ZokTest::Measure([] { return ZokTest::UseOfThreads(getpid(), "target_recv"); },
                                              [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    EXPECT_LT(idle.use.sleeps, 5u) << "woken without an event: " << idle.Text();
    EXPECT_LT(idle.Share(), ZokTest::kSpinningShare) << idle.Text();
    RecordProperty("idle", idle.Text());
    // Still served at once.
    ASSERT_TRUE(host.Send(FlaggedPio(2, "again", 1)));
    ASSERT_EQ(host.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.context, 2u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(target->EndCh(1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(ThreadsNamed("target_recv"), 0);
}

TEST_F(ExecutorChannelTest, ChannelIdsAndDescriptorsOutOfRangeAreRefused)
{
    EXPECT_EQ(target->EndCh(401), -1);
    char buffer[kLinkMsgPayloadLen];
    ZokLinkData data{buffer, sizeof(buffer)};
    uint32_t length = 0;
    void* ctx = nullptr;
    EXPECT_EQ(target->RecvData(7, data, length, ctx), -1) << "no channel";
    EXPECT_EQ(target->RecvData(0, data, length, ctx), -1) << "channel 0 is the daemon's";
    EXPECT_EQ(target->RecvWait(7, std::chrono::milliseconds(0)), -1) << "no channel";
    EXPECT_EQ(target->RecvWait(0, std::chrono::milliseconds(0)), -1) << "channel 0 is the daemon's";
    ZokLinkData answer{nullptr, 0};
    EXPECT_EQ(target->PushFinishQue(401, answer), -1);
    EXPECT_EQ(target->StartCh(8), -1) << "no descriptor was handed over";
    EXPECT_EQ(target->StartChannelCheck(401), -1);
    AddrProperty empty{0, 16, regionReadWrite};
    EXPECT_EQ(target->SetAddrProperty(&empty, true), -3);
}

}  // namespace
