// The hand-over part of the test daemon: an InitDevice message on channel 0
// hands the named work queue to a test executor (link_test_executor) of the
// message's tag, started on first use in "./../zok_user/" + application name
// the way the real daemon lays it out. Tag 0, or a daemon running as "anon",
// gets a fresh tag, so that the queue has an executor of its own. The IPC
// channels stay the owner's to read (close reports, the executor's own
// messages).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "offload_op_data.h"
#include "zok_common_ipc.h"
#include "zok_link_target_if.h"

namespace ZokTest {

// The offload operation that asks for an executor (the first 32 bits of the message).
constexpr uint32_t kInitDeviceOpType = 1;
// Size of an offload message's header before its data record.
constexpr size_t kOpHeaderBytes = 8;

class LinkTestHandOver {
public:
    // executorProgram: the test executor's path; a hand-over stops retrying
    // once stop is set (by a signal handler).
    LinkTestHandOver(std::string executorProgram, const volatile std::sig_atomic_t& stop)
        : program(std::move(executorProgram)), stopFlag(stop)
    {
    }
    ~LinkTestHandOver()
    {
        for (auto& executor : executors) {
            if (executor.second.pid > 0) {
                kill(executor.second.pid, SIGTERM);
                waitpid(executor.second.pid, nullptr, 0);
            }
        }
        if (ipcStarted) {
            Zok::ZokCommonIPCDel();
        }
    }
    LinkTestHandOver(const LinkTestHandOver&) = delete;
    LinkTestHandOver& operator=(const LinkTestHandOver&) = delete;

    static bool IsInitDevice(const uint8_t* message)
    {
        uint32_t type = 0;
        std::memcpy(&type, message, sizeof(type));
        return type == kInitDeviceOpType;
    }

    // Hands the queue of an InitDevice message over: 0, or the failing link
    // or IPC result.
    int64_t InitDevice(const uint8_t* message)
    {
        Zok::Offload::OffloadOpInitDeviceData record{};
        std::memcpy(&record, message + kOpHeaderBytes, sizeof(record));
        record.appName[sizeof(record.appName) - 1] = '\0';
        int queue = static_cast<int>(record.queueId);
        std::string user = ZokLinkGetUserName(queue);
        int tag = static_cast<int>(record.tag);
        if (tag == 0 || user == anonUser) {
            tag = --freshTag;
        }
        int ipcId = ExecutorChannel(tag, record.appName, user);
        if (ipcId < 0) {
            return ipcId;
        }
        // The executor may not have attached yet: retry while nothing was
        // sent, as long as it runs and the daemon is not being stopped.
        int ret = -1;
        for (int attempt = 0; attempt < sendTries && stopFlag == 0 && Running(tag); ++attempt) {
            ret = ZokLinkSendHandle(ipcId, queue);
            if (ret != -1 && ret != -6) {
                break;
            }
            std::this_thread::sleep_for(sendPause);
        }
        if (ret != 0) {
            return ret;
        }
        if (attached) {
            attached(ipcId);
        }
        Zok::DaemonOffloadMsg command;
        command.cmd = Zok::ADD_EXECUTOR;
        command.type = static_cast<int32_t>(record.deviceType);
        command.queue = queue;
        return Zok::ZokCommonIPCSend(ipcId, Zok::DAEMON_OFFLOAD_MSG, command, Zok::IPC_FRAME_SIZE) ==
                       Zok::IPC_FRAME_SIZE
                   ? 0
                   : -1;
    }

    // The clean-up after the executor of tag ended: every id handed to it is
    // free again. 0, or -1 when no executor of that tag was started.
    int64_t Clean(int tag)
    {
        auto found = executors.find(tag);
        if (found == executors.end()) {
            return -1;
        }
        ZokCleanExecutorChannel(found->second.ipcId);
        return 0;
    }

    // The executor of tag still serves queue, as it lists to a daemon started
    // after it: 0, or -1 when no executor of that tag was started.
    int64_t Adopt(int tag, int queue)
    {
        int ipcId = IpcChannel(tag);
        if (ipcId < 0) {
            return -1;
        }
        ZokLinkAdoptChannel(ipcId, queue);
        return 0;
    }

    // The IPC channel to the executor of tag, and its process; -1 when no
    // executor of that tag was started.
    int IpcChannel(int tag) const
    {
        auto found = executors.find(tag);
        return found != executors.end() ? found->second.ipcId : -1;
    }
    pid_t Pid(int tag) const
    {
        auto found = executors.find(tag);
        return found != executors.end() ? found->second.pid : -1;
    }

    // Called with the IPC channel after each hand-over: the executor on it
    // is attached and may send close reports from then on.
    void OnAttached(std::function<void(int ipcId)> hook) { attached = std::move(hook); }

private:
    struct Executor {
        int ipcId;
        pid_t pid;
    };
    // The login name under which every queue gets an executor of its own.
    static constexpr const char* anonUser = "anon";

    // False once the executor of tag has ended (it is reaped then).
    bool Running(int tag)
    {
        auto found = executors.find(tag);
        if (found == executors.end() || found->second.pid <= 0) {
            return false;
        }
        if (waitpid(found->second.pid, nullptr, WNOHANG) == found->second.pid) {
            found->second.pid = -1;
            return false;
        }
        return true;
    }
    // Hand-over tries while the executor is still attaching, and the pause between them.
    static constexpr int sendTries = 500;
    static constexpr auto sendPause = std::chrono::milliseconds(10);
    // Mode of an application work directory.
    static constexpr mode_t workDirMode = 0700;

    int ExecutorChannel(int tag, const std::string& appName, std::string user)
    {
        auto found = executors.find(tag);
        if (found != executors.end()) {
            return found->second.ipcId;
        }
        if (!ipcStarted) {
            ipcStarted = Zok::ZokCommonIPCInit() == 0;
        }
        int ipcId = Zok::ZokCommonIPCCreate(user, tag);
        if (ipcId < 0) {
            return ipcId;
        }
        std::string workDir = "./../zok_user/" + appName;
        mkdir("./../zok_user", workDirMode);
        mkdir(workDir.c_str(), workDirMode);
        std::string tagText = std::to_string(tag);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(workDir.c_str()) == 0) {
                execl(program.c_str(), program.c_str(), tagText.c_str(), static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        executors[tag] = Executor{ipcId, pid};
        return ipcId;
    }

    std::string program;
    const volatile std::sig_atomic_t& stopFlag;
    // Fresh tags count down from here; each is taken after the decrement.
    int freshTag = 2147483646;
    bool ipcStarted = false;
    std::map<int, Executor> executors;
    std::function<void(int ipcId)> attached;
};

}  // namespace ZokTest
