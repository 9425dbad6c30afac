/*
 * Exercises ChannelBase's queue of received messages through TestChannel. Receive wraps text in a
 * PioDataDesc padded to kLinkMsgPayloadLen and pushes it, and Take reads one message back with
 * RecvData into a fresh buffer. The cases cover first-in first-out order with each message's
 * context, refusals for small or null buffers and for a deactivated channel, and how WaitForData
 * responds to a message, the channel's end or a Wake without taking anything. They also check
 * payload padding and the ring index helpers. Messages must be pushed before they can be taken,
 * and End makes every later RecvData return -4.
 */
#include "channel_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "link_test_log.h"
#include "link_test_threads.h"

namespace {

using Zok::Offload::Socket::Device::Api::V1::ChannelBase;
using Zok::Offload::Socket::Device::Api::V1::PioDataDesc;
using ZokTest::LinkTestLog;

// Every queued message has this fixed size, so RecvData reports it as the length even for a
// five-letter text.
constexpr uint32_t msgLen = Zok::Offload::Socket::kLinkMsgPayloadLen;

// The base with a way to queue received messages and end the channel.
class TestChannel : public ChannelBase {
public:
    // Channel id 7 is the one that shows in the residue log line.
    TestChannel() : ChannelBase(7) {}
    int PushPioFinishQue(ZokLinkData&) override { return -1; }
    void Receive(uint64_t ctx, const std::string& text)
    {
        auto desc = std::make_unique<PioDataDesc>(ctx);
        ZokLinkData payload{const_cast<char*>(text.data()), static_cast<uint32_t>(text.size())};
        // A failed ASSERT here returns only from Receive, and the message is then not pushed.
        ASSERT_EQ(desc->MemInit(payload), 0);
        PushPioData(std::move(desc));
    }
    void End() { Deactivate(); }
};

struct Received {
    int ret;
    uint32_t length;
    void* ctx;
    std::string text;
};

// The buffer has one extra zero byte so the text stays terminated even when all capacity bytes are
// written. length starts at 12345 and ctx at ctxBefore so a case can see whether RecvData set
// them.
Received Take(ChannelBase& channel, uint32_t capacity, void* ctxBefore = nullptr)
{
    std::vector<char> buffer(capacity + 1, '\0');
    ZokLinkData data{buffer.data(), capacity};
    Received got{0, 12345, ctxBefore, ""};
    got.ret = channel.RecvData(data, got.length, got.ctx);
    got.text = buffer.data();
    return got;
}

TEST(ChannelBase, EmptyQueueGivesLengthZeroAndKeepsContext)
{
    TestChannel channel;
    void* before = reinterpret_cast<void*>(0x55);
    // An empty queue is not an error: it returns 0 with length 0 and leaves ctx as it was.
    Received got = Take(channel, msgLen, before);
    EXPECT_EQ(got.ret, 0);
    EXPECT_EQ(got.length, 0U);
    EXPECT_EQ(got.ctx, before);
}

TEST(ChannelBase, MessagesComeOutInArrivalOrderWithTheirContexts)
{
    TestChannel channel;
    channel.Receive(11, "first");
    channel.Receive(22, "second");
    Received a = Take(channel, msgLen);
    // A buffer larger than msgLen is accepted as well.
    Received b = Take(channel, 1024);
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(a.length, msgLen);
    EXPECT_EQ(a.ctx, reinterpret_cast<void*>(11));
    EXPECT_EQ(a.text, "first");
    EXPECT_EQ(b.ctx, reinterpret_cast<void*>(22));
    EXPECT_EQ(b.text, "second");
    EXPECT_EQ(Take(channel, msgLen).length, 0U);
}

TEST(ChannelBase, TooSmallBufferLosesOnlyTheOldestMessage)
{
    TestChannel channel;
    channel.Receive(1, "lost");
    channel.Receive(2, "kept");
    LinkTestLog::Get().Mark();
    // One byte short fails the copy with -1 and drops that message, so the next take gets "kept".
    EXPECT_EQ(Take(channel, msgLen - 1).ret, -1);
    EXPECT_NE(LinkTestLog::Get().Since().find("[LINK]memcpy_s is failed. dstData="), std::string::npos);
    Received next = Take(channel, msgLen);
    EXPECT_EQ(next.ctx, reinterpret_cast<void*>(2));
    EXPECT_EQ(next.text, "kept");
}

TEST(ChannelBase, NullBufferIsRefused)
{
    TestChannel channel;
    channel.Receive(1, "x");
    ZokLinkData data{nullptr, msgLen};
    uint32_t length = 0;
    void* ctx = nullptr;
    // Refused even though a message is waiting.
    EXPECT_EQ(channel.RecvData(data, length, ctx), -1);
}

TEST(ChannelBase, InactiveChannelRefusesAndFreesWaitingMessagesAtTheEnd)
{
    LinkTestLog::Get().Mark();
    {
        TestChannel channel;
        channel.Receive(1, "waiting");
        channel.End();
        // Both takes fail with -4, and the waiting message is freed only when the channel is
        // destroyed, which logs the residue of one on channel 7.
        EXPECT_EQ(Take(channel, msgLen).ret, -4);
        EXPECT_EQ(Take(channel, msgLen).ret, -4);
    }
    std::string logged = LinkTestLog::Get().Since();
    EXPECT_NE(logged.find("[LINK]channel is not active. ctx="), std::string::npos);
    EXPECT_NE(logged.find("[LINK]Pio data queue residue. size=1. channelId=7"), std::string::npos) << logged;
}

TEST(ChannelBase, WaitWithNothingToTakeLastsItsTimeOut)
{
    TestChannel channel;
    // A zero timeout returns false at once; a 50 ms wait with nothing queued lasts at least the
    // full 50 ms.
    EXPECT_FALSE(channel.WaitForData(std::chrono::milliseconds(0)));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.WaitForData(std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// A waiter asleep in WaitForData wakes at once for a message, for the end of
// the channel or for a Wake, and takes nothing: the next RecvData still sees
// what woke it. A Wake is used up by the wait it ends.
TEST(ChannelBase, WaitWakesForAMessageOrTheEndAndTakesNothing)
{
    struct Case {
        const char* name;
        std::function<void(TestChannel&)> act;
        int recvResult;
        const char* text;
        bool stillReady;
    };
    // After a Wake nothing stays ready, because the wake is used up. After a message or the end
    // the channel stays ready.
    const std::vector<Case> cases = {
        {"message", [](TestChannel& c) { c.Receive(5, "wake"); }, 0, "wake", true},
        {"end", [](TestChannel& c) { c.End(); }, -4, "", true},
        {"wake", [](TestChannel& c) { c.Wake(); }, 0, "", false},
    };
    constexpr auto longWait = std::chrono::seconds(30);
    for (const Case& c : cases) {
        TestChannel channel;
        std::atomic<pid_t> waiterId{0};
        bool woken = false;
        auto waited = std::chrono::steady_clock::duration::zero();
        std::thread waiter([&] {
            waiterId.store(ZokTest::CurrentThreadId());
            auto start = std::chrono::steady_clock::now();
            woken = channel.WaitForData(longWait);
            waited = std::chrono::steady_clock::now() - start;
        });
        // The act must happen while the waiter is blocked. Otherwise a Wake would land before the
        // wait and follow the path checked in WakeBeforeTheWaitEndsTheNextWaitOnce.
        while (waiterId.load() == 0) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(ZokTest::WaitUntilAsleep(waiterId.load())) << c.name;
        c.act(channel);
        waiter.join();
        EXPECT_TRUE(woken) << c.name;
        // Well under 30 s shows the act woke the waiter, not the timeout.
        EXPECT_LT(waited, longWait) << c.name;
        EXPECT_EQ(channel.WaitForData(std::chrono::milliseconds(0)), c.stillReady) << c.name << ": nothing was taken";
        Received got = Take(channel, msgLen);
        EXPECT_EQ(got.ret, c.recvResult) << c.name;
        EXPECT_EQ(got.text, c.text) << c.name;
    }
}

// A Wake with no waiter is kept. The next wait returns true almost at once, and the one after
// finds nothing.
TEST(ChannelBase, WakeBeforeTheWaitEndsTheNextWaitOnce)
{
    TestChannel channel;
    channel.Wake();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(channel.WaitForData(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(channel.WaitForData(std::chrono::milliseconds(0)));
}

TEST(ChannelBase, ShortPayloadIsZeroPaddedAndLongPayloadRefused)
{
    PioDataDesc shortDesc(1);
    char tenBytes[10];
    std::memset(tenBytes, 'a', sizeof(tenBytes));
    ASSERT_EQ(shortDesc.MemInit(ZokLinkData{tenBytes, sizeof(tenBytes)}), 0);
    std::vector<uint8_t> expected(msgLen, 0);
    std::memset(expected.data(), 'a', sizeof(tenBytes));
    // Ten bytes of 'a' followed by zeros up to msgLen.
    EXPECT_EQ(std::memcmp(shortDesc.data.get(), expected.data(), msgLen), 0);

    PioDataDesc longDesc(2);
    std::vector<char> tooLong(msgLen + 1, 'b');
    LinkTestLog::Get().Mark();
    // One byte over msgLen is refused, and data stays null.
    EXPECT_EQ(longDesc.MemInit(ZokLinkData{tooLong.data(), msgLen + 1}), -1);
    EXPECT_EQ(longDesc.data, nullptr);
    EXPECT_NE(LinkTestLog::Get().Since().find("[LINK]memcpy_s is failed. pioData="), std::string::npos);
}

TEST(ChannelBase, BaseNeverRefusesForLoad)
{
    TestChannel channel;
    for (int i = 0; i < 10000; ++i) {
        channel.Receive(i, "m");
    }
    // Even with 10000 messages queued, the base answers flowAccepted for both argument values.
    EXPECT_EQ(channel.FlowOverloadCheckDeal(true, nullptr), ChannelBase::flowAccepted);
    EXPECT_EQ(channel.FlowOverloadCheckDeal(false, nullptr), ChannelBase::flowAccepted);
}

TEST(ChannelBase, RingKeepsOneSlotFree)
{
    struct Case {
        uint32_t front;
        uint32_t rear;
        bool full;
    };
    // RingNext wraps 6 to 0. In every listed case full holds exactly when front is two steps past
    // rear on that wrap. Traced: rear 4, then 5, then 6 equals front 6, so full; rear 6, then 0,
    // then 1 is not front 0, so not full.
    for (const Case& c : {Case{0, 5, true}, Case{0, 4, false}, Case{3, 1, true}, Case{3, 0, false},
                          Case{0, 6, false}, Case{6, 4, true}}) {
        EXPECT_EQ(ChannelBase::RingFull(c.front, c.rear), c.full) << c.front << "," << c.rear;
    }
    EXPECT_EQ(ChannelBase::RingNext(6), 0U);
    EXPECT_EQ(ChannelBase::RingNext(2), 3U);
}

}  // namespace
