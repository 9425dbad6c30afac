/*
 * Gives each channel an id from a process-wide counter and keeps it in a table guarded by
 * tableMutex. Find hands out shared pointers, so a caller keeps its channel alive after DestroyIPC
 * erases it.
 */
#include "ipc_manage.h"

#include <atomic>

#include "zok_log.h"

namespace Zok {

namespace {
// Never reset, so an id is never given out twice in a process.
std::atomic<int> g_nextIPCId{0};
}  // namespace

IPCManage::~IPCManage()
{
    ZOK_LOG_DEBUG << "~IPCManage";
}

int IPCManage::CreateIPC(const std::string& user, int tag, int role)
{
    auto channel = std::make_shared<IPCChannel>(user, tag, role);
    // Init runs before the table lock is taken, so a slow connect or accept does not hold up other
    // channels' Find or DestroyIPC; the channel is registered even when Init fails.
    int ret = channel->Init();
    std::lock_guard<std::mutex> lock(tableMutex);
    // Ids count up from 0, one per call whatever Init returned: the third call gets 2.
    int id = g_nextIPCId.fetch_add(1);
    if (ret == 0) {
        ZOK_LOG_DEBUG << "CreateIPC success! user: " << user << ", tag: " << tag << ", ipcId: " << id;
    } else {
        ZOK_LOG_WARN << "CreateIPC error! user: " << user << ", tag: " << tag << ", ipcId: " << id;
    }
    channels.emplace(id, std::move(channel));
    return id;
}

int IPCManage::DestroyIPC(int id)
{
    ZOK_LOG_DEBUG << "DestroyIPC start, id is " << id;
    std::shared_ptr<IPCChannel> channel;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = channels.find(id);
        if (it == channels.end()) {
            ZOK_LOG_ERROR << "DestroyIPC error, id is " << id;
            return -1;
        }
        // Moved out so the channel's destructor never runs while tableMutex is held.
        channel = std::move(it->second);
        channels.erase(it);
    }
    // Released here, or by the last call still using it.
    channel.reset();
    return 0;
}

std::shared_ptr<IPCChannel> IPCManage::Find(int id)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second;
}

}  // namespace Zok
