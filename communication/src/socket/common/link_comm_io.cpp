#include "link_comm_io.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace Zok::Offload::Socket {

namespace {

bool HasStallLimit(const LinkSendLoop& loop)
{
    return loop.stallLimit > std::chrono::milliseconds::zero();
}

// Time left of the stall limit since the last byte written, at most one
// poll slice; 0 once the limit has run out.
int StallWaitMs(const LinkSendLoop& loop, Zok::Clock::TimePoint lastProgress)
{
    if (!HasStallLimit(loop)) {
        return kLinkSendPollSliceMs;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(lastProgress + loop.stallLimit - loop.clock->Now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLinkSendPollSliceMs));
}

// Waits until fd is writable (or shows an error or hang-up, which the next
// step reports), in slices so that a channel closed from aside is noticed,
// and no longer than the stall limit allows after the last byte written.
LinkSendEnd WaitWritable(const LinkSendLoop& loop, LinkSendOutcome& out, Zok::Clock::TimePoint lastProgress)
{
    for (;;) {
        if (loop.closed && loop.closed()) {
            return LinkSendEnd::CLOSED;
        }
        int waitMs = StallWaitMs(loop, lastProgress);
        if (waitMs == 0) {
            return LinkSendEnd::STALLED;
        }
        pollfd pfd{loop.fd, POLLOUT, 0};
        int ready = poll(&pfd, 1, waitMs);
        if (ready == -1 && errno != EINTR) {
            out.pollErrno = errno;
            return LinkSendEnd::POLL_FAILED;
        }
        if (ready > 0 && (pfd.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return LinkSendEnd::DONE;
        }
    }
}

}  // namespace

LinkSendOutcome LinkSendAll(const LinkSendLoop& loop)
{
    LinkSendOutcome out;
    int remain = loop.total;
    // The last wait reported the descriptor writable.
    bool reportedWritable = false;
    // When the last byte was written; read only under a stall limit.
    Zok::Clock::TimePoint lastProgress = HasStallLimit(loop) ? loop.clock->Now() : Zok::Clock::TimePoint{};
    while (remain > 0) {
        if (loop.closed && loop.closed()) {
            out.end = LinkSendEnd::CLOSED;
            return out;
        }
        // Written at once: a wait comes only after a step that would block.
        int written = loop.step(remain);
        if (written == loop.wouldBlock) {
            if (out.budgetLeft <= 0) {
                out.stepCode = written;
                out.end = LinkSendEnd::BUDGET_SPENT;
                return out;
            }
            --out.budgetLeft;
            // Writable and still blocked: the session waits for something
            // else, and waiting for writability again would return at once.
            if (reportedWritable) {
                loop.clock->SleepFor(loop.pause);
            }
            LinkSendEnd waited = WaitWritable(loop, out, lastProgress);
            if (waited != LinkSendEnd::DONE) {
                out.end = waited;
                return out;
            }
            reportedWritable = true;
            continue;
        }
        reportedWritable = false;
        if (written < 0) {
            out.stepCode = written;
            // A step that failed because the channel was closed under it reports the closure.
            out.end = loop.closed && loop.closed() ? LinkSendEnd::CLOSED : LinkSendEnd::STEP_FAILED;
            return out;
        }
        remain -= written;
        if (HasStallLimit(loop)) {
            lastProgress = loop.clock->Now();
        }
    }
    return out;
}

LinkReadOutcome LinkReadRetry(const std::function<int()>& step, int wouldBlock, Zok::Clock& clock,
                              std::chrono::microseconds pause, std::chrono::milliseconds timeLimit)
{
    LinkReadOutcome out;
    const Zok::Clock::TimePoint start = clock.Now();
    for (;;) {
        out.code = step();
        if (out.code != wouldBlock || out.budgetLeft <= 0) {
            return out;
        }
        if (timeLimit > kLinkNoReadTimeLimit && clock.Now() - start >= timeLimit) {
            out.timedOut = true;
            return out;
        }
        --out.budgetLeft;
        clock.SleepFor(pause);
    }
}

}  // namespace Zok::Offload::Socket
