// Hand-over of a work queue: the connection's descriptor goes to the executor
// over its IPC channel, then ADD_EXECUTOR names the channel to serve. An
// executor that cannot be reached is started again, a few times.
#include <signal.h>

#include "executor_launch.h"
#include "offload_daemon.h"
#include "zok_common_interface.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
// Tries of ZokCommonIPCSendRetry: one and ten more.
constexpr int kIpcSendRetries = 10;
// Descriptor passes per SendMessage, and restart attempts per hand-over.
constexpr int kSendHandleAttempts = 5;
constexpr int kRestartAttempts = 5;
// ZokCommonIPCSend: the executor's socket stayed full.
constexpr int kIpcSocketFull = -8;
// Results of ZokLinkSendHandle.
constexpr int kHandleSent = 0;
constexpr int kHandleNoConnection = -4;
constexpr int kHandleSocketFull = -6;

ZokOffloadStatus SendAddExecutor(int32_t ipcId, int32_t queue, int32_t type)
{
    DaemonOffloadMsg message;
    message.cmd = ADD_EXECUTOR;
    message.type = type;
    message.queue = queue;
    int ret = ZokCommonIPCSendRetry(ipcId, DAEMON_OFFLOAD_MSG, message, IPC_FRAME_SIZE);
    if (ret == kIpcSocketFull) {
        return ZOK_ERROR_HANDOVER_NOT_CONNECTED;
    }
    if (ret != IPC_FRAME_SIZE) {
        ZOK_LOG_ERROR << "ZokCommonIPCSend error! ret:" << ret << ", len: " << IPC_FRAME_SIZE
                      << ", data:" << static_cast<const void*>(&message);
        return ZOK_ERROR_HANDOVER_FD;
    }
    ZOK_LOG_DEBUG << "ZokCommonIPCSend DAEMON_OFFLOAD_MSG success! id :" << ipcId << ", len is " << IPC_FRAME_SIZE;
    return ZOK_SUCCESS;
}
// ADD_EXECUTOR for a descriptor just passed. The executor pairs them only
// on one connection: one that dropped in between took the descriptor with it.
ZokOffloadStatus NameHandedQueue(int32_t ipcId, int32_t queue, int32_t type)
{
    int connection = ZokCommonIPCConnections(ipcId);
    ZokOffloadStatus ret = SendAddExecutor(ipcId, queue, type);
    if (ret == ZOK_SUCCESS && ZokCommonIPCConnections(ipcId) != connection) {
        ZOK_LOG_ERROR << "queue " << queue << " named on another IPC connection than its handle, ipcId is " << ipcId;
        return ZOK_ERROR_HANDOVER_COMMAND;
    }
    return ret;
}
}  // namespace

int ZokCommonIPCSendRetry(int32_t ipcId, IPCMsgType type, ZokIPCDataBase& message, int32_t size)
{
    // An unconnected daemon side waits for its executor inside the send, so
    // the tries follow each other without a pause.
    int ret = 0;
    for (int retry = kIpcSendRetries; retry >= 0; --retry) {
        ret = ZokCommonIPCSend(ipcId, type, message, size);
        if (size == 0 || ret > 0 || ret == kIpcSocketFull) {
            break;
        }
        ZOK_LOG_DEBUG << "Failed to IPC send, IPCid = " << ipcId << ", retry = " << retry;
    }
    return ret;
}

ZokOffloadStatus OffloadDaemon::SendMessage(int32_t ipcId, int32_t queue, int32_t type)
{
    ZOK_LOG_DEBUG << "ipcId is " << ipcId << ", type is " << type << ", queue is " << queue;
    if (queue == kNoQueue) {
        ZOK_LOG_DEBUG << "ipcId is " << ipcId << " skip send handle";
        return ZOK_SUCCESS;
    }
    int ret = kHandleSent;
    for (int attempt = 0; attempt < kSendHandleAttempts; ++attempt) {
        // A host's request hands over only a queue granted to that host.
        ret = requestCtx != nullptr ? ZokLinkSendHandleFor(ipcId, queue, requestCtx) : ZokLinkSendHandle(ipcId, queue);
        if (ret == kHandleSocketFull) {
            return ZOK_ERROR_HANDOVER_NOT_CONNECTED;
        }
        if (ret == kHandleNoConnection) {
            return ZOK_ERROR_HANDOVER_COMMAND;
        }
        if (ret == kHandleSent) {
            return NameHandedQueue(ipcId, queue, type);
        }
        ZOK_LOG_WARN << "ZokSendHandle error! ret is " << ret << ", ipcId is " << ipcId << ", queue is " << queue;
    }
    ZOK_LOG_ERROR << "ZokSendHandle error! ret is " << ret << ", ipcId is " << ipcId << ", queue is " << queue;
    return ZOK_ERROR_HANDOVER_FD;
}

ZokOffloadStatus OffloadDaemon::SendQueueToExecutor(const std::string& user, OffloadOpInitDeviceData data)
{
    auto tag = static_cast<int32_t>(data.tag);
    auto queue = static_cast<int32_t>(data.queueId);
    auto type = static_cast<int32_t>(data.deviceType);
    auto table = userMap.find(user);
    if (table == userMap.end() || table->second.find(tag) == table->second.end()) {
        return ZOK_ERROR_HANDOVER_SEND;
    }
    ExecutorInfo& info = table->second.find(tag)->second;
    if (info.retiring && queue != kNoQueue) {
        // It ends without taking its queues' successors: a queue handed to it
        // now would never be served.
        ZOK_LOG_WARN << "executor of tag " << tag << " is stopping, queue " << queue << " not handed over";
        return ZOK_ERROR_HANDOVER_SEND;
    }
    if (!info.listed && queue != kNoQueue) {
        // It may still serve this very id: it would refuse the queue after
        // the host was told it is served.
        ZOK_LOG_WARN << "executor of tag " << tag << " has not listed its queues yet, queue " << queue
                     << " not handed over";
        return ZOK_ERROR_HANDOVER_SEND;
    }
    ZokOffloadStatus ret = SendMessage(info.ipcId, queue, type);
    if (ret == ZOK_SUCCESS || ret == ZOK_ERROR_HANDOVER_COMMAND) {
        return ret;
    }
    ZOK_LOG_WARN << "send message error, " << ret;
    if (ret == ZOK_ERROR_HANDOVER_NOT_CONNECTED) {
        // The executor is stuck; only a process this daemon started is killed.
        if (info.pid > 0 && !SignalStartedExecutor(info.pid, SIGKILL)) {
            ZOK_LOG_WARN << "executor pid " << info.pid << " is not a running executor of this daemon, not killed";
        }
    }
    // Stuck, or no longer reachable: the queues it had are gone with it.
    ReleaseExecutorQueues(info.ipcId);
    std::string appName;
    (void)GetAppName(data, appName);
    for (int attempt = 0; attempt < kRestartAttempts; ++attempt) {
        ZOK_LOG_WARN << "send message error, start Executor again, user:" << user << ", tag:" << tag;
        // A start that ran no script is one more failed attempt.
        ret = StartExecutor(user, tag, appName) ? SendMessage(info.ipcId, queue, type) : ZOK_ERROR_HANDOVER_FD;
        if (ret == ZOK_SUCCESS) {
            return ZOK_SUCCESS;
        }
        if (ret != ZOK_ERROR_HANDOVER_FD) {
            break;
        }
    }
    return ZOK_ERROR_HANDOVER_SEND;
}

}  // namespace Zok::Offload::Device::Api::V1
