// Time source for everything that waits: time-outs, heartbeats, idle steps,
// scheduled tasks. Production code uses SystemClock(); tests pass a clock they
// drive by hand so nothing waits for real minutes.
#pragma once

#include <chrono>

namespace Zok {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
    virtual void SleepFor(Duration duration) = 0;
};

// The monotonic clock of the machine; real sleeps.
Clock& SystemClock();

}  // namespace Zok
