// The device end of the link inside one process: the daemon's, which listens
// for hosts and serves channel 0, or an executor's, which serves the data
// channels handed to it. One per process, reached through GetDeviceTargetPtr.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "channel_id_table.h"
#include "daemon_channel.h"
#include "executor_target.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

class DeviceTarget {
public:
    // Accepted communication_port values.
    static constexpr int minPort = 1024;
    static constexpr int maxPort = 65535;
    // Key-manager mode of the daemon: a master-key rotation re-encrypts the
    // white-list file as well as the pass-phrase file.
    static constexpr int daemonQelInitMode = 1;

    // The process's device target, created on first call; null when it
    // cannot be allocated.
    static DeviceTarget* GetDeviceTargetPtr();
    // Destroys it (if any); a later GetDeviceTargetPtr creates a new one.
    static void DelDeviceTargetPtr();

    DeviceTarget() = default;
    ~DeviceTarget();
    DeviceTarget(const DeviceTarget&) = delete;
    DeviceTarget& operator=(const DeviceTarget&) = delete;

    // Daemon role: reads target_tls_switch, listen_ip, ip_white_list_switch
    // and communication_port, loads the white list and starts channel 0.
    // 0, -1 on a configuration error, or the failed channel start's result.
    int InitDeviceTarger();

    // Executor role: reads channel_timeout and the TLS switch: 0 or -1.
    int InitExecutorTarger();
    // Data channels 1..400 of the executor role (channel 0: nothing to start;
    // EndCh(0) destroys the daemon channel).
    int StartCh(uint32_t channelId);
    int EndCh(uint32_t channelId);
    // Daemon role: hand-over of a granted connection (0, -1, -4, -6), an
    // executor's close report, and the clean-up after an executor ended.
    int DriveSendHandle(int ipcId, uint32_t channelId);
    // The hand-over for the channel-0 message of token, which goes only to
    // the host the connection was granted to, and the check of it (0 or -4).
    int DriveSendHandle(int ipcId, uint32_t channelId, uint64_t token);
    int CheckQueueOwner(uint32_t channelId, uint64_t token);
    void DriveRecvClose(int ipcId, uint32_t channelId);
    // Daemon role: an executor started by an earlier daemon run still serves
    // channelId. Before the daemon channel starts, kept for it and taken as
    // it starts, before it listens.
    void AdoptExecutorChannel(int ipcId, uint32_t channelId);
    void CleanExecutorChannel(int ipcId);
    size_t ExecutorChannelCount(int ipcId);
    size_t ExecutorQueuesInUse(int ipcId);
    // Executor role: take-over of a handed-over connection and id release.
    int DriveRecvHandle(int ipcId, uint32_t channelId);
    void ExecutorDelHandle(uint32_t channelId);
    void ReportChannels(int ipcId);

    // Channel 0 in the daemon role; data channels 1..400 in the executor role.
    int RecvData(uint32_t channelId, ZokLinkData& buffer, uint32_t& length, void*& ctx);
    int RecvWait(uint32_t channelId, std::chrono::milliseconds timeout);
    int RecvWake(uint32_t channelId);
    int PushFinishQue(uint32_t channelId, ZokLinkData& answer);
    int UpdateAddIpList();
    // The executor's handed-out memory (for the channels owner names) once
    // the executor role exists, otherwise the daemon channel's regions.
    int SetAddrProperty(const AddrProperty* region, bool isReg, uint32_t owner = ExecutorRegionList::anyChannel);
    // Bytes from addr to the end of the executor's region that holds it; 0
    // when none does or no executor role exists.
    uint64_t RegionBytesFrom(uint64_t addr) const;

    // The daemon channel, or null outside the daemon role.
    DaemonChannelTy* GetDaemonChannel() { return daemonCh.get(); }
    // The executor role, created on first use; null when it cannot be allocated.
    ExecutorTarget* GetExecutor();

private:
    // The executor role's take of a channel's connection for its start.
    int TakeConnection(uint32_t channelId);

    // Per channel id: the descriptor of its TCP connection (-1 none, -2 handed
    // over) and the host's address text; shared with the daemon channel.
    ChannelIdTable<int> fdList{-1};
    ChannelIdTable<std::string> hostIpList{std::string()};
    std::unique_ptr<DaemonChannelTy> daemonCh;
    // (IPC id, channel id) adopted before the daemon channel started.
    std::vector<std::pair<int, uint32_t>> adoptedEarly;
    // After daemonCh, so the executor's channels and threads end first.
    std::mutex executorMutex;
    std::atomic<ExecutorTarget*> executorPtr{nullptr};
    std::unique_ptr<ExecutorTarget> executor;

    static std::mutex targetMutex;
    static std::atomic<DeviceTarget*> target;
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
