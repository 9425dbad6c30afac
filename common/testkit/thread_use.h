// What threads did over a measuring window, from the kernel's counts. On a
// busy machine each wake-up of an idle thread costs more processor time
// (cold caches, other work on its core), so its share of a core grows with
// the load; the number of times it went to sleep does not. Idle tests bound
// the sleeps (one per wake-up of a thread that waits as it should) and keep
// the share of a core only as a loose bound against spinning: a spinning
// thread never sleeps, and takes far more than kSpinningShare of a core even
// when it shares its core with the machine's whole load.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace ZokTest {

// A share of a core that no idle thread or process of this system reaches on
// a busy machine, also in the sanitizer build.
constexpr double kSpinningShare = 0.10;

struct ThreadUse {
    // Processor time run (the scheduler's own count).
    std::chrono::nanoseconds run{0};
    // Times the threads went to sleep (voluntary context switches).
    uint64_t sleeps = 0;

    ThreadUse operator-(const ThreadUse& earlier) const { return {run - earlier.run, sleeps - earlier.sleeps}; }
};

// Summed over the threads of process pid named `name`; a name ending in '*'
// takes every thread whose name starts with what comes before it, "*" all.
ThreadUse UseOfThreads(pid_t pid, const std::string& name);
// Of thread tid of process pid.
ThreadUse UseOfThread(pid_t pid, pid_t tid);
// Of the calling thread.
ThreadUse UseOfThisThread();

// What `sample` counted while a body ran, and how long the body took.
struct Measured {
    ThreadUse use;
    std::chrono::nanoseconds window{0};

    double Share() const { return static_cast<double>(use.run.count()) / static_cast<double>(window.count()); }
    // "<sleeps> sleeps, <share>% of a core in <window> ms", for messages.
    std::string Text() const;
};

template <typename Sample, typename Body>
Measured Measure(Sample&& sample, Body&& body)
{
    ThreadUse before = sample();
    auto start = std::chrono::steady_clock::now();
    body();
    std::chrono::nanoseconds window = std::chrono::steady_clock::now() - start;
    return {sample() - before, window};
}

}  // namespace ZokTest
