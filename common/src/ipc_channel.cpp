#include "ipc_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "zok_common_interface.h"

namespace Zok {

namespace {
constexpr const char* kDaemonSocketDir = "../IPCSocket/";
constexpr const char* kExecutorSocketDir = "../../IPCSocket/";
constexpr mode_t kSocketDirMode = 0700;
constexpr mode_t kSocketFileMode = 0600;
// One executor per socket: a second pending connection is not expected.
constexpr int kListenBacklog = 1;
// How long a daemon-side call waits for the executor to connect before it
// gives up: the time the former 20000 accept tries 1 us apart took.
constexpr std::chrono::seconds kAcceptWait{1};
// sendmsg / recvmsg attempts, back to back, before the connection is dropped.
constexpr int kIoAttempts = 11;
// How long a send waits for room in a full socket before the peer counts as
// stuck. An executor reads its commands every few milliseconds; a daemon
// takes its executors' reports only in its periodic step (every 100 ms when
// idle), so a burst of reports (hundreds of queues ending together) waits
// for the next steps.
constexpr std::chrono::milliseconds kDaemonSendRoomWait{100};
constexpr std::chrono::seconds kExecutorSendRoomWait{1};
// Most frames one receive takes off the socket: what a peer may have queued
// meanwhile, but not an endless stream.
constexpr int kFramesPerRead = 1024;
// Longest wait of a receive that finds its queue empty.
constexpr std::chrono::milliseconds kRecvPollWait{10};
// Executor side without a daemon: pause between connect attempts. A receive
// waits for the next attempt, at most kRecvPollWait, so a loop around it
// sleeps; a daemon that comes back is reached within this pause.
constexpr std::chrono::milliseconds kConnectRetryPause{100};
// Failed connects for this long in a row are reported as an error, then a new
// run starts with the next failure: one error about every 1.1 s. An executor
// ends after 151 errors in a row, so one whose daemon is gone ends within
// about 3 minutes, while a daemon restarted meanwhile still finds it.
constexpr std::chrono::seconds kConnectFailReportAfter{1};
// The type pointer word leads every frame; the header follows it.
constexpr size_t kHeaderOffset = 8;
constexpr size_t kTypeOffset = 8;
constexpr size_t kLenOffset = 12;
// Where FdShareMsg keeps the descriptor field.
constexpr size_t kFdFieldOffset = 16;

std::atomic<bool> g_initSuccessLogged{false};
std::atomic<bool> g_firstConnectFailLogged{false};
std::atomic<bool> g_connectWarningArmed{true};

struct FreeDeleter {
    void operator()(void* block) const { free(block); }
};
using CmsgHolder = std::unique_ptr<void, FreeDeleter>;

std::unique_ptr<ZokIPCDataBase> NewIPCMsg(int type)
{
    switch (type) {
        case DAEMON_OFFLOAD_MSG:
            return std::make_unique<DaemonOffloadMsg>();
        case EXECUTOR_OFFLOAD_MSG:
            return std::make_unique<ExecutorOffloadMsg>();
        case DAEMON_LINK_MSG:
            return std::make_unique<DaemonLinkMsg>();
        case EXECUTOR_LINK_MSG:
            return std::make_unique<ExecutorLinkMsg>();
        case EXECUTOR_PID_MSG:
            return std::make_unique<ExecutorPidMsg>();
        case FD_SHARE_MSG:
            return std::make_unique<FdShareMsg>();
        case EXECUTOR_CHANNEL_MSG:
            return std::make_unique<ExecutorChannelMsg>();
        default:
            return std::make_unique<ZokIPCDataBase>();
    }
}

// The object of the frame's type (1..6) with the frame's header and fields,
// its own type pointer kept; CopyData then decides whether the frame is
// acceptable.
std::unique_ptr<ZokIPCDataBase> ViewOfFrame(const char* frame, int type)
{
    std::unique_ptr<ZokIPCDataBase> view = NewIPCMsg(type);
    (void)memcpy_s(reinterpret_cast<char*>(view.get()) + kHeaderOffset, IPC_FRAME_SIZE - kHeaderOffset,
                   frame + kHeaderOffset, IPC_FRAME_SIZE - kHeaderOffset);
    return view;
}

int32_t ReadInt(const char* frame, size_t offset)
{
    int32_t value = 0;
    (void)memcpy_s(&value, sizeof(value), frame + offset, sizeof(value));
    return value;
}

void CloseIfOpen(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The descriptor of an SCM_RIGHTS block, -1 when none arrived.
int TakePassedFd(msghdr& header)
{
    int passed = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
            (void)memcpy_s(&passed, sizeof(passed), CMSG_DATA(c), sizeof(int));
        }
    }
    return passed;
}

void CreateDir(const std::string& dir)
{
    if (access(dir.c_str(), F_OK) == 0) {
        ZOK_LOG_DEBUG << dir << " exists";
        return;
    }
    if (mkdir(dir.c_str(), kSocketDirMode) == 0) {
        ZOK_LOG_DEBUG << "mkdir [" << dir << "] success";
    } else {
        int err = errno;
        ZOK_LOG_ERROR << "mkdir [" << dir << "] failed! error info is " << Common::StringErrno(err);
    }
}

// Fills addr with path; false (after the error line) when it does not fit.
bool FillAddress(const std::string& path, sockaddr_un& addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    errno_t ret = strcpy_s(addr.sun_path, sizeof(addr.sun_path), path.c_str());
    if (ret != EOK) {
        ZOK_LOG_ERROR << "strcpy_s error on IPCChannel::Init, ret is " << ret;
        return false;
    }
    return true;
}

socklen_t AddressLength(const std::string& path)
{
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}

// A poll time-out that waits at least duration.
int PollMs(Clock::Duration duration)
{
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}
}  // namespace

bool GetCmsgPtr(void** buffer)
{
    size_t size = CMSG_LEN(sizeof(int));
    void* block = calloc(1, CMSG_SPACE(sizeof(int)));
    if (block == nullptr) {
        ZOK_LOG_ERROR << "malloc error, size is " << size;
        return false;
    }
    free(*buffer);
    *buffer = block;
    return true;
}

IPCChannel::IPCChannel(const std::string& user, int tag, int role, Clock& clock)
    : user(user), tag(tag), role(role), clock(clock)
{
}

IPCChannel::~IPCChannel()
{
    End();
    if (IsDaemon()) {
        CloseIfOpen(socketFd);
        RemoveOwnSocketFile();
    }
    for (auto& queue : queues) {
        for (auto& msg : queue) {
            // Descriptors nobody took would otherwise stay open for the life of the process.
            if (msg->msgType == FD_SHARE_MSG) {
                CloseIfOpen(static_cast<FdShareMsg&>(*msg).fd);
            }
        }
    }
}

int IPCChannel::Init()
{
    std::lock_guard<std::mutex> lock(channelMutex);
    return InitLocked();
}

void IPCChannel::CreateSocketPath()
{
    std::string dir = IsDaemon() ? kDaemonSocketDir : kExecutorSocketDir;
    if (IsDaemon()) {
        CreateDir(dir);
    }
    dir += user + "/";
    if (IsDaemon()) {
        CreateDir(dir);
    }
    path = dir + std::to_string(tag);
}

void IPCChannel::RemoveSocketFile()
{
    if (access(path.c_str(), F_OK) == 0 && remove(path.c_str()) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "remove failed on CheckSocketFile, errMsg: " << Common::StringErrno(err);
    }
}

void IPCChannel::RemoveOwnSocketFile()
{
    if (path.empty() || access(path.c_str(), W_OK) != 0) {
        return;
    }
    // A later channel for the same user and tag may have replaced the file.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && info.st_dev == boundDev && info.st_ino == boundIno) {
        remove(path.c_str());
    }
}

int IPCChannel::InitLocked()
{
    if (socketFd != -1) {
        if (IsDaemon()) {
            return DaemonInit();
        }
        return connectFd != -1 ? IPC_OK : ExecutorInit();
    }
    if (path.empty()) {
        CreateSocketPath();
    }
    if (IsDaemon()) {
        RemoveSocketFile();
    }
    socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (socketFd < 0) {
        int err = errno;
        ZOK_LOG_ERROR << "socket error on IPCChannel::Init, error:" << Common::StringErrno(err);
        socketFd = -1;
        return IPC_INIT_FAILED;
    }
    int flags = fcntl(socketFd, F_GETFD);
    if (flags == -1) {
        int err = errno;
        ZOK_LOG_WARN << "[IPC]F_GETFD failed. socketFd=" << socketFd << " errno=" << Common::StringErrno(err);
        flags = 0;
    }
    if (fcntl(socketFd, F_SETFD, flags | FD_CLOEXEC) == -1) {
        int err = errno;
        ZOK_LOG_WARN << "[IPC]F_SETFD failed. socketFd=" << socketFd << " errno=" << Common::StringErrno(err);
    }
    SetFdFlags(socketFd);
    return IsDaemon() ? DaemonInit() : ExecutorInit();
}

int IPCChannel::DaemonInit()
{
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) {
        return IPC_INIT_FAILED;
    }
    if (bind(socketFd, reinterpret_cast<sockaddr*>(&addr), AddressLength(path)) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "bind:" << socketFd << " fail, error:" << Common::StringErrno(err) << ", tag is " << tag;
        End();
        return IPC_INIT_FAILED;
    }
    if (listen(socketFd, kListenBacklog) != 0) {
        int err = errno;
        unlink(path.c_str());
        path.clear();
        ZOK_LOG_ERROR << "listen:" << socketFd << " fail, error:" << Common::StringErrno(err);
        End();
        return IPC_INIT_FAILED;
    }
    struct stat info {};
    if (chmod(path.c_str(), kSocketFileMode) != 0 || stat(path.c_str(), &info) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "chown failed on DaemonInit, errMsg: " << Common::StringErrno(err);
        unlink(path.c_str());
        path.clear();
        End();
        return IPC_INIT_FAILED;
    }
    boundDev = info.st_dev;
    boundIno = info.st_ino;
    if (!g_initSuccessLogged.exchange(true)) {
        ZOK_LOG_DEBUG << "IPCChannel::Init success, file is " << path;
    }
    return IPC_OK;
}

int IPCChannel::ExecutorInit()
{
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) {
        return IPC_INIT_FAILED;
    }
    connectFd = connect(socketFd, reinterpret_cast<sockaddr*>(&addr), AddressLength(path));
    if (connectFd != 0) {
        int err = errno;
        if (!g_firstConnectFailLogged.exchange(true)) {
            ZOK_LOG_ERROR << "first connect fail, error:" << Common::StringErrno(err);
        }
        Clock::TimePoint now = clock.Now();
        if (++connectFailCount == 1) {
            failingSince = now;
        }
        nextConnectAt = now + kConnectRetryPause;
        End();
        errno = err;
        return IPC_CONNECT_FAILED;
    }
    ZOK_LOG_DEBUG << "connect success, file is " << path << " fd is " << socketFd;
    fd = socketFd;
    connectFailCount = 0;
    ++connections;
    if (!g_initSuccessLogged.exchange(true)) {
        ZOK_LOG_DEBUG << "IPCChannel::Init success, file is " << path;
    }
    return IPC_OK;
}

void IPCChannel::SetFdFlags(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        int err = errno;
        ZOK_LOG_ERROR << "fd:" << fd << " fcntl F_GETFL fail, error:" << Common::StringErrno(err);
        flags = 0;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        int err = errno;
        ZOK_LOG_ERROR << "fd:" << fd << " fcntl set O_NONBLOCK fail, error:" << Common::StringErrno(err);
    }
    (void)ZokCommonSetFdCloexec(fd);
}

int IPCChannel::WaitAccept(Clock::Duration wait)
{
    if (socketFd == -1) {
        ZOK_LOG_WARN << "socketFd is -1, init again";
        if (InitLocked() != IPC_OK) {
            ZOK_LOG_ERROR << " init again error";
            return IPC_ERROR;
        }
    }
    if (fd != -1) {
        return IPC_OK;
    }
    // The listening socket wakes the wait when the executor connects.
    Clock::TimePoint deadline = clock.Now() + wait;
    for (;;) {
        int accepted = accept(socketFd, nullptr, nullptr);
        if (accepted >= 0) {
            ZOK_LOG_DEBUG << "accept:" << socketFd << " success, fd is " << accepted;
            SetFdFlags(accepted);
            fd = accepted;
            connectionEnded = false;
            ++connections;
            return IPC_OK;
        }
        if (errno != EAGAIN) {
            int err = errno;
            ZOK_LOG_ERROR << "accept:" << socketFd << " fail, error:" << Common::StringErrno(err);
            return IPC_ACCEPT_FAILED;
        }
        Clock::Duration left = deadline - clock.Now();
        if (left <= Clock::Duration::zero()) {
            break;
        }
        pollfd entry{socketFd, POLLIN, 0};
        int ready = poll(&entry, 1, PollMs(left));
        if (ready == 0) {
            break;
        }
        if (ready < 0 && errno != EINTR) {
            int err = errno;
            ZOK_LOG_ERROR << "accept:" << socketFd << " fail, error:" << Common::StringErrno(err);
            return IPC_ACCEPT_FAILED;
        }
    }
    ZOK_LOG_DEBUG << "accept:" << socketFd << " empty";
    return IPC_ACCEPT_FAILED;
}

int IPCChannel::CheckConnect(Use use)
{
    if (fd > 0) {
        return IPC_OK;
    }
    if (IsDaemon()) {
        // Sends wait for an executor that is just starting. A receive after
        // the executor's connection ended only takes a connection already
        // made: waiting for a gone executor would stall the daemon's thread.
        bool wait = use == Use::SEND || !connectionEnded;
        int ret = WaitAccept(wait ? kAcceptWait : Clock::Duration::zero());
        if (ret != IPC_OK) {
            ZOK_LOG_WARN << "WaitAccept not success, ret is " << ret;
        }
        return ret;
    }
    if (clock.Now() < nextConnectAt) {
        // Attempts are paced; the last one failed a moment ago.
        return IPC_NOT_CONNECTED_YET;
    }
    int ret = InitLocked();
    if (ret == IPC_OK) {
        return IPC_OK;
    }
    if (ret != IPC_CONNECT_FAILED) {
        ZOK_LOG_ERROR << "connect error, ret is " << ret;
        return ret;
    }
    int err = errno;
    if (clock.Now() - failingSince >= kConnectFailReportAfter) {
        connectFailCount = 0;
        g_connectWarningArmed = true;
        ZOK_LOG_ERROR << "connect:" << socketFd << " fail too much , error:" << Common::StringErrno(err);
        return IPC_CONNECT_FAILED;
    }
    if (g_connectWarningArmed.exchange(false)) {
        ZOK_LOG_WARN << "connect:" << socketFd << " fail, error:" << Common::StringErrno(err);
    }
    return IPC_NOT_CONNECTED_YET;
}

int IPCChannel::Send(const ZokIPCDataBase& msg, int fdToPass)
{
    std::lock_guard<std::mutex> lock(channelMutex);
    int ret = CheckConnect(Use::SEND);
    if (ret == IPC_NOT_CONNECTED_YET) {
        return 0;
    }
    if (ret != IPC_OK) {
        return IPC_ERROR;
    }
    // The frame is built apart from the caller's object: the type pointer
    // word goes out as zero, and a passed descriptor as -1.
    char frame[IPC_FRAME_SIZE] = {};
    (void)memcpy_s(frame + kHeaderOffset, sizeof(frame) - kHeaderOffset,
                   reinterpret_cast<const char*>(&msg) + kHeaderOffset, sizeof(frame) - kHeaderOffset);
    iovec iov{frame, sizeof(frame)};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    CmsgHolder control;
    if (fdToPass >= 0) {
        void* raw = nullptr;
        if (!GetCmsgPtr(&raw)) {
            return IPC_ERROR;
        }
        control.reset(raw);
        const int32_t noFd = -1;
        (void)memcpy_s(frame + kFdFieldOffset, sizeof(frame) - kFdFieldOffset, &noFd, sizeof(noFd));
        header.msg_control = control.get();
        header.msg_controllen = CMSG_LEN(sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        (void)memcpy_s(CMSG_DATA(c), sizeof(int), &fdToPass, sizeof(int));
    }
    return SendMsg(header);
}

bool IPCChannel::WaitForRoom(Clock::TimePoint deadline)
{
    for (;;) {
        Clock::Duration left = deadline - clock.Now();
        if (left <= Clock::Duration::zero()) {
            return false;
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, PollMs(left));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

int IPCChannel::SendMsg(msghdr& header)
{
    ssize_t n = -1;
    int err = 0;
    Clock::TimePoint roomDeadline = clock.Now() + (IsDaemon() ? Clock::Duration(kDaemonSendRoomWait)
                                                              : Clock::Duration(kExecutorSendRoomWait));
    for (int attempt = 0; attempt < kIoAttempts;) {
        n = sendmsg(fd, &header, MSG_NOSIGNAL);
        if (n >= 0) {
            break;
        }
        err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // A full socket is waited on, not tried again at once: its
            // reader makes room when it comes.
            if (!WaitForRoom(roomDeadline)) {
                break;
            }
            continue;
        }
        if (++attempt < kIoAttempts) {
            ZOK_LOG_ERROR << "sendmsg [" << fd << "] fail, error:" << Common::StringErrno(err);
        }
    }
    if (n < 0) {
        ZOK_LOG_ERROR << "end sendmsg [" << fd << "] fail, error:" << Common::StringErrno(err);
        End();
        if (err == EAGAIN || err == EWOULDBLOCK) {
            ZOK_LOG_WARN << "Executor may error!";
            return IPC_SOCKET_FULL;
        }
        return IPC_ERROR;
    }
    if (n != static_cast<ssize_t>(header.msg_iov[0].iov_len)) {
        // Part of a frame is on the wire: the stream has lost its frame
        // boundary, so only a fresh connection can carry frames again.
        ZOK_LOG_ERROR << "sendmsg [" << fd << "] wrote a partial frame, ret is " << n;
        End();
        return IPC_ERROR;
    }
    ZOK_LOG_DEBUG << "sendmsg [" << fd << "] success, ret is " << n;
    return static_cast<int>(n);
}

int IPCChannel::RecvMsgDeal()
{
    void* raw = nullptr;
    if (!GetCmsgPtr(&raw)) {
        return IPC_ERROR;
    }
    CmsgHolder control(raw);
    char frame[IPC_FRAME_SIZE] = {};
    iovec iov{frame, sizeof(frame)};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control.get();
    header.msg_controllen = CMSG_LEN(sizeof(int));
    // A received descriptor must not leak into programs this process starts.
    ssize_t n = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    for (int attempt = 1; n <= 0 && attempt < kIoAttempts; ++attempt) {
        int err = errno;
        ZOK_LOG_ERROR << "recvmsg:" << fd << " fail, ret is " << n << " error:" << Common::StringErrno(err);
        n = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    }
    if (n <= 0) {
        int err = errno;
        ZOK_LOG_ERROR << "end recvmsg:" << fd << " fail, ret is " << n << " error:" << Common::StringErrno(err);
        End();
        return IPC_RECV_FAILED;
    }
    int passedFd = TakePassedFd(header);
    if (n != IPC_FRAME_SIZE) {
        // A partial frame is never a message; the rest would start the next
        // frame, so the connection is dropped to find the boundary again.
        ZOK_LOG_ERROR << "recvmsg:" << fd << " partial frame, ret is " << n;
        CloseIfOpen(passedFd);
        End();
        return IPC_RECV_FAILED;
    }
    ZOK_LOG_DEBUG << "recvmsg:" << fd << " success, ret is " << n;
    return QueueFrame(frame, passedFd) ? static_cast<int>(n) : IPC_RECV_FAILED;
}

bool IPCChannel::QueueFrame(const char* frame, int passedFd)
{
    int type = ReadInt(frame, kTypeOffset);
    ZOK_LOG_DEBUG << "msg type is " << type;
    // A type-0 frame passes the base class's copy check, but no receive
    // asks for type 0: it would stay queued for the life of the channel.
    if (type < IPC_MSG_TYPE_MIN || type > IPC_MSG_TYPE_MAX) {
        ZOK_LOG_ERROR << "CopyData error on IPCChannel::RecvMsg";
        CloseIfOpen(passedFd);
        return false;
    }
    std::unique_ptr<ZokIPCDataBase> view = ViewOfFrame(frame, type);
    std::unique_ptr<ZokIPCDataBase> msg = NewIPCMsg(type);
    if (type == FD_SHARE_MSG) {
        static_cast<FdShareMsg&>(*view).fd = passedFd;
    } else {
        // Only FdShareMsg hands a descriptor over; any other is not wanted.
        CloseIfOpen(passedFd);
    }
    if (!msg->CopyData(*view)) {
        ZOK_LOG_ERROR << "CopyData error on IPCChannel::RecvMsg";
        CloseIfOpen(passedFd);
        return false;
    }
    if (type == FD_SHARE_MSG) {
        ++unnamedHandles;
    } else if (type == DAEMON_OFFLOAD_MSG && unnamedHandles > 0) {
        // The daemon names each handed-over descriptor next, on the same connection.
        const auto& command = static_cast<const DaemonOffloadMsg&>(*msg);
        unnamedHandles -= command.cmd == ADD_EXECUTOR && command.queue != -1 ? 1 : 0;
    }
    queues[type].push_back(std::move(msg));
    return true;
}

int IPCChannel::Recv(IPCMsgType type, ZokIPCDataBase& msg, int size)
{
    std::unique_lock<std::mutex> lock(channelMutex);
    auto& queue = queues[type];
    if (queue.empty()) {
        // Reported before anything else, so that it is not lost in a reconnect.
        bool failed = failureToReport;
        failureToReport = false;
        if (!failed) {
            WaitForConnectAttempt(lock);
            int ret = CheckConnect(Use::RECEIVE);
            failed = ret == IPC_OK ? !PollAndRead(lock) : ret != IPC_NOT_CONNECTED_YET;
        }
        if (queue.empty()) {
            if (failed) {
                ZOK_LOG_WARN << "RecvMsg not success";
                return IPC_ERROR;
            }
            return 0;
        }
        // Frames read before the connection failed are taken first; the
        // next receive that finds its queue empty reports the failure.
        failureToReport = failed;
    }
    return TakeOldest(type, msg, size);
}

int IPCChannel::Connections()
{
    std::lock_guard<std::mutex> lock(channelMutex);
    return connections;
}

int IPCChannel::RecvQueued(IPCMsgType type, ZokIPCDataBase& msg, int size)
{
    std::lock_guard<std::mutex> lock(channelMutex);
    return queues[type].empty() ? 0 : TakeOldest(type, msg, size);
}

bool IPCChannel::Pending(IPCMsgType type, int& pollFd, bool firstConnect)
{
    std::lock_guard<std::mutex> lock(channelMutex);
    pollFd = fd > 0 ? fd : -1;
    // The listening socket turns readable with the executor's connect.
    if (firstConnect && pollFd < 0 && IsDaemon() && connections == 0) {
        pollFd = socketFd;
    }
    return failureToReport || !queues[type].empty();
}

int IPCChannel::TakeOldest(IPCMsgType type, ZokIPCDataBase& msg, int size)
{
    auto& queue = queues[type];
    ZokIPCDataBase& oldest = *queue.front();
    ZOK_LOG_DEBUG << "ipc recv msg, type is " << type;
    if (oldest.dataLen > size) {
        ZOK_LOG_ERROR << "temp->len[" << oldest.dataLen << "] > size[" << size << "]";
        return IPC_ERROR;
    }
    if (!msg.CopyData(oldest)) {
        ZOK_LOG_ERROR << "CopyData error on IPCChannel::Recv";
        return IPC_ERROR;
    }
    int len = oldest.dataLen;
    queue.pop_front();
    return len;
}

void IPCChannel::WaitForConnectAttempt(std::unique_lock<std::mutex>& lock)
{
    if (IsDaemon() || fd > 0) {
        return;
    }
    Clock::Duration left = nextConnectAt - clock.Now();
    if (left <= Clock::Duration::zero()) {
        return;
    }
    // Unlocked, like the poll of a connected channel: other threads may send meanwhile.
    lock.unlock();
    clock.SleepFor(std::min<Clock::Duration>(left, kRecvPollWait));
    lock.lock();
}

bool IPCChannel::PollAndRead(std::unique_lock<std::mutex>& lock)
{
    // The wait runs unlocked so that other threads may send meanwhile; the
    // generation tells whether the connection changed under it.
    int polledFd = fd;
    uint64_t polledGeneration = generation;
    pollfd entry{polledFd, POLLIN, 0};
    lock.unlock();
    int ready = poll(&entry, 1, PollMs(kRecvPollWait));
    int err = errno;
    lock.lock();
    if (ready < 0) {
        ZOK_LOG_WARN << "IPC poll[" << polledFd << "] error:" << Common::StringErrno(err);
        return false;
    }
    if (ready == 0 || generation != polledGeneration) {
        return true;
    }
    // Every frame that waits is taken, so a reader that comes rarely (the
    // daemon's periodic step) keeps up with its peer. Another receiving
    // thread may have taken them meanwhile.
    for (int frames = 0; frames < kFramesPerRead; ++frames) {
        pollfd again{fd, POLLIN, 0};
        if (poll(&again, 1, 0) <= 0 || (again.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return true;
        }
        if (RecvMsgDeal() < 0) {
            return false;
        }
    }
    return true;
}

void IPCChannel::DropUnnamedHandles()
{
    auto& handles = queues[FD_SHARE_MSG];
    for (; unnamedHandles > 0 && !handles.empty(); --unnamedHandles) {
        ZOK_LOG_WARN << "connection handed over without its queue closed, tag is " << tag;
        CloseIfOpen(static_cast<FdShareMsg&>(*handles.back()).fd);
        handles.pop_back();
    }
    unnamedHandles = 0;
}

void IPCChannel::End()
{
    generation++;
    DropUnnamedHandles();
    if (IsDaemon()) {
        ZOK_LOG_DEBUG << "IPC close fd : " << fd;
        connectionEnded = connectionEnded || fd != -1;
        CloseIfOpen(fd);
        return;
    }
    if (connectFd != -1) {
        ZOK_LOG_DEBUG << "IPC close connectFd: " << connectFd << " socketFd :" << socketFd;
        connectFd = -1;
    }
    if (socketFd != -1) {
        CloseIfOpen(socketFd);
        fd = -1;
    }
}

}  // namespace Zok
