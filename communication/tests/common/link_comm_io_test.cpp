// The retry rules both ends move bytes with, driven by scripted steps.
#include "link_comm_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
