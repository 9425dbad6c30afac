// link_test_daemon <configuration directory> [--answer-timeout-ms N]
//                  [--handover-timeout-ms N] [--handshake-timeout-ms N]
//                  [--max-files N] [--work-dir <dir>] [--executor <program>]
//
// Starts the daemon side of the device link from the configuration directory
// the way the real daemon does (logs and "zok_offload.conf" there, the
// certificate directory resolved from it, TLS, white list and port from the
// configuration) and answers channel-0 messages until SIGTERM or SIGINT.
//
// A message is a NUL-terminated text command:
//   (anything else)  answered with status 0 and result 0x7A6F6B0000000000 + n,
//                    n counting the messages received, from 1;
//   "status=<N>"     the same with status N;
//   "silent"         never answered: the link answers it itself after its time-out;
//   "late=<N>"       answered as usual, but only N milliseconds after it arrived
//                    (after the link's own answer when N exceeds its time-out);
//   "reverse"        held until the next message arrives; the daemon then tries
//                    to answer the newer one first and answers this one with
//                    the link's result for that attempt (3: out of order);
//   "reload"         reloads the IP white list (ZokUpdateAddIpList) and answers
//                    with its result as a signed 64-bit value;
//   "region=<F>[,<S>]" registers a new region of S bytes (64 when not given)
//                    holding the bytes 0, 1, 2 ... (modulo 256) for bulk
//                    requests, with access kind F (0 read, 1 write, 2 both),
//                    and answers with its address (status: ZokLinkPropertySet's
//                    result when it fails);
//   "unregion=<A>"   removes the region at address A (decimal).
//   "owner=<Q>"      answers with ZokLinkQueueOwnerCheck of work queue Q for
//                    this message as a signed 64-bit result: 0 when Q was
//                    granted to the host that sent it;
//   "clean=<T>"      frees every id handed to the executor of tag T, as after
//                    that executor ended (ZokCleanExecutorChannel); result 0,
//                    or status 1 when no executor of that tag was started;
//   "adopt=<T>,<Q>"  takes work queue Q as one the executor of tag T still
//                    serves (ZokLinkAdoptChannel), as when it lists Q to a
//                    daemon started after it; result 0, or status 1 when no
//                    executor of that tag was started;
//   an InitDevice message (offload operation 1) hands the queue it names to
//                    a test executor (link_test_executor, beside this program,
//                    or the "--executor" program) of its tag, started on first
//                    use, and is answered with status 0 and result 0, or status
//                    1 and the failing result. Tag 0 gets a fresh tag (from
//                    2147483645 downwards) and so an executor of its own.
// The options shorten the link's own time-outs for tests; "--max-files N"
// limits the daemon's open descriptors to N; "--work-dir <dir>"
// makes the daemon run in dir once started (the device layout around it:
// "../IPCSocket", "../zok_user"), its configuration staying where it is. Prints "ready" once
// listening; exits 1 when the link does not start, 0 after a signal.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device_target.h"
#include "link_test_hand_over.h"
#include "log_message.h"
#include "zok_common_config.h"
#include "zok_common_ipc.h"
#include "zok_link_target_if.h"
#include "zok_log.h"

namespace {

using Zok::Offload::Socket::Device::Api::V1::AddrProperty;
using Zok::Offload::Socket::Device::Api::V1::DaemonChannelTy;
using Zok::Offload::Socket::Device::Api::V1::DeviceTarget;

volatile std::sig_atomic_t g_stop = 0;
// Written by the stop signal's handler, read by the thread that wakes the
// main loop from its wait on channel 0.
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    int savedErrno = errno;
    g_stop = 1;
    char byte = 1;
    (void)!write(g_stopPipe[1], &byte, 1);
    errno = savedErrno;
}

// A signal handler may not take the lock a wake-up needs: this thread does,
// once the handler has written the pipe. A plain POSIX thread: the start of a
// std::thread makes a virtual call, which the sanitizer build checks by
// probing memory through a pipe, and that fails (a false report that ends
// the daemon) when "--max-files" has let the connections take every
// descriptor by the time the thread runs.
void* WakeOnStop(void*)
{
    char byte = 0;
    while (read(g_stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ZokLinkRecvWake(0);
    return nullptr;
}

// "zok" in the top bytes, so a client can tell the test daemon's results apart.
constexpr uint64_t resultBase = 0x7A6F6B0000000000ULL;
// The main loop's wait when it has nothing to do: until a message, a close
// report or the stop wakes it.
constexpr uint32_t noLimitMs = UINT32_MAX;
// An answer refused because an older message still waits is tried again
// this often: nothing tells when the link answers that one itself.
constexpr uint32_t blockedRetryMs = 10;
// A check pass of the link every this many receive-loop passes once the
// time-outs are shortened (an idle pass waits 20 ms).
constexpr uint32_t shortCheckPasses = 5;

class Responder {
public:
    // An answer that is ready at once, in its place among the others.
    void Queue(void* ctx, uint64_t result, uint16_t status)
    {
        ++arrivals;
        pending.push_back(Answer{ctx, result, status, Clock::now()});
    }

    void OnMessage(const std::string& text, void* ctx)
    {
        ++arrivals;
        if (text == "silent") {
            return;
        }
        if (text == "reverse") {
            held = ctx;
            return;
        }
        Answer answer{ctx, resultBase + arrivals, 0, Clock::now()};
        if (text.rfind("late=", 0) == 0) {
            answer.notBefore += std::chrono::milliseconds(std::strtol(text.c_str() + std::strlen("late="), nullptr, 10));
        } else if (text == "reload") {
            answer.result = static_cast<uint64_t>(static_cast<int64_t>(ZokUpdateAddIpList()));
        } else if (text.rfind("region=", 0) == 0) {
            char* sizeText = nullptr;
            auto flag = static_cast<uint32_t>(std::strtoul(text.c_str() + std::strlen("region="), &sizeText, 10));
            int32_t size = *sizeText == ',' ? static_cast<int32_t>(std::strtol(sizeText + 1, nullptr, 10)) : regionSize;
            answer = AddRegion(ctx, flag, size);
        } else if (text.rfind("owner=", 0) == 0) {
            int queue = static_cast<int>(std::strtol(text.c_str() + std::strlen("owner="), nullptr, 10));
            answer.result = static_cast<uint64_t>(static_cast<int64_t>(ZokLinkQueueOwnerCheck(queue, ctx)));
        } else if (text.rfind("unregion=", 0) == 0) {
            AddrProperty removal{std::strtoull(text.c_str() + std::strlen("unregion="), nullptr, 10), 0, 0};
            answer.status = static_cast<uint16_t>(ZokLinkPropertySet(ZOK_PROPERTY_DEL_REGION, &removal, sizeof(removal)));
        }
        if (text.rfind("status=", 0) == 0) {
            answer.status = static_cast<uint16_t>(std::strtoul(text.c_str() + std::strlen("status="), nullptr, 10));
        }
        if (held != nullptr) {
            int refused = ZokLinkFillCompletion(0, ctx, answer.result, answer.status);
            pending.push_back(Answer{held, static_cast<uint64_t>(refused), 0, Clock::now()});
            held = nullptr;
            if (refused == 0) {
                return;
            }
        }
        pending.push_back(answer);
    }

    // Answers in arrival order, each once its time has come; an answer
    // refused with 3 waits behind a message that is still unanswered (until
    // the link answers that one); one whose message the link answered
    // already is dropped.
    void Flush()
    {
        blocked = false;
        while (!pending.empty() && pending.front().notBefore <= Clock::now()) {
            const Answer& answer = pending.front();
            int ret = ZokLinkFillCompletion(0, answer.ctx, answer.result, answer.status);
            if (ret == ZOK_LINK_ANSWER_OUT_OF_ORDER) {
                blocked = true;
                return;
            }
            if (ret != 0 && ret != Zok::Offload::Socket::Device::Api::V1::ZOK_LINK_ANSWER_NOT_WAITING) {
                std::fprintf(stderr, "link_test_daemon: answer failed: %d\n", ret);
            }
            pending.pop_front();
        }
    }

    // How long the loop may wait for a message before Flush has work again.
    uint32_t WaitMs() const
    {
        if (blocked) {
            return blockedRetryMs;
        }
        if (pending.empty()) {
            return noLimitMs;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().notBefore - Clock::now());
        return static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, noLimitMs));
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Answer {
        void* ctx;
        uint64_t result;
        uint16_t status;
        Clock::time_point notBefore;
    };
    // Bytes of a test region unless the command gives its size.
    static constexpr int32_t regionSize = 64;

    Answer AddRegion(void* ctx, uint32_t flag, int32_t size)
    {
        regions.emplace_back(new uint8_t[static_cast<size_t>(std::max(size, 1))]);
        uint8_t* region = regions.back().get();
        for (int32_t i = 0; i < size; ++i) {
            region[i] = static_cast<uint8_t>(i);
        }
        AddrProperty record{reinterpret_cast<uint64_t>(region), size, flag};
        int ret = ZokLinkPropertySet(ZOK_PROPERTY_ADD_REGION, &record, sizeof(record));
        return Answer{ctx, record.addr, static_cast<uint16_t>(ret), Clock::now()};
    }

    std::vector<std::unique_ptr<uint8_t[]>> regions;
    uint64_t arrivals = 0;
    void* held = nullptr;
    std::deque<Answer> pending;
    // The oldest answer was refused: an older message still waits.
    bool blocked = false;
};

// Close reports of the attached executors, each freeing its channel id. A
// thread per executor waits for them (the IPC receive waits on its socket)
// and wakes the main loop, which sleeps on channel 0 and never waits for IPC.
class CloseReports {
public:
    CloseReports() = default;
    CloseReports(const CloseReports&) = delete;
    CloseReports& operator=(const CloseReports&) = delete;
    ~CloseReports()
    {
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // Starts waiting for the reports of an IPC channel, once per channel.
    void Watch(int ipcId)
    {
        if (watched.insert(ipcId).second) {
            threads.emplace_back([this, ipcId] { Wait(ipcId); });
        }
    }

    // The reports that came since the last call go to the link. Never waits.
    void Deliver()
    {
        std::vector<std::pair<int, int>> closed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed.swap(reports);
        }
        for (const auto& [ipcId, channelId] : closed) {
            ZokLinkRecvClose(ipcId, channelId);
        }
    }

private:
    // Ends when the IPC connection ends or at the daemon's end (each receive
    // returns within the IPC layer's wait).
    void Wait(int ipcId)
    {
        while (!stop) {
            Zok::ExecutorLinkMsg report;
            int got = Zok::ZokCommonIPCRecv(ipcId, Zok::EXECUTOR_LINK_MSG, report, Zok::IPC_FRAME_SIZE);
            if (got < 0) {
                return;
            }
            if (got == Zok::IPC_FRAME_SIZE) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    reports.emplace_back(ipcId, static_cast<int>(report.channelId));
                }
                ZokLinkRecvWake(0);
            }
        }
    }

    std::set<int> watched;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    // (IPC channel, channel id) not yet given to the link.
    std::vector<std::pair<int, int>> reports;
    std::mutex mutex;
};

// Where the daemon runs once started; empty: its configuration folder.
std::string g_workDir;
// The executor program; empty: link_test_executor beside this program.
std::string g_executorProgram;

bool ParseOptions(int argc, char** argv, DaemonChannelTy::TimeOutPolicy& policy, bool& changed)
{
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--work-dir") {
            g_workDir = argv[i + 1];
            continue;
        }
        if (name == "--executor") {
            g_executorProgram = argv[i + 1];
            continue;
        }
        if (name == "--max-files") {
            auto files = static_cast<rlim_t>(std::strtoul(argv[i + 1], nullptr, 10));
            rlimit limit{files, files};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                return false;
            }
            continue;
        }
        long value = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--answer-timeout-ms") {
            policy.answerTimeOutMs = value;
        } else if (name == "--handover-timeout-ms") {
            policy.handOverTimeOutMs = value;
        } else if (name == "--handshake-timeout-ms") {
            policy.handshakeTimeout = std::chrono::milliseconds(value);
        } else {
            return false;
        }
        changed = true;
    }
    return argc % 2 == 0;
}

void Serve(const std::string& executorProgram)
{
    Responder responder;
    ZokTest::LinkTestHandOver handOver(executorProgram, g_stop);
    // Ends (its threads joined) before the hand-over stops the executors and the IPC channels.
    CloseReports closeReports;
    handOver.OnAttached([&closeReports](int ipcId) { closeReports.Watch(ipcId); });
    while (g_stop == 0) {
        char buffer[Zok::Offload::Socket::kLinkMsgPayloadLen + 1] = {};
        ZokLinkData data{buffer, Zok::Offload::Socket::kLinkMsgPayloadLen};
        void* ctx = nullptr;
        int got = ZokLinkRecv(0, data, ctx);
        if (got > 0 && ZokTest::LinkTestHandOver::IsInitDevice(reinterpret_cast<const uint8_t*>(buffer))) {
            int64_t ret = handOver.InitDevice(reinterpret_cast<const uint8_t*>(buffer));
            responder.Queue(ctx, static_cast<uint64_t>(ret), ret == 0 ? 0 : 1);
        } else if (got > 0 && std::strncmp(buffer, "clean=", std::strlen("clean=")) == 0) {
            int64_t ret = handOver.Clean(std::atoi(buffer + std::strlen("clean=")));
            responder.Queue(ctx, static_cast<uint64_t>(ret), ret == 0 ? 0 : 1);
        } else if (got > 0 && std::strncmp(buffer, "adopt=", std::strlen("adopt=")) == 0) {
            const char* tag = buffer + std::strlen("adopt=");
            const char* queue = std::strchr(tag, ',');
            int64_t ret = queue != nullptr ? handOver.Adopt(std::atoi(tag), std::atoi(queue + 1)) : -1;
            responder.Queue(ctx, static_cast<uint64_t>(ret), ret == 0 ? 0 : 1);
        } else if (got > 0) {
            responder.OnMessage(std::string(buffer), ctx);
        }
        closeReports.Deliver();
        responder.Flush();
        if (got <= 0) {
            ZokLinkRecvWait(0, responder.WaitMs());
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    DaemonChannelTy::TimeOutPolicy policy;
    bool changed = false;
    if (argc < 2 || !ParseOptions(argc, argv, policy, changed)) {
        std::fprintf(stderr,
                     "usage: link_test_daemon <config dir> [--answer-timeout-ms N] [--handover-timeout-ms N]"
                     " [--handshake-timeout-ms N] [--max-files N] [--work-dir <dir>]"
                     " [--executor <program>]\n");
        return 2;
    }
    // Resolved before the first chdir: either name may be relative.
    std::string self = argv[0];
    std::string executorProgram = std::filesystem::absolute(
        g_executorProgram.empty() ? self.substr(0, self.find_last_of('/') + 1) + "link_test_executor" : g_executorProgram);
    if (setenv("ZOK_CONFIG_PATH", argv[1], 1) != 0 || chdir(argv[1]) != 0) {
        std::perror("link_test_daemon: configuration directory");
        return 1;
    }
    if (pipe2(g_stopPipe, O_CLOEXEC) != 0) {
        std::perror("link_test_daemon: stop pipe");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);

    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_PROCESS);
    if (!Zok::ZokCommonConfigInit(Zok::CONFIG_READ_DAEMON) || ZokLinkInit() != 0 ||
        ZokLinkTargetInit(ZOK_LINK_ROLE_DAEMON) != 0) {
        std::fprintf(stderr, "link_test_daemon: link start-up failed (see service.log)\n");
        ZokLinkDel();
        Logging::FlushAll();
        return 1;
    }
    if (changed) {
        policy.checkPasses = shortCheckPasses;
        DeviceTarget::GetDeviceTargetPtr()->GetDaemonChannel()->SetTimeOutPolicy(policy);
    }
    if (!g_workDir.empty() && chdir(g_workDir.c_str()) != 0) {
        std::perror("link_test_daemon: work directory");
        ZokLinkDel();
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    pthread_t stopWaker;
    if (pthread_create(&stopWaker, nullptr, WakeOnStop, nullptr) != 0) {
        std::fprintf(stderr, "link_test_daemon: no thread for the stop\n");
        ZokLinkDel();
        return 1;
    }
    Serve(executorProgram);
    pthread_join(stopWaker, nullptr);
    ZokLinkDel();
    Logging::FlushAll();
    return 0;
}
