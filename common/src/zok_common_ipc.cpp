#include "zok_common_ipc.h"

#include <poll.h>

#include <memory>
#include <mutex>
#include <new>

#include "ipc_manage.h"
#include "zok_log.h"

namespace Zok {

namespace {
std::mutex g_tableMutex;

// Never destroyed at exit: closing channels logs, and the log may be gone by
// then. ZokCommonIPCDel is the one place that ends the table.
std::shared_ptr<IPCManage>& TableSlot()
{
    static auto* slot = new std::shared_ptr<IPCManage>();
    return *slot;
}

// The table, created when missing; null only when it cannot be allocated.
std::shared_ptr<IPCManage> GetTable()
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    std::shared_ptr<IPCManage>& table = TableSlot();
    if (!table) {
        table.reset(new (std::nothrow) IPCManage());
    }
    return table;
}

std::shared_ptr<IPCChannel> FindChannel(int id)
{
    std::shared_ptr<IPCManage> table = GetTable();
    return table ? table->Find(id) : nullptr;
}

bool ValidType(int type)
{
    return type >= IPC_MSG_TYPE_MIN && type <= IPC_MSG_TYPE_MAX;
}

bool SendMsgCheck(int type, int size, const ZokIPCDataBase& msg)
{
    if (msg.msgType != type) {
        ZOK_LOG_ERROR << "type mismatch, send type is " << type << ", msgType is " << msg.msgType;
        return false;
    }
    if (msg.dataLen != size) {
        ZOK_LOG_ERROR << "len mismatch, send len is " << size << ", dataLen is " << msg.dataLen;
        return false;
    }
    return true;
}

// Sends msg, passing the descriptor of an FdShareMsg. The caller's object is
// only told "handed over" (fd -1) when the frame went out; after a failure
// it still names the descriptor, which stays the caller's.
int SendOnChannel(IPCChannel& channel, ZokIPCDataBase& msg)
{
    if (msg.msgType != FD_SHARE_MSG) {
        return channel.Send(msg, -1);
    }
    auto& fdMsg = static_cast<FdShareMsg&>(msg);
    if (fdMsg.fd < 0) {
        // Would fail every sendmsg and cost the connection.
        ZOK_LOG_ERROR << "ZokCommonIPCSend error: fd Invalid, fd is " << fdMsg.fd;
        return -1;
    }
    int ret = channel.Send(msg, fdMsg.fd);
    if (ret == IPC_FRAME_SIZE) {
        fdMsg.fd = -1;
    }
    return ret;
}
// The channel a receive of type into size bytes may use; null (after the
// error line) for a bad id, type or size.
std::shared_ptr<IPCChannel> ReceivingChannel(int id, int type, int size)
{
    std::shared_ptr<IPCChannel> channel = FindChannel(id);
    if (!channel) {
        ZOK_LOG_ERROR << "ZokCommonIPCRecv id error! id is " << id;
        return nullptr;
    }
    if (!ValidType(type)) {
        ZOK_LOG_ERROR << "ZokCommonIPCRecv type error! type is " << type;
        return nullptr;
    }
    if (size < 0) {
        ZOK_LOG_ERROR << "ZokCommonIPCRecv size error! size is " << size;
        return nullptr;
    }
    return channel;
}
}  // namespace

int ZokCommonIPCInit()
{
    if (!GetTable()) {
        ZOK_LOG_ERROR << "ZokCommonIPCInit failed";
        return -1;
    }
    return 0;
}

void ZokCommonIPCDel()
{
    std::shared_ptr<IPCManage> table;
    {
        std::lock_guard<std::mutex> lock(g_tableMutex);
        table = std::move(TableSlot());
        TableSlot().reset();
    }
    // Destroyed here, or by the last call still using it.
}

int ZokCommonIPCCreate(std::string& user, int tag)
{
    std::shared_ptr<IPCManage> table = GetTable();
    return table ? table->CreateIPC(user, tag, IPC_ROLE_DAEMON) : -1;
}

int ZokCommonIPCGet(std::string& user, int tag)
{
    std::shared_ptr<IPCManage> table = GetTable();
    return table ? table->CreateIPC(user, tag, IPC_ROLE_EXECUTOR) : -1;
}

int ZokCommonIPCEnd(int id)
{
    std::shared_ptr<IPCManage> table = GetTable();
    return table ? table->DestroyIPC(id) : -1;
}

int ZokCommonIPCSend(int id, IPCMsgType type, ZokIPCDataBase& msg, int size)
{
    std::shared_ptr<IPCChannel> channel = FindChannel(id);
    if (!channel) {
        ZOK_LOG_ERROR << "ZokCommonIPCSend error: id Invalid, id is " << id;
        return -1;
    }
    if (!ValidType(type)) {
        ZOK_LOG_ERROR << "ZokCommonIPCSend error: type Invalid, type is " << type;
        return -1;
    }
    if (size != IPC_FRAME_SIZE || !SendMsgCheck(type, IPC_FRAME_SIZE, msg)) {
        return -1;
    }
    return SendOnChannel(*channel, msg);
}

int ZokCommonIPCSendFd(int id, FdShareMsg& msg, int size)
{
    if (msg.fd < 0) {
        ZOK_LOG_ERROR << "ZokCommonIPCSendFd error: fd Invalid, id is " << msg.fd;
        return -1;
    }
    std::shared_ptr<IPCChannel> channel = FindChannel(id);
    if (!channel) {
        ZOK_LOG_ERROR << "ZokCommonIPCSendFd error: id Invalid, id is " << id;
        return -1;
    }
    // Only whole frames travel: a shorter one would break the stream's framing.
    if (!SendMsgCheck(FD_SHARE_MSG, size, msg) || size != IPC_FRAME_SIZE) {
        return -1;
    }
    return SendOnChannel(*channel, msg);
}

int ZokCommonIPCRecv(int id, IPCMsgType type, ZokIPCDataBase& msg, int size)
{
    std::shared_ptr<IPCChannel> channel = ReceivingChannel(id, type, size);
    return channel ? channel->Recv(type, msg, size) : -1;
}

int ZokCommonIPCRecvQueued(int id, IPCMsgType type, ZokIPCDataBase& msg, int size)
{
    std::shared_ptr<IPCChannel> channel = ReceivingChannel(id, type, size);
    return channel ? channel->RecvQueued(type, msg, size) : -1;
}

std::vector<int> ZokCommonIPCWaitAny(const std::vector<int>& ids, IPCMsgType type, int timeoutMs, bool firstConnects)
{
    std::vector<int> ready;
    if (!ValidType(type)) {
        return ready;
    }
    std::vector<int> polled;
    std::vector<pollfd> entries;
    for (int id : ids) {
        std::shared_ptr<IPCChannel> channel = FindChannel(id);
        int fd = -1;
        if (channel && channel->Pending(type, fd, firstConnects)) {
            ready.push_back(id);
        } else if (fd >= 0) {
            polled.push_back(id);
            entries.push_back(pollfd{fd, POLLIN, 0});
        }
    }
    if (!ready.empty() || entries.empty()) {
        return ready;
    }
    // An interrupted wait counts as a time-out; callers wait again if they still may.
    if (poll(entries.data(), entries.size(), timeoutMs) > 0) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].revents != 0) {
                ready.push_back(polled[i]);
            }
        }
    }
    return ready;
}

int ZokCommonIPCRecvFd(int id, FdShareMsg& msg, int size)
{
    std::shared_ptr<IPCChannel> channel = FindChannel(id);
    if (!channel) {
        return -1;
    }
    return channel->Recv(FD_SHARE_MSG, msg, size);
}

int ZokCommonIPCConnections(int id)
{
    std::shared_ptr<IPCChannel> channel = FindChannel(id);
    return channel ? channel->Connections() : -1;
}

}  // namespace Zok
