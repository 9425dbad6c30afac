// link_test_executor <tag>
//
// A stand-in executor for link tests, started by the test daemon in the
// application's work directory with ZOK_CONFIG_PATH set. It starts the device
// link as an executor, attaches to the daemon's IPC socket for (login user,
// tag), registers one test region of regionSize read-write bytes, and takes
// over every work queue the daemon hands it (ADD_EXECUTOR). Each queue is
// served on its own thread: every message is answered with status 0 and
//   "region"         the test region's address;
//   "pause=<N>"      the usual result, then no receive for N milliseconds;
//   (anything else)  0x6578650000000000 + n, n counting the queue's messages.
// A queue ends when its channel closes; the executor ends on SIGTERM or
// SIGINT, when its IPC channel breaks, or when its daemon is gone.
// LINK_TEST_HANDSHAKE_MS, when set, limits the second TLS handshake of each
// channel to that many milliseconds; LINK_TEST_SEND_STALL_MS, when set, is how
// long a write waits for a host that takes no bytes before its channel is closed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_channel.h"
#include "device_target.h"
#include "log_message.h"
#include "zok_common_config.h"
#include "zok_common_ipc.h"
#include "zok_link_target_if.h"
#include "zok_log.h"

namespace {

using Zok::Offload::Socket::Device::Api::V1::AddrProperty;
using Zok::Offload::Socket::Device::Api::V1::regionReadWrite;

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int)
{
    g_stop = 1;
}

// "exe" in the top bytes, so a host can tell the executor's results apart.
constexpr uint64_t resultBase = 0x6578650000000000ULL;
// The test region: large enough for the largest bulk transfer at an offset.
constexpr int32_t regionSize = 1 << 20;
// How long the executor waits for the daemon's IPC socket to accept it.
constexpr int attachTries = 500;
constexpr auto attachPause = std::chrono::milliseconds(10);
// Longest idle wait of a queue thread, so it notices a stop; a message
// wakes it at once.
constexpr uint32_t queueIdleWaitMs = 100;

void ServeQueue(int queue, uint64_t regionAddr)
{
    if (ZokLinkResInit(queue) != 0) {
        std::fprintf(stderr, "link_test_executor: queue %d did not start\n", queue);
        ZokLinkResUninit(queue);
        ZokLinkExecutorDelHandle(queue);
        return;
    }
    uint64_t count = 0;
    while (g_stop == 0) {
        char buffer[Zok::Offload::Socket::kLinkMsgPayloadLen + 1] = {};
        ZokLinkData data{buffer, Zok::Offload::Socket::kLinkMsgPayloadLen};
        void* ctx = nullptr;
        ZokLinkDeal(queue);
        int got = ZokLinkRecv(queue, data, ctx);
        if (got < 0) {
            break;
        }
        if (got == 0) {
            ZokLinkRecvWait(queue, queueIdleWaitMs);
            continue;
        }
        std::string text(buffer);
        uint64_t result = text == "region" ? regionAddr : resultBase + ++count;
        ZokLinkFillCompletion(queue, ctx, result, 0);
        if (text.rfind("pause=", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(text.c_str() + std::strlen("pause="))));
        }
    }
    ZokLinkResUninit(queue);
    ZokLinkExecutorDelHandle(queue);
}

int Attach(std::string user, int tag)
{
    for (int attempt = 0; attempt < attachTries && g_stop == 0; ++attempt) {
        int id = Zok::ZokCommonIPCGet(user, tag);
        if (id >= 0) {
            return id;
        }
        std::this_thread::sleep_for(attachPause);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: link_test_executor <tag>\n");
        return 2;
    }
    int tag = std::atoi(argv[1]);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);

    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_PROCESS);
    if (!Zok::ZokCommonConfigInit(Zok::CONFIG_READ_EXECUTOR) || ZokLinkInit() != 0 ||
        ZokLinkTargetInit(tag) != 0 || Zok::ZokCommonIPCInit() != 0) {
        std::fprintf(stderr, "link_test_executor: link start-up failed (see service.log)\n");
        Logging::FlushAll();
        return 1;
    }
    const char* handshakeLimit = std::getenv("LINK_TEST_HANDSHAKE_MS");
    const char* stallLimit = std::getenv("LINK_TEST_SEND_STALL_MS");
    if (handshakeLimit != nullptr || stallLimit != nullptr) {
        auto* executor = Zok::Offload::Socket::Device::Api::V1::DeviceTarget::GetDeviceTargetPtr()->GetExecutor();
        Zok::Offload::Socket::Device::Api::V1::ExecutorTarget::Policy policy;
        if (handshakeLimit != nullptr) {
            policy.handshakeTimeout = std::chrono::milliseconds(std::atol(handshakeLimit));
        }
        if (stallLimit != nullptr) {
            policy.sendStallLimit = std::chrono::milliseconds(std::atol(stallLimit));
        }
        executor->SetPolicy(policy);
    }
    int ipcId = Attach(ZokLinkGetUserName(0), tag);
    if (ipcId < 0) {
        std::fprintf(stderr, "link_test_executor: no IPC channel for tag %d\n", tag);
        Logging::FlushAll();
        return 1;
    }
    std::unique_ptr<uint8_t[]> region(new uint8_t[regionSize]());
    AddrProperty record{reinterpret_cast<uint64_t>(region.get()), regionSize, regionReadWrite};
    ZokLinkPropertySet(ZOK_PROPERTY_ADD_REGION, &record, sizeof(record));

    std::vector<std::thread> queues;
    // A daemon that was killed cannot stop its executor: the executor ends
    // when it is no longer the daemon's child.
    pid_t daemonPid = getppid();
    while (g_stop == 0 && getppid() == daemonPid) {
        Zok::DaemonOffloadMsg command;
        int got = Zok::ZokCommonIPCRecv(ipcId, Zok::DAEMON_OFFLOAD_MSG, command, Zok::IPC_FRAME_SIZE);
        if (got < 0) {
            break;
        }
        // Nothing came while the IPC receive waited on its socket.
        if (got == 0) {
            continue;
        }
        if (command.cmd == Zok::ADD_EXECUTOR && ZokLinkRecvHandle(ipcId, command.queue) == 0) {
            queues.emplace_back(ServeQueue, command.queue, record.addr);
        }
    }
    g_stop = 1;
    for (std::thread& queue : queues) {
        queue.join();
    }
    ZokLinkPropertySet(ZOK_PROPERTY_DEL_REGION, &record, sizeof(record));
    ZokLinkDel();
    Zok::ZokCommonIPCDel();
    Logging::FlushAll();
    return 0;
}
