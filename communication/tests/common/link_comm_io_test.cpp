// The retry rules both ends move bytes with, driven by scripted steps.
#include "link_comm_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"

using namespace Zok::Offload::Socket;

namespace {

constexpr int kWouldBlock = -6;

// A connected pair; the first end is writable.
struct SocketPair {
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair()
    {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

LinkSendLoop Loop(int fd, int total, Zok::Clock& clock)
{
    LinkSendLoop loop;
    loop.fd = fd;
    loop.total = total;
    loop.wouldBlock = kWouldBlock;
    loop.clock = &clock;
    loop.pause = kLinkPlainRetryPause;
    return loop;
}

}  // namespace

TEST(LinkSendAllTest, PartialStepsAddUpToTheWholeRange)
{
    SocketPair pair;
    ZokTest::FakeClock clock;
    std::vector<int> remains;
    LinkSendLoop loop = Loop(pair.fds[0], 10, clock);
    loop.step = [&](int remain) {
        remains.push_back(remain);
        return remains.size() == 2 ? kWouldBlock : 3;
    };
    LinkSendOutcome out = LinkSendAll(loop);
    EXPECT_EQ(out.end, LinkSendEnd::DONE);
    // 10 -> 7 -> (would block) 7 -> 4 -> 1 -> done.
    EXPECT_EQ(remains, (std::vector<int>{10, 7, 7, 4, 1}));
    EXPECT_EQ(out.budgetLeft, kLinkRetryBudget - 1);
}

TEST(LinkSendAllTest, GivesUpAfterTheWholeRetryBudget)
{
    SocketPair pair;
    ZokTest::FakeClock clock;
    auto before = clock.Now();
    long steps = 0;
    LinkSendLoop loop = Loop(pair.fds[0], 100, clock);
    loop.step = [&](int) {
        ++steps;
        return kWouldBlock;
    };
    LinkSendOutcome out = LinkSendAll(loop);
    EXPECT_EQ(out.end, LinkSendEnd::BUDGET_SPENT);
    EXPECT_EQ(out.stepCode, kWouldBlock);
    EXPECT_EQ(out.budgetLeft, 0);
    EXPECT_EQ(steps, kLinkRetryBudget + 1L);
    // The descriptor is writable all along: every retry but the first, which
    // follows no wait, pauses before waiting again.
    EXPECT_EQ(clock.Now() - before,
              (kLinkRetryBudget - 1) * std::chrono::steady_clock::duration(kLinkPlainRetryPause));
}

// A full socket: a step that can write does so at once, without waiting for
// the descriptor, and one that would block waits for the peer to read.
TEST(LinkSendAllTest, StepsRunBeforeAnyWaitAndWaitOnlyAfterWouldBlock)
{
    SocketPair pair;
    ZokTest::FakeClock clock;
    fcntl(pair.fds[0], F_SETFL, fcntl(pair.fds[0], F_GETFL) | O_NONBLOCK);
    std::vector<char> fill(1 << 16, 'x');
    while (write(pair.fds[0], fill.data(), fill.size()) > 0) {
    }
    LinkSendLoop loop = Loop(pair.fds[0], 10, clock);
    int steps = 0;
    // A wait on the full socket would never end: the closed check ends it instead.
    int checks = 0;
    loop.closed = [&] { return ++checks > 3; };
    loop.step = [&](int remain) { return ++steps, remain; };
    LinkSendOutcome out = LinkSendAll(loop);
    EXPECT_EQ(out.end, LinkSendEnd::DONE);
    EXPECT_EQ(steps, 1);

    // Would block: waits until the peer has read, then writes; no pause.
    checks = -1000;
    steps = 0;
    auto before = clock.Now();
    loop.step = [&](int remain) { return ++steps == 1 ? kWouldBlock : remain; };
    std::thread reader([&] {
        std::vector<char> sink(1 << 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (read(pair.fds[1], sink.data(), sink.size()) > 0) {
            pollfd pfd{pair.fds[1], POLLIN, 0};
            if (poll(&pfd, 1, 0) != 1) {
                break;
            }
        }
    });
    out = LinkSendAll(loop);
    reader.join();
    EXPECT_EQ(out.end, LinkSendEnd::DONE);
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(clock.Now(), before);
}

TEST(LinkSendAllTest, FailedStepEndsTheSendWithItsCode)
{
    SocketPair pair;
    ZokTest::FakeClock clock;
    LinkSendLoop loop = Loop(pair.fds[0], 100, clock);
    loop.step = [](int) { return -3; };
    LinkSendOutcome out = LinkSendAll(loop);
    EXPECT_EQ(out.end, LinkSendEnd::STEP_FAILED);
    EXPECT_EQ(out.stepCode, -3);
}

TEST(LinkSendAllTest, ClosedChannelIsNoticedBeforeAndAfterAStep)
{
    SocketPair pair;
    ZokTest::FakeClock clock;
    bool closed = true;
    int steps = 0;
    LinkSendLoop loop = Loop(pair.fds[0], 100, clock);
    loop.step = [&](int) {
        ++steps;
        return 10;
    };
    loop.closed = [&] { return closed; };
    EXPECT_EQ(LinkSendAll(loop).end, LinkSendEnd::CLOSED);
    EXPECT_EQ(steps, 0);

    // The step fails because the descriptor was closed under it.
    closed = false;
    loop.step = [&](int) {
        closed = true;
        return -1;
    };
    EXPECT_EQ(LinkSendAll(loop).end, LinkSendEnd::CLOSED);
}

TEST(LinkSendAllTest, DescriptorThatIsNotOpenIsLeftToTheStepInsteadOfSpinning)
{
    ZokTest::FakeClock clock;
    // Not open: poll answers POLLNVAL at once, never POLLOUT.
    LinkSendLoop loop = Loop(1000000, 100, clock);
    int steps = 0;
    loop.step = [&](int) {
        ++steps;
        return -1;
    };
    LinkSendOutcome out = LinkSendAll(loop);
    EXPECT_EQ(out.end, LinkSendEnd::STEP_FAILED);
    EXPECT_EQ(steps, 1);
}

// A send on a full socket under a stall limit, on its own thread: real
// writes, the wait measured on a clock the test moves.
class StallLimitTest : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds limit{5000};
    // Longer than one wait slice, so the waiting send has looked at the clock.
    static constexpr std::chrono::milliseconds look{3 * kLinkSendPollSliceMs};

    void SetUp() override
    {
        fcntl(pair.fds[0], F_SETFL, fcntl(pair.fds[0], F_GETFL) | O_NONBLOCK);
        std::vector<char> fill(1 << 16, 'x');
        ssize_t n = 0;
        while ((n = write(pair.fds[0], fill.data(), fill.size())) > 0) {
            filled += n;
        }
    }
    void TearDown() override
    {
        // A send still waiting after a failed check gives up.
        clock.Advance(2 * limit);
        if (sender.joinable()) {
            sender.join();
        }
    }
    void StartSend(int total)
    {
        sender = std::thread([this, total] {
            LinkSendLoop loop = Loop(pair.fds[0], total, clock);
            loop.stallLimit = limit;
            loop.step = [this](int remain) {
                ++steps;
                ssize_t n = write(pair.fds[0], frame.data(), static_cast<size_t>(remain));
                if (n > 0) {
                    written += n;
                    return static_cast<int>(n);
                }
                return kWouldBlock;
            };
            out = LinkSendAll(loop);
            done = true;
        });
        // The send has read the clock once it has tried a step.
        while (steps.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Takes the bytes waiting on the full socket, and only those: room for
    // the send to go on. A drain that went on while the send refills the
    // socket could take the whole frame.
    void TakeAll()
    {
        int waiting = 0;
        ASSERT_EQ(ioctl(pair.fds[1], FIONREAD, &waiting), 0);
        std::vector<char> sink(1 << 16);
        while (waiting > 0) {
            ssize_t n = recv(pair.fds[1], sink.data(), std::min<size_t>(sink.size(), waiting), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            taken += n;
            waiting -= static_cast<int>(n);
        }
    }

    SocketPair pair;
    ZokTest::FakeClock clock;
    std::vector<char> frame = std::vector<char>(1 << 22, 'y');
    std::thread sender;
    std::atomic<long> written{0};
    std::atomic<int> steps{0};
    // Bytes that filled the socket before the send, and those the peer has read.
    long filled = 0;
    long taken = 0;
    std::atomic<bool> done{false};
    LinkSendOutcome out;
};

// A peer that takes nothing ends the send once the limit has passed, not before.
TEST_F(StallLimitTest, PeerThatTakesNoByteEndsTheSendAfterTheLimit)
{
    StartSend(1 << 22);
    clock.Advance(limit - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(look);
    EXPECT_FALSE(done.load()) << "given up before the limit";
    clock.Advance(std::chrono::milliseconds(1));
    sender.join();
    EXPECT_EQ(out.end, LinkSendEnd::STALLED);
    EXPECT_EQ(written.load(), 0);
}

// Each byte the peer takes starts the limit anew: a slow reader is waited for
// however long the whole frame takes.
TEST_F(StallLimitTest, EveryByteTakenStartsTheLimitAgain)
{
    // Many times what the socket holds.
    constexpr int total = 1 << 22;
    StartSend(total);
    for (int round = 0; round < 2; ++round) {
        clock.Advance(limit - std::chrono::milliseconds(1));
        std::this_thread::sleep_for(look);
        ASSERT_FALSE(done.load()) << round;
        long before = written.load();
        TakeAll();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (written.load() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(written.load(), before) << round;
        EXPECT_FALSE(done.load()) << round;
    }
    // The rest, waiting for each piece.
    std::vector<char> sink(1 << 16);
    ssize_t n = 0;
    while (taken < filled + total && (n = read(pair.fds[1], sink.data(), sink.size())) > 0) {
        taken += n;
    }
    sender.join();
    EXPECT_EQ(out.end, LinkSendEnd::DONE);
    EXPECT_EQ(written.load(), total);
}

TEST(LinkReadRetryTest, RepeatsOnlyWhileItWouldBlock)
{
    ZokTest::FakeClock clock;
    int calls = 0;
    LinkReadOutcome out = LinkReadRetry(
        [&] { return ++calls < 4 ? kWouldBlock : 0; }, kWouldBlock, clock, kLinkTlsRetryPause);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(out.budgetLeft, kLinkRetryBudget - 3);

    calls = 0;
    out = LinkReadRetry([&] { return ++calls, -8; }, kWouldBlock, clock, kLinkTlsRetryPause);
    EXPECT_EQ(out.code, -8);
    EXPECT_EQ(calls, 1);
}

TEST(LinkReadRetryTest, StopsWhenTheTimeLimitRunsOut)
{
    ZokTest::FakeClock clock;
    const auto begin = clock.Now();
    long calls = 0;
    LinkReadOutcome out = LinkReadRetry([&] { return ++calls, kWouldBlock; }, kWouldBlock, clock, kLinkTlsRetryPause,
                                        std::chrono::milliseconds(50));
    EXPECT_TRUE(out.timedOut);
    EXPECT_EQ(out.code, kWouldBlock);
    // 50 ms of 10 us pauses, not the whole budget.
    EXPECT_EQ(calls, 5001L);
    EXPECT_EQ(clock.Now() - begin, std::chrono::milliseconds(50));

    // Bytes before the limit: no time-out.
    calls = 0;
    out = LinkReadRetry([&] { return ++calls < 100 ? kWouldBlock : 0; }, kWouldBlock, clock, kLinkTlsRetryPause,
                        std::chrono::milliseconds(50));
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(out.code, 0);
}

TEST(LinkReadRetryTest, StopsWhenTheBudgetIsSpent)
{
    ZokTest::FakeClock clock;
    long calls = 0;
    LinkReadOutcome out = LinkReadRetry([&] { return ++calls, kWouldBlock; }, kWouldBlock, clock, kLinkTlsRetryPause);
    EXPECT_EQ(out.code, kWouldBlock);
    EXPECT_EQ(out.budgetLeft, 0);
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(calls, kLinkRetryBudget + 1L);
}
