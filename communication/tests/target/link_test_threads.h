// Thread helpers for device-link tests: whether a thread of this process is
// asleep in the kernel, so a test can act once a waiter really waits, and a
// host's calls repeated on a thread of their own while a test goes on.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace ZokTest {

inline pid_t CurrentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// True once thread tid of this process is asleep (state S: blocked in a
// wait), false when it is not within timeoutMs.
inline bool WaitUntilAsleep(pid_t tid, int timeoutMs = 5000)
{
    std::string statFile = "/proc/self/task/" + std::to_string(tid) + "/stat";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string stat = ReadFile(statFile);
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Repeats a host's call on a thread of its own, from construction until
// Stop() or the first call that fails, timing each one. `call` gets the
// round's number and tells whether the call succeeded.
class RepeatedCalls {
public:
    explicit RepeatedCalls(std::function<bool(uint64_t round)> call) : call_(std::move(call))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~RepeatedCalls() { Stop(); }
    RepeatedCalls(const RepeatedCalls&) = delete;
    RepeatedCalls& operator=(const RepeatedCalls&) = delete;

    // Lets the call under way end, then ends the thread.
    void Stop()
    {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Failed() const { return failed_.load(); }
    // Read after Stop().
    uint64_t Calls() const { return calls_; }
    int64_t SlowestMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count(); }

private:
    void Run()
    {
        for (uint64_t round = 0; !stop_.load(); ++round) {
            auto start = std::chrono::steady_clock::now();
            bool ok = call_(round);
            slowest_ = std::max(slowest_, std::chrono::steady_clock::now() - start);
            ++calls_;
            if (!ok) {
                failed_.store(true);
                return;
            }
        }
    }

    std::function<bool(uint64_t)> call_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    uint64_t calls_ = 0;
    std::chrono::steady_clock::duration slowest_{};
    std::thread thread_;
};

}  // namespace ZokTest
