// A loop manager that watches peers: a peer silent for the silence limit is
// probed through the owner's Send every probe interval, and after the last
// probe it is declared dead; the owner disposes of dead peers through
// TargetDeadDeal. The pass runs inside the owner's idle step, on its thread;
// Add, Del and Update may come from the owner's other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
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
        ZokOffloadStatus result = ZOK_SUCCESS;
        std::shared_lock<std::shared_mutex> tableLock(targetsLock);
        for (auto& item : targets) {
            ProbeTarget(item.second, now, result);
        }
        return result;
    }

    // Hands every dead peer to the owner and removes it, whatever the owner says.
    void CleanUpDeal()
    {
        std::vector<uint32_t> deadIds;
        {
            std::shared_lock<std::shared_mutex> tableLock(targetsLock);
            for (auto& item : targets) {
                HeartbeatTarget<T>& entry = item.second;
                {
                    std::shared_lock<std::shared_mutex> targetLock(entry.lock);
                    if (entry.state != HEARTBEAT_DEAD) {
                        continue;
                    }
                }
                ZokOffloadStatus cleanRes = TargetDeadDeal(*entry.target);
                if (cleanRes != ZOK_SUCCESS) {
                    ZOK_LOG_ERROR << name << ", Failed to clean heartbeat. heartbeatId = " << item.first
                                  << ", cleanRes = " << cleanRes;
                }
                deadIds.push_back(item.first);
            }
        }
        for (uint32_t heartbeatId : deadIds) {
            (void)Del(heartbeatId);
        }
    }

    // The owner's probe of a silent peer; runs with the peer's lock held.
    virtual ZokOffloadStatus Send(T& target) = 0;
    // The owner's disposal of a dead peer.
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

    // One peer's part of the pass. A dead peer always makes the result 6003;
    // anything else only sets a result that is still 0.
    void ProbeTarget(HeartbeatTarget<T>& entry, int64_t now, ZokOffloadStatus& result)
    {
        {
            std::shared_lock<std::shared_mutex> targetLock(entry.lock);
            if (entry.state == HEARTBEAT_DEAD) {
                result = ZOK_ERROR_TARGET_LOST;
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
            ZokOffloadStatus status = Send(*entry.target);
            if (status != ZOK_SUCCESS) {
                ZOK_LOG_ERROR << "Failed to send heartbeat probes, heartbeatId = " << entry.heartbeatId
                              << ", res = " << status;
                result = result == ZOK_SUCCESS ? status : result;
            }
            return;
        }
        entry.state = HEARTBEAT_DEAD;
        ZOK_LOG_ERROR << "Heartbeat target is dead, heartbeatId = " << entry.heartbeatId
                      << ", probesSent = " << entry.probesSent;
        result = result == ZOK_SUCCESS ? ZOK_ERROR_TARGET_LOST : result;
    }

    static constexpr int64_t kNsPerMs = 1000000;
    static constexpr int64_t kMsPerSecond = 1000;

    std::map<uint32_t, HeartbeatTarget<T>> targets;
    std::shared_mutex targetsLock;
    uint32_t silenceLimitS;
    uint32_t probeLimit;
    uint32_t probeIntervalS;
    int64_t lastPass;
};

}  // namespace Zok::Offload
