#include "zok_clock.h"

#include <thread>

namespace Zok {

namespace {
class SteadyClock final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    void SleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

Clock& SystemClock()
{
    // Never destroyed: a thread still running while the process exits may
    // read the time after static objects are gone.
    static SteadyClock* clock = new SteadyClock();
    return *clock;
}

}  // namespace Zok
