// A loop manager that watches peers: a peer silent for the silence limit is
// probed through the owner's Send every probe interval, and after the last
// probe it is declared dead; the owner disposes of dead peers through
// TargetDeadDeal. The pass runs inside the owner's idle step, on its thread;
// Add, Del and Update may come from the owner's other threads. The owner's
// hooks run without the manager's locks, so they may Add and Del themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "offload_loop_manager.h"
#include "zok_log.h"

namespace Zok::Offload {

// Silence after which probing starts, in seconds.
constexpr uint32_t kHeartbeatSilenceLimitS = 120;
// Probes after which a silent peer is dead.
constexpr uint32_t kHeartbeatProbeLimit = 9;
// Least time between two probes of a peer, in seconds.
constexpr uint32_t kHeartbeatProbeIntervalS = 4;
// Least time between two heartbeat passes, in nanoseconds (at most one per 100 ms).
constexpr int64_t kHeartbeatPassGapNs = 99999999;

enum HeartbeatState : uint32_t {
    HEARTBEAT_ALIVE = 0,
    HEARTBEAT_DEAD = 1,
};

template <typename T>
struct HeartbeatTarget {
    HeartbeatTarget(T* target, int64_t now, uint32_t heartbeatId)
        : target(target), lastTraffic(now), lastProbe(now), heartbeatId(heartbeatId)
    {
    }

    std::shared_mutex lock;
    // The owner's object; not owned.
    T* target;
    int64_t lastTraffic;
    int64_t lastProbe;
    uint32_t state = HEARTBEAT_ALIVE;
    uint32_t probesSent = 0;
    uint32_t heartbeatId;
};

template <typename T>
class OffloadHeartbeatLoopManager : public OffloadLoopManager {
public:
    explicit OffloadHeartbeatLoopManager(std::string name, uint32_t silenceLimitS = kHeartbeatSilenceLimitS,
                                         uint32_t probeLimit = kHeartbeatProbeLimit,
                                         uint32_t probeIntervalS = kHeartbeatProbeIntervalS,
                                         Zok::Clock& clock = Zok::SystemClock())
        : OffloadLoopManager(clock),
          name(std::move(name)),
          silenceLimitS(silenceLimitS),
          probeLimit(probeLimit),
          probeIntervalS(probeIntervalS),
          lastPass(NowNs())
    {
    }

    ~OffloadHeartbeatLoopManager() override
    {
        ZOK_LOG_DEBUG << name << ", ~OffloadHeartbeat";
        std::unique_lock<std::shared_mutex> tableLock(targetsLock);
        targets.clear();
    }

    void Add(T& target, uint32_t& heartbeatId)
    {
        heartbeatId = NextId().fetch_add(1);
        ZOK_LOG_DEBUG << name << ", OffloadHeartbeat add target, target ID = " << heartbeatId;
        int64_t now = NowNs();
        std::unique_lock<std::shared_mutex> tableLock(targetsLock);
        targets.erase(heartbeatId);
        targets.try_emplace(heartbeatId, &target, now, heartbeatId);
    }

    ZokOffloadStatus Del(uint32_t heartbeatId)
    {
        ZOK_LOG_DEBUG << name << ", OffloadHeartbeat del target, target ID = " << heartbeatId;
        if (heartbeatId == 0) {
            return ZOK_SUCCESS;
        }
        std::unique_lock<std::shared_mutex> tableLock(targetsLock);
        AwaitHook(heartbeatId, tableLock);
        if (targets.erase(heartbeatId) == 0) {
            ZOK_LOG_ERROR << name << ", Heartbeat target ID not found, target ID = " << heartbeatId;
            return ZOK_ERROR_HEARTBEAT_ID_NOT_FOUND;
        }
        return ZOK_SUCCESS;
    }

    // Traffic from a peer arrived. A dead peer stays dead.
    void Update(uint32_t heartbeatId)
    {
        std::shared_lock<std::shared_mutex> tableLock(targetsLock);
        auto found = targets.find(heartbeatId);
        if (found == targets.end()) {
            return;
        }
        HeartbeatTarget<T>& entry = found->second;
        std::unique_lock<std::shared_mutex> targetLock(entry.lock);
        if (entry.state == HEARTBEAT_DEAD) {
            ZOK_LOG_ERROR << "Heartbeat target is dead, heartbeatId = " << heartbeatId;
            return;
        }
        entry.lastTraffic = NowNs();
        ZOK_LOG_DEBUG << "Heartbeat target update, heartbeatId = " << heartbeatId;
    }

    // The heartbeat pass: the base's tasks, then at most one probe round per
    // 100 ms. 6003 while any peer is dead, else the first failed probe's status.
    ZokOffloadStatus RunScheduledTasks(const int64_t& now) override
    {
        (void)OffloadLoopManager::RunScheduledTasks(now);
        if (now - lastPass <= kHeartbeatPassGapNs) {
            return ZOK_SUCCESS;
        }
        lastPass = now;
        std::vector<Step> steps;
        {
            std::shared_lock<std::shared_mutex> tableLock(targetsLock);
            for (auto& item : targets) {
                ProbeTarget(item.second, now, steps);
            }
            HoldForHooks(steps);
        }
        // Probes and results in the order of the peers, as if made under the locks.
        ZokOffloadStatus result = ZOK_SUCCESS;
        for (const Step& step : steps) {
            TakeStep(step, result);
        }
        return result;
    }

    // Hands every dead peer to the owner and removes it, whatever the owner says.
    void CleanUpDeal()
    {
        std::vector<Step> dead;
        {
            std::shared_lock<std::shared_mutex> tableLock(targetsLock);
            for (auto& item : targets) {
                HeartbeatTarget<T>& entry = item.second;
                std::shared_lock<std::shared_mutex> targetLock(entry.lock);
                if (entry.state == HEARTBEAT_DEAD) {
                    dead.push_back(Step{StepKind::DEAD_DEAL, item.first, entry.target, 0});
                }
            }
            HoldForHooks(dead);
        }
        std::vector<uint32_t> deadIds;
        for (const Step& step : dead) {
            ZokOffloadStatus cleanRes = ZOK_SUCCESS;
            // A peer an earlier hook removed is gone, and so is its object.
            if (!RunHook(step.heartbeatId, [&] { cleanRes = TargetDeadDeal(*step.target); })) {
                continue;
            }
            if (cleanRes != ZOK_SUCCESS) {
                ZOK_LOG_ERROR << name << ", Failed to clean heartbeat. heartbeatId = " << step.heartbeatId
                              << ", cleanRes = " << cleanRes;
            }
            deadIds.push_back(step.heartbeatId);
        }
        for (uint32_t heartbeatId : deadIds) {
            // Unless the owner's hook removed it already.
            if (Watched(heartbeatId)) {
                (void)Del(heartbeatId);
            }
        }
    }

    // The owner's probe of a silent peer. Runs on the pass's thread without
    // the manager's locks; a Del of the peer from another thread waits for it.
    virtual ZokOffloadStatus Send(T& target) = 0;
    // The owner's disposal of a dead peer; runs as Send does.
    virtual ZokOffloadStatus TargetDeadDeal(T& target) = 0;

protected:
    const std::string name;

private:
    // One counter per peer type; ids start at 1 so 0 never names a peer.
    static std::atomic<uint32_t>& NextId()
    {
        static std::atomic<uint32_t> nextId{1};
        return nextId;
    }

    enum class StepKind {
        // Dead already: the result is 6003 whatever came before.
        WAS_DEAD,
        // Probed through Send: a failure is the result if none came before.
        PROBE,
        // Dead in this pass: 6003 if no result came before.
        NOW_DEAD,
        // Handed to TargetDeadDeal.
        DEAD_DEAL,
    };
    // What the pass found for one peer under the locks, done after them.
    struct Step {
        StepKind kind;
        uint32_t heartbeatId;
        T* target;
        uint32_t probesSent;
    };

    // One peer's part of the pass, its state changed under its lock; what
    // the pass reports or asks of the owner is appended to steps.
    void ProbeTarget(HeartbeatTarget<T>& entry, int64_t now, std::vector<Step>& steps)
    {
        {
            std::shared_lock<std::shared_mutex> targetLock(entry.lock);
            if (entry.state == HEARTBEAT_DEAD) {
                steps.push_back(Step{StepKind::WAS_DEAD, entry.heartbeatId, entry.target, entry.probesSent});
                return;
            }
        }
        std::unique_lock<std::shared_mutex> targetLock(entry.lock);
        int64_t silenceMs = (now - entry.lastTraffic) / kNsPerMs;
        if (static_cast<float>(silenceMs) <= static_cast<float>(silenceLimitS * kMsPerSecond)) {
            entry.state = HEARTBEAT_ALIVE;
            entry.probesSent = 0;
            return;
        }
        if ((now - entry.lastProbe) / kNsPerMs <= static_cast<int64_t>(probeIntervalS) * kMsPerSecond) {
            return;
        }
        if (entry.probesSent < probeLimit) {
            entry.lastProbe = now;
            ++entry.probesSent;
            steps.push_back(Step{StepKind::PROBE, entry.heartbeatId, entry.target, entry.probesSent});
            return;
        }
        entry.state = HEARTBEAT_DEAD;
        steps.push_back(Step{StepKind::NOW_DEAD, entry.heartbeatId, entry.target, entry.probesSent});
    }

    // One step of the pass, after the locks: a dead peer always makes the
    // result 6003; anything else only sets a result that is still 0.
    void TakeStep(const Step& step, ZokOffloadStatus& result)
    {
        switch (step.kind) {
            case StepKind::WAS_DEAD:
                result = ZOK_ERROR_TARGET_LOST;
                return;
            case StepKind::PROBE: {
                ZokOffloadStatus status = ZOK_SUCCESS;
                if (RunHook(step.heartbeatId, [&] { status = Send(*step.target); }) && status != ZOK_SUCCESS) {
                    ZOK_LOG_ERROR << "Failed to send heartbeat probes, heartbeatId = " << step.heartbeatId
                                  << ", res = " << status;
                    result = result == ZOK_SUCCESS ? status : result;
                }
                return;
            }
            case StepKind::NOW_DEAD:
                ZOK_LOG_ERROR << "Heartbeat target is dead, heartbeatId = " << step.heartbeatId
                              << ", probesSent = " << step.probesSent;
                result = result == ZOK_SUCCESS ? ZOK_ERROR_TARGET_LOST : result;
                return;
            default:
                return;
        }
    }

    // Table lock held: the peers of the steps that call a hook stay until
    // their hook has run, whoever else deletes them meanwhile.
    void HoldForHooks(const std::vector<Step>& steps)
    {
        std::lock_guard<std::mutex> hooks(hookMutex);
        for (const Step& step : steps) {
            if (step.kind == StepKind::PROBE || step.kind == StepKind::DEAD_DEAL) {
                heldIds[step.heartbeatId] = std::this_thread::get_id();
            }
        }
    }

    // Lets a held peer go when its hook returns.
    struct HookRelease {
        OffloadHeartbeatLoopManager& manager;
        uint32_t heartbeatId;
        ~HookRelease()
        {
            {
                std::lock_guard<std::mutex> hooks(manager.hookMutex);
                manager.heldIds.erase(heartbeatId);
            }
            manager.hookDone.notify_all();
        }
    };

    // Runs a held peer's hook without the manager's locks: false, without
    // running it, when the peer was deleted from within an earlier hook
    // (its object may be gone).
    template <typename Hook>
    bool RunHook(uint32_t heartbeatId, Hook hook)
    {
        {
            std::lock_guard<std::mutex> hooks(hookMutex);
            if (heldIds.count(heartbeatId) == 0) {
                return false;
            }
        }
        HookRelease release{*this, heartbeatId};
        hook();
        return true;
    }

    // Del, table lock held exclusively: waits, with the table lock released,
    // until the peer's hook has returned, so the owner may free the peer
    // once Del returns. From within a hook (the thread that holds the peer)
    // the peer is let go at once, and its hook, if still to come, is not run.
    void AwaitHook(uint32_t heartbeatId, std::unique_lock<std::shared_mutex>& tableLock)
    {
        std::unique_lock<std::mutex> hooks(hookMutex);
        for (auto held = heldIds.find(heartbeatId);
             held != heldIds.end() && held->second != std::this_thread::get_id(); held = heldIds.find(heartbeatId)) {
            tableLock.unlock();
            hookDone.wait(hooks);
            // The table lock comes first.
            hooks.unlock();
            tableLock.lock();
            hooks.lock();
        }
        heldIds.erase(heartbeatId);
    }

    bool Watched(uint32_t heartbeatId)
    {
        std::shared_lock<std::shared_mutex> tableLock(targetsLock);
        return targets.count(heartbeatId) != 0;
    }

    static constexpr int64_t kNsPerMs = 1000000;
    static constexpr int64_t kMsPerSecond = 1000;

    std::map<uint32_t, HeartbeatTarget<T>> targets;
    std::shared_mutex targetsLock;
    // Peers whose hook a pass or clean-up is to run, with the thread that
    // runs it; entered under the table lock. Taken after the table lock.
    std::mutex hookMutex;
    std::condition_variable hookDone;
    std::map<uint32_t, std::thread::id> heldIds;
    uint32_t silenceLimitS;
    uint32_t probeLimit;
    uint32_t probeIntervalS;
    int64_t lastPass;
};

}  // namespace Zok::Offload
