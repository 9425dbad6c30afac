// Executors an earlier run of the daemon started and that still run (the
// daemon was stopped or killed, they were not): at start the daemon links to
// each before it serves hosts, supervises it like one of its own, and keeps
// the ids of the queues it still serves from new hosts. The registrations of
// fresh tags whose executors did not survive go.
#include <fstream>
#include <vector>

#include "daemon_work_dirs.h"
#include "executor_launch.h"
#include "fresh_tag_record.h"
#include "offload_daemon.h"
#include "zok_common_interface.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
// How long the start waits in all for the executors it links to to list
// their queues; one reconnects within about a tenth of a second.
constexpr std::chrono::seconds kChannelListWait{3};

int32_t ReadPid(const std::string& path)
{
    int32_t pid = -1;
    std::ifstream in(path);
    in >> pid;
    return in ? pid : -1;
}
}  // namespace

ListTake TakeChannelLists(int32_t ipcId, bool read)
{
    ExecutorChannelMsg message;
    bool ended = false;
    while (!(read && ended)) {
        int ret = read ? ZokCommonIPCRecv(ipcId, EXECUTOR_CHANNEL_MSG, message, IPC_FRAME_SIZE)
                       : ZokCommonIPCRecvQueued(ipcId, EXECUTOR_CHANNEL_MSG, message, IPC_FRAME_SIZE);
        if (ret < 0 && read) {
            return ListTake::FAILED;
        }
        if (ret <= 0) {
            break;
        }
        if (message.channelId == IPC_CHANNEL_LIST_END) {
            ended = true;
        } else {
            ZokLinkAdoptChannel(ipcId, message.channelId);
        }
    }
    return ended ? ListTake::ENDED : ListTake::NOT_YET;
}

void OffloadDaemon::AdoptLeftExecutors(const std::string& user)
{
    std::map<int32_t, std::string> fresh = FreshTags(user);
    AppInfoManager& apps = AppInfoManager::GetInstance();
    bool listRead = apps.ReadAppInfo() == 0;
    ExecutorTable& table = userMap[user];
    std::vector<int32_t> waiting;
    DirHolder listing(opendir(GetExecutorPidDir(user).c_str()));
    while (dirent* entry = listing != nullptr ? readdir(listing.get()) : nullptr) {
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
        bool freshTag = fresh.count(tag) != 0;
        // Without the list's word the record's; without either the
        // application stays unknown and keeps its files.
        std::string appName = listRead && apps.IsAppInList(tag) ? apps.GetAppInfoByTag(tag).app_name
                                                                : (freshTag ? fresh[tag] : "");
        std::string owner = user;
        int32_t ipcId = ZokCommonIPCCreate(owner, tag);
        ExecutorInfo& info =
            table.emplace(tag, ExecutorInfo{ipcId, tag, 0, 0, pid, appName, kLastStartTimesInit, freshTag})
                .first->second;
        // The earlier run handed it its queues: it ends by itself once it serves none.
        info.queueHanded = true;
        info.listed = false;
        info.adopted = true;
        Add(info, info.heartbeatId);
        ZOK_LOG_INFO << "adopt executor of an earlier run, tag is " << tag << " ipcId is " << ipcId << " pid is " << pid
                     << (appName.empty() ? ", application unknown" : ", app " + appName);
        waiting.push_back(tag);
    }
    AwaitChannelLists(table, waiting);
    // Fresh tags whose executors are gone, whatever point the earlier run
    // ended at: no request names them again. (One that serves no queue is
    // ended by the supervision once it has listed its queues.)
    for (const auto& tag : fresh) {
        if (table.count(tag.first) == 0) {
            ZOK_LOG_INFO << "executor of fresh tag " << tag.first << " is gone, remove its registration";
            RemoveFile(GetExecutorPidFilePath(user, tag.first));
            RemoveFreshEntry(user, tag.first, tag.second);
        }
    }
}

void OffloadDaemon::AwaitChannelLists(ExecutorTable& table, const std::vector<int32_t>& waiting)
{
    Clock& clock = SystemClock();
    Clock::TimePoint deadline = clock.Now() + kChannelListWait;
    std::map<int, int32_t> tagOf;
    for (int32_t tag : waiting) {
        tagOf[table.at(tag).ipcId] = tag;
    }
    while (!tagOf.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.Now());
        std::vector<int> ids;
        for (const auto& entry : tagOf) {
            ids.push_back(entry.first);
        }
        // Blocks until one connects or sends, or the time is up; none to
        // wait for (every connection ended) ends it as well.
        std::vector<int> ready =
            left.count() > 0 ? ZokCommonIPCWaitAny(ids, EXECUTOR_CHANNEL_MSG, static_cast<int>(left.count()), true)
                             : std::vector<int>();
        if (ready.empty()) {
            break;
        }
        for (int ipcId : ready) {
            int32_t tag = tagOf.at(ipcId);
            ListTake taken = TakeChannelLists(ipcId, true);
            if (taken == ListTake::ENDED) {
                table.at(tag).listed = true;
                tagOf.erase(ipcId);
            } else if (taken == ListTake::FAILED) {
                ZOK_LOG_WARN << "executor of tag " << tag << " lost its connection before it listed its queues: "
                             << "none is handed to it, and ids it lists later are kept then";
                tagOf.erase(ipcId);
            }
        }
    }
    for (const auto& entry : tagOf) {
        ZOK_LOG_WARN << "executor of tag " << entry.second << " has not listed its queues in time: none is handed "
                     << "to it, and ids it lists later are kept then";
    }
}

}  // namespace Zok::Offload::Device::Api::V1
