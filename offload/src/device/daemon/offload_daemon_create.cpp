// Executor creation: the user check, the application's registration (list
// entry, work and cgroup directories, log configuration), the executor tag,
// and the record of (user, tag) with its process started when it is not
// running; then the hand-over of the work queue.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "daemon_work_dirs.h"
#include "executor_launch.h"
#include "fresh_tag_record.h"
#include "offload_daemon.h"
#include "zok_common_interface.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
// A daemon running under this login name gives every request a fresh tag.
constexpr const char* kAnonUser = "anon";
// Fresh tags count down from just below this value and are never reused.
constexpr int32_t kFreshTagStart = 2147483646;
// Entry values of a new application.
constexpr int32_t kNoLimit = -1;

// The name as it may be logged: bytes outside printable ASCII become '?',
// so a name from the network cannot forge log lines.
std::string Printable(const std::string& name)
{
    std::string text = name;
    std::replace_if(text.begin(), text.end(), [](char c) { return !std::isprint(static_cast<unsigned char>(c)); },
                    '?');
    return text;
}

// A directory that an application's registration made, so that a rollback
// removes only what the registration itself created.
struct MadeDir {
    std::string path;
    bool made = false;

    bool Create(const std::string& dirPath)
    {
        path = dirPath;
        made = access(path.c_str(), F_OK) != 0;
        return ZokCommonCreateDir(path, kAppDirMode);
    }
    void Undo() const
    {
        if (made) {
            (void)ZokCommonRemoveDir(path);
        }
    }
};

// A machine without a writable cgroup v1 hierarchy runs its executors
// without cgroup directories rather than refusing every application.
bool CreateCgroupDir(const std::string& controller, const std::string& cgroupDir, const std::string& name,
                     MadeDir& dir)
{
    if (!CgroupHierarchyWritable(controller)) {
        ZOK_LOG_WARN << "cgroup " << controller << " hierarchy is not writable, app " << name
                     << " runs without a cgroup " << controller << " dir";
        return true;
    }
    return dir.Create(GetCgroupPath(controller, cgroupDir, name));
}

// How RegisterApp treats an application's log configuration.
enum class LogConfig { WRITE, WRITE_MISSING };

// Work directory, cgroup directories and log configuration of an
// application, each made when missing; a failure removes the directories it
// made.
ZokOffloadStatus RegisterApp(const std::string& name, const std::string& cgroupDir, LogConfig logConfig)
{
    std::string workPath;
    if (!GetZokAppWorkPath(name, workPath)) {
        ZOK_LOG_ERROR << "get app work dir failed";
        return ZOK_ERROR_APP_WORK_DIR;
    }
    MadeDir workDir;
    if (!workDir.Create(workPath)) {
        ZOK_LOG_ERROR << "create app work dir failed";
        return ZOK_ERROR_APP_WORK_DIR;
    }
    MadeDir cpuDir;
    if (!CreateCgroupDir(kCgroupCpu, cgroupDir, name, cpuDir)) {
        ZOK_LOG_ERROR << "create cgroup cpu dir failed";
        workDir.Undo();
        return ZOK_ERROR_CREATE_DIR;
    }
    MadeDir memoryDir;
    if (!CreateCgroupDir(kCgroupMemory, cgroupDir, name, memoryDir)) {
        ZOK_LOG_ERROR << "create cgroup mem dir failed";
        cpuDir.Undo();
        workDir.Undo();
        return ZOK_ERROR_CREATE_DIR;
    }
    WriteExecutorLogConfig(workPath, name, logConfig == LogConfig::WRITE_MISSING);
    return ZOK_SUCCESS;
}

}  // namespace

bool GetAppName(const OffloadOpInitDeviceData& data, std::string& name)
{
    size_t length = strnlen(data.appName, sizeof(data.appName));
    name.assign(data.appName, length);
    return length < sizeof(data.appName);
}

ZokOffloadStatus OffloadDaemon::CreateExecutor(std::string user, OffloadOpInitDeviceData data)
{
    // Every refusal comes before the registration, so a refused request
    // leaves no entry and no directory behind.
    ZokOffloadStatus ret = CheckCreateInfo(user, data);
    if (ret != ZOK_SUCCESS) {
        return ret;
    }
    // A request without a tag of its own gets a fresh one before it is
    // registered, so its executor finds the entry of the tag it runs with.
    bool freshTag = data.tag == 0 || user == kAnonUser;
    std::string appName;
    (void)GetAppName(data, appName);
    if (freshTag) {
        data.tag = static_cast<uint32_t>(NextFreshTag(user));
        // On record before its entry exists: a daemon killed at any point
        // after this finds the entry to remove at its next start.
        if (!RecordFreshTag(user, static_cast<int32_t>(data.tag), appName)) {
            return ZOK_ERROR_APP_WORK_DIR;
        }
    }
    ret = AddExecutorInfo(data);
    if (ret != ZOK_SUCCESS) {
        if (freshTag) {
            ForgetFreshTag(user, static_cast<int32_t>(data.tag));
        }
        return ret;
    }
    auto tag = static_cast<int32_t>(data.tag);
    ExecutorTable& table = userMap[user];
    auto record = table.find(tag);
    bool running = true;
    if (record == table.end()) {
        int32_t ipcId = ZokCommonIPCCreate(user, tag);
        ZOK_LOG_DEBUG << "ZokCommonIPCCreate success! user is " << user << ", tag is " << tag;
        record = table.emplace(tag, ExecutorInfo{ipcId, tag, 0, 0, -1, appName, kLastStartTimesInit, freshTag}).first;
        Add(record->second, record->second.heartbeatId);
        // An executor left by an earlier daemon run is still serving.
        running = access(GetExecutorPidFilePath(user, tag).c_str(), F_OK) == 0;
    }
    ExecutorInfo& info = record->second;
    info.restartCount = 0;
    info.lastStartTimes = kLastStartTimesInit;
    if (running) {
        ZOK_LOG_DEBUG << "link executor, tag is " << tag << " ipcId is " << info.ipcId;
    } else {
        // A daemon killed inside an earlier registration left the entry
        // without some of what it stands for.
        ret = RegisterApp(appName, cgroupDir, LogConfig::WRITE_MISSING);
        if (ret == ZOK_SUCCESS) {
            ZOK_LOG_INFO << "start executor, tag is " << tag << " ipcId is " << info.ipcId;
            (void)StartExecutor(user, tag, appName);
        }
    }
    if (ret == ZOK_SUCCESS) {
        ret = SendQueueToExecutor(user, data);
    }
    if (ret == ZOK_SUCCESS && static_cast<int32_t>(data.queueId) != kNoQueue) {
        info.queueHanded = true;
    }
    if (ret != ZOK_SUCCESS && freshTag) {
        // No later request names this tag: its executor would wait for a
        // queue for good.
        StopFreshExecutor(user, tag);
    }
    return ret;
}

int32_t OffloadDaemon::NextFreshTag(const std::string& user)
{
    static int32_t counter = kFreshTagStart;
    AppInfoManager& apps = AppInfoManager::GetInstance();
    // Unreadable, the list is checked again by the registration, which then fails.
    bool listRead = apps.ReadAppInfo() == 0;
    const ExecutorTable& table = userMap[user];
    for (;;) {
        int32_t tag = --counter;
        // An executor left by an earlier daemon run keeps its pid file, and a
        // registration its entry: such a tag belongs to another application.
        if (table.count(tag) == 0 && access(GetExecutorPidFilePath(user, tag).c_str(), F_OK) != 0 &&
            !(listRead && apps.IsAppInList(tag))) {
            return tag;
        }
        ZOK_LOG_INFO << "fresh tag " << tag << " is in use, skip it";
    }
}

void OffloadDaemon::StopFreshExecutor(const std::string& user, int32_t tag)
{
    ExecutorTable& table = userMap[user];
    auto record = table.find(tag);
    if (record != table.end()) {
        ZOK_LOG_WARN << "executor of fresh tag " << tag << " got no queue, stop it";
        (void)EndFreshRecord(user, table, record);
    }
}

ExecutorTable::iterator OffloadDaemon::EndFreshRecord(const std::string& user, ExecutorTable& table,
                                                      ExecutorTable::iterator record)
{
    int32_t tag = record->second.tag;
    SignalStartedExecutors(user, tag, SIGKILL);
    RemoveFile(GetExecutorPidFilePath(user, tag));
    (void)Del(record->second.heartbeatId);
    ZokCleanExecutorChannel(record->second.ipcId);
    return RemoveRecord(user, table, record);
}

ZokOffloadStatus OffloadDaemon::CheckCreateInfo(const std::string& user, const OffloadOpInitDeviceData& data)
{
    if (userMap.find(user) == userMap.end()) {
        ZOK_LOG_ERROR << "user " << user << " not in userMap";
        return ZOK_ERROR_USER_NOT_CONFIGURED;
    }
    std::string name;
    // The name also names the work directory and reaches the launch script:
    // only letters, digits and '_' pass, so it cannot leave the work tree.
    if (!GetAppName(data, name) || !Common::CheckAppName(name)) {
        ZOK_LOG_ERROR << "app name is illegal:" << Printable(name);
        return ZOK_ERROR_APP_NAME;
    }
    if (requestCtx != nullptr && ZokLinkQueueOwnerCheck(static_cast<int>(data.queueId), requestCtx) != 0) {
        ZOK_LOG_ERROR << "queue " << data.queueId << " is no work queue of the asking host";
        return ZOK_ERROR_HANDOVER_COMMAND;
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadDaemon::AddExecutorInfo(const OffloadOpInitDeviceData& data)
{
    std::string name;
    (void)GetAppName(data, name);
    AppInfoManager& apps = AppInfoManager::GetInstance();
    if (apps.ReadAppInfo() != 0) {
        ZOK_LOG_ERROR << "read executor info failed";
        return ZOK_ERROR_APP_INFO_READ;
    }
    auto tag = static_cast<int32_t>(data.tag);
    if (apps.IsAppInList(tag)) {
        // Nothing is created for a registered tag; its executor serves only
        // the application it was registered for.
        std::string owner = apps.GetAppInfoByTag(tag).app_name;
        if (owner != name) {
            ZOK_LOG_ERROR << "tag " << tag << " is registered for app " << owner << ", refused for app " << name;
            return ZOK_ERROR_HANDOVER_SEND;
        }
        return ZOK_SUCCESS;
    }
    if (static_cast<int64_t>(apps.GetAppListSize()) >= appExecutorNum && !AwaitEndingExecutors()) {
        ZOK_LOG_ERROR << "Executor nums is limits, app name:" << name << ", tag:" << tag;
        return ZOK_ERROR_EXECUTOR_LIMIT;
    }
    ApplicationInfo app;
    app.service_tag = tag;
    app.cpu_num = kNoLimit;
    app.mem_num = kNoLimit;
    app.app_name = name;
    apps.AddAppInfo(app);
    ZokOffloadStatus ret = RegisterApp(name, cgroupDir, LogConfig::WRITE);
    if (ret != ZOK_SUCCESS) {
        // By tag: the application's entries under other tags stay.
        apps.DeleteAppInfoByTag(tag);
    }
    return ret;
}

}  // namespace Zok::Offload::Device::Api::V1
