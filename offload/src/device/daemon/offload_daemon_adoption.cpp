// Executors an earlier run of the daemon started and that still run (the
// daemon was stopped or killed, they were not): at start the daemon links to
// each before it serves hosts, supervises it like one of its own, and keeps
// the ids of the queues it still serves from new hosts.
#include <fstream>
#include <vector>

#include "daemon_work_dirs.h"
#include "executor_launch.h"
#include "offload_daemon.h"
#include "zok_common_interface.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
// How long the start waits for the executors it links to to list their
// queues; one reconnects within about a tenth of a second.
constexpr std::chrono::seconds kChannelListWait{3};

int32_t ReadPid(const std::string& path)
{
    int32_t pid = -1;
    std::ifstream in(path);
    in >> pid;
    return in ? pid : -1;
}
}  // namespace

bool TakeChannelLists(int32_t ipcId, bool read)
{
    ExecutorChannelMsg message;
    bool ended = false;
    while (!(read && ended)) {
        int ret = read ? ZokCommonIPCRecv(ipcId, EXECUTOR_CHANNEL_MSG, message, IPC_FRAME_SIZE)
                       : ZokCommonIPCRecvQueued(ipcId, EXECUTOR_CHANNEL_MSG, message, IPC_FRAME_SIZE);
        if (ret <= 0) {
            break;
        }
        if (message.channelId == IPC_CHANNEL_LIST_END) {
            ended = true;
        } else {
            ZokLinkAdoptChannel(ipcId, message.channelId);
        }
    }
    return ended;
}

void OffloadDaemon::AdoptLeftExecutors(const std::string& user)
{
    DirHolder listing(opendir(GetExecutorPidDir(user).c_str()));
    if (listing == nullptr) {
        return;
    }
    AppInfoManager& apps = AppInfoManager::GetInstance();
    bool listRead = apps.ReadAppInfo() == 0;
    ExecutorTable& table = userMap[user];
    std::vector<int32_t> waiting;
    while (dirent* entry = readdir(listing.get())) {
        int32_t tag = 0;
        if (!ParseTag(entry->d_name, tag) || table.count(tag) != 0) {
            continue;
        }
        // A pid file of an executor that is gone stays: a request for its
        // tag links to it, finds no executor and starts one.
        int32_t pid = ReadPid(GetExecutorPidFilePath(user, tag));
        if (!AdoptLeftExecutor(pid, user, tag)) {
            continue;
        }
        std::string appName = listRead && apps.IsAppInList(tag) ? apps.GetAppInfoByTag(tag).app_name : "";
        std::string owner = user;
        int32_t ipcId = ZokCommonIPCCreate(owner, tag);
        ExecutorInfo& info = table.emplace(tag, ExecutorInfo{ipcId, tag, 0, 0, pid, appName, kLastStartTimesInit,
                                                             tag >= kFreshTagFloor})
                                 .first->second;
        // The earlier run handed it its queues: it ends by itself once it serves none.
        info.queueHanded = true;
        info.listed = false;
        Add(info, info.heartbeatId);
        ZOK_LOG_INFO << "adopt executor of an earlier run, tag is " << tag << " ipcId is " << ipcId << " pid is " << pid;
        waiting.push_back(tag);
    }
    // Each reconnects on its own once its socket is there, and lists its queues.
    Clock& clock = SystemClock();
    Clock::TimePoint deadline = clock.Now() + kChannelListWait;
    while (!waiting.empty() && clock.Now() < deadline) {
        for (auto tag = waiting.begin(); tag != waiting.end();) {
            ExecutorInfo& info = table.at(*tag);
            info.listed = TakeChannelLists(info.ipcId, true);
            tag = info.listed ? waiting.erase(tag) : std::next(tag);
        }
    }
    for (int32_t tag : waiting) {
        ZOK_LOG_WARN << "executor of tag " << tag << " has not listed its queues in time: none is handed to it, "
                     << "and ids it lists later are kept then";
    }
}

}  // namespace Zok::Offload::Device::Api::V1
