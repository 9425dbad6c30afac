// One end of the local stream socket between the daemon and one executor, for
// one (user, tag). Reconnects by itself at the next send or receive.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "zok_clock.h"
#include "zok_common_ipc.h"

namespace Zok {

enum IPCRole : int {
    IPC_ROLE_DAEMON = 0,    // creates the socket file, listens, accepts
    IPC_ROLE_EXECUTOR = 1,  // connects
};

// Results of the channel's steps that the table functions translate.
enum IPCChannelResult : int {
    IPC_OK = 0,
    IPC_ERROR = -1,
    IPC_RECV_FAILED = -3,
    IPC_CONNECT_FAILED = -4,
    IPC_ACCEPT_FAILED = -5,
    IPC_NOT_CONNECTED_YET = -6,
    IPC_INIT_FAILED = -7,
    IPC_SOCKET_FULL = -8,
};

// Allocates a control buffer for one descriptor; on success frees the block
// *buffer held and stores the new one. False (after an error line) otherwise.
bool GetCmsgPtr(void** buffer);

class IPCChannel {
public:
    // clock paces the executor side's connect attempts and bounds the daemon
    // side's wait for a connection.
    IPCChannel(const std::string& user, int tag, int role, Clock& clock = SystemClock());
    ~IPCChannel();
    IPCChannel(const IPCChannel&) = delete;
    IPCChannel& operator=(const IPCChannel&) = delete;

    // Both take the channel's lock: a reconnect by one thread cannot swap
    // the descriptor under another thread's send or receive.
    int Init();
    // Connects if needed, then writes msg as one 64-byte frame: 64, 0 executor
    // not connected yet, -1 or -8. fdToPass >= 0 travels as SCM_RIGHTS data.
    // Never waits for the executor side's next connect attempt.
    int Send(const ZokIPCDataBase& msg, int fdToPass);
    // Takes the oldest queued message of type: 64, 0 or -1. With the queue
    // empty it waits a little for a frame, or, on the executor side without a
    // connection, for the next connect attempt, so that a loop around it sleeps.
    int Recv(IPCMsgType type, ZokIPCDataBase& msg, int size);
    // Takes the oldest message of type already received: 64, 0 when none
    // waits, or -1. Never touches the socket.
    int RecvQueued(IPCMsgType type, ZokIPCDataBase& msg, int size);
    // True when a receive of type has something already (a queued message
    // or a failure to report); otherwise the descriptor a wait for the next
    // frame polls, -1 without a connection. With firstConnect, a daemon side
    // that never had a connection gives its listening socket.
    bool Pending(IPCMsgType type, int& pollFd, bool firstConnect = false);
    // Connections made so far: connects, or accepts on the daemon side.
    int Connections();

private:
    using MsgPtr = std::unique_ptr<ZokIPCDataBase>;

    int InitLocked();
    int DaemonInit();
    int ExecutorInit();
    void CreateSocketPath();
    void RemoveSocketFile();
    void RemoveOwnSocketFile();
    static void SetFdFlags(int fd);
    // What a daemon-side CheckConnect is for: only a receive may skip the wait.
    enum class Use { SEND, RECEIVE };
    int WaitAccept(Clock::Duration wait);
    int CheckConnect(Use use);
    void WaitForConnectAttempt(std::unique_lock<std::mutex>& lock);
    int SendMsg(msghdr& header);
    // Waits until the socket has room for a frame; false at the deadline.
    bool WaitForRoom(Clock::TimePoint deadline);
    int RecvMsgDeal();
    bool PollAndRead(std::unique_lock<std::mutex>& lock);
    bool QueueFrame(const char* frame, int passedFd);
    // The oldest queued message of type into msg (the queue is not empty).
    int TakeOldest(IPCMsgType type, ZokIPCDataBase& msg, int size);
    void End();
    // Closes the descriptors of unnamedHandles: the connection that was to
    // name their queues has ended.
    void DropUnnamedHandles();
    bool IsDaemon() const { return role == IPC_ROLE_DAEMON; }

    std::string user;
    int tag;
    int role;
    std::string path;
    int socketFd = -1;
    int fd = -1;
    int connectFd = -1;
    int connectFailCount = 0;
    // Daemon side: the executor's connection ended and none was accepted
    // since, so the executor is gone or restarting.
    bool connectionEnded = false;
    // A read failed after it had taken frames; the next receive that finds
    // its queue empty reports it.
    bool failureToReport = false;
    Clock& clock;
    // Executor side: when the current run of failed connects began, and when
    // the next attempt may be made.
    Clock::TimePoint failingSince{};
    Clock::TimePoint nextConnectAt{};
    // Counts connections dropped, so a receive that waited unlocked can tell
    // that the descriptor it polled is no longer the channel's.
    uint64_t generation = 0;
    int connections = 0;
    // Descriptors received on this connection whose ADD_EXECUTOR has not
    // come yet: the newest of the FD_SHARE_MSG queue. One named later on
    // another connection would be served as another host's queue.
    size_t unnamedHandles = 0;
    // Identity of the socket file this channel bound, so that it never
    // removes a newer channel's file of the same name.
    dev_t boundDev = 0;
    ino_t boundIno = 0;
    std::array<std::deque<MsgPtr>, IPC_MSG_TYPE_MAX + 1> queues;
    std::mutex channelMutex;
};

}  // namespace Zok
