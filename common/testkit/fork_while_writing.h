// Forks while another thread writes log lines without pause, so that each
// fork finds the logs in use: a line half written, lines not yet flushed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace ZokTest {

// The sanitizer runtime of this toolchain has no fork handlers: its
// allocator's locks are copied into a child as they stand, so a child forked
// while another thread allocates may hang at its first allocation that needs
// one of them, whatever the code under test does (the C library's allocator
// is held across a fork). Tests that fork while another thread works run in
// the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkWhileAllocatingIsSafe = false;
#else
constexpr bool kForkWhileAllocatingIsSafe = true;
#endif
constexpr const char* kForkWhileAllocatingSkip = "the sanitizer's allocator is not held across fork";

// Waits up to `limit` for a child to end; one that does not is killed.
bool EndsWithin(pid_t child, std::chrono::seconds limit, int& status);

struct ForkOutcome {
    // Children that did not end within the limit (killed).
    int hung = 0;
    // Children ended by a signal or with a status other than 0.
    int failed = 0;
};

// `forks` rounds. In each, a thread calls `write` without pause; once it is
// in full flow the process forks, and the child runs `child` with the round's
// number and ends, by exit() when `normalExit` (which flushes what the child
// holds) or else by _exit(). Each child gets `limit` to end.
ForkOutcome ForkWhileWriting(int forks, const std::function<void()>& write, const std::function<void(int)>& child,
                             bool normalExit, std::chrono::seconds limit);

}  // namespace ZokTest
