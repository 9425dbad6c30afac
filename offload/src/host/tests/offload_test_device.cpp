// offload_test_device <configuration directory>
//
// A scripted device for the host runtime's tests: the daemon and the executor
// roles of the device link in one process, started from the configuration
// directory ("zok_offload.conf": listen_ip, communication_port, TLS and white
// list switches), speaking the offload operations the way the device does,
// with behaviour chosen by what the host sends. Prints "ready" once
// listening; ends on SIGTERM or SIGINT.
//
// Channel 0:
//   InitDevice     starts serving the work queue it names and answers 0 with
//                  the device's version record; application name "refuse":
//                  answered 2204 and no queue is served. The record is logged
//                  as "InitDevice record " + 256 hex digits. The daemon role
//                  hands the queue's connection to the executor role over a
//                  local IPC socket, as a daemon hands it to an executor
//                  process; when the host closes the queue, the executor role
//                  ends it and the daemon role takes the id back, logged as
//                  "queue " + id + " given back".
//   GetDeviceInfo  answered with the version check's status and the record.
//   anything else  answered 1004.
// A work queue (multi-packet messages are joined first; every operation is
// logged as "op " + type + " size " + data size + " queue " + id):
//   Alloc          a block of the device's memory (one registered region);
//                  size 0x7FFF0000 is answered 0 with address 0.
//   Free, Heartbeat, Destroy   answered 0.
//   MemExchange    copies inside the region: 0, or 2006 outside it.
//   GetFunc        the address of a function of the table below, 2407 for
//                  another name; a name that starts "zok_long_" finds
//                  zok_sum.
//   FuncRun        calls a function of the table: 2415 for another address;
//                  FUNC_HOLD (0x1006) is answered only when FUNC_RELEASE
//                  (0x1007) comes on the same queue, just before its own answer.
//   LoadImage      the upload handshake: a C image or a jar of non-zero size
//                  not received yet is asked for with 2411 or 2412 and the
//                  address of a receive buffer; bytes whose SHA-256 is not the
//                  record's are asked for again (2413 after 8 tries); then 0
//                  with the address of a 256-byte entry table holding 0..255.
//                  A C image of size 0 is answered 2405.
// Functions:
//   zok_null       result 0.
//   zok_sum        result: the argument count plus the sum of the arguments.
//   zok_fail       status: the first argument.
//   zok_sleep      answers after the first argument's milliseconds.
//   zok_silent     never answers, nor anything after it on this queue.
//   zok_region     result: the address of the device's memory (96 MiB).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_channel.h"
#include "log_message.h"
#include "multi_packet_join_table.h"
#include "offload_op_check.h"
#include "offload_op_message.h"
#include "offload_test_device.h"
#include "version_record.h"
#include "zok_common_config.h"
#include "zok_common_ipc.h"
#include "zok_link_target_if.h"
#include "zok_log.h"

namespace {

using namespace Zok::Offload;
using Zok::Offload::Socket::Device::Api::V1::AddrProperty;
using Zok::Offload::Socket::Device::Api::V1::regionReadWrite;

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");

void OnStopSignal(int)
{
    g_stop = true;
}

using namespace HostTest;

constexpr uint64_t kRegionSize = kTestDeviceMemory;
constexpr uint64_t kAllocAlign = 64;
constexpr uint32_t kAllocZeroAnswer = 0x7FFF0000;
constexpr uint64_t kEntryTableSize = 256;
constexpr int kImageTries = 8;
// How long an idle receive waits before it looks at the stop flag again.
constexpr uint32_t kIdleWaitMs = 100;

const std::map<std::string, uint64_t> kFunctions = {
    {"zok_null", FUNC_NULL}, {"zok_sum", FUNC_SUM},       {"zok_fail", FUNC_FAIL},
    {"zok_sleep", FUNC_SLEEP}, {"zok_silent", FUNC_SILENT}, {"zok_region", FUNC_REGION},
};

std::string Hex(const void* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// The device's memory: one region the link lets bulk requests touch, handed
// out from the front.
class DeviceMemory {
public:
    DeviceMemory() : bytes(new uint8_t[kRegionSize]())
    {
        record = AddrProperty{reinterpret_cast<uint64_t>(bytes.get()), static_cast<int32_t>(kRegionSize),
                              regionReadWrite};
        ZokLinkPropertySet(ZOK_PROPERTY_ADD_REGION, &record, sizeof(record));
    }
    ~DeviceMemory() { ZokLinkPropertySet(ZOK_PROPERTY_DEL_REGION, &record, sizeof(record)); }

    // Address of a new block, 0 when the region is used up.
    uint64_t Alloc(uint64_t size)
    {
        std::lock_guard<std::mutex> guard(lock);
        uint64_t start = (used + kAllocAlign - 1) / kAllocAlign * kAllocAlign;
        if (size > kRegionSize || start > kRegionSize - size) {
            return 0;
        }
        used = start + size;
        return record.addr + start;
    }

    bool Holds(uint64_t addr, uint64_t size) const
    {
        return addr >= record.addr && size <= kRegionSize && addr - record.addr <= kRegionSize - size;
    }

    uint64_t Base() const { return record.addr; }
    uint8_t* At(uint64_t addr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr)); }

private:
    std::unique_ptr<uint8_t[]> bytes;
    AddrProperty record{};
    std::mutex lock;
    uint64_t used = 0;
};

DeviceMemory* g_memory = nullptr;

// The two ends of one local IPC socket in this process: the daemon role hands
// a work queue's connection over it to the executor role, and the executor
// role reports the queue's end back, as between a daemon and an executor.
// The library names the socket relative to the working directory: the
// daemon's end from <dir>/ipc/d, the executor's from <dir>/ipc/e/x, so both
// come to <dir>/ipc/IPCSocket.
struct HandOver {
    int daemonEnd = -1;
    int executorEnd = -1;

    // Opens both ends below the working directory.
    bool Open()
    {
        char cwd[PATH_MAX] = {};
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            return false;
        }
        const std::string dir = cwd;
        const std::string root = dir + "/ipc";
        for (const std::string& sub : {root, root + "/d", root + "/e", root + "/e/x"}) {
            if (mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
        std::string user = "zok";
        constexpr int kTag = 1;
        bool opened = Zok::ZokCommonIPCInit() == 0 && chdir((root + "/d").c_str()) == 0 &&
                      (daemonEnd = Zok::ZokCommonIPCCreate(user, kTag)) >= 0 && chdir((root + "/e/x").c_str()) == 0 &&
                      (executorEnd = Zok::ZokCommonIPCGet(user, kTag)) >= 0;
        return chdir(dir.c_str()) == 0 && opened;
    }

    // The executor role takes the connection the daemon role granted for id.
    bool Take(int id) const
    {
        return ZokLinkSendHandle(daemonEnd, id) == 0 && ZokLinkRecvHandle(executorEnd, id) == 0 &&
               ZokLinkResInit(id) == 0;
    }

    // Ends the queue, then gives the id back: never before the queue's
    // channel is gone, so a host granted the id again finds it whole.
    void GiveBack(int id) const
    {
        ZokLinkResUninit(id);
        Zok::ExecutorLinkMsg report;
        (void)Zok::ZokCommonIPCRecv(daemonEnd, Zok::EXECUTOR_LINK_MSG, report, Zok::IPC_FRAME_SIZE);
        ZokLinkRecvClose(daemonEnd, id);
        ZOK_LOG_INFO << "queue " << id << " given back";
        Logging::FlushAll();
    }
};

HandOver g_handOver;

struct Answer {
    uint16_t status;
    uint64_t result;
};

// One image slot of the upload handshake.
struct ImageSlot {
    bool loaded = false;
    uint64_t buffer = 0;
    int tries = 0;
};

class Queue {
public:
    explicit Queue(int id) : id(id) {}

    void Serve()
    {
        MultiPacketJoinTable joins;
        while (!g_stop) {
            uint8_t buffer[kLinkMessageSize + 1] = {};
            ZokLinkData data{buffer, kLinkMessageSize};
            void* ctx = nullptr;
            int got = ZokLinkRecv(id, data, ctx);
            if (got < 0) {
                break;
            }
            if (got == 0) {
                (void)ZokLinkRecvWait(id, kIdleWaitMs);
                continue;
            }
            auto* header = reinterpret_cast<OffloadOpMessage*>(buffer);
            if (header->offloadOpType < kMultiPacketTypeOffset) {
                Handle(header->offloadOpType, header->Data(), kLinkMessageSize - kOpHeaderSize, ctx);
                continue;
            }
            std::unique_ptr<JoinedMessage> joined;
            ZokOffloadStatus status = joins.Receive(buffer, kLinkMessageSize, joined);
            if (status != ZOK_SUCCESS) {
                Reply(ctx, Answer{static_cast<uint16_t>(status), 0});
            } else if (joined != nullptr) {
                Handle(joined->Message()->offloadOpType, joined->Data(), joined->capacity, ctx);
            }
        }
        g_handOver.GiveBack(id);
    }

private:
    void Reply(void* ctx, const Answer& answer)
    {
        if (!silent) {
            ZokLinkFillCompletion(id, ctx, answer.result, answer.status);
        }
    }

    void Handle(uint32_t type, uint8_t* data, uint64_t size, void* ctx)
    {
        ZOK_LOG_INFO << "op " << type << " size " << size << " queue " << id;
        Logging::FlushAll();
        if (CheckOpData(type, data, size) != ZOK_SUCCESS) {
            Reply(ctx, Answer{ZOK_ERROR_INVALID_ARGUMENT, 0});
            return;
        }
        switch (type) {
            case OFFLOAD_OP_ALLOC:
                return Reply(ctx, Alloc(*reinterpret_cast<AllocData*>(data)));
            case OFFLOAD_OP_MEM_EXCHANGE:
                return Reply(ctx, Exchange(*reinterpret_cast<MemExchangeData*>(data)));
            case OFFLOAD_OP_GET_FUNC:
                return Reply(ctx, GetFunc(*reinterpret_cast<GetFuncData*>(data)));
            case OFFLOAD_OP_FUNC_RUN:
                return RunCall(*reinterpret_cast<RunData*>(data), ctx);
            case OFFLOAD_OP_LOAD_IMAGE:
                return Reply(ctx, LoadImage(*reinterpret_cast<LoadImageData*>(data)));
            case OFFLOAD_OP_FREE:
            case OFFLOAD_OP_DESTROY:
            case OFFLOAD_OP_HEARTBEAT:
                return Reply(ctx, Answer{ZOK_SUCCESS, 0});
            default:
                return Reply(ctx, Answer{ZOK_ERROR_INVALID_OPERATION, 0});
        }
    }

    Answer Alloc(const AllocData& record)
    {
        auto size = static_cast<int32_t>(record.size & 0xFFFFFFFF);
        if (static_cast<uint32_t>(size) == kAllocZeroAnswer) {
            return Answer{ZOK_SUCCESS, 0};
        }
        uint64_t addr = size > 0 ? g_memory->Alloc(static_cast<uint64_t>(size)) : 0;
        return addr != 0 ? Answer{ZOK_SUCCESS, addr} : Answer{ZOK_ERROR_DEVICE_ALLOC, 0};
    }

    Answer Exchange(const MemExchangeData& record)
    {
        if (record.dstLen < record.srcLen || !g_memory->Holds(record.dstAddr, record.srcLen) ||
            !g_memory->Holds(record.srcAddr, record.srcLen)) {
            return Answer{ZOK_ERROR_MEM_EXCHANGE, 0};
        }
        std::memmove(g_memory->At(record.dstAddr), g_memory->At(record.srcAddr), record.srcLen);
        return Answer{ZOK_SUCCESS, 0};
    }

    Answer GetFunc(const GetFuncData& record)
    {
        std::string name(record.FuncName(), record.len);
        ZOK_LOG_INFO << "GetFunc " << name;
        Logging::FlushAll();
        if (name.rfind("zok_long_", 0) == 0) {
            return Answer{ZOK_SUCCESS, FUNC_SUM};
        }
        auto found = kFunctions.find(name);
        return found != kFunctions.end() ? Answer{ZOK_SUCCESS, found->second} : Answer{ZOK_ERROR_FUNC_NOT_FOUND, 0};
    }

    void RunCall(const RunData& record, void* ctx)
    {
        if (record.funcPtr == FUNC_HOLD) {
            held.push_back(ctx);
            return;
        }
        if (record.funcPtr == FUNC_RELEASE) {
            for (void* call : held) {
                Reply(call, Answer{ZOK_SUCCESS, 0});
            }
            held.clear();
        }
        Reply(ctx, Run(record));
    }

    Answer Run(const RunData& record)
    {
        const uint64_t* args = record.Args();
        uint64_t first = record.argNum > 0 ? args[0] : 0;
        switch (record.funcPtr) {
            case FUNC_NULL:
                return Answer{ZOK_SUCCESS, 0};
            case FUNC_SUM: {
                uint64_t sum = record.argNum;
                for (uint64_t i = 0; i < record.argNum; ++i) {
                    sum += args[i];
                }
                return Answer{ZOK_SUCCESS, sum};
            }
            case FUNC_FAIL:
                return Answer{static_cast<uint16_t>(first), 0};
            case FUNC_SLEEP:
                std::this_thread::sleep_for(std::chrono::milliseconds(first));
                return Answer{ZOK_SUCCESS, 0};
            case FUNC_SILENT:
                silent = true;
                return Answer{ZOK_SUCCESS, 0};
            case FUNC_REGION:
                return Answer{ZOK_SUCCESS, g_memory->Base()};
            case FUNC_RELEASE:
                return Answer{ZOK_SUCCESS, 0};
            default:
                return Answer{ZOK_ERROR_UNKNOWN_FUNC, 0};
        }
    }

    // One image of the handshake: 0 once loaded, else the status to answer.
    Answer LoadSlot(const ImageInfoTy& info, ImageSlot& slot, uint16_t askStatus)
    {
        if (slot.loaded) {
            return Answer{ZOK_SUCCESS, 0};
        }
        if (slot.buffer != 0) {
            unsigned char md[kDigestLen] = {};
            GenMessageDigest(DataRange{g_memory->At(slot.buffer), info.size}, md);
            if (std::memcmp(md, info.md, kDigestLen) == 0) {
                slot.loaded = true;
                return Answer{ZOK_SUCCESS, 0};
            }
        }
        if (++slot.tries > kImageTries) {
            return Answer{ZOK_ERROR_IMAGE_RETRIES, 0};
        }
        if (slot.buffer == 0) {
            slot.buffer = g_memory->Alloc(info.size);
        }
        return slot.buffer != 0 ? Answer{askStatus, slot.buffer} : Answer{ZOK_ERROR_DEVICE_ALLOC, 0};
    }

    Answer LoadImage(const LoadImageData& record)
    {
        const ImageInfoTy& cImage = record.images[kImageInfoCImage];
        const ImageInfoTy& jar = record.images[kImageInfoJar];
        ZOK_LOG_INFO << "LoadImage c size " << cImage.size << " num " << cImage.num << " jar size " << jar.size
                     << " jar name " << jar.name;
        if (static_cast<int32_t>(cImage.size) < 1) {
            return Answer{ZOK_ERROR_IMAGE_LOAD, 0};
        }
        Answer answer = LoadSlot(cImage, cSlot, ZOK_LOAD_IMAGE_SEND_C);
        if (answer.status == ZOK_SUCCESS && jar.size > 0) {
            answer = LoadSlot(jar, jarSlot, ZOK_LOAD_IMAGE_SEND_JAR);
        }
        if (answer.status != ZOK_SUCCESS) {
            return answer;
        }
        if (entries == 0) {
            entries = g_memory->Alloc(kEntryTableSize);
            for (uint64_t i = 0; i < kEntryTableSize; ++i) {
                g_memory->At(entries)[i] = static_cast<uint8_t>(i);
            }
        }
        return Answer{ZOK_SUCCESS, entries};
    }

    int id;
    bool silent = false;
    // Calls of FUNC_HOLD waiting for their answer.
    std::vector<void*> held;
    ImageSlot cSlot;
    ImageSlot jarSlot;
    uint64_t entries = 0;
};

Answer InitDevice(const OffloadOpInitDeviceData& record, std::vector<std::thread>& queues)
{
    ZOK_LOG_INFO << "InitDevice record " << Hex(&record, sizeof(record));
    Logging::FlushAll();
    uint64_t version = VersionToData64(GetVersionRecord());
    if (std::strcmp(record.appName, "refuse") == 0) {
        return Answer{ZOK_ERROR_USER_NOT_CONFIGURED, 0};
    }
    ZokOffloadStatus checked = CheckVersionCompatible(record.version, GetVersionRecord());
    if (checked != ZOK_SUCCESS) {
        return Answer{static_cast<uint16_t>(checked), version};
    }
    int id = static_cast<int>(record.queueId);
    if (!g_handOver.Take(id)) {
        return Answer{ZOK_ERROR_QUEUE_SETUP, 0};
    }
    queues.emplace_back([id] { Queue(id).Serve(); });
    return Answer{ZOK_SUCCESS, version};
}

void ServeControl()
{
    std::vector<std::thread> queues;
    while (!g_stop) {
        uint8_t buffer[kLinkMessageSize + 1] = {};
        ZokLinkData data{buffer, kLinkMessageSize};
        void* ctx = nullptr;
        int got = ZokLinkRecv(0, data, ctx);
        if (got <= 0) {
            (void)ZokLinkRecvWait(0, kIdleWaitMs);
            continue;
        }
        auto* header = reinterpret_cast<OffloadOpMessage*>(buffer);
        Answer answer{ZOK_ERROR_INVALID_OPERATION, 0};
        if (header->offloadOpType == OFFLOAD_OP_INIT_DEVICE &&
            CheckOpData(OFFLOAD_OP_INIT_DEVICE, header->Data(), kLinkMessageSize - kOpHeaderSize) == ZOK_SUCCESS) {
            answer = InitDevice(*reinterpret_cast<OffloadOpInitDeviceData*>(header->Data()), queues);
        } else if (header->offloadOpType == OFFLOAD_OP_GET_DEVICE_INFO) {
            VersionRecord host{};
            std::memcpy(&host, header->Data(), sizeof(host));
            answer = Answer{static_cast<uint16_t>(CheckVersionCompatible(host, GetVersionRecord())),
                            VersionToData64(GetVersionRecord())};
        }
        ZokLinkFillCompletion(0, ctx, answer.result, answer.status);
    }
    for (std::thread& queue : queues) {
        queue.join();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: offload_test_device <config dir>\n");
        return 2;
    }
    if (setenv("ZOK_CONFIG_PATH", argv[1], 1) != 0 || chdir(argv[1]) != 0) {
        std::perror("offload_test_device: configuration directory");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);
    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_PROCESS);
    auto mode = static_cast<Zok::ZokConfigReadMode>(Zok::CONFIG_READ_DAEMON | Zok::CONFIG_READ_EXECUTOR);
    if (!Zok::ZokCommonConfigInit(mode) || ZokLinkInit() != 0 || ZokLinkTargetInit(ZOK_LINK_ROLE_DAEMON) != 0 ||
        ZokLinkTargetInit(ZOK_LINK_ROLE_EXECUTOR) != 0 || !g_handOver.Open()) {
        std::fprintf(stderr, "offload_test_device: link start-up failed (see service.log)\n");
        Logging::FlushAll();
        return 1;
    }
    {
        DeviceMemory memory;
        g_memory = &memory;
        std::printf("ready\n");
        std::fflush(stdout);
        ServeControl();
        g_memory = nullptr;
    }
    ZokLinkDel();
    Logging::FlushAll();
    return 0;
}
