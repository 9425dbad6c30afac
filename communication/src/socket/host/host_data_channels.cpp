/*
 * Owns a device's data channels and the threads that drive them; channels are created and
 * destroyed through control exchanges on the daemon channel. CreateQueue asks the daemon for a
 * channel id, then MakeNewChannel hands that same connection to a new HostChannelTy, registers its
 * eventfd with the shared send epoll set and its socket with its slot's receive epoll set, and
 * starts threads as needed. One send thread reacts to eventfds for all channels, and each slot has
 * one receive thread that dispatches socket events and periodically closes channels idle longer
 * than channelNotRecvTimeout. Generation counters stop threads, and a live-thread count lets
 * destruction wait for threads released by their own callbacks.
 */
#include "host_data_channels.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "link_comm_epoll.h"
#include "link_comm_version.h"
#include "zok_common_utils.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

using Zok::Common::StringErrno;

// These fragments are appended to log lines and need a deviceId, and for CHANNEL_ID a channelId,
// in scope.
#define DEVICE_ID ". deviceId=" << deviceId << " "
#define CHANNEL_ID "channelId=" << channelId << " "

namespace {

const char* const kSendThreadName = "host_send";
const char* const kRecvThreadName = "host_recv";

// The channel id a descriptor is registered for; 0 (no channel) when none.
int ChannelIdOf(const std::unordered_map<int, int>& map, std::mutex& mutex, int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(fd);
    return it != map.end() ? it->second : 0;
}

void NameThread(std::thread& thread, const std::string& name)
{
    // The result is ignored, so a failed rename affects only diagnostics.
    pthread_setname_np(thread.native_handle(), name.c_str());
}

// Joins a thread that was asked to end. The calling thread itself (a callback
// that destroys its own channel, or the last one of its thread) cannot wait
// for itself: it is let go and ends by itself once the callback returns.
void JoinOrRelease(std::thread& thread)
{
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    thread.join();
}

}  // namespace

// Serves as the callback of GetQueue and PutQueue requests: it stores status and result into the
// QueueAnswer passed as ctx, which lives on the caller's stack while the synchronous exchange
// runs.
void StoreQueueAnswer(void* ctx, unsigned short status, unsigned long result)
{
    auto* answer = static_cast<QueueAnswer*>(ctx);
    answer->status = status;
    answer->value = result;
}

HostDataChannels::HostDataChannels(int deviceId, int sendEpollFd, int64_t channelNotRecvTimeout,
                                   HostDaemonChannelTy& daemonChannel)
    : deviceId(deviceId),
      sendEpollFd(sendEpollFd),
      channelNotRecvTimeout(channelNotRecvTimeout),
      daemonChannel(daemonChannel),
      minuteSource(GetCurrentTimeMin),
      channelTable(nullptr)
{
    // -1 marks a channel never stamped; stamps are kept in whatever unit minuteSource returns.
    for (auto& stamp : hostChannelRecvTime) {
        stamp.store(-1);
    }
    // These arrays are indexed directly by channel id, and -1 marks no descriptor.
    channelSocketFd.fill(-1);
    channelEventFd.fill(-1);
}

HostDataChannels::~HostDataChannels()
{
    // Threads stop before the channels go, so no loop can fetch a channel from a table being
    // cleared.
    StopThreads();
    // No thread runs any more: the channels go now, failing what they still
    // hold, with no lock held while their callbacks run.
    std::vector<std::shared_ptr<HostChannelTy>> channels;
    {
        std::lock_guard<std::mutex> lock(channelTableMutex);
        for (int channelId = kMinChannelId; channelId <= kMaxChannelId; ++channelId) {
            // A channel still shared elsewhere is destroyed when its last holder lets go, not by
            // this clear.
            channels.push_back(std::move(channelTable.Get(static_cast<uint32_t>(channelId))));
        }
        channelTable.Clear();
    }
    channels.clear();
    for (auto& fd : recvEpollFds) {
        // 0 marks a slot without an epoll set, matching EndThread's exchange(0).
        if (fd.load() > 0) {
            close(fd.load());
            fd.store(0);
        }
    }
}

void HostDataChannels::StopThreads()
{
    {
        // The stop flag and the generation bump each end the send loop; JoinOrRelease waits for it
        // unless it runs on the send thread itself.
        std::lock_guard<std::mutex> lock(sendThreadMutex);
        sendThreadStop.store(true);
        sendThreadGen.fetch_add(1);
        JoinOrRelease(sendThread);
        sendThreadStarted = false;
    }
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        recvThreadsStop.store(true);
        // Zeroing the count also makes each receive thread's current() false, so each one ends
        // after at most one epoll wait.
        for (int slot = 0; slot < kRecvSlotNum; ++slot) {
            slotChannelCount[slot].store(0);
            recvThreadGen[slot].fetch_add(1);
            JoinOrRelease(recvThreads[slot]);
        }
    }
    // Threads let go by their own callbacks still use this object until they end.
    std::unique_lock<std::mutex> lock(liveMutex);
    // This also waits for detached threads, which still touch this object after JoinOrRelease let
    // them go.
    liveEnded.wait(lock, [this] { return liveThreads == 0; });
}

void HostDataChannels::ThreadStarts()
{
    std::lock_guard<std::mutex> lock(liveMutex);
    ++liveThreads;
}

void HostDataChannels::ThreadEnds()
{
    std::lock_guard<std::mutex> lock(liveMutex);
    if (--liveThreads == 0) {
        liveEnded.notify_all();
    }
}

std::shared_ptr<HostChannelTy> HostDataChannels::GetChannel(int channelId)
{
    // Ids outside the data range return null without taking the lock; the returned shared_ptr
    // keeps the channel alive for the caller even if RemoveChannel runs meanwhile.
    if (!IsDataChannelId(channelId)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(channelTableMutex);
    return channelTable.Get(static_cast<uint32_t>(channelId));
}

bool HostDataChannels::SendThreadRunning()
{
    std::lock_guard<std::mutex> lock(sendThreadMutex);
    return sendThreadStarted;
}

bool HostDataChannels::RecvThreadRunning(int slot)
{
    std::lock_guard<std::mutex> lock(slotMutex);
    // joinable stays true after a thread's loop has ended, until the thread is joined or detached.
    return recvThreads[slot].joinable();
}

void HostDataChannels::CloseControl(int& socketFd)
{
    // The TLS state is dropped before the descriptor is closed.
    daemonChannel.DaemonFdEnd(socketFd);
    daemonChannel.ConnectEnd(socketFd);
}

int HostDataChannels::CreateQueue()
{
    QueueAnswer answer;
    // StoreQueueAnswer fills answer during SendRecv, which blocks, so the stack object outlives
    // the exchange.
    MsgCtx* msgCtx = MsgCtx::Create(LinkOpCode::GetQueue, StoreQueueAnswer, &answer,
                                    static_cast<int>(kLinkMsgPayloadLen), 0);
    if (msgCtx == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create queue, create socket msgCtx is nullptr." << DEVICE_ID;
        return kNoMemory;
    }
    // The payload is zeroed so that only the first byte, the link major version, carries a value.
    memset_s(msgCtx->req->Payload(), kLinkMsgPayloadLen, 0, kLinkMsgPayloadLen);
    msgCtx->req->Payload()[0] = GetLinkMajorVersion();
    int socketFd = daemonChannel.Start();
    if (socketFd < 0) {
        ZOK_LOG_ERROR << "[LINK]daemon channel start failed. socketFd=" << socketFd << DEVICE_ID;
        MsgCtx::Destroy(msgCtx);
        return kControlFailed;
    }
    // A nonzero result means the request was not completed, so it is still this function's to
    // destroy.
    if (daemonChannel.SendRecv(socketFd, msgCtx) != 0) {
        ZOK_LOG_ERROR << "[LINK]daemon channel SendRecv failed. socketFd=" << socketFd << " msgCtx=" << msgCtx
                      << DEVICE_ID;
        CloseControl(socketFd);
        MsgCtx::Destroy(msgCtx);
        return kControlFailed;
    }
    // The exchange freed the request; the answer is in `answer`. A refusal
    // carries a result outside the id range.
    if (answer.value < static_cast<uint64_t>(kMinChannelId) || answer.value > static_cast<uint64_t>(kMaxChannelId)) {
        ZOK_LOG_ERROR << "[LINK]Create channel get channelId error, deviceCh=" << answer.value
                      << " socketFd=" << socketFd << DEVICE_ID;
        CloseControl(socketFd);
        return kControlFailed;
    }
    int channelId = static_cast<int>(answer.value);
    // On failure the channel has handed its descriptor back, so closing the control connection
    // here closes it exactly once.
    if (MakeNewChannel(channelId, socketFd) != 0) {
        ZOK_LOG_ERROR << "[LINK]channel epoll register error, socketFd=" << socketFd << DEVICE_ID << " "
                      << CHANNEL_ID;
        CloseControl(socketFd);
        return kControlFailed;
    }
    // The TCP connection now belongs to the data channel, which runs a new
    // handshake on it before its first send.
    daemonChannel.DaemonFdEnd(socketFd);
    ZOK_LOG_INFO << "[LINK]Create Queue OK. socketFd=" << socketFd << DEVICE_ID << " " << CHANNEL_ID;
    return channelId;
}

int HostDataChannels::MakeNewChannel(int channelId, int socketFd)
{
    auto channel = std::make_shared<HostChannelTy>(deviceId, channelId);
    int ret = channel->Init(socketFd);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]channel init failed." << DEVICE_ID << CHANNEL_ID;
        // The caller closes the connection itself.
        channel->ReleaseSocketFd();
        return ret;
    }
    int slot = SlotOf(channelId);
    {
        // Registration, the slot count and the thread start share one slotMutex section, so
        // EndThread cannot tear down the slot's epoll set in between.
        std::lock_guard<std::mutex> lock(slotMutex);
        ret = ChannelEpollRegister(channelId, socketFd, channel->GetEventFd());
        if (ret != 0) {
            channel->ReleaseSocketFd();
            return ret;
        }
        CountIntoSlot(slot);
        channel->SetEpollFd(sendEpollFd, recvEpollFds[slot].load());
        ZOK_LOG_DEBUG << "[LINK]Channel recvThread init. threadId" << slot << " epollFd=" << recvEpollFds[slot].load()
                      << DEVICE_ID << CHANNEL_ID;
    }
    {
        std::lock_guard<std::mutex> lock(socketFdMapMutex);
        // The receive thread maps a ready socket back to its channel through this map.
        socketFdMap[socketFd] = channelId;
    }
    ZOK_LOG_DEBUG << "[LINK]Channel map with channelId and socketFd.  socketFd=" << socketFd << DEVICE_ID << CHANNEL_ID;
    // This counts the channel in dataChannelNum even when the send thread already runs.
    StartSendThread();
    channelSocketFd[channelId] = socketFd;
    channelEventFd[channelId] = channel->GetEventFd();
    {
        std::lock_guard<std::mutex> lock(channelTableMutex);
        // GetChannel sees the channel only from here on; events that arrive earlier find a null
        // channel and are only logged.
        channelTable.Get(static_cast<uint32_t>(channelId)) = std::move(channel);
    }
    // A fresh stamp keeps the time-out check from closing a channel that has not yet received
    // anything.
    Stamp(channelId);
    ZOK_LOG_DEBUG << "[LINK]Channel epoll register OK." << DEVICE_ID << CHANNEL_ID;
    return 0;
}

// Called with slotMutex held.
int HostDataChannels::ChannelEpollRegister(int channelId, int socketFd, int eventFd)
{
    {
        std::lock_guard<std::mutex> lock(eventFdMapMutex);
        // The map entry is written before the epoll add, so the send thread can resolve the very
        // first event.
        eventFdMap[eventFd] = channelId;
    }
    int ret = AddEpollEvent(sendEpollFd, eventFd, EPOLLIN);
    if (ret < 0) {
        ZOK_LOG_ERROR << "[LINK]Channel epoll register, add epoll event failed. epollFd=" << sendEpollFd
                      << " eventFd=" << eventFd << DEVICE_ID << CHANNEL_ID;
        return ret;
    }
    int slot = SlotOf(channelId);
    // The first channel of a slot (count 0) gets a new epoll set, and later ones reuse it.
    if (slotChannelCount[slot].load() == 0 && InitRecvEpoll(slot) != 0) {
        ZOK_LOG_ERROR << "[LINK]InitRecvEpoll failed. thread=" << slot << DEVICE_ID;
        // Taking the eventfd out of the send set undoes the first registration step.
        DeleteEpollEvent(sendEpollFd, eventFd, EPOLLIN);
        return -1;
    }
    ret = AddEpollEvent(recvEpollFds[slot].load(), socketFd, EPOLLIN);
    if (ret < 0) {
        ZOK_LOG_ERROR << "[LINK]Channel epoll register, add epoll event failed. threadId=" << slot
                      << " epollFd=" << recvEpollFds[slot].load() << " socketFd=" << socketFd << DEVICE_ID
                      << CHANNEL_ID;
        DeleteEpollEvent(sendEpollFd, eventFd, EPOLLIN);
        return ret;
    }
    return 0;
}

int HostDataChannels::InitRecvEpoll(int slot)
{
    int fd = epoll_create1(0);
    if (fd < 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]epoll_create1 failed. thread=" << slot << " epollFd=" << fd
                      << " err=" << StringErrno(err) << DEVICE_ID;
        return -1;
    }
    // A set left by a slot that was emptied without EndThread (never: kept for safety).
    int old = recvEpollFds[slot].exchange(fd);
    if (old > 0) {
        close(old);
    }
    return 0;
}

// Called with slotMutex held: exactly one receive thread serves a slot.
void HostDataChannels::CountIntoSlot(int slot)
{
    // Only the 0 to 1 transition starts a thread. The old thread object is joined or released
    // first, because assigning to a joinable std::thread calls std::terminate.
    if (slotChannelCount[slot].fetch_add(1) != 0) {
        return;
    }
    JoinOrRelease(recvThreads[slot]);
    // The new generation is the incremented value, so any older thread of this slot sees a
    // mismatch and stops.
    uint32_t gen = recvThreadGen[slot].fetch_add(1) + 1;
    // The thread is counted before it exists, so StopThreads cannot see zero while it is starting.
    ThreadStarts();
    recvThreads[slot] = std::thread([this, slot, gen] {
        RecvDealLoop(slot, gen);
        ThreadEnds();
    });
    NameThread(recvThreads[slot], kRecvThreadName + std::to_string(slot));
}

void HostDataChannels::StartSendThread()
{
    std::lock_guard<std::mutex> lock(sendThreadMutex);
    ++dataChannelNum;
    if (sendThreadStarted) {
        return;
    }
    sendThreadStarted = true;
    sendThreadStop.store(false);
    // A thread left from an earlier stop is joined or released before the object is reused.
    JoinOrRelease(sendThread);
    uint32_t gen = sendThreadGen.fetch_add(1) + 1;
    ThreadStarts();
    sendThread = std::thread([this, gen] {
        SendDealLoop(gen);
        ThreadEnds();
    });
    NameThread(sendThread, kSendThreadName);
    ZOK_LOG_DEBUG << "[LINK]Start send thread. epollfd:" << sendEpollFd << DEVICE_ID;
}

void HostDataChannels::EndThread(int channelId)
{
    int slot = SlotOf(channelId);
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        // fetch_sub returning 1 means this was the slot's last channel: its thread is stopped, and
        // its epoll set is closed and reset to 0 for InitRecvEpoll.
        if (slotChannelCount[slot].fetch_sub(1) == 1) {
            ZOK_LOG_DEBUG << "[LINK]Channel clean. threadId=" << slot << " epollFd=" << recvEpollFds[slot].load()
                          << DEVICE_ID << " " << CHANNEL_ID;
            // The thread sees its generation gone and ends within one pass.
            recvThreadGen[slot].fetch_add(1);
            JoinOrRelease(recvThreads[slot]);
            close(recvEpollFds[slot].exchange(0));
        }
    }
    {
        std::lock_guard<std::mutex> lock(sendThreadMutex);
        // The send thread ends together with the device's last data channel.
        if (--dataChannelNum == 0 && sendThreadStarted) {
            sendThreadStarted = false;
            sendThreadStop.store(true);
            sendThreadGen.fetch_add(1);
            JoinOrRelease(sendThread);
        }
    }
    ZOK_LOG_DEBUG << "[LINK]Channel clean OK. threadId=" << slot << " epollFd=" << sendEpollFd << DEVICE_ID << " "
                  << CHANNEL_ID;
}

int HostDataChannels::DestroyQueue(int channelId)
{
    std::shared_ptr<HostChannelTy> channel = GetChannel(channelId);
    if (channel == nullptr) {
        ZOK_LOG_ERROR << "[LINK]DestroyQueue channelId is abnormal. channelId=" << channelId << DEVICE_ID;
        return kBadChannel;
    }
    // The channel is closed locally before the PutQueue request is sent.
    channel->CloseChannel();
    QueueAnswer answer;
    MsgCtx* msgCtx = MsgCtx::Create(LinkOpCode::PutQueue, StoreQueueAnswer, &answer,
                                    static_cast<int>(kLinkMsgPayloadLen), 0);
    if (msgCtx == nullptr) {
        ZOK_LOG_ERROR << "[LINK]DestroyQueue msgCtx is nullptr." << DEVICE_ID << " " << CHANNEL_ID;
        return kNoMemory;
    }
    memset_s(msgCtx->req->Payload(), kLinkMsgPayloadLen, 0, kLinkMsgPayloadLen);
    // The channel id fills the first 32-bit word of the zeroed payload.
    LinkStoreU32(msgCtx->req->Payload(), static_cast<uint32_t>(channelId));
    int socketFd = daemonChannel.Start();
    ZOK_LOG_DEBUG << "[LINK]DestroyQueue channel start. req=" << msgCtx->req << " msgCtx=" << msgCtx
                  << " socketFd=" << socketFd << DEVICE_ID << " " << CHANNEL_ID;
    int ret = daemonChannel.SendRecv(socketFd, msgCtx);
    // usedFd keeps the number for the logs below, because ConnectEnd takes socketFd by reference.
    int usedFd = socketFd;
    CloseControl(socketFd);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]DestroyQueue SendRecv failed. req=" << msgCtx->req << " msgCtx=" << msgCtx
                      << " socketFd=" << usedFd << DEVICE_ID << " " << CHANNEL_ID;
        MsgCtx::Destroy(msgCtx);
        return ret;
    }
    // Threads are wound down before the channel leaves the maps and the table.
    EndThread(channelId);
    RemoveChannel(channelId);
    ZOK_LOG_INFO << "[LINK]Destroy Queue OK. socketFd=" << usedFd << DEVICE_ID << " " << CHANNEL_ID;
    return 0;
}

void HostDataChannels::RemoveChannel(int channelId)
{
    {
        std::lock_guard<std::mutex> lock(socketFdMapMutex);
        auto it = socketFdMap.find(channelSocketFd[channelId]);
        // The entry is erased only if it still maps to this channel, because a reused descriptor
        // number may already belong to a newer channel.
        if (it != socketFdMap.end() && it->second == channelId) {
            socketFdMap.erase(it);
        }
    }
    {
        std::lock_guard<std::mutex> lock(eventFdMapMutex);
        eventFdMap.erase(channelEventFd[channelId]);
    }
    channelSocketFd[channelId] = -1;
    channelEventFd[channelId] = -1;
    std::shared_ptr<HostChannelTy> last;
    {
        std::lock_guard<std::mutex> lock(channelTableMutex);
        // The slot is emptied under the lock and the reference is dropped after it, so the
        // channel's destructor never runs with channelTableMutex held.
        last = std::move(channelTable.Get(static_cast<uint32_t>(channelId)));
    }
    // Destroyed here, or by the thread that still holds it when that one lets go.
}

int HostDataChannels::DataSend(int channelId, MsgCtx* ctx)
{
    std::shared_ptr<HostChannelTy> channel = GetChannel(channelId);
    if (channel == nullptr) {
        ZOK_LOG_ERROR << "[LINK]DataSend channel id error, channelId=" << channelId << " capacity=" << DEVICE_ID;
        return kBadChannel;
    }
    // The local shared_ptr keeps the channel alive through Send even if it is removed
    // concurrently.
    return channel->Send(ctx);
}

int HostDataChannels::AddCallBackInfo(int channelId, ZokLinkCallBack callback, void* user)
{
    std::shared_ptr<HostChannelTy> channel = GetChannel(channelId);
    if (channel == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Add callback info failed. cb:" << (callback != nullptr ? 1 : 0) << " ctx:" << user
                      << DEVICE_ID << CHANNEL_ID;
        return kBadChannel;
    }
    channel->AddCallBackInfo(callback, user);
    return 0;
}

int HostDataChannels::SendDealLoop(uint32_t gen)
{
    epoll_event events[kEpollMaxEvents];
    bool lastFailed = false;
    // Either the stop flag or a generation change ends the loop, so a released older thread stops
    // even after a new one started with stop reset.
    while (!sendThreadStop.load() && sendThreadGen.load() == gen) {
        int num = epoll_wait(sendEpollFd, events, kEpollMaxEvents, kEpollWaitMs);
        if (num < 0) {
            int err = errno;
            if (!lastFailed) {
                ZOK_LOG_ERROR << "[LINK]Send data epoll_wait failed, epollfd=" << sendEpollFd << " ret=" << num
                              << " err=" << StringErrno(err) << DEVICE_ID;
            }
            // The flag toggles on each failure, so a run of failures is logged every other time.
            lastFailed = !lastFailed;
            continue;
        }
        lastFailed = false;
        for (int i = 0; i < num; ++i) {
            if ((events[i].events & EPOLLIN) == 0) {
                continue;
            }
            int fd = events[i].data.fd;
            eventfd_t value = 0;
            // Reading the eventfd resets its counter, so one read covers every signal since the
            // last read.
            int ret = eventfd_read(fd, &value);
            if (ret != 0) {
                int err = errno;
                ZOK_LOG_ERROR << "[LINK]Send data eventfd_read faild, fd is " << fd << " ret=" << ret
                              << " err=" << StringErrno(err) << DEVICE_ID;
                continue;
            }
            // An eventfd missing from the map yields 0, meaning no channel, which GetChannel then
            // rejects.
            int channelId = ChannelIdOf(eventFdMap, eventFdMapMutex, fd);
            std::shared_ptr<HostChannelTy> channel = GetChannel(channelId);
            if (channel == nullptr) {
                ZOK_LOG_ERROR << "[LINK]Channel is null." << DEVICE_ID << CHANNEL_ID;
            } else {
                channel->SendData();
            }
            // The other signalled eventfds stay readable for the next wait.
            break;
        }
    }
    ZOK_LOG_INFO << "[LINK]Send Deal Loop End." << DEVICE_ID;
    return 0;
}

int HostDataChannels::RecvDealLoop(int slot, uint32_t gen)
{
    epoll_event events[kEpollMaxEvents];
    int passes = 0;
    bool logged = false;
    // The slot's epoll set is read once, when the thread starts.
    int epollFd = recvEpollFds[slot].load();
    // A thread let go by its own callback must not go on with a slot that a
    // new thread serves now.
    auto current = [&] {
        return slotChannelCount[slot].load() != 0 && !recvThreadsStop.load() && recvThreadGen[slot].load() == gen;
    };
    while (current()) {
        int num = epoll_wait(epollFd, events, kEpollMaxEvents, kEpollWaitMs);
        if (num < 0) {
            int err = errno;
            if (!logged) {
                ZOK_LOG_ERROR << "[LINK]epoll_wait failed. threadId=" << slot << " epollFd=" << epollFd
                              << " epollNum=" << num << " err=" << StringErrno(err) << DEVICE_ID;
                logged = true;
            }
        } else if (num > 0) {
            logged = false;
        }
        // current() is checked again between events, so a callback that ends the slot stops
        // further dispatch at once.
        for (int i = 0; i < num && current(); ++i) {
            if ((events[i].events & EPOLLIN) != 0) {
                ServeRecvEvent(slot, events[i].data.fd);
            }
        }
        // Each receive thread counts its own passes, empty waits included, so idle channels are
        // checked as well.
        if (++passes >= kTimeOutCheckPasses) {
            ChannelTimeOutCheck();
            passes = 0;
        }
    }
    ZOK_LOG_INFO << "[LINK]Recv Deal Loop End. threadId=" << slot << DEVICE_ID;
    return 0;
}

void HostDataChannels::ServeRecvEvent(int slot, int socketFd)
{
    (void)slot;
    int channelId = ChannelIdOf(socketFdMap, socketFdMapMutex, socketFd);
    std::shared_ptr<HostChannelTy> channel = GetChannel(channelId);
    if (channel == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Channel is null." << DEVICE_ID << CHANNEL_ID;
        return;
    }
    // kRecvBadData closes the channel, and its stamp is still renewed below.
    if (channel->RecvDealLoop() == HostChannelTy::kRecvBadData) {
        ZOK_LOG_ERROR << "[LINK]Channel recv too much error data. " << DEVICE_ID << CHANNEL_ID;
        channel->CloseChannel();
    }
    // Traffic keeps a channel alive: every receive event renews its stamp.
    Stamp(channelId);
}

void HostDataChannels::Stamp(int channelId)
{
    // The id indexes the array without a bounds check; callers pass ids taken from the table or
    // its maps.
    hostChannelRecvTime[channelId].store(minuteSource());
}

void HostDataChannels::ChannelTimeOutCheck()
{
    int64_t now = minuteSource();
    for (int channelId = kMinChannelId; channelId <= kMaxChannelId; ++channelId) {
        std::shared_ptr<HostChannelTy> channel = GetChannel(channelId);
        // Inactive channels are skipped, so a closed channel is not closed again on every pass.
        if (channel == nullptr || !channel->IsActive()) {
            continue;
        }
        int64_t stamp = hostChannelRecvTime[channelId].load();
        // For example, with channelNotRecvTimeout 5 and a stamp of 100, the channel is closed once
        // now reaches 106, a difference above 5.
        if (now - stamp > channelNotRecvTimeout) {
            ZOK_LOG_ERROR << "[LINK]channel is time out, currentTime=" << now << " hostChannelRecvTime=" << stamp
                          << " channelNotRecvTimeout=" << channelNotRecvTimeout << DEVICE_ID << CHANNEL_ID;
            channel->CloseChannel();
        }
    }
}

}  // namespace Zok::Offload::Socket::Host::Api::V1
