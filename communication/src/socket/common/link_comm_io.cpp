#include "link_comm_io.h"

#include <poll.h>

#include <cerrno>

namespace Zok::Offload::Socket {

namespace {

// Waits until fd is writable (or shows an error or hang-up, which the next
// step reports), in slices so that a channel closed from aside is noticed.
LinkSendEnd WaitWritable(const LinkSendLoop& loop, LinkSendOutcome& out)
{
    for (;;) {
        if (loop.closed && loop.closed()) {
            return LinkSendEnd::CLOSED;
        }
        pollfd pfd{loop.fd, POLLOUT, 0};
        int ready = poll(&pfd, 1, kLinkSendPollSliceMs);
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
            LinkSendEnd waited = WaitWritable(loop, out);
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
