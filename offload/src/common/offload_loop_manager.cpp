#include "offload_loop_manager.h"

#include <chrono>

#include "zok_log.h"

namespace Zok::Offload {

namespace {
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;
}  // namespace

OffloadLoopManager::OffloadLoopManager(Zok::Clock& clock) : clock(clock), idleStart(NowNs()) {}

OffloadLoopManager::OffloadLoopManager(const std::pair<uint32_t, uint32_t>& values, Zok::Clock& clock)
    : clock(clock),
      idleThresholdMs(static_cast<int32_t>(values.first)),
      idleSleepUs(values.second),
      idleStart(NowNs())
{
}

int64_t OffloadLoopManager::NowNs() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

void OffloadLoopManager::AddScheduledTask(std::function<void()> task, int periodSeconds)
{
    scheduledTasks.push_back(ScheduledTask{std::move(task), periodSeconds, NowNs()});
}

ZokOffloadStatus OffloadLoopManager::RunScheduledTasks(const int64_t& now)
{
    for (ScheduledTask& scheduled : scheduledTasks) {
        int64_t elapsedSeconds = (now - scheduled.lastRun) / kNsPerSecond;
        if (elapsedSeconds < scheduled.periodSeconds) {
            continue;
        }
        if (scheduled.task) {
            scheduled.task();
        }
        scheduled.lastRun = now;
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadLoopManager::LoopIdleDeal()
{
    if (!idleFlag) {
        // The last pass did work: a new idle period starts now.
        idleFlag = true;
        sleepLogged = false;
        idleStart = NowNs();
        return RunScheduledTasks(idleStart);
    }
    if (!sleepLogged) {
        int64_t now = NowNs();
        ZokOffloadStatus status = RunScheduledTasks(now);
        if (status != ZOK_SUCCESS) {
            return status;
        }
        if ((now - idleStart) / kNsPerMs > idleThresholdMs) {
            ZOK_LOG_DEBUG << "enter usleep";
            sleepLogged = true;
        }
        return ZOK_SUCCESS;
    }
    clock.SleepFor(std::chrono::microseconds(idleSleepUs));
    return RunScheduledTasks(NowNs());
}

}  // namespace Zok::Offload
