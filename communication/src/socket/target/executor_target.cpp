#include "executor_target.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "link_comm_epoll.h"
#include "zok_cert_config.h"
#include "zok_common_interface.h"
#include "zok_common_ipc.h"
#include "qel_thread_manager.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

constexpr const char* recvThreadName = "target_recv";
constexpr const char* sendThreadPrefix = "target_send";
// Receive loop: events per wait, and the pass an idle wait is counted in.
constexpr int maxRecvEvents = 200;
constexpr int recvWaitMs = 20;
// Send loop: events per wait.
constexpr int maxSendEvents = 200;
// An idle send thread whose wait cannot be made pauses this long between passes.
constexpr auto sendWaitFailedPause = std::chrono::milliseconds(1);
// Pause between two receive tries of a take-over.
constexpr auto takeOverPause = std::chrono::microseconds(1);
// Key-manager mode of an executor: the pass-phrase file only.
constexpr int executorQelInitMode = 0;
// Values a configuration switch may take.
constexpr int switchOff = 0;
constexpr int switchOn = 1;

// Named by its creator, so the name is there as soon as the thread exists.
void NameThread(std::thread& thread, const std::string& name)
{
    pthread_setname_np(thread.native_handle(), name.c_str());
}

// True when a read would not wait: bytes, end of stream or an error.
bool ReadableNow(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// The receive loop's wait until its next idle check is due, counted in 20 ms passes.
int IdleWaitMs(uint64_t passes, uint32_t checkPasses)
{
    uint64_t left = passes < checkPasses ? checkPasses - passes : 1;
    return static_cast<int>(std::min<uint64_t>(left * recvWaitMs, std::numeric_limits<int>::max()));
}

int64_t MinutesBetween(Zok::Clock::TimePoint from, Zok::Clock::TimePoint to)
{
    return std::chrono::duration_cast<std::chrono::minutes>(to - from).count();
}

}  // namespace

// One send thread with its two epoll sets; ends when stop is set. The
// sockets of its channels that keep part of a frame wait in a set of their
// own until they take bytes again. With nothing to do it sleeps in a fourth
// set that holds those three and its stop signal.
struct ExecutorTarget::SendWorker {
    SendWorker()
    {
        pioEpollFd = epoll_create1(EPOLL_CLOEXEC);
        if (pioEpollFd >= 0) {
            dmaEpollFd = epoll_create1(EPOLL_CLOEXEC);
        }
        writeEpollFd = epoll_create1(EPOLL_CLOEXEC);
        idleEpollFd = epoll_create1(EPOLL_CLOEXEC);
        stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        for (int fd : {pioEpollFd, dmaEpollFd, writeEpollFd, stopFd}) {
            if (fd >= 0 && idleEpollFd >= 0) {
                AddEpollEvent(idleEpollFd, fd, EPOLLIN);
            }
        }
    }
    ~SendWorker()
    {
        stop.store(true);
        if (stopFd >= 0) {
            eventfd_write(stopFd, 1);
        }
        if (thread.joinable()) {
            thread.join();
        }
        for (int fd : {pioEpollFd, dmaEpollFd, writeEpollFd, idleEpollFd, stopFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Blocks until one of the sets has an event, the thread is stopped, or
    // timeoutMs have passed (-1: no limit).
    void WaitForWork(int timeoutMs) const
    {
        epoll_event event{};
        if (idleEpollFd < 0 || stopFd < 0 || epoll_wait(idleEpollFd, &event, 1, timeoutMs) < 0) {
            std::this_thread::sleep_for(sendWaitFailedPause);
        }
    }
    std::thread thread;
    int pioEpollFd = -1;
    int dmaEpollFd = -1;
    int writeEpollFd = -1;
    int idleEpollFd = -1;
    int stopFd = -1;
    std::atomic<bool> stop{false};
    // A failed wait of each set is logged once per run of failures.
    bool pioWaitErrLogged = false;
    bool dmaWaitErrLogged = false;
};

// The receive thread; ends when stop is set. It sleeps in a set of its own
// that holds the receive set and its stop signal, so it sleeps until an
// event, its next idle check or its stop, whichever comes first.
struct ExecutorTarget::RecvWorker {
    explicit RecvWorker(int recvEpollFd)
    {
        waitEpollFd = epoll_create1(EPOLL_CLOEXEC);
        stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        for (int fd : {recvEpollFd, stopFd}) {
            if (fd >= 0 && waitEpollFd >= 0 && AddEpollEvent(waitEpollFd, fd, EPOLLIN) != 0) {
                close(waitEpollFd);
                waitEpollFd = -1;
            }
        }
    }
    ~RecvWorker()
    {
        ZOK_LOG_DEBUG << "[LINK]DeviceTarget Recv thread destroy.";
        stop.store(true);
        if (stopFd >= 0) {
            eventfd_write(stopFd, 1);
        }
        if (thread.joinable()) {
            thread.join();
        }
        for (int fd : {waitEpollFd, stopFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // The receive set's events, waiting at most timeoutMs for the first:
    // their number, 0 after the time or a stop, or -1. Without a set of its
    // own (it could not be made) the thread waits 20 ms at the most.
    int Wait(int recvEpollFd, epoll_event* events, int timeoutMs) const
    {
        if (waitEpollFd < 0 || stopFd < 0) {
            return epoll_wait(recvEpollFd, events, maxRecvEvents, std::min(timeoutMs, recvWaitMs));
        }
        epoll_event ready{};
        int num = epoll_wait(waitEpollFd, &ready, 1, timeoutMs);
        return num > 0 ? epoll_wait(recvEpollFd, events, maxRecvEvents, 0) : num;
    }
    std::thread thread;
    int waitEpollFd = -1;
    int stopFd = -1;
    std::atomic<bool> stop{false};
};

ExecutorTarget::ExecutorTarget(ChannelIdTable<int>& fds, ChannelIdTable<std::string>& hostIps, Zok::Clock& clk)
    : fdList(fds), hostIpList(hostIps), clock(clk)
{
}

ExecutorTarget::~ExecutorTarget()
{
    // Threads first: they reach the channels, which go with the members.
    std::unique_ptr<RecvWorker> recv;
    std::array<std::unique_ptr<SendWorker>, sendThreadNum> send;
    {
        std::lock_guard<std::mutex> lock(channelMapMutex);
        recv = std::move(recvWorker);
        send = std::move(sendWorkers);
        sendChannelNum.fill(0);
        recvChannelNum = 0;
    }
    recv.reset();
    for (auto& worker : send) {
        worker.reset();
    }
    if (recvEpollFd >= 0) {
        close(recvEpollFd);
    }
}

int ExecutorTarget::Init()
{
    int timeOut = ZokCommonGetNumValue(TARGET_CONFIG_CHANNEL_TIME_OUT);
    channelTimeOut.store(timeOut);
    if (timeOut < minChannelTimeOut || timeOut > maxChannelTimeOut) {
        ZOK_LOG_ERROR << "Executor TARGET_CONFIG_CHANNEL_TIME_OUT parameter config error. val=" << timeOut;
        return -1;
    }
    ZOK_LOG_INFO << "[LINK]Target TARGET_CONFIG_CHANNEL_TIME_OUT=." << timeOut;
    int tlsSwitch = ZokCommonGetNumValue(TARGET_CONFIG_TLS_SWITCH);
    if (tlsSwitch != switchOff && tlsSwitch != switchOn) {
        ZOK_LOG_ERROR << "[LINK]Executor TARGET_CONFIG_TLS_SWITCH parameter config error. val=" << tlsSwitch;
        return -1;
    }
    if (tlsSwitch == switchOff) {
        ZOK_LOG_INFO << "[LINK]Executor TARGET_CONFIG_TLS_SWITCH is off.";
        g_targetTlsFlag.store(false);
        return 0;
    }
    ZOK_LOG_INFO << "[LINK]Executor TARGET_CONFIG_TLS_SWITCH is on.";
    ZokCertConfig::GetInstance().Init(CERT_CHECK_TARGET);
    QelThreadManager::GetDeviceManager().QelInit(executorQelInitMode);
    g_targetTlsFlag.store(true);
    return 0;
}

void ExecutorTarget::SetPolicy(const Policy& newPolicy)
{
    std::lock_guard<std::mutex> lock(policyMutex);
    policy = newPolicy;
}

ExecutorTarget::Policy ExecutorTarget::CurrentPolicy()
{
    std::lock_guard<std::mutex> lock(policyMutex);
    return policy;
}

int ExecutorTarget::StartCh(uint32_t id)
{
    if (id == 0) {
        ZOK_LOG_WARN << "[LINK]StartCh not support daemon channel. channelId=0 ";
        return 0;
    }
    int ret = StartChannelCheck(id);
    if (ret != 0) {
        return ret;
    }
    std::lock_guard<std::mutex> life(channelLifeMutex[id]);
    int fd = takeConnection ? takeConnection(id) : TakeFromTable(id);
    if (fd < 0) {
        // Freed by the daemon role between the look and the take.
        ZOK_LOG_ERROR << "[LINK]Get socketFd failed. socketFd = -1. channelId=" << id;
        return -1;
    }
    if (Channel(id) != nullptr) {
        ZOK_LOG_ERROR << "[LINK]channel residue. channel is not freed. channelId=" << id;
        // Its registrations go with it, so the thread counts stay right.
        ChannelEnd(id);
    }
    std::unique_ptr<DeviceChannelTy> channel(new (std::nothrow) DeviceChannelTy(id, regions));
    Policy current = CurrentPolicy();
    if (channel == nullptr || channel->Init(fd, current.handshakeTimeout, current.sendStallLimit) != 0) {
        ZOK_LOG_ERROR << "[LINK]Channel init failed, channelId=" << id;
        if (channel == nullptr) {
            close(fd);
        }
        return -1;
    }
    int pio = channel->GetPioEventFd();
    int dma = channel->GetDmaEventFd();
    uint64_t eventFds = channel->GetEventFds();
    {
        std::lock_guard<std::mutex> lock(channelMapMutex);
        fdToChannel[fd] = id;
        eventFdToChannel[pio] = id;
        eventFdToChannel[dma] = id;
    }
    DeviceChannelTy& started = *channel;
    {
        std::lock_guard<std::mutex> sendLock(channelSendMutex[id]);
        std::lock_guard<std::mutex> recvLock(channelRecvMutex[id]);
        deviceChannels.Get(id) = std::move(channel);
        channelStamp.Get(id) = clock.Now();
    }
    {
        std::lock_guard<std::mutex> lock(channelMapMutex);
        ret = ChannelEpollRegister(id, started, fd, eventFds);
    }
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]Channel epoll register failed. socketFd=" << fd << " pio_eventFd=" << pio
                      << " dma_eventFd=" << dma << " channelId=" << id;
        return ret;
    }
    ZOK_LOG_INFO << "[LINK]Start channel OK. socketFd=" << fd << " pioEventFd=" << pio << " dmaEventFd=" << dma
                 << " channelId=" << id;
    return 0;
}

int ExecutorTarget::TakeFromTable(uint32_t id)
{
    int fd = fdList.Get(id);
    fdList.Get(id) = -1;
    return fd;
}

int ExecutorTarget::ChannelEpollRegister(uint32_t id, DeviceChannelTy& channel, int socketFd, uint64_t eventFds)
{
    if (recvEpollFd < 0) {
        recvEpollFd = epoll_create1(EPOLL_CLOEXEC);
        if (recvEpollFd < 0) {
            ZOK_LOG_ERROR << "[LINK]epoll_create1 failed. epollFd=" << recvEpollFd << " channelId=" << id;
            return -1;
        }
        ZOK_LOG_INFO << "[LINK]Event init OK. channelId=" << id << " epollFd=" << recvEpollFd;
    }
    if (!recvResumeFd.Valid()) {
        recvResumeFd.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!recvResumeFd.Valid() || AddEpollEvent(recvEpollFd, recvResumeFd.Get(), EPOLLIN) != 0) {
            ZOK_LOG_ERROR << "[LINK]Receive resume eventfd failed. epollFd=" << recvEpollFd << " channelId=" << id;
            recvResumeFd.Reset();
            return -1;
        }
    }
    channel.SetEpollFd(recvEpollFd);
    int ret = AddEpollEvent(recvEpollFd, socketFd, EPOLLIN);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]Add epoll event failed in start channel, epollFd=" << recvEpollFd
                      << " channelId=" << id << " fd = " << socketFd << " res=" << ret;
    }
    if (recvChannelNum == 0) {
        auto worker = std::make_unique<RecvWorker>(recvEpollFd);
        RecvWorker* raw = worker.get();
        worker->thread = std::thread([this, raw] { RecvDealLoop(*raw); });
        NameThread(worker->thread, recvThreadName);
        recvWorker = std::move(worker);
        ZOK_LOG_DEBUG << "[LINK]Recv thread start. threadName=" << recvThreadName;
    }
    ++recvChannelNum;
    recvRegistered[id] = true;
    return SendThreadRegister(id, channel, eventFds);
}

int ExecutorTarget::SendThreadRegister(uint32_t id, DeviceChannelTy& channel, uint64_t eventFds)
{
    uint32_t group = SendGroup(id);
    if (sendChannelNum[group] == 0) {
        auto worker = std::make_unique<SendWorker>();
        if (worker->pioEpollFd < 0 || worker->dmaEpollFd < 0) {
            int err = errno;
            ZOK_LOG_ERROR << "[LINK]epoll_create1 failed. threadId=" << group << " epollFd=-1"
                          << " err=" << Common::StringErrno(err);
        }
        SendWorker* raw = worker.get();
        std::string name = sendThreadPrefix + std::to_string(group);
        worker->thread = std::thread([this, raw, group] { ChannelSendDeal(*raw, group); });
        NameThread(worker->thread, name);
        sendWorkers[group] = std::move(worker);
        ZOK_LOG_DEBUG << "[LINK]Recv thread start. threadId=" << group << " threadName=" << name
                      << " channelId=" << id;
    }
    ++sendChannelNum[group];
    sendRegistered[id] = true;
    SendWorker& worker = *sendWorkers[group];
    // Before the first signal, so no frame is ever kept unwatched.
    channel.SetWriteEpollFd(worker.writeEpollFd);
    auto pio = static_cast<int>(eventFds & 0xFFFFFFFFU);
    auto dma = static_cast<int>(eventFds >> 32);
    if (worker.pioEpollFd < 0 || AddEpollEvent(worker.pioEpollFd, pio, EPOLLIN) != 0) {
        ZOK_LOG_ERROR << "[LINK]Send thread add epoll event for pio failed. channelId=" << id
                      << " sendEpollFd=" << worker.pioEpollFd << " socketFd=" << pio;
        return -1;
    }
    if (worker.dmaEpollFd < 0 || AddEpollEvent(worker.dmaEpollFd, dma, EPOLLIN) != 0) {
        ZOK_LOG_ERROR << "[LINK]Send thread add epoll event for dma failed. channelId=" << id
                      << " sendEpollFd=" << worker.dmaEpollFd << " socketFd=" << dma;
        return -1;
    }
    return 0;
}

int ExecutorTarget::EndCh(uint32_t id)
{
    if (id > maxChannelId) {
        ZOK_LOG_ERROR << "[LINK]End Channel para err. channelId=" << id;
        return -1;
    }
    std::lock_guard<std::mutex> life(channelLifeMutex[id]);
    if (Channel(id) != nullptr) {
        ChannelEnd(id);
    }
    {
        std::lock_guard<std::mutex> sendLock(channelSendMutex[id]);
        std::lock_guard<std::mutex> recvLock(channelRecvMutex[id]);
        deviceChannels.Release(id);
    }
    // Before the id can be given again: a later channel under it never
    // reaches the memory handed out to this one.
    if (IsDataChannel(id)) {
        regions.Disown(id);
    }
    int ipcId = -1;
    {
        std::lock_guard<std::mutex> held(heldMutex);
        ipcId = std::exchange(ipcIdList.Get(id), -1);
    }
    if (ipcId != -1) {
        // A handed-over connection no channel was started on (its queue was
        // refused) is closed here, so its host learns at once.
        int& received = fdList.Get(id);
        if (received >= 0) {
            close(received);
            received = -1;
        }
        DriveSendClose(ipcId, id);
    }
    return 0;
}

void ExecutorTarget::ChannelEnd(uint32_t id)
{
    DeviceChannelTy* channel = Channel(id);
    // Without the channel's send lock: the send thread, which takes it for
    // every event of the channel, writes what the channel keeps meanwhile.
    channel->PioFinishSendAll();
    fdList.Get(id) = -1;
    channel->CloseChannel();
    uint32_t group = SendGroup(id);
    std::unique_ptr<SendWorker> retiredSend;
    std::unique_ptr<RecvWorker> retiredRecv;
    {
        std::lock_guard<std::mutex> lock(channelMapMutex);
        SendWorker* worker = sendWorkers[group].get();
        if (worker != nullptr) {
            DeleteEpollEvent(worker->pioEpollFd, channel->GetPioEventFd(), EPOLLIN);
            DeleteEpollEvent(worker->dmaEpollFd, channel->GetDmaEventFd(), EPOLLIN);
        }
        eventFdToChannel.erase(channel->GetPioEventFd());
        eventFdToChannel.erase(channel->GetDmaEventFd());
        channel->CloseEventFds();
        // A channel whose registration failed part-way gives back only what it took.
        if (std::exchange(sendRegistered[id], false) && --sendChannelNum[group] == 0) {
            retiredSend = std::move(sendWorkers[group]);
        }
        if (std::exchange(recvRegistered[id], false) && --recvChannelNum == 0) {
            retiredRecv = std::move(recvWorker);
        }
    }
    // Joined outside the map lock, which the threads take for every event;
    // a channel started meanwhile gets fresh threads and epoll sets.
    retiredSend.reset();
    retiredRecv.reset();
    ZOK_LOG_INFO << "[LINK]End channel OK. channelId=" << id;
}

void ExecutorTarget::RecvDealLoop(RecvWorker& worker)
{
    uint64_t passes = 0;
    bool waitErrLogged = false;
    epoll_event events[maxRecvEvents];
    while (!worker.stop.load()) {
        uint32_t checkPasses = CurrentPolicy().checkPasses;
        auto waitStart = std::chrono::steady_clock::now();
        int num = worker.Wait(recvEpollFd, events, IdleWaitMs(passes, checkPasses));
        if (num < 0) {
            int err = errno;
            if (!waitErrLogged) {
                ZOK_LOG_ERROR << "[LINK]epoll_wail failed. epollFd=" << recvEpollFd << " epollNum=" << num
                              << " err=" << Common::StringErrno(err);
            }
            waitErrLogged = !waitErrLogged;
        }
        for (int i = 0; i < num; ++i) {
            if (events[i].data.fd == recvResumeFd.Get()) {
                ResumeChannels();
            } else if ((events[i].events & EPOLLIN) != 0) {
                ChannelRecvDeal(events[i].data.fd);
            } else {
                ZOK_LOG_ERROR << "[LINK]epoll failed. event=" << events[i].events;
            }
        }
        // A long idle wait stands for the 20 ms passes it lasted.
        auto waited = std::chrono::steady_clock::now() - waitStart;
        passes += std::max<uint64_t>(1, waited / std::chrono::milliseconds(recvWaitMs));
        if (passes >= checkPasses) {
            passes = 0;
            ChannelTimeOutCheck();
        }
    }
    ZOK_LOG_INFO << "[LINK]Recv deal loop end";
}

void ExecutorTarget::ChannelRecvDeal(int socketFd)
{
    uint32_t id = ChannelOf(fdToChannel, socketFd);
    std::lock_guard<std::mutex> recvLock(channelRecvMutex[id]);
    DeviceChannelTy* channel = Channel(id);
    if (channel == nullptr || channel->GetSocketFd() != socketFd) {
        ZOK_LOG_ERROR << "[LINK]Channel is abnormal. channelId=" << id;
        return;
    }
    ServeChannel(id, *channel, socketFd);
}

void ExecutorTarget::ServeChannel(uint32_t id, DeviceChannelTy& channel, int socketFd)
{
    // Another receive thread (one being stopped while the next one starts)
    // may have taken the bytes of this event: a read now would only wait.
    if (!ReadableNow(socketFd) && !channel.InputBuffered()) {
        return;
    }
    // Every receive event renews the idle stamp, so only a silent channel
    // ages past channel_timeout.
    channelStamp.Get(id) = clock.Now();
    bool handshakeDone = channel.TlsAccepted();
    if (channel.TlsAccept() != 0) {
        ZOK_LOG_ERROR << "[LINK]SSL accept failed, close channel. channelId=" << id;
        channel.CloseChannel();
        return;
    }
    // Right after the handshake the host may not have sent its first frame
    // yet; a read now would only wait for it.
    if (!handshakeDone && channel.TlsAccepted() && !ReadableNow(socketFd)) {
        return;
    }
    int dealt = channel.RecvDealLoop();
    // One wake-up may read frame after frame of a host that keeps sending:
    // the channel was busy until the last of them.
    channelStamp.Get(id) = clock.Now();
    if (dealt == DeviceChannelTy::recvInvalidData) {
        ZOK_LOG_ERROR << "[LINK]Channel recv too much error data, channelId=" << id;
        channel.CloseChannel();
    }
}

void ExecutorTarget::QueueRecvResume(uint32_t id)
{
    {
        std::lock_guard<std::mutex> lock(resumeMutex);
        resumeIds.push_back(id);
    }
    if (eventfd_write(recvResumeFd.Get(), 1) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]eventfd_write failed, resume fd=" << recvResumeFd.Get()
                      << " err=" << Common::StringErrno(err) << ". channelId=" << id;
    }
}

void ExecutorTarget::ResumeChannels()
{
    eventfd_t signals = 0;
    eventfd_read(recvResumeFd.Get(), &signals);
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> lock(resumeMutex);
        ids.swap(resumeIds);
    }
    for (uint32_t id : ids) {
        std::lock_guard<std::mutex> recvLock(channelRecvMutex[id]);
        // The id may name a channel started since: only a paused one resumes.
        DeviceChannelTy* channel = Channel(id);
        if (channel != nullptr && channel->ResumeRecv()) {
            // Bytes the TLS session holds already bring no socket event.
            ServeChannel(id, *channel, channel->GetSocketFd());
        }
    }
}

void ExecutorTarget::ChannelTimeOutCheck()
{
    Zok::Clock::TimePoint now = clock.Now();
    int64_t limit = channelTimeOut.load();
    for (uint32_t id = 1; id <= maxChannelId; ++id) {
        std::lock_guard<std::mutex> recvLock(channelRecvMutex[id]);
        DeviceChannelTy* channel = Channel(id);
        // A channel paused on a full ring has bytes waiting: busy, not silent.
        if (channel == nullptr || !channel->IsActive() || channel->RecvPaused()) {
            continue;
        }
        int64_t idle = MinutesBetween(channelStamp.Get(id), now);
        if (idle > limit) {
            ZOK_LOG_ERROR << "[LINK]target channel is timeout. channelId=" << id << " currentTime=" << now.time_since_epoch().count()
                          << " channelRecvTime=" << channelStamp.Get(id).time_since_epoch().count()
                          << " channelNotRecvTimeout=" << limit;
            channel->CloseChannel();
        }
    }
}

uint32_t ExecutorTarget::ChannelOf(const std::unordered_map<int, uint32_t>& map, int fd)
{
    std::lock_guard<std::mutex> lock(channelMapMutex);
    auto found = map.find(fd);
    return found != map.end() ? found->second : 0;
}

void ExecutorTarget::ServeSendEvent(uint32_t id, const std::function<void(DeviceChannelTy&)>& serve)
{
    std::lock_guard<std::mutex> sendLock(channelSendMutex[id]);
    DeviceChannelTy* channel = Channel(id);
    if (channel == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Channel is abnormal. channelId=" << id;
        return;
    }
    serve(*channel);
    // Room made for a channel paused on its full ring or its refusals.
    if (channel->TakeRecvResume()) {
        QueueRecvResume(id);
    }
}

int ExecutorTarget::SendPass(SendWorker& worker, uint32_t threadId, bool isPio)
{
    int epollFd = isPio ? worker.pioEpollFd : worker.dmaEpollFd;
    bool& errLogged = isPio ? worker.pioWaitErrLogged : worker.dmaWaitErrLogged;
    epoll_event events[maxSendEvents];
    int num = epoll_wait(epollFd, events, maxSendEvents, 0);
    if (num < 0) {
        int err = errno;
        if (!errLogged) {
            ZOK_LOG_ERROR << (isPio ? "[LINK]epoll_wail for pio failed. threadId=" : "[LINK]epoll_wail for dma failed. threadId=")
                          << threadId << " epollFd=" << epollFd << " num=" << num << " err=" << Common::StringErrno(err);
            errLogged = true;
        }
        return 0;
    }
    if (num > 0) {
        errLogged = false;
    }
    for (int i = 0; i < num; ++i) {
        if ((events[i].events & EPOLLIN) == 0) {
            continue;
        }
        int eventFd = events[i].data.fd;
        eventfd_t signal = 0;
        if (eventfd_read(eventFd, &signal) != 0) {
            int err = errno;
            ZOK_LOG_ERROR << "[LINK]eventfd_read pio signal failed. threadId=" << threadId
                          << " epollFd=" << worker.pioEpollFd << " eventFd=" << eventFd
                          << " err=" << Common::StringErrno(err);
        }
        ServeSendEvent(ChannelOf(eventFdToChannel, eventFd), [isPio](DeviceChannelTy& channel) {
            if (isPio) {
                channel.PioFinishSend();
            } else {
                channel.DmaQueDealAndResp();
            }
        });
    }
    return num > 0 ? num : 0;
}

int ExecutorTarget::WritablePass(SendWorker& worker)
{
    epoll_event events[maxSendEvents];
    int num = epoll_wait(worker.writeEpollFd, events, maxSendEvents, 0);
    for (int i = 0; i < num; ++i) {
        int socketFd = events[i].data.fd;
        ServeSendEvent(ChannelOf(fdToChannel, socketFd), [socketFd](DeviceChannelTy& channel) {
            // The event may be of a connection closed since.
            if (channel.GetSocketFd() == socketFd) {
                channel.ResumeSend();
            }
        });
    }
    return num > 0 ? num : 0;
}

int ExecutorTarget::CheckStalls(uint32_t threadId)
{
    auto next = std::chrono::milliseconds::max();
    uint32_t first = threadId * channelsPerSendThread + 1;
    for (uint32_t id = first; id < first + channelsPerSendThread; ++id) {
        std::lock_guard<std::mutex> sendLock(channelSendMutex[id]);
        DeviceChannelTy* channel = Channel(id);
        if (channel != nullptr) {
            next = std::min(next, channel->CheckStall());
        }
    }
    if (next == std::chrono::milliseconds::max()) {
        return -1;
    }
    return static_cast<int>(std::min<int64_t>(next.count(), std::numeric_limits<int>::max()));
}

void ExecutorTarget::ChannelSendDeal(SendWorker& worker, uint32_t threadId)
{
    while (!worker.stop.load()) {
        int served = SendPass(worker, threadId, true) + SendPass(worker, threadId, false) + WritablePass(worker);
        // A host that takes nothing of a kept frame is given up at its
        // stall limit: the wait ends then at the latest.
        int untilStall = CheckStalls(threadId);
        if (served == 0) {
            // A signal that came after the passes leaves its set readable,
            // so the wait returns at once for it.
            worker.WaitForWork(untilStall);
        }
    }
}

int ExecutorTarget::RecvData(uint32_t id, ZokLinkData& buffer, uint32_t& length, void*& ctx)
{
    DeviceChannelTy* channel = IsDataChannel(id) ? Channel(id) : nullptr;
    if (channel == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Recv data param err. channelId=" << id << " ctx=" << ctx;
        return -1;
    }
    return channel->RecvData(buffer, length, ctx);
}

int ExecutorTarget::RecvWait(uint32_t id, std::chrono::milliseconds timeout)
{
    DeviceChannelTy* channel = IsDataChannel(id) ? Channel(id) : nullptr;
    if (channel == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Recv wait param err. channelId=" << id;
        return -1;
    }
    return channel->WaitForData(timeout) ? 1 : 0;
}

int ExecutorTarget::RecvWake(uint32_t id)
{
    DeviceChannelTy* channel = IsDataChannel(id) ? Channel(id) : nullptr;
    if (channel == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Recv wake param err. channelId=" << id;
        return -1;
    }
    channel->Wake();
    return 0;
}

int ExecutorTarget::PushFinishQue(uint32_t id, ZokLinkData& answer)
{
    DeviceChannelTy* channel = IsDataChannel(id) ? Channel(id) : nullptr;
    if (channel == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Push finishQ param err. channelId=" << id;
        return -1;
    }
    return channel->PushAnswer(answer);
}

bool ExecutorTarget::HasChannel(uint32_t id)
{
    return IsDataChannel(id) && Channel(id) != nullptr;
}

int ExecutorTarget::DriveRecvHandle(int ipcId, uint32_t id)
{
    if (!IsDataChannel(id)) {
        ZOK_LOG_ERROR << "[LINK]Recv handle failed. ipcId=" << ipcId << " channelId=" << id;
        return -1;
    }
    FdShareMsg msg;
    int ret = 0;
    int tries = CurrentPolicy().takeOverTries;
    for (int attempt = 0; attempt < tries; ++attempt) {
        msg.fd = -1;
        msg.hostIp[0] = '\0';
        ret = ZokCommonIPCRecvFd(ipcId, msg, IPC_FRAME_SIZE);
        if (ret == IPC_FRAME_SIZE) {
            break;
        }
        clock.SleepFor(takeOverPause);
    }
    bool received = ret == IPC_FRAME_SIZE;
    Zok::UniqueFd connection(received ? msg.fd : -1);
    {
        std::lock_guard<std::mutex> held(heldMutex);
        // The id still runs here: a daemon that did not know (one started
        // after this executor) gave it again. The channel that runs goes on.
        if (ipcIdList.Get(id) != -1 || HasChannel(id)) {
            ZOK_LOG_ERROR << "[LINK]Channel still served, hand-over refused. ipcId=" << ipcId << " channelId=" << id;
            return ZOK_LINK_CHANNEL_IN_USE;
        }
        ipcIdList.Get(id) = ipcId;
        if (received) {
            fdList.Get(id) = connection.Release();
            hostIpList.Get(id) = std::string(msg.hostIp, strnlen(msg.hostIp, sizeof(msg.hostIp)));
        }
    }
    if (!received) {
        ZOK_LOG_ERROR << "[LINK]Recv handle failed. ipcId=" << ipcId << " channelId=" << id
                      << " size=" << IPC_FRAME_SIZE << " res=" << ret;
        return -1;
    }
    ZOK_LOG_INFO << "[LINK]Recv handle OK. ipc=" << ipcId << " channelId=" << id;
    return 0;
}

void ExecutorTarget::ReportChannels(int ipcId)
{
    // Under the lock a channel's end takes to clear its id, so an id the
    // list names is reported closed only after the list.
    std::lock_guard<std::mutex> held(heldMutex);
    // The daemon keeps the ids of a live executor whose connection dropped
    // until it learns they are closed.
    auto unsent = std::remove_if(unreportedCloses.begin(), unreportedCloses.end(), [&](const auto& close) {
        return close.first == ipcId && SendCloseMsg(close.first, close.second);
    });
    unreportedCloses.erase(unsent, unreportedCloses.end());
    int reported = 0;
    for (uint32_t id = 1; id <= maxChannelId; ++id) {
        if (ipcIdList.Get(id) == ipcId) {
            SendChannelMsg(ipcId, static_cast<int32_t>(id));
            ++reported;
        }
    }
    SendChannelMsg(ipcId, IPC_CHANNEL_LIST_END);
    ZOK_LOG_INFO << "[LINK]Reported channels still served. ipcId=" << ipcId << " count=" << reported;
}

void ExecutorTarget::SendChannelMsg(int ipcId, int32_t id)
{
    ExecutorChannelMsg msg;
    msg.channelId = id;
    int ret = ZokCommonIPCSend(ipcId, EXECUTOR_CHANNEL_MSG, msg, IPC_FRAME_SIZE);
    if (ret != IPC_FRAME_SIZE) {
        ZOK_LOG_ERROR << "[LINK]Report of a served channel failed. ipcId=" << ipcId << " channelId=" << id
                      << " res=" << ret;
    }
}

int ExecutorTarget::StartChannelCheck(uint32_t id)
{
    if (id > maxChannelId) {
        ZOK_LOG_ERROR << "[LINK]Start channel param err. channelId=" << id;
        return -1;
    }
    Policy current = CurrentPolicy();
    for (int check = 1; check <= current.descriptorChecks; ++check) {
        if (fdList.Get(id) != -1) {
            return 0;
        }
        if (check < current.descriptorChecks) {
            ZOK_LOG_DEBUG << "[LINK]wait fd. channelId=" << id;
            clock.SleepFor(current.descriptorPause);
        }
    }
    ZOK_LOG_ERROR << "[LINK]Get socketFd failed. socketFd = -1. channelId=" << id;
    return -1;
}

void ExecutorTarget::DriveSendClose(int ipcId, uint32_t id)
{
    // Under the lock of the list after a connect, so a report that fails
    // is kept before that list goes out.
    std::lock_guard<std::mutex> held(heldMutex);
    if (!SendCloseMsg(ipcId, id)) {
        unreportedCloses.emplace_back(ipcId, id);
    }
}

bool ExecutorTarget::SendCloseMsg(int ipcId, uint32_t id)
{
    ExecutorLinkMsg msg;
    msg.channelId = static_cast<int32_t>(id);
    int ret = ZokCommonIPCSend(ipcId, EXECUTOR_LINK_MSG, msg, IPC_FRAME_SIZE);
    if (ret != IPC_FRAME_SIZE) {
        ZOK_LOG_ERROR << "[LINK]DriveSendClose use ZokCommonIPCSend failed. ipcId=" << ipcId << " channelId=" << id
                      << " len=" << IPC_FRAME_SIZE << " res=" << ret;
        return false;
    }
    ZOK_LOG_INFO << "DriveSendClose ipcId=" << ipcId << " channelId=" << id;
    return true;
}

void ExecutorTarget::ExecutorDelHandle(uint32_t id)
{
    if (!IsDataChannel(id)) {
        ZOK_LOG_ERROR << "[LINK]release handle failed, channelId=" << id;
        return;
    }
    fdList.Release(id);
}

int ExecutorTarget::SetAddrProperty(const AddrProperty* region, bool isReg, uint32_t owner)
{
    if (region == nullptr) {
        return -3;
    }
    return isReg ? regions.Add(*region, owner) : regions.Remove(region->addr);
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
