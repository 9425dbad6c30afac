// A clock the test moves by hand. Sleeping advances it instead of waiting.
#pragma once

#include <atomic>

#include "zok_clock.h"

namespace ZokTest {

class FakeClock final : public Zok::Clock {
public:
    TimePoint Now() const override { return TimePoint(Duration(now_.load())); }
    void SleepFor(Duration duration) override { Advance(duration); }
    void Advance(Duration duration) { now_ += duration.count(); }

private:
    std::atomic<Duration::rep> now_{Duration(std::chrono::hours(1)).count()};
};

}  // namespace ZokTest
