// Channel 0 in the daemon: the listening socket and the "daemon_recv" thread,
// which accepts host connections behind the IP white list, reads one request
// from each, queues channel-0 messages for ZokLinkRecv, writes the daemon's
// answers in arrival order, answers messages left waiting itself, serves
// bulk requests against registered regions and hands out work-queue ids.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "channel_base.h"
#include "channel_id_table.h"
#include "ip_white_list_check_util.h"
#include "link_target_socket.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

// One channel-0 message waiting for its answer.
struct PioWaitEntry {
    int fd;
    int64_t inputTime;
    uint64_t ctx;
};

// A memory region of the daemon that bulk requests on channel 0 may touch
// (the 16-byte record of ZokLinkPropertySet).
struct AddrProperty {
    uint64_t addr;
    int32_t size;
    // regionReadOnly, regionWriteOnly, regionReadWrite or regionRemoved.
    uint32_t flag;
};
static_assert(sizeof(AddrProperty) == 16, "ZokLinkPropertySet passes a 16-byte record");

// Access kinds of a region.
constexpr uint32_t regionReadOnly = 0;
constexpr uint32_t regionWriteOnly = 1;
constexpr uint32_t regionReadWrite = 2;
// Stored by a removal: allows nothing.
constexpr uint32_t regionRemoved = 3;

class DaemonChannelTy : public ChannelBase {
public:
    // When the link answers messages and closes connections itself.
    struct TimeOutPolicy {
        // A message left unanswered this long is answered with status 3.
        int64_t answerTimeOutMs = 20000;
        // A granted work-queue connection not handed over this long is closed.
        int64_t handOverTimeOutMs = 60000;
        // Both are checked once per this many passes of the receive loop
        // (an idle pass waits 20 ms, so about once a minute when idle).
        uint32_t checkPasses = 3000;
        // Longest TLS handshake of an accepted connection, so that a silent
        // peer cannot hold "daemon_recv".
        std::chrono::milliseconds handshakeTimeout = TargetSocketTy::kDefaultHandshakeTimeout;
    };

    // Work-queue channel ids the daemon grants.
    static constexpr uint32_t minWorkQueueId = 1;
    static constexpr uint32_t maxWorkQueueId = 400;
    static bool IsWorkQueueId(uint32_t id) { return id >= minWorkQueueId && id <= maxWorkQueueId; }

    // Status the link puts into an answer for a message it answers itself.
    static constexpr uint16_t statusUnanswered = 3;
    // Status of a refused bulk request.
    static constexpr uint16_t statusRefused = 0xFFFF;

    DaemonChannelTy(ChannelIdTable<int>& fdList, ChannelIdTable<std::string>& hostIpList);
    ~DaemonChannelTy() override;

    // Listens on listenIp:port and starts "daemon_recv": 0, the listening
    // socket's failure code, or -1.
    int Init(const std::string& listenIp, uint32_t port);
    // 0 queued; 3 no message waits or the answer is not for the oldest one;
    // -2 too many answers wait (the message is then answered with status 3
    // and its connection closed by the link).
    int PushPioFinishQue(ZokLinkData& answer) override;
    // Registers (isReg) or removes a region: 0, or -3 for a bad record.
    int SetAddrProperty(const AddrProperty* region, bool isReg);

    void SetIpCheckSwitch(bool on) { ipCheckUtil.SetIpCheckSwitch(on); }
    // Reads, decrypts and applies the white-list file: 0 or negative; on
    // failure the list in force stays.
    int ReadIpWhiteList();

    // Replaces the time-outs (tests shorten them); safe while running.
    void SetTimeOutPolicy(const TimeOutPolicy& policy);

    // Used by the work-queue requests on "daemon_recv".
    int SendToFd(int fd, const LinkBuffTy& frame);
    void SendAndCloseFd(int fd, const LinkBuffTy& frame);
    // Frees the connection's TLS state and closes it.
    void CloseConnection(int fd);
    // Frees the TLS state (no close-notify) and forgets the connection; the
    // descriptor stays open.
    void ReleaseConnectionRecord(int fd);

    // Hand-over of granted connections to executors, on the daemon's main loop.
    // Sends the connection of channelId to the executor behind IPC channel
    // ipcId: 0, -4 no connection waits under the id, -6 the IPC socket stays
    // full, -1 nothing was sent.
    int SendHandle(int ipcId, uint32_t channelId);
    // A close report from an executor: the id becomes grantable again.
    void RecvClose(int ipcId, uint32_t channelId);
    // An executor ended: every id handed to it becomes grantable again.
    void CleanAllExecutorChannelId(int ipcId);
    int GetFdFromId(uint32_t channelId);
    void CloseFd(uint32_t channelId);
    std::string GetHostIpByChannelId(uint32_t channelId);
    void AddExecutorUsedChannelId(int ipcId, uint32_t channelId);
    void DeleteExecutorChannelId(int ipcId, uint32_t channelId);

private:
    // Reaches the queues of a channel without its thread.
    friend class DaemonChannelTyTestPeer;

    static constexpr int recvBuffNum = 20;
    static constexpr int maxEpollEvents = 200;
    // Longest epoll wait while no answer waits to be written.
    static constexpr int idleWaitMs = 20;
    // Answers written per pass, so accepting and reading go on under a burst.
    static constexpr int maxAnswersPerPass = 1000;

    void RecvDealLoop();
    // False when the accepted peer was refused and the pass starts over.
    bool AcceptOne();
    int GetRecvBuff(int fd);
    void ReleaseRecvBuff(int fd, int index);
    int RecvAndDealData(int fd, int index);
    int RecvDeal(int fd, RecvBuff& buff, uint32_t held);
    int PioDeal(int fd, LinkReqHead* frame);
    int DmaReadDeal(int fd, LinkReqHead* frame);
    int DmaWriteDeal(int fd, LinkReqHead* frame);
    int GetQueueDeal(int fd, LinkReqHead* frame);
    int PutQueueDeal(int fd, LinkReqHead* frame);
    // Records a granted connection under its id and sends the answer; false
    // (the id freed again) when the answer cannot be sent.
    bool GrantConnection(int fd, uint32_t id, const LinkBuffTy& answer);
    int CheckAddrProperty(uint64_t addr, uint32_t size, bool isRead);
    void DaemonPioFinishSend();
    // Writes a status answer on a waiting connection and closes it; -9 when
    // the answer cannot be built (the connection stays).
    int SendStatusAndClose(int fd, uint64_t ctx, uint16_t status);
    bool AnswersWaiting();
    TimeOutPolicy CurrentPolicy();
    int CommandTimeOutCheck(uint32_t& passCounter);
    void HandOverTimeOutCheck(int64_t now, int64_t limitMs);
    int DealIpWhiteList(std::ifstream& in, uint32_t size);

    std::atomic<bool> recvThreadStop{false};
    std::unique_ptr<std::thread> recvThread;
    std::deque<PioWaitEntry> pioWaitQueue;
    std::mutex pioWaitMutex;
    // Messages whose answer could not be queued; guarded by pioFinishMutex.
    std::deque<PioWaitEntry> pioRefusedQueue;
    int epollFd = -1;
    std::array<RecvBuff, recvBuffNum> recvBuffs{};
    std::array<bool, recvBuffNum> recvBuffUsed{};
    std::unordered_map<int, int> fdToRecvBuff;
    std::unordered_map<int, std::string> fdToHostIp;
    std::map<int, TargetTlsTy> fd2Ssl;
    std::map<uint64_t, AddrProperty> addrPropertyMap;
    std::mutex addrPropertyLock;
    ChannelIdTable<int>& fdList;
    ChannelIdTable<int64_t> readyTimeList{0};
    ChannelIdTable<std::string>& hostIpList;
    std::map<int, std::list<int>> executorChannelList;
    // Guards the slots of granted connections between the one-minute check
    // on "daemon_recv" and the hand-over on the main loop.
    std::mutex handOverMutex;
    IpWhiteListCheckUtil ipCheckUtil;
    std::mutex policyMutex;
    TimeOutPolicy timeOutPolicy;
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
