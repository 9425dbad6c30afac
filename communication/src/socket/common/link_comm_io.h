// The retry rules both link ends move bytes with: a whole range written by
// repeated single write steps, and single reads repeated while they would
// block. Each end maps the outcome to its own result codes and log lines.
#pragma once

#include <chrono>
#include <functional>

#include "zok_clock.h"

namespace Zok::Offload::Socket {

// Would-block retries one send or read call may spend.
constexpr int kLinkRetryBudget = 1000000;
// Pause after a would-block step: plain sockets, TLS sessions.
constexpr std::chrono::microseconds kLinkPlainRetryPause{1};
constexpr std::chrono::microseconds kLinkTlsRetryPause{10};
// Longest single wait for writability; the wait is repeated, but a channel
// closed by another thread is noticed between two waits.
constexpr int kLinkSendPollSliceMs = 100;

enum class LinkSendEnd {
    // Every byte written.
    DONE,
    // closed() reported the channel closed by another thread.
    CLOSED,
    // poll failed; errno in pollErrno.
    POLL_FAILED,
    // A step failed; its code in stepCode.
    STEP_FAILED,
    // Every retry reported would-block.
    BUDGET_SPENT,
    // The peer took no byte for stallLimit.
    STALLED,
};

struct LinkSendLoop {
    int fd = -1;
    int total = 0;
    // Writes the last `remain` bytes once: bytes written (> 0), wouldBlock, or another negative code.
    std::function<int(int remain)> step;
    // True when the channel was closed meanwhile; null for channel 0.
    std::function<bool()> closed;
    int wouldBlock = 0;
    Zok::Clock* clock = nullptr;
    std::chrono::microseconds pause{0};
    // Longest time without a byte written before the send gives up; zero:
    // no limit (the retry budget alone bounds the would-block steps).
    std::chrono::milliseconds stallLimit{0};
};

struct LinkSendOutcome {
    LinkSendEnd end = LinkSendEnd::DONE;
    int stepCode = 0;
    int pollErrno = 0;
    int budgetLeft = kLinkRetryBudget;
};

// Writes until all `total` bytes are out. A step runs at once; only after a
// step that would block does the loop wait for writability (poll), and it
// pauses first when the wait before had already reported the descriptor
// writable, so a session that cannot go on never spins. With a stall limit,
// a peer that takes no byte for that long ends the send (STALLED).
LinkSendOutcome LinkSendAll(const LinkSendLoop& loop);

// No time limit on read retries: the retry budget alone bounds them.
constexpr std::chrono::milliseconds kLinkNoReadTimeLimit{0};

struct LinkReadOutcome {
    // The last step's result: 0 with bytes, or its code.
    int code = 0;
    int budgetLeft = kLinkRetryBudget;
    // Stopped because the time limit ran out while the step would still block.
    bool timedOut = false;
};

// Repeats `step` while it returns wouldBlock and budget is left, pausing
// between tries. A positive timeLimit also stops it once that much time has
// passed on `clock`: a TLS peer that stops inside a record would otherwise
// keep the reading thread for the whole budget.
LinkReadOutcome LinkReadRetry(const std::function<int()>& step, int wouldBlock, Zok::Clock& clock,
                              std::chrono::microseconds pause,
                              std::chrono::milliseconds timeLimit = kLinkNoReadTimeLimit);

}  // namespace Zok::Offload::Socket
