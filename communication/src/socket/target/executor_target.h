// The executor role of the device end: takes over the work-queue connections
// the daemon hands over, runs one data channel per queue, one receive thread
// ("target_recv") over all of them and one send thread ("target_send" + N)
// per group of four channel ids, and reports closed channels to the daemon.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "channel_id_table.h"
#include "device_channel.h"
#include "executor_region_list.h"
#include "zok_clock.h"
#include "zok_link_target_if.h"
#include "zok_unique_fd.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

class ExecutorTarget {
public:
    // Channel ids of work queues.
    static constexpr uint32_t maxChannelId = 400;
    // Channel ids that share one send thread.
    static constexpr uint32_t channelsPerSendThread = 4;
    static constexpr uint32_t sendThreadNum = maxChannelId / channelsPerSendThread;
    // Accepted channel_timeout values, in minutes.
    static constexpr int minChannelTimeOut = 1;
    static constexpr int maxChannelTimeOut = 43200;

    struct Policy {
        // Longest second TLS handshake of one connection; the receive thread
        // serves no other channel meanwhile.
        std::chrono::milliseconds handshakeTimeout{3000};
        // Longest a channel keeps part of a frame for a host that takes no
        // byte of it before the channel is closed; its send thread serves
        // the other channels of its group meanwhile.
        std::chrono::milliseconds sendStallLimit{TargetSocketTy::kSendStallLimit};
        // Passes of the receive loop between two idle checks; an idle wait
        // counts one pass per 20 ms (about once a minute when idle).
        uint32_t checkPasses = 3000;
        // A channel start looks for its descriptor this often, pausing between looks.
        int descriptorChecks = 11;
        std::chrono::milliseconds descriptorPause{1000};
        // A take-over receives this often before it gives up.
        int takeOverTries = 11;
    };

    // Takes the connection of a channel id out of the descriptor table for a
    // channel start: the descriptor, or -1 when there is none.
    using TakeConnection = std::function<int(uint32_t)>;

    ExecutorTarget(ChannelIdTable<int>& fdList, ChannelIdTable<std::string>& hostIpList,
                   Zok::Clock& clock = Zok::SystemClock());
    ~ExecutorTarget();
    ExecutorTarget(const ExecutorTarget&) = delete;
    ExecutorTarget& operator=(const ExecutorTarget&) = delete;

    // Reads channel_timeout and target_tls_switch; with TLS on prepares the
    // certificate configuration and the key manager: 0 or -1.
    int Init();
    void SetPolicy(const Policy& newPolicy);
    // In a process that also runs the daemon, the daemon gives up a granted
    // connection as the executor role takes it; set before the first channel start.
    void SetTakeConnection(TakeConnection take) { takeConnection = std::move(take); }
    // The take when no daemon role shares the table.
    int TakeFromTable(uint32_t channelId);
    // channel_timeout in minutes (Init reads it; tests may set it).
    void SetChannelTimeOut(int64_t minutes) { channelTimeOut.store(minutes); }

    int StartCh(uint32_t channelId);
    int EndCh(uint32_t channelId);
    int RecvData(uint32_t channelId, ZokLinkData& buffer, uint32_t& length, void*& ctx);
    // 1 once a message waits or the channel is no longer active, 0 after
    // timeout, -1 for an id without a channel.
    int RecvWait(uint32_t channelId, std::chrono::milliseconds timeout);
    int RecvWake(uint32_t channelId);
    int PushFinishQue(uint32_t channelId, ZokLinkData& answer);
    bool HasChannel(uint32_t channelId);

    // Take-over of a handed-over connection: 0, -1, or ZOK_LINK_CHANNEL_IN_USE
    // when the id's channel still runs here (the connection sent is closed).
    int DriveRecvHandle(int ipcId, uint32_t channelId);
    // Sends the ids that came over ipcId and are not reported closed, then
    // the end of the list.
    void ReportChannels(int ipcId);
    int StartChannelCheck(uint32_t channelId);
    void DriveSendClose(int ipcId, uint32_t channelId);
    void ExecutorDelHandle(uint32_t channelId);

    // Handed-out memory for bulk transfers of the channels owner names
    // (ExecutorRegionList::Add).
    int SetAddrProperty(const AddrProperty* region, bool isReg, uint32_t owner = ExecutorRegionList::anyChannel);
    uint64_t RegionBytesFrom(uint64_t addr) const { return regions.BytesFrom(addr); }

private:
    struct SendWorker;
    struct RecvWorker;

    static bool IsDataChannel(uint32_t id) { return id >= 1 && id <= maxChannelId; }
    static uint32_t SendGroup(uint32_t id) { return (id - 1) / channelsPerSendThread; }

    int ChannelEpollRegister(uint32_t channelId, DeviceChannelTy& channel, int socketFd, uint64_t eventFds);
    int SendThreadRegister(uint32_t channelId, DeviceChannelTy& channel, uint64_t eventFds);
    void ChannelEnd(uint32_t channelId);
    void SendChannelMsg(int ipcId, int32_t channelId);
    // One close report: false when it could not be sent.
    bool SendCloseMsg(int ipcId, uint32_t channelId);
    void RecvDealLoop(RecvWorker& worker);
    void ChannelRecvDeal(int socketFd);
    // Reads what the channel has; channelRecvMutex[id] held.
    void ServeChannel(uint32_t channelId, DeviceChannelTy& channel, int socketFd);
    // Send thread: has the receive thread resume a channel paused on a full ring.
    void QueueRecvResume(uint32_t channelId);
    // Receive thread: resumes and serves the channels queued for it.
    void ResumeChannels();
    void ChannelTimeOutCheck();
    void ChannelSendDeal(SendWorker& worker, uint32_t threadId);
    // One non-blocking epoll pass of a send thread over one of its sets:
    // the number of events served.
    int SendPass(SendWorker& worker, uint32_t threadId, bool isPio);
    // The same over the sockets that take bytes of a kept frame again.
    int WritablePass(SendWorker& worker);
    // Send thread: serves one event of a channel under its send lock.
    void ServeSendEvent(uint32_t channelId, const std::function<void(DeviceChannelTy&)>& serve);
    // Send thread: closes the group's channels whose host took nothing of a
    // kept frame for the stall limit; ms until the next such limit, -1 none.
    int CheckStalls(uint32_t threadId);
    // The channel id a descriptor map gives fd, 0 when none.
    uint32_t ChannelOf(const std::unordered_map<int, uint32_t>& map, int fd);
    DeviceChannelTy* Channel(uint32_t channelId) { return deviceChannels.Get(channelId).get(); }
    Policy CurrentPolicy();

    ChannelIdTable<int>& fdList;
    // Empty: the connection is taken from the table alone.
    TakeConnection takeConnection;
    ChannelIdTable<std::string>& hostIpList;
    // Per id the IPC channel it came over, -1 once it is reported closed (or
    // for a channel of this same process's daemon). Guarded by heldMutex, so
    // a report of the ids still served and a close report keep their order.
    ChannelIdTable<int> ipcIdList{-1};
    // Close reports that found no connection, by IPC channel: sent again
    // after the next connect, ahead of the list of ids still served.
    std::vector<std::pair<int, uint32_t>> unreportedCloses;
    std::mutex heldMutex;
    ChannelIdTable<Zok::Clock::TimePoint> channelStamp{Zok::Clock::TimePoint{}};
    Zok::Clock& clock;
    std::atomic<int64_t> channelTimeOut{0};
    ExecutorRegionList regions;

    // Guards the two descriptor maps, the registration counts and the
    // starts and stops of the threads.
    std::mutex channelMapMutex;
    std::unordered_map<int, uint32_t> fdToChannel;
    std::unordered_map<int, uint32_t> eventFdToChannel;
    int recvEpollFd = -1;
    // In the receive set: signalled when channels wait in resumeIds.
    Zok::UniqueFd recvResumeFd;
    std::mutex resumeMutex;
    std::vector<uint32_t> resumeIds;
    uint32_t recvChannelNum = 0;
    std::unique_ptr<RecvWorker> recvWorker;
    std::array<uint32_t, sendThreadNum> sendChannelNum{};
    // Per channel id: counted in recvChannelNum / sendChannelNum, so an end
    // takes back only what its start added.
    std::array<bool, maxChannelId + 1> recvRegistered{};
    std::array<bool, maxChannelId + 1> sendRegistered{};
    std::array<std::unique_ptr<SendWorker>, sendThreadNum> sendWorkers;

    // Held by StartCh and EndCh: an id is started or ended by one thread at
    // a time, so no end takes a channel from under its start.
    std::array<std::mutex, maxChannelId + 1> channelLifeMutex;
    std::array<std::mutex, maxChannelId + 1> channelSendMutex;
    std::array<std::mutex, maxChannelId + 1> channelRecvMutex;
    ChannelIdTable<std::unique_ptr<DeviceChannelTy>> deviceChannels;

    std::mutex policyMutex;
    Policy policy;
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
