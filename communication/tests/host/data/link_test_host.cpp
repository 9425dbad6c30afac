// link_test_host <config dir> <pass phrase> <tag> <application>
//
// A host process for link tests, started afresh so that its TLS library
// starts inside the host link as in an application. With the configuration
// in <config dir> (zok_user.conf) and its private key's pass phrase, it asks
// device 0 for a work queue, hands it to the executor of <tag> for
// <application>, and sends the message "pause=60000": the executor answers
// it, then takes nothing for a minute. It sends one more message and prints
// "ready" once that one waits. When the connection breaks (the test ends the
// executor), the waiting message fails, and the host ends as an application
// that gives up on its device does: without giving the queue back.
// Exit codes: 0 the waiting message failed with 0xFFFF; 2 a start step
// failed; 3 it never completed; 4 it completed otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../host_test_support.h"
#include "offload_op_data.h"
#include "pass_phrase_source.h"
#include "zok_link_host_if.h"

namespace {

using ZokTest::Completion;

constexpr int kDevice = 0;
constexpr int kControlChannel = 0;
constexpr unsigned short kFailStatus = 0xFFFF;
// Longest wait for an answer, or for the failure once the test broke the connection.
constexpr auto kAnswerWait = std::chrono::seconds(30);
constexpr int kStartFailed = 2;
constexpr int kNeverFailed = 3;
constexpr int kOtherStatus = 4;

bool WaitCalled(const Completion& done)
{
    auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    while (done.calls.load() == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int Send(int channelId, void* bytes, size_t len, Completion& done)
{
    ZokLinkDataCtx ctx;
    ctx.hostVAddr = reinterpret_cast<uint64_t>(bytes);
    ctx.len = static_cast<int32_t>(len);
    ctx.callback = ZokTest::Record;
    ctx.ctx = &done;
    return ZokLinkSend(kDevice, channelId, ctx);
}

// The InitDevice operation message that hands the queue to the executor of tag.
std::vector<uint8_t> InitDevice(uint32_t queueId, uint32_t tag, const std::string& app)
{
    std::vector<uint8_t> message(Zok::Offload::Socket::kLinkMsgPayloadLen, 0);
    const uint32_t header[2] = {1, 1};
    memcpy(message.data(), header, sizeof(header));
    Zok::Offload::OffloadOpInitDeviceData record{};
    record.queueId = queueId;
    record.tag = tag;
    strncpy(record.appName, app.c_str(), sizeof(record.appName) - 1);
    memcpy(message.data() + sizeof(header), &record, sizeof(record));
    return message;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: link_test_host <config dir> <pass phrase> <tag> <application>\n");
        return kStartFailed;
    }
    setenv("ZOK_CONFIG_PATH", argv[1], 1);
    DataTest::UseFixedPassPhrase(argv[2]);
    if (ZokLinkHostInit() != 0) {
        return kStartFailed;
    }
    int queue = ZokLinkChannelCreate(kDevice);
    if (queue <= 0) {
        return kStartFailed;
    }
    std::vector<uint8_t> init = InitDevice(static_cast<uint32_t>(queue), static_cast<uint32_t>(atoi(argv[3])), argv[4]);
    Completion handed;
    if (Send(kControlChannel, init.data(), init.size(), handed) != 0 || handed.status.load() != 0) {
        return kStartFailed;
    }
    char pause[] = "pause=60000";
    Completion paused;
    if (Send(queue, pause, sizeof(pause), paused) != 0 || !WaitCalled(paused)) {
        return kStartFailed;
    }
    char waiting[] = "waiting";
    Completion failed;
    if (Send(queue, waiting, sizeof(waiting), failed) != 0) {
        return kStartFailed;
    }
    printf("ready\n");
    fflush(stdout);
    if (!WaitCalled(failed)) {
        return kNeverFailed;
    }
    return failed.status.load() == kFailStatus ? 0 : kOtherStatus;
}
