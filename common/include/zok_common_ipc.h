// Local IPC between the daemon and its executors: the six 64-byte message
// classes and the functions that open channels and move messages (and socket
// descriptors) over them. A message travels as its whole object, byte for byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zok_securec.h"

namespace Zok {

// Every message object, and so every frame on the socket, has this size.
constexpr int IPC_FRAME_SIZE = 64;
// Size of the base object: the type pointer word and the 8-byte header.
constexpr int IPC_BASE_SIZE = 16;
// Room for the NUL-terminated dotted IPv4 text of FdShareMsg.
constexpr int IPC_HOST_IP_SIZE = 16;

enum IPCMsgType : int32_t {
    DAEMON_OFFLOAD_MSG = 1,
    EXECUTOR_OFFLOAD_MSG = 2,
    DAEMON_LINK_MSG = 3,
    EXECUTOR_LINK_MSG = 4,
    EXECUTOR_PID_MSG = 5,
    FD_SHARE_MSG = 6,
    EXECUTOR_CHANNEL_MSG = 7,
};
constexpr int IPC_MSG_TYPE_MIN = DAEMON_OFFLOAD_MSG;
constexpr int IPC_MSG_TYPE_MAX = EXECUTOR_CHANNEL_MSG;

// Commands of DaemonOffloadMsg.
enum DaemonOffloadCmd : int32_t {
    ADD_EXECUTOR = 1,
    STOP_EXECUTOR = 2,
    KILL_EXECUTOR = 3,
};

// States reported by ExecutorOffloadMsg.
enum ExecutorOffloadStatus : int32_t {
    ALIVE = 1,
    CLEAN = 2,
    END = 3,
};

class ZokIPCDataBase {
public:
    ZokIPCDataBase() = default;
    virtual ~ZokIPCDataBase() = default;

    // Copies the fields of other when its header equals this one's.
    virtual bool CopyData(const ZokIPCDataBase& other) { return SameHeader(other); }
    virtual bool Compare(const ZokIPCDataBase& other) const { return SameHeader(other); }

    IPCMsgType msgType = static_cast<IPCMsgType>(0);
    int32_t dataLen = IPC_BASE_SIZE;

protected:
    ZokIPCDataBase(IPCMsgType type, int32_t len) : msgType(type), dataLen(len) {}
    ZokIPCDataBase(const ZokIPCDataBase&) = default;
    ZokIPCDataBase& operator=(const ZokIPCDataBase&) = default;

    bool SameHeader(const ZokIPCDataBase& other) const
    {
        return msgType == other.msgType && dataLen == other.dataLen;
    }

    // other as a T when it is one and its header equals this one's, else null:
    // a header alone does not make a base object a T.
    template <typename T>
    const T* SameKind(const ZokIPCDataBase& other) const
    {
        return SameHeader(other) ? dynamic_cast<const T*>(&other) : nullptr;
    }
};

// Daemon to executor: take over a work queue, or stop or kill.
class DaemonOffloadMsg final : public ZokIPCDataBase {
public:
    DaemonOffloadMsg() : ZokIPCDataBase(DAEMON_OFFLOAD_MSG, IPC_FRAME_SIZE) {}
    bool CopyData(const ZokIPCDataBase& other) override
    {
        const auto* from = SameKind<DaemonOffloadMsg>(other);
        if (from == nullptr) {
            return false;
        }
        cmd = from->cmd;
        type = from->type;
        queue = from->queue;
        return true;
    }
    bool Compare(const ZokIPCDataBase& other) const override
    {
        const auto* to = SameKind<DaemonOffloadMsg>(other);
        return to != nullptr && cmd == to->cmd && type == to->type && queue == to->queue;
    }

    int32_t cmd = 0;
    // Device type of the queue; -1 when the command has no queue.
    int32_t type = -1;
    // Link channel id of the queue; -1 when the command has no queue.
    int32_t queue = -1;
    char reserved[36] = {};
};

// Executor to daemon: ALIVE, CLEAN or END.
class ExecutorOffloadMsg final : public ZokIPCDataBase {
public:
    ExecutorOffloadMsg() : ZokIPCDataBase(EXECUTOR_OFFLOAD_MSG, IPC_FRAME_SIZE) {}
    bool CopyData(const ZokIPCDataBase& other) override
    {
        const auto* from = SameKind<ExecutorOffloadMsg>(other);
        if (from == nullptr) {
            return false;
        }
        status = from->status;
        return true;
    }
    bool Compare(const ZokIPCDataBase& other) const override
    {
        const auto* to = SameKind<ExecutorOffloadMsg>(other);
        return to != nullptr && status == to->status;
    }

    int32_t status = 0;
    char reserved[44] = {};
};

// Defined for symmetry; accepted by every receiver, sent by nobody.
class DaemonLinkMsg final : public ZokIPCDataBase {
public:
    DaemonLinkMsg() : ZokIPCDataBase(DAEMON_LINK_MSG, IPC_FRAME_SIZE) {}
    bool CopyData(const ZokIPCDataBase& other) override
    {
        const auto* from = SameKind<DaemonLinkMsg>(other);
        if (from == nullptr) {
            return false;
        }
        value = from->value;
        return true;
    }
    bool Compare(const ZokIPCDataBase& other) const override
    {
        const auto* to = SameKind<DaemonLinkMsg>(other);
        return to != nullptr && value == to->value;
    }

    int32_t value = 0;
    char reserved[44] = {};
};

// A data channel id from the executor's link to the daemon.
template <IPCMsgType kType>
class ExecutorChannelIdMsg final : public ZokIPCDataBase {
public:
    ExecutorChannelIdMsg() : ZokIPCDataBase(kType, IPC_FRAME_SIZE) {}
    bool CopyData(const ZokIPCDataBase& other) override
    {
        const auto* from = SameKind<ExecutorChannelIdMsg>(other);
        if (from == nullptr) {
            return false;
        }
        channelId = from->channelId;
        return true;
    }
    bool Compare(const ZokIPCDataBase& other) const override
    {
        const auto* to = SameKind<ExecutorChannelIdMsg>(other);
        return to != nullptr && channelId == to->channelId;
    }

    int32_t channelId = 0;
    char reserved[44] = {};
};

// A data channel the executor has closed.
using ExecutorLinkMsg = ExecutorChannelIdMsg<EXECUTOR_LINK_MSG>;
// After each connect, so that a daemon started since learns them: one data
// channel the executor still serves per message; channel id 0 ends the list.
using ExecutorChannelMsg = ExecutorChannelIdMsg<EXECUTOR_CHANNEL_MSG>;
// The id that ends a list of ExecutorChannelMsg.
constexpr int32_t IPC_CHANNEL_LIST_END = 0;

// Executor to daemon, once after the channel is open: its process id.
class ExecutorPidMsg final : public ZokIPCDataBase {
public:
    ExecutorPidMsg() : ZokIPCDataBase(EXECUTOR_PID_MSG, IPC_FRAME_SIZE) {}
    bool CopyData(const ZokIPCDataBase& other) override
    {
        const auto* from = SameKind<ExecutorPidMsg>(other);
        if (from == nullptr) {
            return false;
        }
        pid = from->pid;
        return true;
    }
    bool Compare(const ZokIPCDataBase& other) const override
    {
        const auto* to = SameKind<ExecutorPidMsg>(other);
        return to != nullptr && pid == to->pid;
    }

    int32_t pid = 0;
    char reserved[44] = {};
};

// Hands a host connection from the daemon's link to the executor's. The
// descriptor itself travels as SCM_RIGHTS data; the frame carries -1.
class FdShareMsg final : public ZokIPCDataBase {
public:
    FdShareMsg() : ZokIPCDataBase(FD_SHARE_MSG, IPC_FRAME_SIZE) {}
    // A text that does not fit leaves hostIp empty and fails, fd stays copied.
    bool CopyData(const ZokIPCDataBase& other) override
    {
        const auto* from = SameKind<FdShareMsg>(other);
        if (from == nullptr) {
            return false;
        }
        fd = from->fd;
        if (strnlen(from->hostIp, sizeof(from->hostIp)) == sizeof(from->hostIp) ||
            strcpy_s(hostIp, sizeof(hostIp), from->hostIp) != EOK) {
            hostIp[0] = '\0';
            return false;
        }
        return true;
    }
    bool Compare(const ZokIPCDataBase& other) const override
    {
        const auto* to = SameKind<FdShareMsg>(other);
        return to != nullptr && fd == to->fd && strncmp(hostIp, to->hostIp, IPC_HOST_IP_SIZE - 1) == 0;
    }

    int32_t fd = -1;
    char hostIp[IPC_HOST_IP_SIZE] = {};
    char reserved[28] = {};
};

static_assert(sizeof(ZokIPCDataBase) == IPC_BASE_SIZE, "base object is the pointer word and the header");
static_assert(sizeof(DaemonOffloadMsg) == IPC_FRAME_SIZE, "one frame per message");
static_assert(sizeof(ExecutorOffloadMsg) == IPC_FRAME_SIZE, "one frame per message");
static_assert(sizeof(DaemonLinkMsg) == IPC_FRAME_SIZE, "one frame per message");
static_assert(sizeof(ExecutorLinkMsg) == IPC_FRAME_SIZE, "one frame per message");
static_assert(sizeof(ExecutorChannelMsg) == IPC_FRAME_SIZE, "one frame per message");
static_assert(sizeof(ExecutorPidMsg) == IPC_FRAME_SIZE, "one frame per message");
static_assert(sizeof(FdShareMsg) == IPC_FRAME_SIZE, "one frame per message");

// Creates the process's channel table once: 0, or -1 when it cannot be made.
int ZokCommonIPCInit();
// Closes every channel (the daemon side removes its socket files) and drops
// the table; channel ids keep counting up afterwards.
void ZokCommonIPCDel();
// Daemon side: listens on "../IPCSocket/" + user + "/" + tag; the channel id.
int ZokCommonIPCCreate(std::string& user, int tag);
// Executor side: connects to "../../IPCSocket/" + user + "/" + tag; the id.
int ZokCommonIPCGet(std::string& user, int tag);
// Closes and forgets one channel: 0, or -1 for an unknown id.
int ZokCommonIPCEnd(int id);
// 64 sent; 0 executor side not connected yet; -1 error; -8 socket stayed full.
int ZokCommonIPCSend(int id, IPCMsgType type, ZokIPCDataBase& msg, int size);
// 64 received into msg; 0 nothing of that type; -1 error.
int ZokCommonIPCRecv(int id, IPCMsgType type, ZokIPCDataBase& msg, int size);
// As ZokCommonIPCRecv, but only a message already received: never reads the
// socket nor waits for a connection. 64, 0 when none of that type waits, -1.
int ZokCommonIPCRecvQueued(int id, IPCMsgType type, ZokIPCDataBase& msg, int size);
// Blocks until one of the channels may have something for a receive of
// type (a message of that type already taken off the socket, a frame on the
// socket, or the end of its connection) or timeoutMs passes: the ids that
// may, none at the time-out. Channels without a connection are not waited
// for; with none left to wait for it returns at once. With firstConnects, a
// daemon-side channel that never had a connection is waited for until its
// executor connects.
std::vector<int> ZokCommonIPCWaitAny(const std::vector<int>& ids, IPCMsgType type, int timeoutMs,
                                     bool firstConnects = false);
// As ZokCommonIPCSend, passing msg.fd. After 64 msg.fd is -1; the descriptor
// stays open and belongs to the caller, also after a failed send.
int ZokCommonIPCSendFd(int id, FdShareMsg& msg, int size);
// As ZokCommonIPCRecv for type 6; msg.fd is then a new descriptor of this process.
int ZokCommonIPCRecvFd(int id, FdShareMsg& msg, int size);
// Connections the channel has made so far (connects of the executor side,
// accepts of the daemon side), so a peer that came back is told apart; -1
// for an unknown id.
int ZokCommonIPCConnections(int id);

}  // namespace Zok
