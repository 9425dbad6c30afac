/*
 * Drives the executor process's manager. ZokOffloadExecutorRoutine sets up IPC and the link, then
 * runs Init, MainLoop and End on one thread. Init attaches to the daemon and sends the pid, loads
 * configuration, the application list and the image library, starts the link in executor role, and
 * registers the daemon as heartbeat target; it prepares the run environment only when the
 * configured tag equals this one. Each MainLoop pass takes up to ten daemon commands, periodically
 * reaps ended queues to decide whether to end by itself, and sends "alive" through the heartbeat
 * probe. Ending by itself goes through EndAgreed.
 */
#include "offload_executor_manager.h"

#include <unistd.h>

#include <chrono>

#include "zok_common_config.h"
#include "zok_common_user_manager.h"
#include "zok_app_info_manager.h"
#include "zok_link_target_if.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

// The executor's tag and its IPC channel to the daemon, for the image load
// operation (its application, its "clean" report).
extern int32_t g_executorTag;
extern int32_t g_executorIpcId;

namespace {

const char* const kManagerLoopName = "executor manager";
// How long an executor that ends by itself waits for the daemon to take its
// "end" (the daemon then closes the connection) before it goes anyway.
constexpr std::chrono::seconds kEndAnswerWait{10};

}  // namespace

OffloadExecutorManager::OffloadExecutorManager(Zok::Clock& clock)
    : OffloadHeartbeatLoopManager<int>(kManagerLoopName, kHeartbeatSilenceLimitS, kHeartbeatProbeLimit,
                                       kHeartbeatProbeIntervalS, clock)
{
}

OffloadExecutorManager::~OffloadExecutorManager()
{
    ZOK_LOG_DEBUG << "~OffloadExecutorManager";
    // MainLoop and End run on the thread that destroys the manager, so the
    // loop has always returned by now.
    stopFlag = true;
    // endDone keeps the destructor from repeating an End the routine already ran.
    if (!endDone) {
        ZOK_LOG_DEBUG << "Need end";
        End();
    }
}

ZokOffloadStatus OffloadExecutorManager::Init(ExecutorStartData data)
{
    // IPC comes first, so the pid reaches the daemon even when a later step fails; the routine
    // then calls End, which still sends "end".
    InitIpc(data.tag);
    if (!ZokCommonConfigInit(CONFIG_READ_EXECUTOR)) {
        ZOK_LOG_ERROR << "ZokCommonConfigInit error, please check";
        return ZOK_ERROR_CONFIG;
    }
    if (AppInfoManager::GetInstance().Init() != 0) {
        ZOK_LOG_ERROR << "Failed to init app info manager for executor";
        return ZOK_ERROR_APP_LIST_INIT;
    }
    if (LoadImageLibrary() != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to load image lib failed";
        return ZOK_ERROR_APP_LIST_INIT;
    }
    int ret = ZokLinkTargetInit(ZOK_LINK_ROLE_EXECUTOR);
    if (ret != 0) {
        ZOK_LOG_ERROR << "ZokLinkResInit error on executor, res is " << ret;
        return ZOK_ERROR_TARGET_LINK_INIT;
    }
    // The daemon's IPC id is the heartbeat target; its probe is Send, which sends "alive".
    Add(ipcId, heartbeatId);
    ZOK_LOG_DEBUG << "add heartbeatTarget, heartbeatId = " << heartbeatId;
    int configuredTag = ZokCommonGetNumValue(TARGET_CONFIG_EXECUTOR_TAG);
    // On a tag of 0 or a mismatch, keepAlive stays false, so this executor ends by itself after
    // its last queue.
    if (configuredTag == 0 || configuredTag != tag) {
        ZOK_LOG_DEBUG << "executor tag don't match config, tag is " << tag;
        return ZOK_SUCCESS;
    }
    tagMatched = true;
    ZOK_LOG_DEBUG << "executor tag match, will read config file";
    keepAlive = ZokCommonGetNumValue(TARGET_CONFIG_KEEPALIVE) != 0;
    ZOK_LOG_DEBUG << "keepAlive is " << keepAlive;
    StartRunEnv();
    return ZOK_SUCCESS;
}

void OffloadExecutorManager::InitIpc(uint32_t startTag)
{
    ZOK_LOG_DEBUG << "MsgManager start init.";
    tag = static_cast<int32_t>(startTag);
    // The tag and IPC id are also kept in globals for the image load operation; End resets the id
    // to -1.
    g_executorTag = tag;
    ZOK_LOG_DEBUG << "tag is " << tag;
    std::string user = Common::User::ZokCommonUserGetCurUser();
    ipcId = ZokCommonIPCGet(user, tag);
    ZOK_LOG_DEBUG << "ZokCommonIPCGet success! user: " << user << ", tag: " << tag << ", ipcId: " << ipcId;
    g_executorIpcId = ipcId;
    SendPid();
    // Records which connection count the pid went out on, so ReportAfterConnect resends it only
    // over a later connection.
    pidSentOn = ZokCommonIPCConnections(ipcId);
}

void OffloadExecutorManager::SendPid()
{
    ExecutorPidMsg msg;
    msg.pid = getpid();
    if (SendToDaemon(EXECUTOR_PID_MSG, msg) == IPC_FRAME_SIZE) {
        ZOK_LOG_INFO << "Send executor pid success!, pid=" << msg.pid;
    } else {
        ZOK_LOG_ERROR << "Send executor pid failed!";
    }
}

// Example: the pid went out with 1 connection. The first call sees 1, reports channels, and does
// not resend the pid. When the count reaches 2, the pid goes again and channels are reported once
// more. A count that stays at 2 or drops changes nothing.
void OffloadExecutorManager::ReportAfterConnect()
{
    int connections = ZokCommonIPCConnections(ipcId);
    if (connections <= reportedConnections) {
        return;
    }
    reportedConnections = connections;
    if (connections != pidSentOn) {
        SendPid();
    }
    ZokLinkReportChannels(ipcId);
}

ZokOffloadStatus OffloadExecutorManager::MainLoop()
{
    while (!stopFlag) {
        for (int32_t i = 0; i < ipcChecksPerPass; ++i) {
            ZokOffloadStatus status = IpcMsgCheck();
            if (status != ZOK_SUCCESS) {
                // loopEnded is set on every way out of the loop.
                loopEnded = true;
                return status;
            }
        }
        ZokOffloadStatus status = ExecutorEndCheck();
        if (status != ZOK_SUCCESS) {
            loopEnded = true;
            return status;
        }
        // When EndAgreed returns false it has also cleared stopFlag, so the loop continues as
        // before.
        if (endingBySelf && EndAgreed()) {
            break;
        }
        if (LoopIdleDeal() == ZOK_ERROR_TARGET_LOST) {
            // The daemon's entry is dead: no "alive" goes out any more.
            CleanUpDeal();
        }
        if (aliveSent) {
            aliveSent = false;
            Update(heartbeatId);
        }
    }
    loopEnded = true;
    ZOK_LOG_DEBUG << "Executor main loop end";
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadExecutorManager::IpcMsgCheck()
{
    DaemonOffloadMsg message;
    int ret = ReceiveCommand(message);
    // Runs after every receive, whatever its result, so a new daemon connection is noticed even
    // while receives fail.
    ReportAfterConnect();
    if (ret < 0) {
        // ipcErrCount counts consecutive failures. A received message or a successful "alive"
        // resets it.
        if (++ipcErrCount > ipcErrLimit) {
            ZOK_LOG_ERROR << "ZokCommonIPCRecv DAEMON_OFFLOAD_MSG error! ret is " << ret << ", size is "
                          << IPC_FRAME_SIZE << ", data is " << static_cast<void*>(&message);
            return ZOK_ERROR_DAEMON_CMD_RECV;
        }
        ZOK_LOG_WARN << "IPCRecv DAEMON_OFFLOAD_MSG error! ret:" << ret << " retry :" << ipcErrCount;
        return ZOK_SUCCESS;
    }
    if (ret == 0) {
        return ZOK_SUCCESS;
    }
    SetIdleFlag(false);
    ipcErrCount = 0;
    HandleCommand(message);
    return ZOK_SUCCESS;
}

void OffloadExecutorManager::HandleCommand(const DaemonOffloadMsg& message)
{
    switch (message.cmd) {
        // Queue -1 only hands over a connection and starts no thread.
        case ADD_EXECUTOR: {
            ZOK_LOG_INFO << "recv ADD_EXECUTOR, ipcId is " << ipcId << ", tag is " << tag;
            int handle = ZokLinkRecvHandle(ipcId, message.queue);
            if (handle == ZOK_LINK_CHANNEL_IN_USE) {
                // The queue's channel still runs here and goes on; the
                // connection sent for the id was closed.
                ZOK_LOG_ERROR << "ZokRecvHandle[" << ipcId << "] refused, queue " << message.queue
                              << " is still served";
                break;
            }
            if (handle != 0) {
                ZOK_LOG_ERROR << "ZokRecvHandle[" << ipcId << "] error! ret is " << handle;
            } else {
                ZOK_LOG_DEBUG << "ZokRecvHandle[" << ipcId << "] success!";
            }
            if (message.queue == -1) {
                break;
            }
            // Also after a failed take-over: the queue thread's first pass then ends it.
            if (AddExecutor(static_cast<uint32_t>(message.type), static_cast<uint32_t>(message.queue)) ==
                ZOK_SUCCESS) {
                // Only a successful add sets queueSeen, which lets ExecutorEndCheck end the
                // process once no queues remain.
                queueSeen = true;
            } else {
                // A refused queue is closed and reported closed: its host
                // learns at once and the daemon frees the id.
                ZokLinkResUninit(message.queue);
            }
            break;
        }
        case STOP_EXECUTOR:
            ZOK_LOG_INFO << "recv STOP_EXECUTOR, ipcId is " << ipcId << ", tag is " << tag;
            // Setting queueSeen too makes the next end check end the process even if it never
            // served a queue.
            keepAlive = false;
            queueSeen = true;
            break;
        case KILL_EXECUTOR:
            ZOK_LOG_INFO << "recv KILL_EXECUTOR ipcId is " << ipcId << ", tag is " << tag;
            // The loop exits at its next check without the "end" exchange; End then sends "end"
            // itself.
            stopFlag = true;
            break;
        default:
            break;
    }
}

// Returns true (end now) when "end" cannot be sent, a receive fails, a kill arrives, or 10 s pass.
// It returns false only when a real queue arrives. endingBySelf is cleared first, so a later end
// check must set it again.
bool OffloadExecutorManager::EndAgreed()
{
    endingBySelf = false;
    if (!SendStatus(END, "End")) {
        return true;
    }
    endSent = true;
    // Nothing else is sent meanwhile: a send after the daemon closed the
    // connection would connect to whatever listens at the path next.
    auto deadline = std::chrono::steady_clock::now() + kEndAnswerWait;
    while (std::chrono::steady_clock::now() < deadline) {
        DaemonOffloadMsg message;
        int ret = ReceiveCommand(message);
        if (ret < 0) {
            return true;
        }
        if (ret == 0) {
            continue;
        }
        HandleCommand(message);
        if (message.cmd == KILL_EXECUTOR) {
            return true;
        }
        // HandleCommand has already tried to start the queue's thread. Clearing endSent makes End
        // send "end" again later, and clearing stopFlag resumes the loop.
        if (message.cmd == ADD_EXECUTOR && message.queue != -1) {
            ZOK_LOG_INFO << "end called off, a queue came, ipcId is " << ipcId << ", tag is " << tag;
            endSent = false;
            stopFlag = false;
            return false;
        }
    }
    ZOK_LOG_WARN << "daemon did not answer end in " << kEndAnswerWait.count() << " s, ipcId is " << ipcId;
    return true;
}

int OffloadExecutorManager::ReceiveCommand(DaemonOffloadMsg& msg)
{
    return ZokCommonIPCRecv(ipcId, DAEMON_OFFLOAD_MSG, msg, IPC_FRAME_SIZE);
}

int OffloadExecutorManager::SendToDaemon(IPCMsgType type, ZokIPCDataBase& msg)
{
    return ZokCommonIPCSend(ipcId, type, msg, IPC_FRAME_SIZE);
}

ZokOffloadStatus OffloadExecutorManager::ExecutorEndCheck()
{
    // The work below runs only once every endCheckPeriod calls.
    if (++endCheckCounter < endCheckPeriod) {
        return ZOK_SUCCESS;
    }
    ReapEnded(false);
    endCheckCounter = 0;
    if (!keepAlive && queueSeen && executors.empty()) {
        // A kill in the same pass ends it without waiting.
        endingBySelf = !stopFlag;
        stopFlag = true;
    }
    return ZOK_SUCCESS;
}

bool OffloadExecutorManager::SendStatus(int32_t status, const char* what)
{
    ExecutorOffloadMsg msg;
    msg.status = status;
    int ret = SendToDaemon(EXECUTOR_OFFLOAD_MSG, msg);
    // A send succeeds only when exactly IPC_FRAME_SIZE bytes go out.
    if (ret != IPC_FRAME_SIZE) {
        ZOK_LOG_ERROR << "ZokCommonIPCSend error! ret is " << ret << ", len is " << IPC_FRAME_SIZE << ", data is "
                      << static_cast<void*>(&msg);
        return false;
    }
    ZOK_LOG_DEBUG << "ZokCommonIPCSend " << what << " success! id is " << ipcId << ", type is "
                  << EXECUTOR_OFFLOAD_MSG << ", len is " << IPC_FRAME_SIZE;
    // Only "alive" sets aliveSent, which MainLoop turns into a heartbeat refresh, and only "alive"
    // resets the error count.
    if (status == ALIVE) {
        aliveSent = true;
        ipcErrCount = 0;
    }
    return true;
}

ZokOffloadStatus OffloadExecutorManager::Send(int& /* target */)
{
    // The send's result is ignored; the probe always reports success.
    SendStatus(ALIVE, "ALIVE");
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadExecutorManager::TargetDeadDeal(int& /* target */)
{
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadExecutorManager::End()
{
    // Set first so the destructor does not call End again.
    endDone = true;
    loopEnded = true;
    OffloadExecutorManagerLib::End();
    // "end" is not repeated when EndAgreed's "end" still stands.
    if (!endSent) {
        SendStatus(END, "End");
    }
    Del(heartbeatId);
    heartbeatId = 0;
    int ret = ZokCommonIPCEnd(ipcId);
    if (ret != 0) {
        ZOK_LOG_ERROR << "ZokCommonIPCEnd error! ret is " << ret << ", ipcId is " << ipcId;
    }
    // The id is reset after ZokCommonIPCEnd whether or not that call succeeded.
    ipcId = -1;
    g_executorIpcId = -1;
    ZokCommonIPCDel();
    // The image slots go while the link still runs: their receive buffers
    // are registered with it.
    ReleaseImages();
    ZokLinkDel();
    return ZOK_SUCCESS;
}

ZokOffloadStatus ZokOffloadExecutorRoutine(uint32_t tag)
{
    if (ZokCommonIPCInit() != 0 || ZokLinkInit() != 0) {
        return ZOK_ERROR_DEVICE_INIT;
    }
    OffloadExecutorManager manager;
    ZokOffloadStatus status = manager.Init(ExecutorStartData{tag});
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "executor Manager init failed! please check! res is " << status;
        // End also undoes whatever Init completed before failing.
        manager.End();
        return status;
    }
    ZOK_LOG_INFO << "executor Manager init success, start loop!";
    status = manager.MainLoop();
    ZOK_LOG_INFO << "executor Manager MainLoop end";
    manager.End();
    ZOK_LOG_INFO << "executor Manager end";
    return status;
}

}  // namespace Zok::Offload::Device
