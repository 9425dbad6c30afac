// Channel 0 in the daemon: the listening socket and the "daemon_recv" thread,
// which accepts host connections behind the IP white list, reads one request
// from each, queues channel-0 messages for ZokLinkRecv, writes the daemon's
// answers in arrival order, answers messages left waiting itself, serves
// bulk requests against registered regions and hands out work-queue ids.
//
// "daemon_recv" never waits on one host: every connection is non-blocking and
// moves through its phases (handshake, request, answer, close) as epoll
// reports it ready, each phase within a time limit.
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
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel_base.h"
#include "channel_id_table.h"
#include "ip_white_list_check_util.h"
#include "link_target_socket.h"
#include "zok_clock.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

// The host at the other end of a connection, from the link's own records:
// the address taken at accept and the digest of the certificate its TLS
// handshake verified ("" without TLS). Nothing a host sends goes into it.
struct PeerIdentity {
    std::string ip;
    std::string certDigest;

    bool operator==(const PeerIdentity& other) const { return ip == other.ip && certDigest == other.certDigest; }
};

// One channel-0 message waiting for its answer.
struct PioWaitEntry {
    int fd;
    int64_t inputTime;
    // The host's request context, which its answer carries.
    uint64_t ctx;
    // What ZokLinkRecv handed out as the message's context: unique per
    // message, so an answer finds the message it was taken for even when a
    // host reuses its context values.
    uint64_t token;
    // Who sent it.
    PeerIdentity peer;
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

// ZokLinkFillCompletion on channel 0: the message of that context no longer
// waits (the link answered it after its time-out) or never did. The answer is
// dropped; trying again cannot succeed.
constexpr int ZOK_LINK_ANSWER_NOT_WAITING = 4;

struct LinkRespDeleter {
    void operator()(LinkRespHead* resp) const { LinkRespHead::DestroySocketResp(resp); }
};
using LinkRespPtr = std::unique_ptr<LinkRespHead, LinkRespDeleter>;

// One host connection while channel 0 serves it.
struct DaemonConn {
    enum class Phase {
        // TLS handshake in progress.
        Handshake,
        // Reading the one request.
        Reading,
        // The message waits for the daemon's answer; nothing is watched.
        Waiting,
        // Writing the answer.
        Writing,
        // Answer out, write side shut down: what the host still sends is
        // read and dropped until it closes, so no reset discards the answer.
        Draining,
    };
    // What follows a written answer.
    enum class Then { Close, Grant };

    int fd = -1;
    // Tells this connection's epoll events from those of an earlier one
    // that had the same descriptor number.
    uint32_t generation = 0;
    // The certificate digest is filled in once the handshake is done.
    PeerIdentity peer;
    TargetTlsTy tls;
    Phase phase = Phase::Reading;
    Zok::Clock::TimePoint deadline{};
    uint32_t events = 0;
    // The request's bytes so far; grows only as they arrive.
    std::vector<uint8_t> request;
    size_t received = 0;
    LinkRespPtr answer;
    int answerSent = 0;
    Then then = Then::Close;
    uint32_t grantId = 0;
    // The answer is a channel-0 message's: a failed write is logged.
    bool pioAnswer = false;
    size_t drained = 0;
};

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
        // Longest TLS handshake of an accepted connection, and longest time
        // its request, its answer and its closing may each take, so that no
        // host holds a connection or "daemon_recv" longer.
        std::chrono::milliseconds handshakeTimeout = TargetSocketTy::kDefaultHandshakeTimeout;
        // With no descriptor left, accepting pauses this long.
        std::chrono::milliseconds acceptBackOff{100};
        // Failed accepts are logged once per this interval.
        std::chrono::milliseconds acceptLogInterval{10000};
    };

    // Work-queue channel ids the daemon grants.
    static constexpr uint32_t minWorkQueueId = 1;
    static constexpr uint32_t maxWorkQueueId = 400;
    static bool IsWorkQueueId(uint32_t id) { return id >= minWorkQueueId && id <= maxWorkQueueId; }

    // Status the link puts into an answer for a message it answers itself.
    static constexpr uint16_t statusUnanswered = 3;
    // Status of a refused bulk request.
    static constexpr uint16_t statusRefused = 0xFFFF;
    // Bytes read and dropped after an answer before the connection is closed anyway.
    static constexpr size_t maxDrainBytes = 1 << 20;

    DaemonChannelTy(ChannelIdTable<int>& fdList, ChannelIdTable<std::string>& hostIpList,
                    Zok::Clock& clock = Zok::SystemClock());
    ~DaemonChannelTy() override;

    // Listens on listenIp:port and starts "daemon_recv": 0, the listening
    // socket's failure code, or -1.
    int Init(const std::string& listenIp, uint32_t port);
    // 0 queued; 3 the answer's message waits behind an older one;
    // ZOK_LINK_ANSWER_NOT_WAITING its message no longer waits; -2 too many
    // answers wait (the message is then answered with status 3 and its
    // connection closed by the link).
    int PushPioFinishQue(ZokLinkData& answer) override;
    // Registers (isReg) or removes a region: 0, or -3 for a bad record.
    int SetAddrProperty(const AddrProperty* region, bool isReg);

    void SetIpCheckSwitch(bool on) { ipCheckUtil.SetIpCheckSwitch(on); }
    // Reads, decrypts and applies the white-list file: 0 or negative; on
    // failure the list in force stays.
    int ReadIpWhiteList();

    // Replaces the time-outs (tests shorten them); safe while running.
    void SetTimeOutPolicy(const TimeOutPolicy& policy);

    // Hand-over of granted connections to executors, on the daemon's main loop.
    // Sends the connection of channelId to the executor behind IPC channel
    // ipcId: 0, -4 no connection waits under the id, -6 the IPC socket stays
    // full, -1 nothing was sent.
    int SendHandle(int ipcId, uint32_t channelId);
    // A work queue goes only to the host it was granted to: SendHandle for
    // the channel-0 message of token (a context RecvData gave out), -4 also
    // when the connection under the id came from another host or the
    // message no longer waits.
    int SendHandle(int ipcId, uint32_t channelId, uint64_t token);
    // What that SendHandle would find: 0, or -4.
    int CheckQueueOwner(uint32_t channelId, uint64_t token);
    // A close report from an executor: the id becomes grantable again once
    // no executor's list holds it.
    void RecvClose(int ipcId, uint32_t channelId);
    // An executor ended: every id handed to it becomes grantable again, but
    // for those another executor's list holds.
    void CleanAllExecutorChannelId(int ipcId);
    // An executor (one an earlier daemon run started) still serves channelId:
    // the id is not granted until the executor reports it closed or ends. A
    // connection granted under the id meanwhile and not handed over is closed.
    void AdoptExecutorChannel(int ipcId, uint32_t channelId);
    // Ids handed to the executor behind ipcId and not reported closed.
    size_t ExecutorChannelCount(int ipcId) const;
    // Of those, the ids whose hosts have not given them back with PutQueue:
    // an executor with none left ends by itself, once it notices.
    size_t ExecutorQueuesInUse(int ipcId);
    // The executor role of this same process takes the granted connection of
    // channelId as it is: from then on the daemon neither watches nor closes
    // it, and the id is the executor role's to free. The descriptor, or -1
    // when no granted connection waits under the id.
    int TakeGranted(uint32_t channelId);
    int GetFdFromId(uint32_t channelId);
    void CloseFd(uint32_t channelId);
    std::string GetHostIpByChannelId(uint32_t channelId);
    void AddExecutorUsedChannelId(int ipcId, uint32_t channelId);
    // False when the id was not in the executor's list.
    bool DeleteExecutorChannelId(int ipcId, uint32_t channelId);

private:
    // Reaches the queues of a channel without its thread.
    friend class DaemonChannelTyTestPeer;

    // A granted connection watched for its host closing it until hand-over.
    struct Granted {
        uint32_t id;
        uint32_t generation;
    };

    static constexpr int maxEpollEvents = 200;
    // Longest epoll wait while nothing else is due.
    static constexpr int idleWaitMs = 20;
    // Answers written per pass, so accepting and reading go on under a burst.
    static constexpr int maxAnswersPerPass = 1000;

    void RecvDealLoop();
    int WaitTimeMs(Zok::Clock::TimePoint now);
    void DealEvent(uint64_t data, uint32_t events);
    // Accepts every waiting connection (backing off when out of descriptors).
    void AcceptAll();
    void AddConnection(int fd, const std::string& peerIp, TargetTlsTy tls);
    // Moves a connection on as far as it can go without waiting.
    void Step(DaemonConn& conn);
    void HandshakeStep(DaemonConn& conn);
    void ReadStep(DaemonConn& conn);
    void WriteStep(DaemonConn& conn);
    void DrainStep(DaemonConn& conn);
    // The request is complete: deal with it by op code.
    void DealRequest(DaemonConn& conn);
    int PioDeal(DaemonConn& conn, LinkReqHead* frame);
    int DmaReadDeal(DaemonConn& conn, LinkReqHead* frame);
    int DmaWriteDeal(DaemonConn& conn, LinkReqHead* frame);
    int GetQueueDeal(DaemonConn& conn, LinkReqHead* frame);
    int PutQueueDeal(DaemonConn& conn, LinkReqHead* frame);
    // A handed-over id given back by the host it was granted to.
    void MarkGivenBack(uint32_t channelId, const PeerIdentity& peer);
    // Writes the answer (as far as the connection takes it now), then closes
    // the connection or grants it.
    void StartAnswer(DaemonConn& conn, LinkRespPtr answer, DaemonConn::Then then, uint32_t grantId = 0);
    void AnswerWritten(DaemonConn& conn);
    // Records a connection whose GetQueue answer is out under its id and
    // watches it until the hand-over.
    void GrantConnection(DaemonConn& conn);
    void GrantedEvent(int fd, uint32_t generation, uint32_t events);
    // An id reserved for a grant whose answer did not reach its host: free
    // again, unless an executor reported it still served meanwhile.
    void ReleaseReserved(uint32_t channelId);
    // Under handOverMutex: frees an id no executor's list holds any more.
    void ReleaseUnlessHeld(uint32_t channelId);
    // Frees the connection's TLS state and closes it.
    void CloseConnection(DaemonConn& conn);
    void CloseConnection(int fd);
    // Connections past their phase's time limit.
    void ExpireConnections(Zok::Clock::TimePoint now);
    void SetDeadline(DaemonConn& conn, Zok::Clock::TimePoint deadline);
    void ClearDeadline(DaemonConn& conn);
    // Watches fd for events (0: not at all), tagged with its generation.
    void Watch(DaemonConn& conn, uint32_t events);
    // epoll_ctl on the loop's set; an event names the descriptor and its generation.
    int EpollControl(int op, int fd, uint32_t events, uint32_t generation);
    void SetListening(bool on);
    int CheckAddrProperty(uint64_t addr, uint32_t size, bool isRead);
    // The waiting channel-0 message of token, or pioWaitQueue's end; under pioWaitMutex.
    std::deque<PioWaitEntry>::iterator FindWaiting(uint64_t token);
    // The sender of the waiting channel-0 message of token; false when it no
    // longer waits.
    bool MessagePeer(uint64_t token, PeerIdentity& peer);
    // Under handOverMutex: the connection under the id came from requester
    // (any host will do when requester is null).
    bool GrantedTo(uint32_t channelId, const PeerIdentity* requester);
    int HandOver(int ipcId, uint32_t channelId, const PeerIdentity* requester);
    void DaemonPioFinishSend();
    // An answer with status only, for the connection's request context.
    void AnswerStatus(DaemonConn& conn, uint64_t ctx, uint16_t status);
    bool AnswersWaiting();
    void WakeLoop();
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
    // The next context handed out with a channel-0 message ("daemon_recv" only).
    uint64_t nextToken = 1;
    int epollFd = -1;
    // Signalled when an answer is queued, so it is written at once.
    int wakeFd = -1;
    Zok::Clock& clock;
    // Connections "daemon_recv" serves, by descriptor, with their deadlines
    // in time order. Touched by "daemon_recv" only.
    std::unordered_map<int, DaemonConn> conns;
    std::set<std::pair<Zok::Clock::TimePoint, int>> deadlines;
    uint32_t nextGeneration = 1;
    bool listening = false;
    Zok::Clock::TimePoint acceptResumeAt{};
    std::map<uint64_t, AddrProperty> addrPropertyMap;
    std::mutex addrPropertyLock;
    ChannelIdTable<int>& fdList;
    ChannelIdTable<int64_t> readyTimeList{0};
    ChannelIdTable<std::string>& hostIpList;
    // Certificate digest of the host each id was granted to.
    ChannelIdTable<std::string> hostCertList{std::string()};
    std::map<int, std::list<int>> executorChannelList;
    // Guards the granted connections (fdList slots, grantedFds and their
    // epoll watch, givenBackIds) between "daemon_recv" and the hand-over on
    // the main loop.
    std::mutex handOverMutex;
    std::unordered_map<int, Granted> grantedFds;
    // Handed-over ids their hosts gave back; an id leaves when granted again.
    std::set<uint32_t> givenBackIds;
    IpWhiteListCheckUtil ipCheckUtil;
    std::mutex policyMutex;
    TimeOutPolicy timeOutPolicy;
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
