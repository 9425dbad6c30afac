// The work-queue data channels of one device and the threads that move their
// data: the device's "host_send" thread, woken through the channels'
// eventfds, and one "host_recv" + k thread per group of four channel ids
// (4k+1..4k+4), waiting on the channels' sockets. Queues are obtained with
// GetQueue on a control connection that then stays open as the channel's
// connection, and given back with PutQueue; idle channels are closed.
//
// Channels are shared with the threads: a thread holds its own reference
// while it serves one, so destroying a queue never frees a channel in use.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "channel_id_table.h"
#include "host_channel.h"
#include "host_daemon_channel.h"
#include "host_msg_ctx.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

// The answer of a GetQueue or PutQueue exchange, filled by StoreQueueAnswer.
struct QueueAnswer {
    // 0xFFFF until an answer arrives.
    uint16_t status = kLinkFailStatus;
    uint64_t value = 0;
};

// A ZokLinkCallBack whose user pointer is a QueueAnswer.
void StoreQueueAnswer(void* ctx, unsigned short status, unsigned long result);

class HostDataChannels {
public:
    // Work-queue channel ids.
    static constexpr int kMinChannelId = 1;
    static constexpr int kMaxChannelId = 400;
    // Channel ids served by one receive thread, and the number of such threads.
    static constexpr int kChannelsPerSlot = 4;
    static constexpr int kRecvSlotNum = kMaxChannelId / kChannelsPerSlot;
    // Results of the work-queue operations.
    static constexpr int kNoMemory = -1;
    static constexpr int kBadChannel = -3;
    static constexpr int kControlFailed = -5;
    // Receive passes between two idle time-out checks of a receive thread.
    static constexpr int kTimeOutCheckPasses = 3000;
    // One epoll wait: most events, longest wait.
    static constexpr int kEpollMaxEvents = 100;
    static constexpr int kEpollWaitMs = 20;

    // The send epoll set stays the caller's; it must outlive this object.
    HostDataChannels(int deviceId, int sendEpollFd, int64_t channelNotRecvTimeout, HostDaemonChannelTy& daemonChannel);
    // Stops every thread first, then destroys the channels (each fails what
    // is outstanding with 0xFFFF) and closes the receive epoll sets.
    ~HostDataChannels();
    HostDataChannels(const HostDataChannels&) = delete;
    HostDataChannels& operator=(const HostDataChannels&) = delete;

    // GetQueue on a new control connection, kept as the new channel's
    // connection: the channel id 1..400, -1 (no memory) or -5.
    int CreateQueue();
    // Closes the channel and gives its id back with PutQueue: 0, -3 (no such
    // channel), -1 (no memory) or the exchange's code (the closed channel
    // then stays, and a repeat tries the exchange again).
    int DestroyQueue(int channelId);
    // Queues a request on a data channel: the channel's Send result, or -3
    // when there is no such channel.
    int DataSend(int channelId, MsgCtx* ctx);
    int AddCallBackInfo(int channelId, ZokLinkCallBack callback, void* user);

    // Sets up a channel on a granted connection and registers it with both threads.
    int MakeNewChannel(int channelId, int socketFd);
    // Closes every active channel whose last receive stamp is older than the limit.
    void ChannelTimeOutCheck();

    // The channel of an id (a reference the caller shares), or null.
    std::shared_ptr<HostChannelTy> GetChannel(int channelId);
    bool SendThreadRunning();
    bool RecvThreadRunning(int slot);
    // Minutes since the epoch for the idle stamps; tests replace it.
    void SetMinuteSource(std::function<int64_t()> source) { minuteSource = std::move(source); }

private:
    static int SlotOf(int channelId) { return (channelId - 1) / kChannelsPerSlot; }
    static bool IsDataChannelId(int channelId) { return channelId >= kMinChannelId && channelId <= kMaxChannelId; }

    int ChannelEpollRegister(int channelId, int socketFd, int eventFd);
    int InitRecvEpoll(int slot);
    void CountIntoSlot(int slot);
    void StartSendThread();
    void EndThread(int channelId);
    void RemoveChannel(int channelId);
    // Thread bodies; each ends when its generation is no longer the current one.
    int SendDealLoop(uint32_t gen);
    int RecvDealLoop(int slot, uint32_t gen);
    // Counts the threads that run, so that the destructor also waits for one
    // that a callback let go.
    void ThreadStarts();
    void ThreadEnds();
    void ServeRecvEvent(int slot, int socketFd);
    void Stamp(int channelId);
    void CloseControl(int& socketFd);
    void StopThreads();

    int deviceId;
    int sendEpollFd;
    int64_t channelNotRecvTimeout;
    HostDaemonChannelTy& daemonChannel;
    std::function<int64_t()> minuteSource;

    std::array<std::thread, kRecvSlotNum> recvThreads;
    std::array<std::atomic<int>, kRecvSlotNum> recvEpollFds{};
    std::array<std::atomic<int>, kRecvSlotNum> slotChannelCount{};
    // Serialises starting and ending receive threads and their epoll sets.
    std::mutex slotMutex;
    std::atomic<bool> recvThreadsStop{false};
    // Raised whenever a slot's thread is started or asked to end.
    std::array<std::atomic<uint32_t>, kRecvSlotNum> recvThreadGen{};

    std::unordered_map<int, int> socketFdMap;
    std::mutex socketFdMapMutex;
    std::unordered_map<int, int> eventFdMap;
    std::mutex eventFdMapMutex;

    std::thread sendThread;
    std::atomic<bool> sendThreadStop{false};
    std::atomic<uint32_t> sendThreadGen{0};
    int liveThreads = 0;
    std::mutex liveMutex;
    std::condition_variable liveEnded;
    // Guards dataChannelNum's changes together with the start and stop of the send thread.
    std::mutex sendThreadMutex;
    uint32_t dataChannelNum = 0;
    bool sendThreadStarted = false;

    ChannelIdTable<std::shared_ptr<HostChannelTy>> channelTable;
    // Guards the contents of channelTable's slots, which threads copy.
    std::mutex channelTableMutex;
    // Minute of each channel's last receive stamp; read by every receive thread.
    std::array<std::atomic<int64_t>, kMaxChannelId + 1> hostChannelRecvTime{};
    // Descriptors each channel was registered with, to forget them again.
    std::array<int, kMaxChannelId + 1> channelSocketFd{};
    std::array<int, kMaxChannelId + 1> channelEventFd{};
};

}  // namespace Zok::Offload::Socket::Host::Api::V1
