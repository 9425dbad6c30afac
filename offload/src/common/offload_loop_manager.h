// Base of every worker loop on host and device: tasks that run when their
// period has passed, and an idle step that lets a busy loop spin and an idle
// one sleep briefly. Belongs to the loop's own thread; takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "zok_cert_config.h"
#include "zok_clock.h"
#include "zok_offload_status.h"

namespace Zok::Offload {

// Idleness after which the loop starts to sleep, in milliseconds.
constexpr int32_t kIdleThresholdMs = 500;
// Sleep of each idle pass once sleeping has started, in microseconds.
constexpr uint32_t kIdleSleepUs = 100;

struct ScheduledTask {
    std::function<void()> task;
    int32_t periodSeconds;
    // Nanoseconds of the loop's clock; the first run comes one period after adding.
    int64_t lastRun;
};

class OffloadLoopManager {
public:
    explicit OffloadLoopManager(Zok::Clock& clock = Zok::SystemClock());
    // {idle threshold in ms, idle sleep in us}.
    explicit OffloadLoopManager(const std::pair<uint32_t, uint32_t>& values, Zok::Clock& clock = Zok::SystemClock());
    virtual ~OffloadLoopManager() = default;
    OffloadLoopManager(const OffloadLoopManager&) = delete;
    OffloadLoopManager& operator=(const OffloadLoopManager&) = delete;

    // Runs the tasks whose period has passed at `now` (nanoseconds of the clock).
    virtual ZokOffloadStatus RunScheduledTasks(const int64_t& now);

    void AddScheduledTask(std::function<void()> task, int periodSeconds);

    // One idle step, called once at the end of every pass of the owning loop.
    // Returns the status of the scheduled tasks' run (6003 from a heartbeat).
    ZokOffloadStatus LoopIdleDeal();

    // The owner clears the flag in every pass that did work.
    void SetIdleFlag(bool idle) { idleFlag = idle; }
    bool GetIdleFlag() const { return idleFlag; }

    // The loop's clock as nanoseconds.
    int64_t NowNs() const;

    const std::vector<ScheduledTask>& GetScheduledTasks() const { return scheduledTasks; }

protected:
    Zok::Clock& clock;

private:
    bool idleFlag = true;
    std::vector<ScheduledTask> scheduledTasks;
    int32_t idleThresholdMs = kIdleThresholdMs;
    uint32_t idleSleepUs = kIdleSleepUs;
    bool sleepLogged = false;
    int64_t idleStart;
};

// Schedules the periodic certificate and revocation-list checks of one side
// on the loop when its TLS switch is on. 1010 when a configured period lies
// outside 1..1000 days (nothing scheduled); 0 otherwise.
ZokOffloadStatus TLSScheduledCheck(OffloadLoopManager& loop, CertCheckType type);

}  // namespace Zok::Offload
