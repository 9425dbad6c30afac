/*
 * Serves channel 0 on the device with one thread that Init starts. The thread accepts host
 * connections on a listening socket and takes each, without blocking and driven by epoll, through
 * a TLS handshake, the reading of one request, the writing of one answer, and a drain until the
 * host closes. Each connection is a DaemonConn in conns, keyed by its descriptor. It carries an
 * epoll tag with a generation, so an event meant for a closed number now in use again is told
 * apart, and its deadline sits in the ordered deadlines set. Other threads push answers through
 * PushPioFinishQue, which matches them in arrival order against pioWaitQueue, queues them under
 * pioFinishMutex and wakes the loop through an eventfd. The loop writes them out and answers
 * refused or timed-out messages with statusUnanswered.
 */
#include "daemon_channel.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "link_comm_epoll.h"
#include "zok_common_interface.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

constexpr const char* daemonRecvThreadName = "daemon_recv";
// Tag of the listening socket's and the wake-up's epoll events; connections
// count their generations from 1.
constexpr uint32_t ownGeneration = 0;
// Bytes a request grows by per read at most, so a head that claims a large
// frame costs memory only as its bytes arrive.
constexpr size_t requestReadChunk = 64 * 1024;

// Packs the generation into the high 32 bits and the descriptor into the low ones: fd 7 of
// generation 3 gives 0x0000000300000007.
uint64_t EventTag(int fd, uint32_t generation)
{
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

int TagFd(uint64_t tag)
{
    return static_cast<int>(static_cast<uint32_t>(tag));
}

uint32_t TagGeneration(uint64_t tag)
{
    return static_cast<uint32_t>(tag >> 32);
}

// Whole milliseconds until `at`, rounded up so a deadline is past when the wait ends.
int MillisUntil(Zok::Clock::TimePoint now, Zok::Clock::TimePoint at)
{
    if (at <= now) {
        return 0;
    }
    // Adding 1 ms less 1 ns before truncating rounds up: 2.3 ms left gives 3, exactly 2 ms gives
    // 2; the result is capped to fit epoll_wait's int timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now + std::chrono::milliseconds(1) -
                                                                      std::chrono::nanoseconds(1));
    return static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

}  // namespace

DaemonChannelTy::DaemonChannelTy(ChannelIdTable<int>& fds, ChannelIdTable<std::string>& hostIps, Zok::Clock& clk)
    : ChannelBase(0), clock(clk), fdList(fds), hostIpList(hostIps)
{
    // Id 0 is the daemon channel's, so work-queue ids start at 1.
    fdList.Alloc(-1);
}

DaemonChannelTy::~DaemonChannelTy()
{
    ZOK_LOG_DEBUG << "[LINK]~DaemonChannelTy" << ". channelId=" << channelId;
    // The stop flag is set before the wake-up, so the loop sees it when epoll_wait returns through
    // the eventfd.
    recvThreadStop.store(true);
    WakeLoop();
    if (recvThread != nullptr && recvThread->joinable()) {
        recvThread->join();
    }
    // Closes each descriptor recorded in the work-queue id table; id 0 holds the -1 placed by the
    // constructor and is passed over by the fd >= 0 test.
    for (uint32_t id = 0; id <= maxWorkQueueId; ++id) {
        int fd = fdList.Get(id);
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!conns.empty()) {
        ZOK_LOG_WARN << "[LINK]fd2Ssl residue. size=" << conns.size() << ". channelId=" << channelId;
    }
    // Connections still served by the daemon (waiting for an answer or a
    // request) are closed with their TLS state.
    while (!conns.empty()) {
        // CloseConnection erases the record, so begin() moves on with each pass.
        CloseConnection(conns.begin()->second);
    }
    // Closed last, after the thread that polls them has been joined.
    for (int fd : {wakeFd, epollFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

int DaemonChannelTy::Init(const std::string& listenIp, uint32_t port)
{
    socketInfo = std::make_unique<TargetSocketTy>(listenIp, port, channelId, clock);
    // The listening socket comes first; the epoll set, the eventfd and the thread follow only if
    // it opened.
    int ret = ConnectServerListen(*socketInfo);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]Server listen failed." << ". channelId=" << channelId;
        return ret;
    }
    epollFd = epoll_create1(0);
    if (epollFd < 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]epoll_create1 failed. err=" << Common::StringErrno(err) << ". channelId=" << channelId;
        return -1;
    }
    if (!ZokCommonSetFdCloexec(epollFd)) {
        int err = errno;
        ZOK_LOG_ERROR << "set epollFd failed: error info:" << Common::StringErrno(err);
        return -1;
    }
    // The eventfd lets other threads interrupt epoll_wait; it is non-blocking, so reading it in
    // DealEvent cannot stall the loop.
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0 || EpollControl(EPOLL_CTL_ADD, wakeFd, EPOLLIN, ownGeneration) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]Daemon wake-up init failed. err=" << Common::StringErrno(err)
                      << ". channelId=" << channelId;
        return -1;
    }
    // SetListening leaves listening false when epoll_ctl fails, which is how that failure shows
    // here.
    SetListening(true);
    if (!listening) {
        return -1;
    }
    // Started last, once every descriptor the thread uses exists; the destructor joins it.
    recvThread = std::make_unique<std::thread>([this] {
        pthread_setname_np(pthread_self(), daemonRecvThreadName);
        RecvDealLoop();
    });
    ZOK_LOG_INFO << "[LINK]daemon channel init success" << ". channelId=" << channelId;
    return 0;
}

void DaemonChannelTy::SetTimeOutPolicy(const TimeOutPolicy& policy)
{
    // Set from other threads and read by the loop, hence the mutex; users take a copy through
    // CurrentPolicy.
    std::lock_guard<std::mutex> lock(policyMutex);
    timeOutPolicy = policy;
}

DaemonChannelTy::TimeOutPolicy DaemonChannelTy::CurrentPolicy()
{
    std::lock_guard<std::mutex> lock(policyMutex);
    return timeOutPolicy;
}

void DaemonChannelTy::WakeLoop()
{
    if (wakeFd >= 0) {
        // Any value wakes epoll_wait; several writes before a read add up, and one eventfd_read
        // clears them.
        eventfd_write(wakeFd, 1);
    }
}

void DaemonChannelTy::RecvDealLoop()
{
    // Counts loop passes so that CommandTimeOutCheck does its scan only every checkPasses passes.
    uint32_t passCounter = 0;
    // A failing epoll_wait is logged once until an event arrives again, so a lasting error does
    // not flood the log.
    bool waitErrLogged = false;
    epoll_event events[maxEpollEvents];
    while (!recvThreadStop.load()) {
        // Answers queued by other threads are started before the wait; WaitTimeMs returns 0 while
        // more remain.
        DaemonPioFinishSend();
        int numEvents = epoll_wait(epollFd, events, maxEpollEvents, WaitTimeMs(clock.Now()));
        if (numEvents < 0 && errno != EINTR && !waitErrLogged) {
            int err = errno;
            ZOK_LOG_ERROR << "[LINK]epoll wait failed, epollFd = " << epollFd << " numEvent=" << numEvents
                          << " err=" << Common::StringErrno(err) << ". channelId=" << channelId;
            waitErrLogged = true;
            continue;
        }
        ++passCounter;
        for (int i = 0; i < numEvents; ++i) {
            DealEvent(events[i].data.u64, events[i].events);
        }
        if (numEvents > 0) {
            waitErrLogged = false;
        }
        // One clock reading after the events serves both the deadlines and the accept back-off.
        Zok::Clock::TimePoint now = clock.Now();
        ExpireConnections(now);
        // Watching of the listening socket resumes once the back-off set by AcceptAll has passed.
        if (!listening && now >= acceptResumeAt) {
            SetListening(true);
        }
        CommandTimeOutCheck(passCounter);
    }
    ZOK_LOG_INFO << "[LINK]daemon RecvDealLoop end." << ". channelId=" << channelId;
}

// At most the idle wait; not at all while answers wait; no later than the
// next connection deadline or the end of an accept back-off.
int DaemonChannelTy::WaitTimeMs(Zok::Clock::TimePoint now)
{
    // Answers waiting to be sent are handled at the top of the next pass, so the wait must not
    // block.
    if (AnswersWaiting()) {
        return 0;
    }
    int wait = idleWaitMs;
    // deadlines is ordered by time, so its first entry is the nearest deadline.
    if (!deadlines.empty()) {
        wait = std::min(wait, MillisUntil(now, deadlines.begin()->first));
    }
    if (!listening) {
        wait = std::min(wait, MillisUntil(now, acceptResumeAt));
    }
    return wait;
}

void DaemonChannelTy::DealEvent(uint64_t tag, uint32_t events)
{
    int fd = TagFd(tag);
    uint32_t generation = TagGeneration(tag);
    // Generation 0 marks the daemon's own descriptors, the eventfd and the listening socket;
    // nextGeneration skips it, so connections never get it.
    if (generation == ownGeneration) {
        if (fd == wakeFd) {
            // Reading resets the counter; without it, level-triggered epoll would report the
            // eventfd on every wait.
            eventfd_t ignored = 0;
            eventfd_read(wakeFd, &ignored);
        } else if (listening) {
            AcceptAll();
        }
        return;
    }
    auto found = conns.find(fd);
    // An event whose descriptor has no record, or a record of another generation, is not for a
    // connection this loop serves; GrantedEvent gets it with the tag's fd and generation.
    if (found == conns.end() || found->second.generation != generation) {
        GrantedEvent(fd, generation, events);
        return;
    }
    Step(found->second);
}

void DaemonChannelTy::SetListening(bool on)
{
    int listenFd = socketInfo->listenFd;
    // The listening socket is added and removed rather than given a new mask: removing it is what
    // stops its readiness events during a back-off.
    int op = on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL;
    if (EpollControl(op, listenFd, EPOLLIN, ownGeneration) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]Daemon add epoll event failed. epollFd = " << epollFd << " fd = " << listenFd
                      << " err=" << Common::StringErrno(err) << ". channelId=" << channelId;
        return;
    }
    // listening changes only when epoll_ctl succeeds, so it follows whether the socket is in the
    // set.
    listening = on;
}

void DaemonChannelTy::AcceptAll()
{
    TimeOutPolicy policy = CurrentPolicy();
    socketInfo->acceptLogInterval = policy.acceptLogInterval;
    // The peer is checked against the white list before any TLS set-up, so
    // a refused peer costs no handshake.
    auto admit = [this](const std::string& peerIp) {
        if (ipCheckUtil.IsLegalIpAddress(peerIp)) {
            return true;
        }
        ZOK_LOG_ERROR << "[LINK]Illegal ip. acceptIp=" << peerIp << ". channelId=" << channelId;
        return false;
    };
    // Every waiting connection, bounded by what the listening socket can queue.
    for (int accepted = 0; accepted < SOMAXCONN; ++accepted) {
        int ret = ConnectServerAcceptBegin(*socketInfo, admit);
        // No more pending connections: the batch ends normally.
        if (ret == TARGET_SOCKET_NO_CONN) {
            return;
        }
        if (ret == TARGET_SOCKET_NO_DESCRIPTOR) {
            // The socket stays readable: stop watching it for a while
            // instead of failing again at once.
            SetListening(false);
            acceptResumeAt = clock.Now() + policy.acceptBackOff;
            return;
        }
        if (ret != TARGET_SOCKET_OK) {
            // Any other failure concerns that one connection only; the next one is tried.
            continue;
        }
        // exchange takes the accepted descriptor out of the shared socket record and leaves -1
        // there.
        int fd = socketInfo->socketFd.exchange(-1);
        AddConnection(fd, socketInfo->GetClientIp(), socketInfo->TakeTlsInfo());
    }
}

void DaemonChannelTy::AddConnection(int fd, const std::string& peerIp, TargetTlsTy tls)
{
    auto stale = conns.find(fd);
    if (stale != conns.end()) {
        // The number was closed under a record that stayed behind.
        ClearDeadline(stale->second);
        conns.erase(stale);
    }
    DaemonConn& conn = conns[fd];
    conn.fd = fd;
    // Generations count up and wrap past ownGeneration, so an event tagged for an older connection
    // on the same number is not taken for this one.
    conn.generation = nextGeneration++;
    if (nextGeneration == ownGeneration) {
        nextGeneration = ownGeneration + 1;
    }
    conn.peer.ip = peerIp;
    conn.tls = std::move(tls);
    // Without a TLS session the handshake phase is skipped.
    conn.phase = conn.tls.serverSsl != nullptr ? DaemonConn::Phase::Handshake : DaemonConn::Phase::Reading;
    // Each phase starts a fresh deadline of the same handshakeTimeout length.
    SetDeadline(conn, clock.Now() + CurrentPolicy().handshakeTimeout);
    // A host sends right after connecting: its bytes may be there already.
    Step(conn);
}

void DaemonChannelTy::Step(DaemonConn& conn)
{
    switch (conn.phase) {
        case DaemonConn::Phase::Handshake:
            HandshakeStep(conn);
            return;
        case DaemonConn::Phase::Reading:
            ReadStep(conn);
            return;
        case DaemonConn::Phase::Writing:
            WriteStep(conn);
            return;
        case DaemonConn::Phase::Draining:
            DrainStep(conn);
            return;
        case DaemonConn::Phase::Waiting:
        default:
            return;
    }
}

void DaemonChannelTy::HandshakeStep(DaemonConn& conn)
{
    bool wantWrite = false;
    // wantWrite says which readiness the TLS layer needs next; watching the other one would leave
    // the handshake stuck.
    int ret = TlsAcceptStep(*socketInfo, conn.tls, conn.fd, wantWrite);
    if (ret == TARGET_SOCKET_WOULD_BLOCK) {
        Watch(conn, wantWrite ? EPOLLOUT : EPOLLIN);
        return;
    }
    if (ret != TARGET_SOCKET_OK) {
        ZOK_LOG_ERROR << "[LINK]Target first SSL accept failed. newConnectFd=" << conn.fd << ". channelId=" << channelId;
        CloseConnection(conn);
        return;
    }
    ZOK_LOG_INFO << "[LINK]Target TLS first accept OK. newConnectFd=" << conn.fd << ". channelId=" << channelId;
    // The peer's certificate digest is kept beside its ip in conn.peer.
    conn.peer.certDigest = TlsPeerCertDigest(conn.tls);
    conn.phase = DaemonConn::Phase::Reading;
    // The request has a time limit of its own.
    SetDeadline(conn, clock.Now() + CurrentPolicy().handshakeTimeout);
    ReadStep(conn);
}

void DaemonChannelTy::ReadStep(DaemonConn& conn)
{
    for (;;) {
        // Until the size prefix is in, only the prefix is asked for; after that, the frame size
        // from the head bounds the read.
        size_t frameSize = kLinkHeadSizePrefix;
        if (conn.received >= kLinkHeadSizePrefix) {
            frameSize = static_cast<size_t>(reinterpret_cast<LinkReqHead*>(conn.request.data())->GetSize());
        }
        // For example, a head claiming 1048576 bytes with 100 received asks for at most 100 +
        // 65536, so the buffer grows only to 65636 this round.
        size_t want = std::min(frameSize, conn.received + requestReadChunk);
        // The buffer never shrinks here, so bytes already received stay where they are.
        conn.request.resize(std::max(want, conn.request.size()));
        LinkBuffTy room{conn.request.data() + conn.received, static_cast<int>(want - conn.received)};
        unsigned got = 0;
        bool wantWrite = false;
        int ret = TargetConnectReadStep(*socketInfo, conn.fd, conn.tls.serverSsl, room, &got, wantWrite);
        if (ret == TARGET_SOCKET_WOULD_BLOCK) {
            Watch(conn, wantWrite ? EPOLLOUT : EPOLLIN);
            return;
        }
        if (ret != TARGET_SOCKET_OK) {
            ZOK_LOG_ERROR << "[LINK]ConnectRecv fail, fd=" << conn.fd << " ret=" << ret << " dataLen=" << room.len
                          << " recvLen=" << got << ". channelId=" << channelId;
            CloseConnection(conn);
            return;
        }
        bool sizeKnown = conn.received >= kLinkHeadSizePrefix;
        conn.received += got;
        auto* frame = reinterpret_cast<LinkReqHead*>(conn.request.data());
        // The magic is checked after every read, not only once the request is complete.
        if (frame->Magic() != kLinkReqMagic) {
            ZOK_LOG_ERROR << "[LINK]req magic error, fd=" << conn.fd << " buf=" << static_cast<void*>(frame)
                          << " offset=0 magic=" << static_cast<int>(frame->Magic()) << ". channelId=" << channelId;
            CloseConnection(conn);
            return;
        }
        // The size is checked once, on the pass that completes the prefix; a negative size closes
        // the connection.
        if (!sizeKnown && conn.received == kLinkHeadSizePrefix && frame->GetSize() < 0) {
            ZOK_LOG_ERROR << "[LINK]Req size is abnormal. socketFd=" << conn.fd << " req=" << static_cast<void*>(frame)
                          << " curLen=" << -1 << " dataLen=" << conn.received << ". channelId=" << channelId;
            CloseConnection(conn);
            return;
        }
        // The request is complete when exactly the claimed size has arrived; want never asks for
        // bytes past it.
        if (conn.received >= kLinkHeadSizePrefix && conn.received == static_cast<size_t>(frame->GetSize())) {
            // One request per connection: nothing more is read from it.
            DealRequest(conn);
            return;
        }
    }
}

void DaemonChannelTy::StartAnswer(DaemonConn& conn, LinkRespPtr answer, DaemonConn::Then then, uint32_t grantId)
{
    // The answer takes over the connection; then decides whether the connection is closed after
    // the write or granted onward with grantId.
    conn.answer = std::move(answer);
    conn.answerSent = 0;
    conn.then = then;
    conn.grantId = grantId;
    conn.phase = DaemonConn::Phase::Writing;
    SetDeadline(conn, clock.Now() + CurrentPolicy().handshakeTimeout);
    WriteStep(conn);
}

void DaemonChannelTy::WriteStep(DaemonConn& conn)
{
    LinkBuffTy frame{conn.answer->raw, conn.answer->GetSize()};
    while (conn.answerSent < frame.len) {
        int remain = frame.len - conn.answerSent;
        // The process-wide TLS flag chooses between the TLS send and the plain send.
        int ret = g_targetTlsFlag.load() ? TargetTlsSend(*socketInfo, &conn.tls.serverSsl, frame, remain)
                                         : TargetSocketSend(*socketInfo, conn.fd, frame, remain);
        if (ret == TARGET_SOCKET_WOULD_BLOCK) {
            Watch(conn, EPOLLOUT);
            return;
        }
        if (ret < 0) {
            if (conn.pioAnswer) {
                ZOK_LOG_ERROR << "[LINK]Send pio from finish queue failed. fd=" << conn.fd
                              << " resp=" << static_cast<void*>(conn.answer.get()) << ". channelId=" << channelId;
            }
            // A grant waiting on this answer is handed back with ReleaseReserved before the
            // connection closes, as on a timeout.
            if (conn.then == DaemonConn::Then::Grant) {
                ReleaseReserved(conn.grantId);
            }
            CloseConnection(conn);
            return;
        }
        conn.answerSent += ret;
    }
    AnswerWritten(conn);
}

void DaemonChannelTy::AnswerWritten(DaemonConn& conn)
{
    conn.answer.reset();
    if (conn.then == DaemonConn::Then::Grant) {
        // A granted connection goes to GrantConnection instead of being shut down here.
        GrantConnection(conn);
        return;
    }
    // The host reads the answer before it sees the end of the stream; a
    // close with its unread bytes pending would reset the connection and
    // lose the answer.
    shutdown(conn.fd, SHUT_WR);
    conn.phase = DaemonConn::Phase::Draining;
    SetDeadline(conn, clock.Now() + CurrentPolicy().handshakeTimeout);
    DrainStep(conn);
}

void DaemonChannelTy::DrainStep(DaemonConn& conn)
{
    // Bytes the host still sends are read and dropped until it closes.
    uint8_t dropped[4096];
    for (;;) {
        ssize_t n = recv(conn.fd, dropped, sizeof(dropped), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Watch(conn, EPOLLIN);
            return;
        }
        // n == 0 is the host's close, the normal end; an error, or more than maxDrainBytes in
        // total, also closes the connection.
        if (n <= 0 || (conn.drained += static_cast<size_t>(n)) > maxDrainBytes) {
            CloseConnection(conn);
            return;
        }
    }
}

void DaemonChannelTy::Watch(DaemonConn& conn, uint32_t events)
{
    // conn.events mirrors what epoll holds for the descriptor, 0 meaning not registered, so a
    // repeated request costs no system call.
    if (events == conn.events) {
        return;
    }
    int op = conn.events == 0 ? EPOLL_CTL_ADD : (events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
    // A failed DEL is ignored, since the aim was to stop watching anyway.
    if (EpollControl(op, conn.fd, events, conn.generation) != 0 && op != EPOLL_CTL_DEL) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]Daemon add epoll event failed. epollFd = " << epollFd << " fd = " << conn.fd
                      << " err=" << Common::StringErrno(err) << ". channelId=" << channelId;
        // Nobody would ever read or close it.
        CloseConnection(conn);
        return;
    }
    conn.events = events;
}

int DaemonChannelTy::EpollControl(int op, int fd, uint32_t events, uint32_t generation)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = EventTag(fd, generation);
    return epoll_ctl(epollFd, op, fd, &event);
}

void DaemonChannelTy::SetDeadline(DaemonConn& conn, Zok::Clock::TimePoint deadline)
{
    ClearDeadline(conn);
    conn.deadline = deadline;
    // deadlines holds (time, fd) pairs; the record keeps its own time so its pair can be found and
    // removed.
    deadlines.emplace(deadline, conn.fd);
}

void DaemonChannelTy::ClearDeadline(DaemonConn& conn)
{
    // Erasing a pair that is absent does nothing, so this runs before each new deadline and on
    // every close.
    deadlines.erase(std::make_pair(conn.deadline, conn.fd));
}

void DaemonChannelTy::ExpireConnections(Zok::Clock::TimePoint now)
{
    // Entries leave from the front in time order; each expired connection is logged by its phase
    // and closed.
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        int fd = deadlines.begin()->second;
        deadlines.erase(deadlines.begin());
        auto found = conns.find(fd);
        // A deadline left behind for a number with no record is skipped.
        if (found == conns.end()) {
            continue;
        }
        DaemonConn& conn = found->second;
        switch (conn.phase) {
            case DaemonConn::Phase::Handshake:
                ZOK_LOG_ERROR << "[LINK]Target first SSL accept failed. newConnectFd=" << fd << " timedOut"
                              << ". channelId=" << channelId;
                break;
            case DaemonConn::Phase::Reading:
                ZOK_LOG_ERROR << "[LINK]Request not complete within the time limit, close it. fd=" << fd
                              << " recvLen=" << conn.received << ". channelId=" << channelId;
                break;
            case DaemonConn::Phase::Writing:
                ZOK_LOG_ERROR << "[LINK]Answer not taken within the time limit, close it. fd=" << fd
                              << " sent=" << conn.answerSent << ". channelId=" << channelId;
                // A waiting grant is handed back, as on a failed write.
                if (conn.then == DaemonConn::Then::Grant) {
                    ReleaseReserved(conn.grantId);
                }
                break;
            default:
                break;
        }
        CloseConnection(conn);
    }
}

void DaemonChannelTy::CloseConnection(DaemonConn& conn)
{
    int fd = conn.fd;
    ClearDeadline(conn);
    // Removed from epoll before the descriptor is ended, since after that its number may be in use
    // again.
    if (conn.events != 0) {
        EpollControl(EPOLL_CTL_DEL, fd, 0, conn.generation);
    }
    TlsAcceptEnd(*socketInfo, conn.tls);
    ConnectEnd(*socketInfo, fd);
    // The record goes last: conn refers into conns and is invalid after this.
    conns.erase(fd);
}

void DaemonChannelTy::CloseConnection(int fd)
{
    auto found = conns.find(fd);
    if (found != conns.end()) {
        CloseConnection(found->second);
    }
}

int DaemonChannelTy::PushPioFinishQue(ZokLinkData& answer)
{
    auto* resp = static_cast<LinkRespHead*>(answer.data);
    if (resp == nullptr || answer.length < LinkRespHead::kSize) {
        ZOK_LOG_ERROR << "[LINK]Daemon answer is abnormal. resp=" << answer.data << " len=" << answer.length
                      << ". channelId=" << channelId;
        return -1;
    }
    // The answer's context is the token handed out for its waiting message, not the host's own
    // context.
    uint64_t token = resp->Context();
    PioWaitEntry entry{};
    {
        std::lock_guard<std::mutex> lock(pioWaitMutex);
        // No message waits at all, so the answer cannot be matched.
        if (pioWaitQueue.empty()) {
            ZOK_LOG_ERROR << "[LINK]Daemon front fd is -1. resp=" << answer.data << " len=" << answer.length
                          << ". channelId=" << channelId;
            return ZOK_LINK_ANSWER_NOT_WAITING;
        }
        const PioWaitEntry& front = pioWaitQueue.front();
        // Answers must come in the order the messages arrived: a token further back is out of
        // order, and an unknown one no longer waits.
        if (front.token != token) {
            if (FindWaiting(token) == pioWaitQueue.end()) {
                ZOK_LOG_ERROR << "[LINK]Daemon answer's message no longer waits. resp=" << answer.data
                              << " len=" << answer.length << " msgCtx=" << token << ". channelId=" << channelId;
                return ZOK_LINK_ANSWER_NOT_WAITING;
            }
            ZOK_LOG_ERROR << "[LINK]Daemon ctx is not match. resp=" << answer.data << " len=" << answer.length
                          << " msgCtx=" << token << " ctx=" << front.token << " fd=" << front.fd
                          << ". channelId=" << channelId;
            return ZOK_LINK_ANSWER_OUT_OF_ORDER;
        }
        // Copied before pop_front invalidates front.
        entry = front;
        pioWaitQueue.pop_front();
    }
    // The host matches the answer by its own context.
    resp->SetContext(entry.ctx);
    {
        std::lock_guard<std::mutex> lock(pioFinishMutex);
        // The queue can reach maxFinishQueueSize + 1 entries before pushes are refused.
        if (pioFinishQueue.size() > maxFinishQueueSize) {
            ZOK_LOG_DEBUG << "[LINK]Too many daemon pio finish waiting to send, queSize=" << pioFinishQueue.size()
                          << ". channelId=" << channelId;
            // The message is not dropped: "daemon_recv" answers it with status 3
            // and closes its connection.
            pioRefusedQueue.push_back(entry);
            WakeLoop();
            return -2;
        }
        // From here the channel owns the frame; the destructor releases it if it is still queued.
        pioFinishQueue.push_back(PioFinishEntry{entry.fd, LinkBuffTy{resp->raw, static_cast<int>(answer.length)}});
    }
    // Wakes the loop so its next wait returns at once and the answer is written.
    WakeLoop();
    return 0;
}

std::deque<PioWaitEntry>::iterator DaemonChannelTy::FindWaiting(uint64_t token)
{
    // Tokens are handed out in arrival order, so the queue is sorted by them.
    auto waiting = std::lower_bound(pioWaitQueue.begin(), pioWaitQueue.end(), token,
                                    [](const PioWaitEntry& e, uint64_t t) { return e.token < t; });
    // lower_bound finds the first token not below the one sought; the equality test confirms it is
    // that one.
    return waiting != pioWaitQueue.end() && waiting->token == token ? waiting : pioWaitQueue.end();
}

// Reports the peer recorded with a waiting message, under the wait-queue lock; false once the
// message is answered or timed out.
bool DaemonChannelTy::MessagePeer(uint64_t token, PeerIdentity& peer)
{
    std::lock_guard<std::mutex> lock(pioWaitMutex);
    auto waiting = FindWaiting(token);
    if (waiting == pioWaitQueue.end()) {
        return false;
    }
    peer = waiting->peer;
    return true;
}

bool DaemonChannelTy::AnswersWaiting()
{
    std::lock_guard<std::mutex> lock(pioFinishMutex);
    // Both queues count, since a refused message also needs a write.
    return !pioFinishQueue.empty() || !pioRefusedQueue.empty();
}

void DaemonChannelTy::DaemonPioFinishSend()
{
    // At most maxAnswersPerPass answers start per pass, so events and timers still get their turn.
    for (int sent = 0; sent < maxAnswersPerPass; ++sent) {
        PioFinishEntry entry{};
        PioWaitEntry refused{};
        bool isRefused = false;
        {
            std::lock_guard<std::mutex> lock(pioFinishMutex);
            // Refusals are answered before queued answers.
            if (!pioRefusedQueue.empty()) {
                refused = pioRefusedQueue.front();
                pioRefusedQueue.pop_front();
                isRefused = true;
            } else if (!pioFinishQueue.empty()) {
                entry = pioFinishQueue.front();
                pioFinishQueue.pop_front();
            } else {
                return;
            }
        }
        int fd = isRefused ? refused.fd : entry.fd;
        // The frame is held by a LinkRespPtr from here, which StartAnswer takes over.
        LinkRespPtr frame(isRefused ? nullptr : reinterpret_cast<LinkRespHead*>(entry.frame.data));
        auto found = conns.find(fd);
        // The connection is already closed, so the answer has no taker.
        if (found == conns.end()) {
            continue;
        }
        if (isRefused) {
            AnswerStatus(found->second, refused.ctx, statusUnanswered);
            continue;
        }
        // Marks the answer as coming from the finish queue, for WriteStep's failure log line.
        found->second.pioAnswer = true;
        StartAnswer(found->second, std::move(frame), DaemonConn::Then::Close);
    }
}

void DaemonChannelTy::AnswerStatus(DaemonConn& conn, uint64_t ctx, uint16_t status)
{
    // A status answer with no body that carries the host's context.
    LinkRespPtr resp(LinkRespHead::CreateSocketResp(0UL, status, reinterpret_cast<void*>(static_cast<uintptr_t>(ctx))));
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Create resp is nullptr. fd=" << conn.fd << " ctx=" << ctx << ". channelId=" << channelId;
        CloseConnection(conn);
        return;
    }
    StartAnswer(conn, std::move(resp), DaemonConn::Then::Close);
}

int DaemonChannelTy::CommandTimeOutCheck(uint32_t& passCounter)
{
    TimeOutPolicy policy = CurrentPolicy();
    // The scan runs only every checkPasses passes, and the counter is reset when it does.
    if (passCounter < policy.checkPasses) {
        return 0;
    }
    passCounter = 0;
    int64_t now = GetCurrentTimeMs();
    {
        std::lock_guard<std::mutex> lock(pioWaitMutex);
        // Only the oldest waiting message is checked, so at most one expires per scan.
        if (!pioWaitQueue.empty() && now - pioWaitQueue.front().inputTime > policy.answerTimeOutMs) {
            const PioWaitEntry& front = pioWaitQueue.front();
            ZOK_LOG_ERROR << "[LINK]daemon pio cmd time out, fd=" << front.fd << " currentTime=" << now
                          << " inputTime=" << front.inputTime << ". channelId=" << channelId;
            LinkRespHead* resp = LinkRespHead::CreateSocketResp(
                0UL, statusUnanswered, reinterpret_cast<void*>(static_cast<uintptr_t>(front.ctx)));
            if (resp == nullptr) {
                ZOK_LOG_ERROR << "[LINK]Create resp is nullptr. fd=" << front.fd << " ctx=" << front.ctx
                              << ". channelId=" << channelId;
                // -9 returns before the hand-over check, and the message stays queued for the next
                // scan.
                return -9;
            }
            // Started under the lock, so an answer pushed meanwhile finds its
            // message gone; the write itself never waits.
            auto found = conns.find(front.fd);
            if (found != conns.end()) {
                StartAnswer(found->second, LinkRespPtr(resp), DaemonConn::Then::Close);
            } else {
                // Without its connection the status frame has no taker and is released.
                LinkRespHead::DestroySocketResp(resp);
            }
            pioWaitQueue.pop_front();
        }
    }
    // Runs on every scan with the same time reading as the answer check.
    HandOverTimeOutCheck(now, policy.handOverTimeOutMs);
    return 0;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
