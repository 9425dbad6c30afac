// Executor supervision: the periodic pass over one user's executor records
// that reads each executor's IPC reports, restarts executors that do not
// connect, gives up after ten restarts, and removes ended executors with,
// after a clean-up request, their application's files.
#include <algorithm>
#include <chrono>
#include <iterator>

#include "daemon_work_dirs.h"
#include "executor_launch.h"
#include "fresh_tag_record.h"
#include "offload_daemon.h"
#include "zok_common_interface.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
// Failed supervision steps after which a waiting executor is started again.
constexpr int32_t kRestartAfterSteps = 60;
// How long after its last queue was given back a create that finds the
// application list full may wait for an executor's end. An executor notices
// within about a second; the wait holds every channel-0 request back, so
// each executor is waited for within this one window only.
constexpr std::chrono::seconds kEndingExecutorsWait{2};

// Work and cgroup directories of an application, and its service log when asked.
void RemoveAppFiles(const std::string& appName, const std::string& cgroupDir, bool withLog)
{
    std::string workDir;
    // Refused for a name no registration could have made: nothing of it is removed.
    if (!GetZokAppWorkPath(appName, workDir)) {
        ZOK_LOG_WARN << "get app work dir failed";
        return;
    }
    if (!RemoteAppWorkDir(workDir)) {
        ZOK_LOG_WARN << "remove work dir " << workDir << " failed";
    }
    for (const char* controller : {kCgroupCpu, kCgroupMemory}) {
        // Registration made no cgroup directory where the hierarchy is not writable.
        std::string path = GetCgroupPath(controller, cgroupDir, appName);
        if (CgroupHierarchyWritable(controller) && !ZokCommonRemoveDir(path)) {
            ZOK_LOG_WARN << "remove work dir " << path << " failed";
        }
    }
    std::string logPath = GetExecutorLogPath();
    if (withLog && !logPath.empty()) {
        RemoveFile(logPath + "/" + appName + "_service.log");
    }
}

// True when the list still holds an entry of the application, or cannot be read.
bool AppStillListed(const std::string& appName)
{
    AppInfoManager& apps = AppInfoManager::GetInstance();
    if (apps.ReadAppInfo() != 0) {
        return true;
    }
    std::vector<int> tags = apps.GetAllAppTag();
    return std::any_of(tags.begin(), tags.end(),
                       [&](int tag) { return apps.GetAppInfoByTag(tag).app_name == appName; });
}

void HandleCloseReport(int32_t ipcId, int32_t channelId)
{
    ZOK_LOG_DEBUG << "recv channel close, channelId=" << channelId;
    ZokLinkRecvClose(ipcId, channelId);
}

// Every report of the executor that was already received: the lists of
// queues it still serves first, since a close report it sent after a list
// follows it.
void HandleReceivedReports(int32_t ipcId)
{
    (void)TakeChannelLists(ipcId, false);
    ExecutorLinkMsg linkMessage;
    while (ZokCommonIPCRecvQueued(ipcId, EXECUTOR_LINK_MSG, linkMessage, IPC_FRAME_SIZE) > 0) {
        HandleCloseReport(ipcId, linkMessage.channelId);
    }
}
}  // namespace

void OffloadDaemon::CheckUserMsgQueue(const std::string& user, ExecutorTable& table)
{
    for (auto record = table.begin(); record != table.end();) {
        record = CheckRecord(user, table, record);
    }
}

ExecutorTable::iterator OffloadDaemon::CheckRecord(const std::string& user, ExecutorTable& table,
                                                   ExecutorTable::iterator record)
{
    static ExecutorOffloadMsg message;
    ExecutorInfo& info = record->second;
    int ret = ZokCommonIPCRecv(info.ipcId, EXECUTOR_OFFLOAD_MSG, message, IPC_FRAME_SIZE);
    if (ret < 0) {
        return CheckUnconnected(user, table, record, ret);
    }
    if (ret > 0) {
        info.restartCount = 0;
    }
    if (ret > 0 && message.status == END) {
        ZOK_LOG_INFO << "executor end, ipcId is " << info.ipcId;
        ExecutorLinkMsgDeal(info.ipcId, info);
        int held = ZokLinkExecutorChannelCount(info.ipcId);
        if (held > 0 && !info.retiring) {
            // Queues handed over while its end was on the way: it serves
            // them, and reports its end again after them.
            ZOK_LOG_INFO << "executor end crossed a hand-over, keep it, ipcId is " << info.ipcId
                         << ", queues held: " << held;
            return ++record;
        }
        (void)Del(info.heartbeatId);
        ReleaseExecutorQueues(info.ipcId);
        RemoveFile(GetExecutorPidFilePath(user, info.tag));
        return RemoveRecord(user, table, record);
    }
    if (ret > 0 && message.status == CLEAN) {
        ZOK_LOG_INFO << "executor clean, ipcId is " << info.ipcId << ", appName=" << info.appName;
        if (std::find(cleanNames.begin(), cleanNames.end(), info.appName) == cleanNames.end()) {
            cleanNames.push_back(info.appName);
        }
    } else if (ret > 0) {
        Update(info.heartbeatId);
    }
    ExecutorLinkMsgDeal(info.ipcId, info);
    if (info.adopted && info.freshTag && info.listed && ZokLinkExecutorChannelCount(info.ipcId) == 0) {
        // An earlier run started it for a fresh tag, and it serves no queue:
        // no request names its tag again.
        ZOK_LOG_INFO << "executor of fresh tag " << info.tag << " serves no queue";
        return EndFreshRecord(user, table, record);
    }
    return ++record;
}

ExecutorTable::iterator OffloadDaemon::CheckUnconnected(const std::string& user, ExecutorTable& table,
                                                        ExecutorTable::iterator record, int ret)
{
    ExecutorInfo& info = record->second;
    ZOK_LOG_WARN << "ZokCommonIPCRecv[" << info.ipcId << "] not success! ret:" << ret;
    bool runs = StartedExecutorsRun(user, info.tag);
    if (runs && ZokCommonIPCConnections(info.ipcId) > 0) {
        // Only its connection dropped: the queues it serves stay its own,
        // and it is handed none, until it has listed them again.
        HandleReceivedReports(info.ipcId);
        info.listed = false;
    } else {
        ReleaseExecutorQueues(info.ipcId);
    }
    if (info.freshTag && !runs) {
        // Its queue went with its process and no request names its tag
        // again: a restart would wait for a queue for good.
        ZOK_LOG_INFO << "executor of fresh tag " << info.tag << " is gone";
        return EndFreshRecord(user, table, record);
    }
    if (info.restartCount < kRestartLimit && !info.retiring) {
        if (++info.lastStartTimes < kRestartAfterSteps) {
            ZOK_LOG_INFO << "wait executor Start, lastStartTimes is " << info.lastStartTimes;
        } else if (info.freshTag) {
            ZOK_LOG_WARN << "executor of fresh tag " << info.tag << " does not connect";
            return EndFreshRecord(user, table, record);
        } else {
            info.lastStartTimes = 0;
            ++info.restartCount;
            ZOK_LOG_INFO << "create again user:" << user << ", tag:" << info.tag << " retry:" << info.restartCount;
            (void)StartExecutor(user, info.tag, info.appName);
        }
        Update(info.heartbeatId);
        return ++record;
    }
    info.lastStartTimes = 0;
    ZOK_LOG_ERROR << "ZokCommonIPCRecv[" << info.ipcId << "] error too much, will close";
    (void)Del(info.heartbeatId);
    ExecutorLinkMsgDeal(info.ipcId, info);
    return RemoveRecord(user, table, record);
}

bool OffloadDaemon::EndFreesEntry(const ExecutorInfo& info) const
{
    return info.freshTag || std::find(cleanNames.begin(), cleanNames.end(), info.appName) != cleanNames.end();
}

std::vector<int> OffloadDaemon::EndingExecutors(int64_t& lastEndNs)
{
    int64_t now = NowNs();
    lastEndNs = now;
    std::vector<int> ending;
    for (auto& user : userMap) {
        for (auto& record : user.second) {
            ExecutorInfo& info = record.second;
            if (!EndFreesEntry(info) || !(info.queueHanded || info.retiring) ||
                ZokLinkExecutorQueuesInUse(info.ipcId) != 0) {
                info.endWaitUntilNs = 0;
                continue;
            }
            // Its window opens when its last queue is seen given back, once.
            if (info.endWaitUntilNs == 0) {
                info.endWaitUntilNs = now + std::chrono::nanoseconds(kEndingExecutorsWait).count();
            }
            if (now < info.endWaitUntilNs) {
                ending.push_back(info.ipcId);
                lastEndNs = std::max(lastEndNs, info.endWaitUntilNs);
            }
        }
    }
    return ending;
}

bool OffloadDaemon::AwaitEndingExecutors()
{
    for (;;) {
        int64_t lastEndNs = 0;
        std::vector<int> ending = EndingExecutors(lastEndNs);
        int64_t leftNs = lastEndNs - NowNs();
        if (ending.empty() || leftNs <= 0) {
            return false;
        }
        ZOK_LOG_INFO << "application list full, wait for " << ending.size() << " ending executors";
        auto left = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(leftNs));
        std::vector<int> ready = ZokCommonIPCWaitAny(ending, EXECUTOR_OFFLOAD_MSG, static_cast<int>(left.count()));
        if (ready.empty()) {
            return false;
        }
        // Their reports are taken as the periodic step takes them.
        for (auto& user : userMap) {
            ExecutorTable& table = user.second;
            for (auto record = table.begin(); record != table.end();) {
                bool isReady = std::find(ready.begin(), ready.end(), record->second.ipcId) != ready.end();
                record = isReady ? CheckRecord(user.first, table, record) : std::next(record);
            }
        }
        AppInfoManager& apps = AppInfoManager::GetInstance();
        if (apps.ReadAppInfo() == 0 && static_cast<int64_t>(apps.GetAppListSize()) < appExecutorNum) {
            return true;
        }
    }
}

ExecutorTable::iterator OffloadDaemon::RemoveRecord(const std::string& user, ExecutorTable& table,
                                                    ExecutorTable::iterator record)
{
    (void)ZokCommonIPCEnd(record->second.ipcId);
    DeleteExecutorInfo(user, record->second);
    return table.erase(record);
}

void OffloadDaemon::ExecutorLinkMsgDeal(int32_t ipcId, ExecutorInfo& info)
{
    ExecutorLinkMsg linkMessage;
    int ret = ZokCommonIPCRecv(ipcId, EXECUTOR_LINK_MSG, linkMessage, IPC_FRAME_SIZE);
    // A list that came before this report may have come with it.
    if (TakeChannelLists(ipcId, false) == ListTake::ENDED) {
        info.listed = true;
    }
    if (ret < 0) {
        ZOK_LOG_WARN << "ZokCommonIPCRecv[" << ipcId << "] jump! ret:" << ret;
    } else if (ret > 0) {
        HandleCloseReport(ipcId, linkMessage.channelId);
        // The reports that arrived with it are all handled now, so a burst of
        // queues ending together does not wait a step per report.
        HandleReceivedReports(ipcId);
    }
    ExecutorPidMsg pidMessage;
    ret = ZokCommonIPCRecv(ipcId, EXECUTOR_PID_MSG, pidMessage, IPC_FRAME_SIZE);
    if (ret < 0) {
        ZOK_LOG_WARN << "ZokCommonIPCRecv[" << ipcId << "] pid failed! ret:" << ret;
    } else if (ret > 0) {
        info.pid = pidMessage.pid;
        ZOK_LOG_INFO << "recv executor pid=" << info.pid;
    }
}

void OffloadDaemon::ReleaseExecutorQueues(int32_t ipcId)
{
    HandleReceivedReports(ipcId);
    ZokCleanExecutorChannel(ipcId);
}

void OffloadDaemon::DeleteExecutorInfo(const std::string& user, const ExecutorInfo& info)
{
    if (info.freshTag) {
        RemoveFreshEntry(user, info.tag, info.appName);
        return;
    }
    auto marked = std::find(cleanNames.begin(), cleanNames.end(), info.appName);
    // An executor whose application is not known (adopted while the list
    // could not be read) keeps the registration and the files.
    if (info.appName.empty() || marked == cleanNames.end()) {
        return;
    }
    AppInfoManager::GetInstance().DeleteAppInfo(info.appName);
    if (!AppFilesInUse(info.appName, user, info.tag)) {
        cleanNames.erase(marked);
        RemoveAppFiles(info.appName, cgroupDir, true);
    }
}

void OffloadDaemon::RemoveFreshEntry(const std::string& user, int32_t tag, const std::string& appName)
{
    AppInfoManager& apps = AppInfoManager::GetInstance();
    // A list that cannot be read is not written over: the tag stays on
    // record, and the next start tries again.
    if (apps.ReadAppInfo() != 0) {
        ZOK_LOG_ERROR << "entry of fresh tag " << tag << " kept: the application list cannot be read";
        return;
    }
    if (apps.IsAppInList(tag)) {
        apps.DeleteAppInfoByTag(tag);
    }
    // The files belong to every tag of the application: the last entry or
    // executor to go takes them, and a clean-up mark waits for it.
    auto marked = std::find(cleanNames.begin(), cleanNames.end(), appName);
    if (!appName.empty() && !AppFilesInUse(appName, user, tag)) {
        bool clean = marked != cleanNames.end();
        if (clean) {
            cleanNames.erase(marked);
        }
        RemoveAppFiles(appName, cgroupDir, clean);
    }
    ForgetFreshTag(user, tag);
}

bool OffloadDaemon::AppFilesInUse(const std::string& appName, const std::string& user, int32_t tag) const
{
    return AppStillListed(appName) || AppHasExecutor(appName, user, tag);
}

bool OffloadDaemon::AppHasExecutor(const std::string& appName, const std::string& user, int32_t tag) const
{
    std::string workDir;
    (void)GetZokAppWorkPath(appName, workDir);
    for (const auto& table : userMap) {
        for (const auto& record : table.second) {
            const ExecutorInfo& info = record.second;
            if (table.first == user && info.tag == tag) {
                continue;
            }
            // One adopted while its list entry was lost is known by the
            // directory it works in.
            bool uses = info.appName == appName ||
                        (info.appName.empty() && !workDir.empty() && StartedExecutorsRun(table.first, info.tag) &&
                         ProcessWorkDir(info.pid) == workDir);
            if (uses) {
                ZOK_LOG_INFO << "files of app " << appName << " kept: the executor of tag " << info.tag
                             << " uses them";
                return true;
            }
        }
    }
    return false;
}

}  // namespace Zok::Offload::Device::Api::V1
