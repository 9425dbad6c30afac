// host_call_bench [rounds] [calls per round]: the host runtime's own cost on
// the null offloaded call. A program run by hand, not a test.
//
// Against the scripted device (offload_test_device, on a free port of
// 127.0.0.1, without TLS), three measures run one after the other in every
// round, so a change of the machine's load falls on all alike:
//   link      the floor: a FuncRun message of the null function sent with
//             ZokLinkSend on a work queue of its own, the caller blocked on a
//             condition variable until the link's callback wakes it, as the
//             runtime's waiters are
//   direct    ZokOffloadRun(NULL, null function): the synchronous form
//   stream    ZokOffloadRun(stream, null function) + ZokStreamSynchronize
// Printed: the median of each round's median per call, and of each round's
// ratio to the floor. The end-to-end benchmark against a plain TLS round trip
// belongs to the daemon's benchmark.
#include <libgen.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link_test_daemon_process.h"
#include "offload_op_message.h"
#include "offload_test_device.h"
#include "temp_dir.h"
#include "version_record.h"
#include "zok_host_offload_if.h"
#include "zok_link_host_if.h"

namespace {

using namespace Zok::Offload;
using Clock = std::chrono::steady_clock;

// One request of the floor: the caller sleeps until the link's callback.
struct Waiter {
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
    uint16_t status = 0;

    static void Callback(void* user, unsigned short status, unsigned long /* result */)
    {
        auto* waiter = static_cast<Waiter*>(user);
        std::lock_guard<std::mutex> guard(waiter->lock);
        waiter->answered = true;
        waiter->status = status;
        waiter->done.notify_one();
    }
};

// A work queue of the device opened with the link alone, served after an
// InitDevice on channel 0, and a null call on it.
class LinkFloor {
public:
    bool Open()
    {
        device = ZokLinkAddDevice("127.0.0.1");
        queue = device >= 0 ? ZokLinkChannelCreate(device) : -1;
        if (queue < 0) {
            return false;
        }
        OffloadOpInitDeviceData record{};
        record.version = GetVersionRecord();
        record.queueId = static_cast<uint32_t>(queue);
        record.deviceType = 1;
        if (SetAppName(record, "floor") != ZOK_SUCCESS || !Exchange(0, OFFLOAD_OP_INIT_DEVICE, &record, sizeof(record))) {
            return false;
        }
        return true;
    }

    bool NullCall()
    {
        RunData run{0, HostTest::FUNC_NULL};
        return Exchange(queue, OFFLOAD_OP_FUNC_RUN, &run, sizeof(run));
    }

private:
    bool Exchange(int channel, uint32_t type, const void* data, uint32_t size)
    {
        OffloadOpMessage* message = nullptr;
        if (Create(size, type, message) != ZOK_SUCCESS) {
            return false;
        }
        std::memcpy(message->Data(), data, size);
        Waiter waiter;
        ZokLinkDataCtx ctx;
        ctx.hostVAddr = reinterpret_cast<uint64_t>(message);
        ctx.len = static_cast<int32_t>(sizeof(OffloadOpMessage) + size);
        ctx.callback = Waiter::Callback;
        ctx.ctx = &waiter;
        bool sent = ZokLinkSend(device, channel, ctx) == 0;
        Free(message);
        if (!sent) {
            return false;
        }
        std::unique_lock<std::mutex> guard(waiter.lock);
        waiter.done.wait(guard, [&] { return waiter.answered; });
        return waiter.status == 0;
    }

    int device = -1;
    int queue = -1;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The median time of one call, in microseconds; 0 when a call failed.
double MeasureRound(const std::function<bool()>& call, int calls)
{
    std::vector<double> times;
    times.reserve(static_cast<size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        if (!call()) {
            return 0;
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return Median(times);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (std::getenv("ZOK_TEST_BIN_DIR") == nullptr) {
        std::string self = argv[0];
        setenv("ZOK_TEST_BIN_DIR", dirname(self.data()), 1);
    }
    ZokTest::TempDir deviceDir;
    ZokTest::TempDir hostDir;
    int port = ZokTest::FreePort();
    std::string portText = std::to_string(port);
    deviceDir.Write("zok_offload.conf", "{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " + portText +
                                            ", \"target_tls_switch\": 0, \"ip_white_list_switch\": 0}");
    ZokTest::TestDaemon device(deviceDir.Path(), "offload_test_device");
    if (!device.Start()) {
        std::fprintf(stderr, "host_call_bench: the scripted device did not start\n");
        return 1;
    }
    hostDir.Write("zok_user.conf", "{\"offload_iplist\": \"127.0.0.1\", \"communication_port\": " + portText +
                                       ", \"host_tls_switch\": 0}");
    setenv("ZOK_CONFIG_PATH", hostDir.Path().c_str(), 1);

    ZokDeviceHandle handle = nullptr;
    ZokCtxHandle ctx = nullptr;
    ZokStreamKey stream = nullptr;
    LinkFloor floor;
    if (ZokDeviceGetFromIp("127.0.0.1", &handle) != ZOK_SUCCESS || ZokCtxCreate(handle, &ctx) != ZOK_SUCCESS ||
        ZokStreamCreate(&stream) != ZOK_SUCCESS || !floor.Open()) {
        std::fprintf(stderr, "host_call_bench: set-up failed\n");
        return 1;
    }
    const ZokFunc null = HostTest::FUNC_NULL;
    std::function<bool()> measures[] = {
        [&] { return floor.NullCall(); },
        [&] { return ZokOffloadRun(nullptr, null, nullptr, 0) == ZOK_SUCCESS; },
        [&] {
            return ZokOffloadRun(stream, null, nullptr, 0) == ZOK_SUCCESS &&
                   ZokStreamSynchronize(stream) == ZOK_SUCCESS;
        },
    };
    const char* names[] = {"link", "direct", "stream"};
    std::vector<double> medians[3];
    std::vector<double> ratios[3];
    for (int round = 0; round < rounds; ++round) {
        double round_us[3] = {};
        for (int m = 0; m < 3; ++m) {
            round_us[m] = MeasureRound(measures[m], calls);
            if (round_us[m] == 0) {
                std::fprintf(stderr, "host_call_bench: a %s call failed\n", names[m]);
                return 1;
            }
            medians[m].push_back(round_us[m]);
            ratios[m].push_back(round_us[m] / round_us[0]);
        }
        if (std::getenv("HOST_CALL_BENCH_ROUNDS") != nullptr) {
            std::printf("round %d: link %.1f us, direct %.1f us, stream %.1f us\n", round, round_us[0], round_us[1],
                        round_us[2]);
        }
    }
    std::printf("null call, %d rounds of %d calls (median of the rounds' medians):\n", rounds, calls);
    for (int m = 0; m < 3; ++m) {
        std::printf("  %-7s %8.1f us   %5.2fx the link\n", names[m], Median(medians[m]), Median(ratios[m]));
    }
    (void)ZokStreamRelease(stream);
    (void)ZokCtxRelease(ctx);
    return 0;
}
