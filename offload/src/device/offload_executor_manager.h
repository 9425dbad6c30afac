// The executor process's manager: attaches to its daemon over local IPC and
// reports its pid, starts the device link in executor mode with the binding
// library in its C image slot, prepares the configured run environment, and
// then, on the program's main thread, takes the daemon's commands (a work
// queue to serve, stop, kill), reaps ended queue threads and tells the daemon
// it is alive. It ends when killed, or by itself once it has served queues,
// has none left and `keepalive` is off; the daemon then hears "end".
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "device_export.h"
#include "offload_executor_manager_lib.h"
#include "offload_heartbeat_loop_manager.h"
#include "zok_common_ipc.h"

namespace Zok::Offload::Device {

struct ExecutorStartData {
    uint32_t tag;
};

// One configured image of "executor.conf" (c_image_info, java_image_info).
struct ConfImage {
    std::string name;
    // 64 hexadecimal digits of the image's SHA-256.
    std::string md;
    uint32_t size = 0;
};

// Consecutive failed IPC receives the manager tolerates; one more ends it (2009).
constexpr int32_t kIpcErrLimit = 150;
// IPC receives per main-loop pass.
constexpr int32_t kIpcChecksPerPass = 10;
// Longest main_func value.
constexpr size_t kMainFuncMaxLen = 256;
// Largest configured image size.
constexpr uint32_t kConfImageMaxSize = 536870911;

class OffloadExecutorManager : public OffloadExecutorManagerLib, public OffloadHeartbeatLoopManager<int> {
public:
    explicit OffloadExecutorManager(Zok::Clock& clock = Zok::SystemClock());
    ~OffloadExecutorManager() override;

    // 0, 1010 (configuration), 2014 (application list or binding library)
    // or 2003 (device link).
    ZOK_DEVICE_EXPORT ZokOffloadStatus Init(ExecutorStartData data);
    // 0 when stopped; 2009 after 151 consecutive failed IPC receives.
    ZOK_DEVICE_EXPORT ZokOffloadStatus MainLoop();
    // Stops every queue thread, tells the daemon "end", releases IPC and link: 0.
    ZOK_DEVICE_EXPORT ZokOffloadStatus End() override;

    ZokOffloadStatus ExecutorEndCheck() override;
    // The heartbeat probe towards the daemon: sends "alive".
    ZokOffloadStatus Send(int& target) override;
    ZokOffloadStatus TargetDeadDeal(int& target) override;

    bool KeepAlive() const { return keepAlive; }
    bool TagMatched() const { return tagMatched; }

protected:
    // The IPC channel to the daemon; tests replace both.
    virtual int ReceiveCommand(DaemonOffloadMsg& msg);
    virtual int SendToDaemon(IPCMsgType type, ZokIPCDataBase& msg);

private:
    void InitIpc(uint32_t startTag);
    void SendPid();
    // After each new connection to a daemon (one started after this
    // executor included): the process id and the queues still served.
    void ReportAfterConnect();
    ZokOffloadStatus IpcMsgCheck();
    void HandleCommand(const DaemonOffloadMsg& message);
    // An executor that ends by itself sends "end" and waits for the daemon's
    // answer, the closed connection. A queue the daemon handed over before
    // it took the report calls the end off: false, the loop goes on.
    bool EndAgreed();
    bool SendStatus(int32_t status, const char* what);

    // The run environment of "executor.conf".
    void StartRunEnv();
    bool StartRunImage();
    bool RunMainFunc();

    int32_t ipcId = -1;
    uint32_t heartbeatId = 0;
    int32_t tag = -1;
    bool endDone = false;
    bool loopEnded = false;
    bool stopFlag = false;
    int32_t ipcChecksPerPass = kIpcChecksPerPass;
    bool queueSeen = false;
    bool keepAlive = false;
    bool tagMatched = false;
    int32_t ipcErrCount = 0;
    int32_t ipcErrLimit = kIpcErrLimit;
    // An "alive" went out in the heartbeat pass: the entry is refreshed after it.
    bool aliveSent = false;
    // The end check found the executor done: it ends once the daemon agrees.
    bool endingBySelf = false;
    // "end" went out and stands.
    bool endSent = false;
    // IPC connections the report went out on so far, and the one the pid
    // went out on at start.
    int reportedConnections = 0;
    int pidSentOn = 0;
};

// The whole life of an executor process's manager for the tag: 2013 when
// the IPC table or the device link cannot be made, Init's failure, or
// MainLoop's result.
ZokOffloadStatus ZokOffloadExecutorRoutine(uint32_t tag);

// Fills img from a configured image's JSON; on any fault size 0 and empty texts.
void from_json(const nlohmann::json& json, ConfImage& img);

}  // namespace Zok::Offload::Device
