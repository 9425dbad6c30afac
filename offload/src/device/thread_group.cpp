/*
 * Runs detached threads and counts them in a State that the group and every thread it starts both
 * hold. The owner can wait, with a limit, for the count to reach zero, while a thread left running
 * keeps that State alive. KeepForLeftBehind parks shared pointers in a process-wide list that is
 * never destroyed.
 */
#include "thread_group.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <vector>

#include "zok_log.h"

namespace Zok::Offload::Device {

bool ThreadGroup::Start(std::function<void()> body, const std::string& name)
{
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // Raised before the thread exists, so a wait begun right after Start cannot find zero
        // while the body has yet to run.
        ++state->live;
    }
    try {
        std::thread([shared = state, work = std::move(body), name]() mutable {
            if (!name.empty()) {
                pthread_setname_np(pthread_self(), name.c_str());
            }
            work();
            // What the body captured goes before the owner hears the thread ended.
            work = nullptr;
            std::lock_guard<std::mutex> guard(shared->lock);
            --shared->live;
            shared->ended.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        ZOK_LOG_ERROR << "Failed to start thread " << name << ", " << error.what();
        std::lock_guard<std::mutex> guard(state->lock);
        --state->live;
        return false;
    }
    return true;
}

bool ThreadGroup::WaitAllEnded(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(state->lock);
    return state->ended.wait_for(guard, limit, [this] { return state->live == 0; });
}

void KeepForLeftBehind(std::shared_ptr<void> held)
{
    // Never destroyed: left-behind threads may outlive static destruction.
    static auto* lock = new std::mutex();
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard<std::mutex> guard(*lock);
    kept->push_back(std::move(held));
}

size_t ThreadGroup::Live() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->live;
}

}  // namespace Zok::Offload::Device
