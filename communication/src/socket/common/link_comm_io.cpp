#include "link_comm_io.h"

#include <poll.h>

#include <cerrno>

namespace Zok::Offload::Socket {

LinkSendOutcome LinkSendAll(const LinkSendLoop& loop)
{
    LinkSendOutcome out;
    int remain = loop.total;
    while (remain > 0) {
        if (loop.closed && loop.closed()) {
            out.end = LinkSendEnd::CLOSED;
            return out;
        }
        pollfd pfd{loop.fd, POLLOUT, 0};
        int ready = poll(&pfd, 1, kLinkSendPollSliceMs);
        if (ready == -1) {
            out.pollErrno = errno;
            out.end = LinkSendEnd::POLL_FAILED;
            return out;
        }
        // An error or hang-up is left to the step to report; waiting again would spin.
        if (ready == 0 || (pfd.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
            continue;
        }
        int written = loop.step(remain);
        if (written == loop.wouldBlock) {
            if (out.budgetLeft <= 0) {
                out.stepCode = written;
                out.end = LinkSendEnd::BUDGET_SPENT;
                return out;
            }
            --out.budgetLeft;
            loop.clock->SleepFor(loop.pause);
            continue;
        }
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
