// Thread helpers for device-link tests: whether a thread of this process is
// asleep in the kernel, so a test can act once a waiter really waits.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace ZokTest
