// The process's IPC channels by id. Channels are shared with the calls that
// use them, so ending a channel never pulls it from under a running send.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ipc_channel.h"

namespace Zok {

class IPCManage {
public:
    IPCManage() = default;
    ~IPCManage();
    IPCManage(const IPCManage&) = delete;
    IPCManage& operator=(const IPCManage&) = delete;

    // Opens a channel of the role and registers it, connected or not; its id.
    int CreateIPC(const std::string& user, int tag, int role);
    // 0, or -1 for an id not in the table.
    int DestroyIPC(int id);
    // The channel of id, or null.
    std::shared_ptr<IPCChannel> Find(int id);

private:
    std::mutex tableMutex;
    std::unordered_map<int, std::shared_ptr<IPCChannel>> channels;
};

}  // namespace Zok
