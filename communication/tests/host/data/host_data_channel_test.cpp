// The host's work queues against a scripted device on 127.0.0.1 with mutual
// TLS: queue creation and release, the second handshake, messages, bulk reads
// and writes, answer matching, closing, flow limit, idle time-out, threads.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../../common/tests/zok_log_capture.h"
#include "../../common/link_loopback_fixture.h"
#include "../host_test_support.h"
#include "data_peer.h"
#include "data_requests.h"
#include "pass_phrase_source.h"
#include "link_comm_tls.h"
#include "link_host.h"
#include "zok_securec.h"

using namespace DataTest;
using LinkTest::SetLinkPassWdSource;
using LinkTest::HostApi::HostChannelTy;
using LinkTest::HostApi::HostDataChannels;

namespace {

constexpr unsigned short kFail = 0xFFFF;

std::multiset<std::string> ThreadNames()
{
    std::multiset<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

class HostDataChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        LinkTest::CertDir::Get();
        UseFixedPassPhrase(LinkTest::kPassPhrase);
    }
    static void TearDownTestSuite() { SetLinkPassWdSource(nullptr); }

    void SetUp() override
    {
        ASSERT_NE(peer.Port(), 0);
        device = std::make_unique<LinkHostTy>("127.0.0.1", peer.Port());
        device->SetDeviceId(0);
        ASSERT_EQ(device->InitDaemon(), 0);
    }

    int Message(int channelId, const std::string& text, Completion* done)
    {
        return DataTest::Message(*device, channelId, text, done);
    }
    int Bulk(int channelId, uint16_t opCode, uint8_t* host, uint64_t devAddr, uint32_t len, Completion* done)
    {
        return DataTest::Bulk(*device, channelId, opCode, host, devAddr, len, done);
    }

    static bool Done(const Completion& c) { return c.calls.load() > 0; }

    DataPeer peer{64u << 20};
    std::unique_ptr<LinkHostTy> device;
};

TEST_F(HostDataChannelTest, QueuesGetIdsFromOneAndHandshakeOnTheirFirstSend)
{
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(device->CreateQueue());
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
    auto names = ThreadNames();
    EXPECT_EQ(names.count("host_send"), 1u);
    EXPECT_EQ(names.count("host_recv0"), 1u);
    EXPECT_EQ(names.count("host_recv1"), 1u);
    // No second handshake before a queue's first send: only a send starts one.
    for (int id : ids) {
        EXPECT_FALSE(device->GetDataChannels()->GetChannel(id)->Connected()) << id;
    }
    Completion done;
    ASSERT_EQ(Message(3, "status=0 result=5", &done), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(done); }));
    EXPECT_EQ(peer.SecondHandshakes(), 1);
    EXPECT_EQ(done.result.load(), 5u);
    for (int id : ids) {
        EXPECT_EQ(device->GetDataChannels()->GetChannel(id)->Connected(), id == 3) << id;
    }
}

TEST_F(HostDataChannelTest, RefusedGetQueueGivesMinusFive)
{
    for (uint64_t refusal : {0ull, 401ull}) {
        peer.RefuseWith(refusal);
        EXPECT_EQ(device->CreateQueue(), HostDataChannels::kControlFailed) << refusal;
    }
    EXPECT_EQ(ThreadNames().count("host_send"), 0u);
}

TEST_F(HostDataChannelTest, MessageCallbacksCarryTheAnswersStatusAndResult)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    struct Case {
        unsigned short status;
        unsigned long result;
    };
    const std::vector<Case> cases = {{0, 0}, {1, 42}, {2411, 0xFFFFFFFFFFFFFFFFul}, {0xFFFE, 1ul << 40}};
    std::vector<Completion> done(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string text = "status=" + std::to_string(cases[i].status) + " result=" + std::to_string(cases[i].result);
        ASSERT_EQ(Message(id, text, &done[i]), 0);
    }
    // Without a callback the device acknowledges on arrival; nothing comes back here.
    ASSERT_EQ(Message(id, "no callback", nullptr), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(WaitUntil([&] { return Done(done[i]); })) << i;
        EXPECT_EQ(done[i].status.load(), cases[i].status) << i;
        EXPECT_EQ(done[i].result.load(), cases[i].result) << i;
        EXPECT_EQ(done[i].calls.load(), 1) << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return peer.FramesOf(Pio) == static_cast<int>(cases.size()) + 1; }));
}

// Callers write their own frames when nothing waits, the send thread the
// ones that queued meanwhile: the frames of each caller still reach the
// device in the order it sent them (the device answers with its arrival count).
TEST_F(HostDataChannelTest, FramesOfEachSenderArriveInTheirOrder)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    constexpr int kSenders = 4;
    constexpr int kEach = 300;
    std::vector<std::vector<Completion>> done(kSenders);
    for (auto& d : done) {
        d = std::vector<Completion>(kEach);
    }
    {
        std::vector<std::thread> senders;
        for (int t = 0; t < kSenders; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    EXPECT_EQ(Message(id, "count", &done[t][i]), 0);
                }
            });
        }
        for (auto& sender : senders) {
            sender.join();
        }
    }
    std::set<unsigned long> arrivals;
    for (int t = 0; t < kSenders; ++t) {
        unsigned long last = 0;
        for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(WaitUntil([&] { return Done(done[t][i]); })) << t << " " << i;
            EXPECT_EQ(done[t][i].status.load(), 0);
            EXPECT_GT(done[t][i].result.load(), last) << "sender " << t << " message " << i;
            last = done[t][i].result.load();
            arrivals.insert(last);
        }
    }
    EXPECT_EQ(arrivals.size(), static_cast<size_t>(kSenders * kEach));
}

TEST_F(HostDataChannelTest, WritesAndReadsRoundTripTheirBytes)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    for (uint32_t len : {1u, 65536u, 524288u}) {
        std::vector<uint8_t> out(len);
        for (uint32_t i = 0; i < len; ++i) {
            out[i] = static_cast<uint8_t>(i * 7 + len);
        }
        Completion wrote;
        ASSERT_EQ(Bulk(id, DmaWrite, out.data(), kDevBase + 4096, len, &wrote), 0);
        ASSERT_TRUE(WaitUntil([&] { return Done(wrote); }));
        EXPECT_EQ(wrote.status.load(), 0) << len;
        EXPECT_EQ(memcmp(peer.Mem() + 4096, out.data(), len), 0) << len;

        std::vector<uint8_t> in(len, 0);
        Completion read;
        ASSERT_EQ(Bulk(id, DmaRead, in.data(), kDevBase + 4096, len, &read), 0);
        ASSERT_TRUE(WaitUntil([&] { return Done(read); }));
        EXPECT_EQ(read.status.load(), 0) << len;
        EXPECT_EQ(in, out) << len;
    }
}

// A read answer that claims success without the bytes asked for fails the
// read and leaves the reader's buffer as it was; a refusal keeps its status.
TEST_F(HostDataChannelTest, ReadAnswerWithoutTheBytesAskedForFailsAndCopiesNothing)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    memset(peer.Mem(), 0x11, 4096);
    struct Case {
        const char* what;
        uint64_t devAddr;
        unsigned short status;
    };
    const Case cases[] = {
        {"half the bytes", kDevShortRead, kFail},
        {"status answer claiming success", kDevStatusRead, kFail},
        {"refused, outside the device's memory", kDevBase + (64u << 20), kFail},
    };
    for (const Case& c : cases) {
        ZokTest::LogCapture log;
        std::vector<uint8_t> in(4096, 0xAB);
        Completion read;
        ASSERT_EQ(Bulk(id, DmaRead, in.data(), c.devAddr, static_cast<uint32_t>(in.size()), &read), 0) << c.what;
        ASSERT_TRUE(WaitUntil([&] { return Done(read); })) << c.what;
        EXPECT_EQ(read.status.load(), c.status) << c.what;
        EXPECT_EQ(read.calls.load(), 1) << c.what;
        EXPECT_EQ(std::count(in.begin(), in.end(), 0xAB), static_cast<long>(in.size())) << c.what;
        EXPECT_EQ(log.Count("[LINK]Read answer does not carry the bytes asked for."), c.devAddr == kDevBase + (64u << 20) ? 0u : 1u)
            << c.what;
    }
    // The channel goes on: a read of the device's memory gets its bytes.
    std::vector<uint8_t> in(4096, 0xAB);
    Completion read;
    ASSERT_EQ(Bulk(id, DmaRead, in.data(), kDevBase, static_cast<uint32_t>(in.size()), &read), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(read); }));
    EXPECT_EQ(read.status.load(), 0);
    EXPECT_EQ(std::count(in.begin(), in.end(), 0x11), static_cast<long>(in.size()));
}

TEST_F(HostDataChannelTest, SixtyFourMibInFlightArriveIntact)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    constexpr uint32_t kTotal = 64u << 20;
    constexpr uint32_t kWriteBlock = 524288;
    constexpr uint32_t kReadBlock = 65536;
    std::vector<uint8_t> out(kTotal);
    for (uint32_t i = 0; i < kTotal; i += 4) {
        uint32_t v = i * 2654435761u;
        memcpy(&out[i], &v, 4);
    }
    std::vector<Completion> wrote(kTotal / kWriteBlock);
    for (uint32_t n = 0; n < wrote.size(); ++n) {
        ASSERT_EQ(Bulk(id, DmaWrite, out.data() + n * kWriteBlock, kDevBase + n * kWriteBlock, kWriteBlock, &wrote[n]), 0);
    }
    for (auto& w : wrote) {
        ASSERT_TRUE(WaitUntil([&] { return Done(w); }));
        EXPECT_EQ(w.status.load(), 0);
    }
    EXPECT_EQ(memcmp(peer.Mem(), out.data(), kTotal), 0);
    std::vector<uint8_t> in(kTotal, 0);
    std::vector<Completion> read(kTotal / kReadBlock);
    for (uint32_t n = 0; n < read.size(); ++n) {
        ASSERT_EQ(Bulk(id, DmaRead, in.data() + n * kReadBlock, kDevBase + n * kReadBlock, kReadBlock, &read[n]), 0);
    }
    for (auto& r : read) {
        ASSERT_TRUE(WaitUntil([&] { return Done(r); }));
        EXPECT_EQ(r.status.load(), 0);
        EXPECT_EQ(r.calls.load(), 1);
    }
    EXPECT_TRUE(in == out);
}

TEST_F(HostDataChannelTest, AnswersInMixedOrderReachTheirOwnCallbacks)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    constexpr int kHeld = 20;
    std::vector<Completion> held(kHeld);
    for (auto& h : held) {
        ASSERT_EQ(Message(id, "hold", &h), 0);
    }
    Completion release;
    ASSERT_EQ(Message(id, "release", &release), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(release); }));
    for (int i = 0; i < kHeld; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return Done(held[i]); }));
        EXPECT_EQ(held[i].result.load(), 1000u + i + 1) << i;
        EXPECT_EQ(held[i].calls.load(), 1);
    }
}

// Whole answers followed by the start of one more: the start is kept for the
// next receive, which completes it.
TEST_F(HostDataChannelTest, AnswerSplitBehindWholeOnesIsCompletedByTheNextReceive)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    std::vector<Completion> held(2);
    for (auto& h : held) {
        ASSERT_EQ(Message(id, "hold", &h), 0);
    }
    Completion split;
    ASSERT_EQ(Message(id, "split", &split), 0);
    // The held answers arrived with the start of the split one.
    for (auto& h : held) {
        ASSERT_TRUE(WaitUntil([&] { return Done(h); }));
    }
    EXPECT_FALSE(Done(split));
    Completion rest;
    ASSERT_EQ(Message(id, "rest", &rest), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(split) && Done(rest); }));
    EXPECT_EQ(held[0].result.load(), 1001u);
    EXPECT_EQ(held[1].result.load(), 1002u);
    EXPECT_EQ(split.status.load(), 0);
    EXPECT_EQ(split.result.load(), 3u);
    EXPECT_EQ(rest.result.load(), 4u);
    EXPECT_TRUE(device->GetDataChannels()->GetChannel(id)->IsActive());
}

TEST_F(HostDataChannelTest, AnswerForNoOutstandingRequestIsSkippedAlone)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    ZokTest::LogCapture log;
    Completion stranger;
    Completion after;
    ASSERT_EQ(Message(id, "stranger", &stranger), 0);
    ASSERT_EQ(Message(id, "status=3 result=9", &after), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(stranger) && Done(after); }));
    // The request behind the stranger in the same buffer still gets its answer.
    EXPECT_EQ(stranger.status.load(), 0);
    EXPECT_EQ(stranger.result.load(), 7u);
    EXPECT_EQ(after.status.load(), 3);
    EXPECT_EQ(after.result.load(), 9u);
    EXPECT_TRUE(device->GetDataChannels()->GetChannel(id)->IsActive());
    EXPECT_EQ(log.Count("[LINK]msgCtx is nullptr or is not valid."), 1u) << log.Text();
}

// A message sent without a callback is acknowledged on arrival and answered
// once more when the device has run it. Its request is finished at the
// acknowledgement and then freed, so the requests after it may be made in
// the same memory: the late answer must reach none of them.
TEST_F(HostDataChannelTest, LateAnswerOfAnAcknowledgedMessageReachesNoLaterRequest)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    std::shared_ptr<HostChannelTy> channel = device->GetDataChannels()->GetChannel(id);
    ZokTest::LogCapture log;
    constexpr int kRounds = 10;
    for (int round = 1; round <= kRounds; ++round) {
        uint32_t finished = channel->FinishCount();
        ASSERT_EQ(Message(id, "hold", nullptr), 0);
        ASSERT_TRUE(WaitUntil([&] { return channel->FinishCount() == finished + 1; })) << round;
        // Writing this one frees the acknowledged request.
        ASSERT_EQ(Message(id, "next", nullptr), 0);
        Completion release;
        ASSERT_EQ(Message(id, "release", &release), 0);
        ASSERT_TRUE(WaitUntil([&] { return Done(release); })) << round;
        // The device's count of this channel's messages, not the held result (1000 + round).
        EXPECT_EQ(release.result.load(), 3u * round) << round;
        EXPECT_EQ(release.calls.load(), 1) << round;
    }
    EXPECT_TRUE(channel->IsActive());
    EXPECT_EQ(log.Count("[LINK]msgCtx is nullptr or is not valid."), 0u) << log.Text();
}

// A device that goes away, or one that announces an answer larger than any
// receive buffer, ends the channel: each outstanding request fails once.
TEST_F(HostDataChannelTest, ChannelEndFailsEveryOutstandingRequestOnce)
{
    struct Ending {
        const char* message;
        const char* logLine;
    };
    for (Ending ending : {Ending{"drop", "[LINK]Disconnect, channel set to be not active."},
                          Ending{"huge", "[LINK]Channel recv too much error data."}}) {
        ZokTest::LogCapture log;
        int id = device->CreateQueue();
        ASSERT_GT(id, 0);
        constexpr int kHeld = 5;
        std::vector<Completion> held(kHeld);
        for (auto& h : held) {
            ASSERT_EQ(Message(id, "hold", &h), 0);
        }
        Completion last;
        ASSERT_EQ(Message(id, ending.message, &last), 0);
        for (auto* c : {&held[0], &held[1], &held[2], &held[3], &held[4], &last}) {
            ASSERT_TRUE(WaitUntil([&] { return Done(*c); })) << ending.message;
            EXPECT_EQ(c->status.load(), kFail) << ending.message;
            EXPECT_EQ(c->result.load(), 0u) << ending.message;
        }
        Completion late;
        EXPECT_EQ(Message(id, "late", &late), HostChannelTy::kSendClosed) << ending.message;
        EXPECT_EQ(log.Count(ending.logLine), 1u) << log.Text();
        // Destroying the queue ends its receive thread: nothing can call back after it.
        EXPECT_EQ(device->DestroyQueue(id), 0);
        EXPECT_FALSE(device->GetDataChannels()->RecvThreadRunning(0));
        for (auto& h : held) {
            EXPECT_EQ(h.calls.load(), 1) << ending.message;
        }
        EXPECT_EQ(last.calls.load(), 1) << ending.message;
    }
}

TEST_F(HostDataChannelTest, KilledDeviceFailsRequestsOnEveryChannelOnce)
{
    std::vector<int> ids = {device->CreateQueue(), device->CreateQueue()};
    ASSERT_EQ(ids, (std::vector<int>{1, 2}));
    std::vector<Completion> held(8);
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(Message(ids[i % 2], "hold", &held[i]), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return peer.FramesOf(Pio) == 8; }));
    peer.DropAll();
    for (auto& h : held) {
        ASSERT_TRUE(WaitUntil([&] { return Done(h); }));
        EXPECT_EQ(h.status.load(), kFail);
    }
    // The device object's end stops every thread that could call back.
    device.reset();
    for (auto& h : held) {
        EXPECT_EQ(h.calls.load(), 1);
    }
}

TEST_F(HostDataChannelTest, ConnectionLostBeforeTheFirstSendClosesTheChannel)
{
    peer.CloseBeforeHandshake();
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    auto channel = device->GetDataChannels()->GetChannel(id);
    EXPECT_TRUE(WaitUntil([&] { return !channel->IsActive(); }));
    Completion late;
    EXPECT_EQ(Message(id, "late", &late), HostChannelTy::kSendClosed);
    EXPECT_EQ(device->DestroyQueue(id), 0);
}

TEST_F(HostDataChannelTest, DestroyQueueGivesTheIdBackWithPutQueue)
{
    ASSERT_EQ(device->CreateQueue(), 1);
    ASSERT_EQ(device->CreateQueue(), 2);
    Completion held;
    ASSERT_EQ(Message(1, "hold", &held), 0);
    ASSERT_TRUE(WaitUntil([&] { return peer.FramesOf(Pio) == 1; }));
    EXPECT_EQ(device->DestroyQueue(1), 0);
    EXPECT_EQ(peer.PutQueues(), 1);
    EXPECT_EQ(peer.LastPutQueue(), 1);
    // Closing failed the outstanding request.
    EXPECT_EQ(held.status.load(), kFail);
    EXPECT_EQ(held.calls.load(), 1);
    EXPECT_EQ(device->GetDataChannels()->GetChannel(1), nullptr);
    EXPECT_EQ(device->CreateQueue(), 1);
    Completion again;
    ASSERT_EQ(Message(1, "status=0 result=11", &again), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(again); }));
    EXPECT_EQ(again.result.load(), 11u);
}

namespace {

// A callback that gives its own queue back, as an application ending its work
// from the last answer would.
struct OwnQueueEnd {
    LinkHostTy* device = nullptr;
    int id = 0;
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
};

void DestroyOwnQueue(void* ctx, unsigned short, unsigned long)
{
    auto* end = static_cast<OwnQueueEnd*>(ctx);
    end->result.store(end->device->DestroyQueue(end->id));
    end->done.store(true);
}

}  // namespace

// Callbacks run with no channel lock held: one that destroys its own queue on
// the receive thread finishes, the requests still outstanding fail once, and
// the thread ends with its last channel.
TEST_F(HostDataChannelTest, CallbackThatDestroysItsOwnQueueDoesNotDeadlock)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    std::vector<Completion> held(2);
    for (auto& h : held) {
        ASSERT_EQ(Message(id, "hold", &h), 0);
    }
    OwnQueueEnd end;
    end.device = device.get();
    end.id = id;
    MsgCtx* msg = MsgCtx::Create(Pio, DestroyOwnQueue, &end, kLinkMsgPayloadLen, 0);
    memset(msg->req->Payload(), 0, kLinkMsgPayloadLen);
    ASSERT_EQ(DataTest::Submit(*device, id, msg), 0);
    ASSERT_TRUE(WaitUntil([&] { return end.done.load(); }, std::chrono::seconds(10)));
    EXPECT_EQ(end.result.load(), 0);
    for (auto& h : held) {
        EXPECT_EQ(h.calls.load(), 1);
        EXPECT_EQ(h.status.load(), kFail);
    }
    EXPECT_EQ(peer.PutQueues(), 1);
    EXPECT_EQ(device->GetDataChannels()->GetChannel(id), nullptr);
    EXPECT_TRUE(WaitUntil([] { return ThreadNames().count("host_recv0") == 0; }));
    // The queue's id and its thread come back for the next queue.
    ASSERT_EQ(device->CreateQueue(), 1);
    Completion again;
    ASSERT_EQ(Message(1, "status=0 result=5", &again), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(again); }));
    EXPECT_EQ(again.result.load(), 5u);
    EXPECT_EQ(ThreadNames().count("host_recv0"), 1u);
}

TEST_F(HostDataChannelTest, DestroyQueueOfNoChannelIsRefused)
{
    ASSERT_EQ(device->CreateQueue(), 1);
    for (int id : {0, 2, 401, -1}) {
        EXPECT_EQ(device->DestroyQueue(id), HostDataChannels::kBadChannel) << id;
    }
    EXPECT_EQ(peer.PutQueues(), 0);
}

TEST_F(HostDataChannelTest, ThreadsEndWithTheirLastChannelAndStartAgain)
{
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(device->CreateQueue(), i);
    }
    HostDataChannels* channels = device->GetDataChannels();
    EXPECT_TRUE(channels->RecvThreadRunning(1));
    EXPECT_EQ(device->DestroyQueue(5), 0);
    EXPECT_FALSE(channels->RecvThreadRunning(1));
    EXPECT_TRUE(channels->RecvThreadRunning(0));
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(device->DestroyQueue(i), 0);
    }
    EXPECT_FALSE(channels->RecvThreadRunning(0));
    EXPECT_FALSE(channels->SendThreadRunning());
    EXPECT_EQ(ThreadNames().count("host_send"), 0u);
    ASSERT_EQ(device->CreateQueue(), 1);
    EXPECT_TRUE(channels->SendThreadRunning());
    Completion done;
    ASSERT_EQ(Message(1, "status=0 result=3", &done), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(done); }));
}

TEST_F(HostDataChannelTest, IdleChannelIsClosedAndTrafficKeepsOneOpen)
{
    // Read by the receive threads while the test moves it.
    std::atomic<int64_t> now{1000};
    HostDataChannels* channels = device->GetDataChannels();
    channels->SetMinuteSource([&now] { return now.load(); });
    ASSERT_EQ(device->CreateQueue(), 1);
    ASSERT_EQ(device->CreateQueue(), 2);
    // Channel 2 has traffic late in the period; channel 1 stays silent.
    now = 1100;
    Completion done;
    ASSERT_EQ(Message(2, "status=0 result=1", &done), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(done); }));
    now = 1120;
    channels->ChannelTimeOutCheck();
    EXPECT_TRUE(channels->GetChannel(1)->IsActive());
    now = 1121;
    channels->ChannelTimeOutCheck();
    EXPECT_FALSE(channels->GetChannel(1)->IsActive());
    EXPECT_TRUE(channels->GetChannel(2)->IsActive());
    now = 1221;
    channels->ChannelTimeOutCheck();
    EXPECT_FALSE(channels->GetChannel(2)->IsActive());
    Completion late;
    EXPECT_EQ(Message(1, "late", &late), HostChannelTy::kSendClosed);
}

TEST_F(HostDataChannelTest, RemovedDeviceFailsOutstandingRequestsAndEndsItsThreads)
{
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(device->CreateQueue(), i);
    }
    std::vector<Completion> held(4);
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(Message(i % 2 == 0 ? 1 : 5, "hold", &held[i]), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return peer.FramesOf(Pio) == 4; }));
    device.reset();
    for (auto& h : held) {
        EXPECT_EQ(h.calls.load(), 1);
        EXPECT_EQ(h.status.load(), kFail);
    }
    auto names = ThreadNames();
    EXPECT_EQ(names.count("host_send") + names.count("host_recv0") + names.count("host_recv1"), 0u);
}

TEST_F(HostDataChannelTest, RegisteredCallbackPairsGetNoDeliveries)
{
    int id = device->CreateQueue();
    ASSERT_EQ(id, 1);
    Completion registered;
    Completion other;
    ASSERT_EQ(device->AddCallBackInfo(id, ZokTest::Record, &registered), 0);
    EXPECT_EQ(device->AddCallBackInfo(2, ZokTest::Record, &registered), HostDataChannels::kBadChannel);
    std::vector<uint8_t> in(64, 0xAB);
    ASSERT_EQ(Message(id, "status=0 result=1", &registered), 0);
    ASSERT_EQ(Bulk(id, DmaRead, in.data(), kDevBase, static_cast<uint32_t>(in.size()), &registered), 0);
    ASSERT_EQ(Message(id, "hold", &registered), 0);
    ASSERT_EQ(Message(id, "status=0 result=2", &other), 0);
    ASSERT_TRUE(WaitUntil([&] { return Done(other); }));
    // The read's bytes were not copied either.
    EXPECT_EQ(in, std::vector<uint8_t>(64, 0xAB));
    EXPECT_EQ(device->DestroyQueue(id), 0);
    EXPECT_EQ(registered.calls.load(), 0);
    EXPECT_EQ(other.calls.load(), 1);
}

// With nothing queued the caller's own thread writes the frame: it is on the
// wire when Send returns, with no send thread running.
TEST(HostChannelFlowTest, SendOnAnIdleChannelWritesTheFrameItself)
{
    uint8_t oldSwitch = g_hostTlsSwitch.load();
    g_hostTlsSwitch.store(0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Completion done;
    {
        HostChannelTy channel(0, 1);
        ASSERT_EQ(channel.Init(fds[0]), 0);
        MsgCtx* msg = MsgCtx::Create(Pio, ZokTest::Record, &done, kLinkMsgPayloadLen, 0);
        memset(msg->req->Payload(), 'p', kLinkMsgPayloadLen);
        std::vector<uint8_t> expected(msg->req->raw, msg->req->raw + msg->req->GetSize());
        // The channel's first request carries the channel's first context, not the record's address.
        reinterpret_cast<LinkReqHead*>(expected.data())->SetContext(1);
        ASSERT_EQ(channel.Send(msg), 0);
        std::vector<uint8_t> wire(expected.size() + 1);
        EXPECT_EQ(recv(fds[1], wire.data(), wire.size(), MSG_DONTWAIT), static_cast<ssize_t>(expected.size()));
        wire.resize(expected.size());
        EXPECT_EQ(wire, expected);
        EXPECT_EQ(channel.CtxListSize(), 1u);
    }
    // Unanswered: the channel's end failed it once.
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status.load(), kFail);
    close(fds[1]);
    g_hostTlsSwitch.store(oldSwitch);
}

// The flow limit on its own, with no send thread draining the queue: the
// first request's frame finds the socket full and waits unfinished, 8193
// requests may wait behind it, the next is refused and stays the caller's.
TEST(HostChannelFlowTest, MoreThan8192WaitingRequestsAreRefused)
{
    uint8_t oldSwitch = g_hostTlsSwitch.load();
    g_hostTlsSwitch.store(0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::vector<uint8_t> fill(1 << 16, 'x');
    while (send(fds[0], fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
    }
    std::vector<Completion> done(HostChannelTy::kSendQueueLimit + 3);
    {
        HostChannelTy channel(0, 1);
        ASSERT_EQ(channel.Init(fds[0]), 0);
        // Sent at once, but the socket takes none of it.
        MsgCtx* first = MsgCtx::Create(Pio, ZokTest::Record, &done.front(), kLinkMsgPayloadLen, 0);
        ASSERT_EQ(channel.Send(first), 0);
        EXPECT_EQ(channel.CtxListSize(), 1u);
        for (size_t i = 1; i <= HostChannelTy::kSendQueueLimit + 1; ++i) {
            MsgCtx* msg = MsgCtx::Create(Pio, ZokTest::Record, &done[i], kLinkMsgPayloadLen, 0);
            ASSERT_EQ(channel.Send(msg), 0) << i;
        }
        MsgCtx* refused = MsgCtx::Create(Pio, ZokTest::Record, &done.back(), kLinkMsgPayloadLen, 0);
        // Of every 3002 refusals in a row only the first 10 are logged.
        constexpr int kRefusals = 3010;
        constexpr size_t kLogged = 10 + 8;
        ZokTest::LogCapture log;
        for (int i = 0; i < kRefusals; ++i) {
            ASSERT_EQ(channel.Send(refused), HostChannelTy::kSendOverload);
        }
        EXPECT_EQ(log.Count("[LINK]Network overload, too many msg waiting to be send"), kLogged);
        EXPECT_EQ(refused->state.load(), MsgCtx::kStateWaiting);
        MsgCtx::Destroy(refused);
    }
    // Destroying the channel failed each accepted request once; the refused one got nothing.
    for (size_t i = 0; i <= HostChannelTy::kSendQueueLimit + 1; ++i) {
        ASSERT_EQ(done[i].calls.load(), 1) << i;
        ASSERT_EQ(done[i].status.load(), kFail) << i;
    }
    EXPECT_EQ(done.back().calls.load(), 0);
    close(fds[1]);
    g_hostTlsSwitch.store(oldSwitch);
}

}  // namespace
