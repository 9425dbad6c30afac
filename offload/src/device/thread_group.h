// Threads that end by themselves, counted so their owner can wait for all
// of them to have ended. The wait is bounded: a thread stuck in an offloaded
// call that never returns is left running rather than holding its owner for
// ever. Whatever such a thread uses must be owned by the thread itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Zok::Offload::Device {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Runs body on a new thread named name (none when empty); false when no
    // thread could be made.
    bool Start(std::function<void()> body, const std::string& name = "");
    // True when every thread has ended, waiting at most limit.
    bool WaitAllEnded(std::chrono::milliseconds limit);
    size_t Live() const;

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable ended;
        size_t live = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// Keeps what a thread left running may still use (its call's memory, the
// code it runs in) for the life of the process: never freed, and reachable,
// so leak checks do not report it.
void KeepForLeftBehind(std::shared_ptr<void> held);

}  // namespace Zok::Offload::Device
