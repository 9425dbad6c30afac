// daemon_test_executor <tag> [<step>...]
//
// A scripted executor for the daemon's tests. It attaches to the daemon's IPC
// socket of (current user, tag) from its working directory as zok_executor
// does, then takes the steps in order:
//   pid        reports its process id
//   alive      reports "alive"
//   clean      reports "clean"
//   end        reports "end"
//   closed=<N> reports data channel N closed, as its link would
//   wait       waits (at most 30 s) for a daemon command: stop or kill
//              reports "end" and ends the program; others are skipped
//   add        waits (at most 30 s) for ADD_EXECUTOR and notes
//              "add=<queue>"; other commands are skipped
//   hold       reads nothing and stays (at most 30 s), so that what the
//              daemon sends piles up in the socket an earlier step attached
//   fd         waits (at most 30 s) for a handed-over descriptor, notes
//              "fd" and closes it
//   await=<path> waits (at most 30 s) until path exists
//   drop       closes its connection and connects again, as the executor
//              does when a report could not be sent
//   list=<N,...> lists the data channels it still serves, as its link does
//              after each connect (list= lists none)
// Each step is appended to "steps.log" in the working directory once done.
// Exits 0 after the last step, 1 when it could not attach in time. Without
// steps it exits at once without attaching: an executor that never connects.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "zok_common_ipc.h"
#include "zok_common_user_manager.h"

namespace {

using namespace Zok;

constexpr auto kAttachLimit = std::chrono::seconds(10);
constexpr auto kWaitLimit = std::chrono::seconds(30);
constexpr auto kPause = std::chrono::milliseconds(2);

void Note(const std::string& step)
{
    std::ofstream("steps.log", std::ios::app) << step << "\n";
}

// Sends until the daemon has accepted the connection: 64, or the last result.
int SendWhenAttached(int ipcId, IPCMsgType type, ZokIPCDataBase& message)
{
    auto deadline = std::chrono::steady_clock::now() + kAttachLimit;
    int ret = 0;
    while ((ret = ZokCommonIPCSend(ipcId, type, message, IPC_FRAME_SIZE)) != IPC_FRAME_SIZE &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPause);
    }
    return ret;
}

int Status(int ipcId, int32_t status)
{
    ExecutorOffloadMsg message;
    message.status = status;
    return SendWhenAttached(ipcId, EXECUTOR_OFFLOAD_MSG, message);
}

// Waits for a daemon command for which wanted holds; false when none came in time.
bool WaitForCommand(int ipcId, DaemonOffloadMsg& command, bool (*wanted)(const DaemonOffloadMsg&))
{
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int ret = ZokCommonIPCRecv(ipcId, DAEMON_OFFLOAD_MSG, command, IPC_FRAME_SIZE);
        if (ret == IPC_FRAME_SIZE && wanted(command)) {
            return true;
        }
        if (ret <= 0) {
            std::this_thread::sleep_for(kPause);
        }
    }
    return false;
}

bool IsEnd(const DaemonOffloadMsg& command)
{
    return command.cmd == STOP_EXECUTOR || command.cmd == KILL_EXECUTOR;
}

bool IsAdd(const DaemonOffloadMsg& command)
{
    return command.cmd == ADD_EXECUTOR;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || ZokCommonIPCInit() != 0) {
        return 1;
    }
    if (argc == 2) {
        return 0;
    }
    std::string user = Common::User::ZokCommonUserGetCurUser();
    int ipcId = ZokCommonIPCGet(user, std::atoi(argv[1]));
    for (int i = 2; i < argc; ++i) {
        std::string step = argv[i];
        int ret = IPC_FRAME_SIZE;
        if (step == "pid") {
            ExecutorPidMsg message;
            message.pid = getpid();
            ret = SendWhenAttached(ipcId, EXECUTOR_PID_MSG, message);
        } else if (step == "alive") {
            ret = Status(ipcId, ALIVE);
        } else if (step == "clean") {
            ret = Status(ipcId, CLEAN);
        } else if (step == "end") {
            ret = Status(ipcId, END);
        } else if (step.rfind("closed=", 0) == 0) {
            ExecutorLinkMsg message;
            message.channelId = std::atoi(step.c_str() + std::string("closed=").size());
            ret = SendWhenAttached(ipcId, EXECUTOR_LINK_MSG, message);
        } else if (step == "wait") {
            DaemonOffloadMsg command;
            if (!WaitForCommand(ipcId, command, IsEnd)) {
                return 1;
            }
            Note("command");
            ret = Status(ipcId, END);
            step = "end";
        } else if (step == "add") {
            DaemonOffloadMsg command;
            if (!WaitForCommand(ipcId, command, IsAdd)) {
                return 1;
            }
            step = "add=" + std::to_string(command.queue);
        } else if (step == "fd") {
            FdShareMsg handle;
            auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
            while ((ret = ZokCommonIPCRecvFd(ipcId, handle, IPC_FRAME_SIZE)) != IPC_FRAME_SIZE &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kPause);
            }
            (void)close(handle.fd);
        } else if (step == "drop") {
            (void)ZokCommonIPCEnd(ipcId);
            ipcId = ZokCommonIPCGet(user, std::atoi(argv[1]));
        } else if (step.rfind("list=", 0) == 0) {
            std::string ids = step.substr(std::string("list=").size());
            for (size_t at = 0; ret == IPC_FRAME_SIZE && at < ids.size();) {
                size_t comma = ids.find(',', at);
                ExecutorChannelMsg message;
                message.channelId = std::atoi(ids.substr(at, comma - at).c_str());
                ret = SendWhenAttached(ipcId, EXECUTOR_CHANNEL_MSG, message);
                at = comma == std::string::npos ? ids.size() : comma + 1;
            }
            ExecutorChannelMsg end;
            end.channelId = IPC_CHANNEL_LIST_END;
            ret = ret == IPC_FRAME_SIZE ? SendWhenAttached(ipcId, EXECUTOR_CHANNEL_MSG, end) : ret;
        } else if (step.rfind("await=", 0) == 0) {
            std::string path = step.substr(std::string("await=").size());
            auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
            while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kPause);
            }
        } else if (step == "hold") {
            // Ended by a signal; the limit only keeps a forgotten one from lingering.
            std::this_thread::sleep_for(kWaitLimit);
        }
        if (ret != IPC_FRAME_SIZE) {
            std::fprintf(stderr, "daemon_test_executor: step %s failed: %d\n", step.c_str(), ret);
            return 1;
        }
        Note(step);
    }
    ZokCommonIPCDel();
    return 0;
}
