// The host link against the device link's own programs over mutual TLS on
// 127.0.0.1: the test daemon grants work queues and hands each to the test
// executor (its own process in a temporary device layout), which answers every
// message with status 0 and 0x6578650000000000 + its number on the queue
// ("region": the address of its 1 MiB read-write test region; "pause=<N>":
// the answer, then no receive for N ms).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../target/link_test_daemon_fixture.h"
#include "../host_test_support.h"
#include "data_requests.h"
#include "pass_phrase_source.h"
#include "link_comm_tls.h"
#include "link_device_manager.h"
#include "link_host.h"
#include "offload_op_data.h"
#include "zok_common_config.h"
#include "zok_link_host_if.h"

namespace {

using namespace Zok::Offload::Socket;
using Zok::Offload::Socket::Host::Api::V1::HostChannelTy;
using DataTest::LinkHostTy;
using DataTest::MsgCtx;
using DataTest::WaitUntil;
using ZokTest::ChildChecks;
using ZokTest::Completion;

constexpr uint64_t kExecutorResultBase = 0x6578650000000000ULL;
constexpr uint32_t kRegionSize = 1u << 20;
constexpr uint32_t kTestTag = 7;
constexpr const char* kTestApp = "hostlinkapp";
constexpr const char* kHostPass = "host-link-pass";
constexpr const char* kDevicePass = "device-link-pass";
constexpr unsigned short kFail = 0xFFFF;

// One PKI for the whole program: the host's certificate directory is
// resolved once per process, so every daemon must trust the same CA.
ZokTest::TestPki& Pki()
{
    static ZokTest::TestPki pki;
    return pki;
}

// The host's side: its configuration folder and certificate directory.
struct HostSide {
    ZokTest::TempDir dir;
    std::string certDir;

    HostSide()
    {
        certDir = dir.MakeDir("cert");
        ZokTest::WriteCertDir(certDir, Pki().client, Pki().ca.Cert().certPem, "", kHostPass);
        dir.Write("cert_list", "{}");
        dir.Write("zok_user.conf", "{\"cert_path\": \"" + certDir + "\"}");
        setenv("ZOK_CONFIG_PATH", dir.Path().c_str(), 1);
        Zok::ZokCommonConfigInit(Zok::CONFIG_READ_HOST);
        DataTest::UseFixedPassPhrase(kHostPass);
    }

    static HostSide& Get()
    {
        static HostSide side;
        return side;
    }
};

// The InitDevice operation message that hands a queue to the executor of the test tag.
void FillInitDevice(uint8_t* message, uint32_t queueId)
{
    const uint32_t header[2] = {1, 1};
    memcpy(message, header, sizeof(header));
    Zok::Offload::OffloadOpInitDeviceData record{};
    record.queueId = queueId;
    record.tag = kTestTag;
    strncpy(record.appName, kTestApp, sizeof(record.appName) - 1);
    memcpy(message + sizeof(header), &record, sizeof(record));
}

// Process id of the test executor: a grandchild of this process.
pid_t ParentOf(pid_t pid)
{
    // A process that ends during the scan reads as empty, not as an exception.
    std::string text = ZokTest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    char state = 0;
    int ppid = -1;
    sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

pid_t FindExecutor()
{
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::string name = ZokTest::ReadFile("/proc/" + std::to_string(pid) + "/comm");
        if (name.rfind("link_test_exec", 0) == 0 && ParentOf(ParentOf(pid)) == getpid()) {
            found = pid;
        }
    }
    closedir(proc);
    return found;
}

class HostLinkEndToEndTest : public ZokTest::DaemonFixture {
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        WriteCertDir(dir.Path(), Pki().server, Pki().ca.Cert().certPem, "", kDevicePass);
        ASSERT_EQ(KeyTool(kDevicePass, "service.pw"), 0);
        config["target_tls_switch"] = 1;
        config["cert_path"] = dir.Path();
        StartDaemon({"--work-dir", dir.MakeDir("dev")});
    }

    // The daemon ends its executors only when it is stopped, not killed; a
    // stray executor would outlive the test.
    void TearDown() override
    {
        device.reset();
        daemon.Stop();
    }

    void StartDevice()
    {
        HostSide::Get();
        device = std::make_unique<LinkHostTy>("127.0.0.1", port);
        device->SetDeviceId(0);
        ASSERT_EQ(device->InitDaemon(), 0);
    }

    // A work queue handed to the test executor; its id, or a negative code.
    int OpenQueue()
    {
        int id = device->CreateQueue();
        if (id <= 0) {
            return id;
        }
        Completion init;
        MsgCtx* msg = MsgCtx::Create(Pio, ZokTest::Record, &init, kLinkMsgPayloadLen, 0);
        memset(msg->req->Payload(), 0, kLinkMsgPayloadLen);
        FillInitDevice(msg->req->Payload(), static_cast<uint32_t>(id));
        if (Submit(0, msg) != 0 || init.calls.load() != 1 || init.status.load() != 0) {
            ADD_FAILURE() << "hand-over of queue " << id << " failed\n" << daemon.ServiceLog();
            return -100;
        }
        return id;
    }

    int Message(int channelId, const std::string& text, Completion* done)
    {
        return DataTest::Message(*device, channelId, text, done);
    }
    int Bulk(int channelId, uint16_t opCode, uint8_t* host, uint64_t devAddr, uint32_t len, Completion* done)
    {
        return DataTest::Bulk(*device, channelId, opCode, host, devAddr, len, done);
    }
    int Submit(int channelId, MsgCtx* msg) { return DataTest::Submit(*device, channelId, msg); }

    // The executor's test region, asked for on the queue.
    uint64_t Region(int channelId)
    {
        Completion region;
        EXPECT_EQ(Message(channelId, "region", &region), 0);
        EXPECT_TRUE(WaitUntil([&] { return region.calls.load() == 1; })) << ExecutorLog();
        return region.result.load();
    }

    std::string ExecutorLog() const
    {
        return ZokTest::ReadFile(dir.File(std::string("zok_user/") + kTestApp + "/service.log"));
    }

    std::unique_ptr<LinkHostTy> device;
};

// Through the exported functions, in a child with a host link of its own. It
// comes first: a host link reads its configuration once per process, and the
// other tests start theirs in this process.
TEST_F(HostLinkEndToEndTest, ExportedChannelFunctionsGrantAndGiveBackIds)
{
    int daemonPort = port;
    std::string hostDir = dir.MakeDir("host");
    std::string hostCert = dir.MakeDir("host/cert");
    ZokTest::WriteCertDir(hostCert, Pki().client, Pki().ca.Cert().certPem, "", kHostPass);
    dir.Write("host/cert_list", "{}");
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  nlohmann::json conf = {{"communication_port", daemonPort},
                                         {"host_tls_switch", 1},
                                         {"cert_path", hostCert},
                                         {"offload_iplist", "127.0.0.1"}};
                  dir.Write("host/zok_user.conf", conf.dump());
                  setenv("ZOK_CONFIG_PATH", hostDir.c_str(), 1);
                  DataTest::UseFixedPassPhrase(kHostPass);
                  check.Eq(ZokLinkHostInit(), 0, "start");
                  check.Eq(ZokLinkChannelCreate(0), 1, "first queue");
                  check.Eq(ZokLinkChannelCreate(0), 2, "second queue");
                  check.Eq(ZokLinkChannelCreate(1), -3, "unknown device");
                  std::vector<uint8_t> init(kLinkMsgPayloadLen, 0);
                  FillInitDevice(init.data(), 1);
                  Completion handed;
                  ZokLinkDataCtx ctx;
                  ctx.hostVAddr = reinterpret_cast<uint64_t>(init.data());
                  ctx.len = static_cast<int32_t>(init.size());
                  ctx.callback = ZokTest::Record;
                  ctx.ctx = &handed;
                  check.Eq(ZokLinkSend(0, 0, ctx), 0, "InitDevice");
                  check.Eq(handed.status.load(), 0, "hand-over status");
                  char text[] = "hello";
                  Completion done;
                  ctx.hostVAddr = reinterpret_cast<uint64_t>(text);
                  ctx.len = sizeof(text);
                  ctx.ctx = &done;
                  check.Eq(ZokLinkSend(0, 1, ctx), 0, "message");
                  check.True(WaitUntil([&] { return done.calls.load() == 1; }), "message answered");
                  check.Eq(done.result.load(), kExecutorResultBase + 1, "message result");
                  // Bulk writes take their frames from the queue's pool: the
                  // frames of finished writes go back to it (outside any
                  // region, the executor refuses them).
                  std::vector<uint8_t> bytes(65536, 0x33);
                  ctx.hostVAddr = reinterpret_cast<uint64_t>(bytes.data());
                  ctx.deviceVAddr = 0x1000;
                  ctx.len = static_cast<int32_t>(bytes.size());
                  auto pool = Zok::Offload::Socket::Host::Api::V1::LinkDeviceManager::GetDeviceManager()
                                  .GetDevice(0)
                                  ->FramePool(1);
                  check.True(pool != nullptr, "queue's frame pool");
                  std::vector<Completion> wrote(3);
                  for (Completion& w : wrote) {
                      ctx.ctx = &w;
                      check.Eq(ZokLinkWrite(0, 1, ctx), 0, "write");
                      check.True(WaitUntil([&] { return w.calls.load() == 1; }), "write answered");
                  }
                  // The writer gives its frame back once its write returned, which
                  // may come after the answer's callback.
                  check.True(pool != nullptr && WaitUntil([&] { return pool->FreeBytes() >= bytes.size(); }),
                             "written frames back in the pool");
                  check.Eq(ZokLinkChannelDestroy(0, 1), 0, "destroy 1");
                  check.Eq(ZokLinkChannelDestroy(0, 1), -3, "destroy 1 again");
                  check.Eq(ZokLinkSend(0, 1, ctx), -3, "send on a destroyed queue");
                  // The executor reports the closed queue and the daemon frees its id.
                  int again = -1;
                  check.True(WaitUntil([&] {
                      again = ZokLinkChannelCreate(0);
                      if (again != 1 && again > 0) {
                          ZokLinkChannelDestroy(0, again);
                      }
                      return again == 1;
                  }), "id 1 granted again");
                  check.Eq(ZokLinkChannelDestroy(0, 2), 0, "destroy 2");
              }),
              "")
        << daemon.ServiceLog();
}

// A host process of its own (its TLS library started by the host link, as in
// an application) whose connection breaks while a message waits: the message
// fails, and the process ends without giving its queue back, its link's
// threads still running. The sanitizer build checks that it leaves nothing
// behind (its exit code tells).
TEST_F(HostLinkEndToEndTest, HostProcessSeeingItsConnectionBreakEndsCleanly)
{
    std::string hostDir = dir.MakeDir("fresh");
    std::string hostCert = dir.MakeDir("fresh/cert");
    ZokTest::WriteCertDir(hostCert, Pki().client, Pki().ca.Cert().certPem, "", kHostPass);
    dir.Write("fresh/cert_list", "{}");
    nlohmann::json conf = {{"communication_port", port},
                           {"host_tls_switch", 1},
                           {"cert_path", hostCert},
                           {"offload_iplist", "127.0.0.1"}};
    dir.Write("fresh/zok_user.conf", conf.dump());
    ZokTest::TestDaemon host(hostDir, "link_test_host");
    ASSERT_TRUE(host.Start({kHostPass, std::to_string(kTestTag), kTestApp})) << host.ExitCode() << "\n"
                                                                            << ExecutorLog();
    pid_t executor = FindExecutor();
    ASSERT_GT(executor, 0);
    ASSERT_EQ(kill(executor, SIGKILL), 0);
    EXPECT_EQ(host.Wait(30000), 0);
}

TEST_F(HostLinkEndToEndTest, MessagesReachTheExecutorAfterTheSecondHandshake)
{
    StartDevice();
    ASSERT_EQ(OpenQueue(), 1);
    ASSERT_EQ(OpenQueue(), 2);
    for (int channel : {1, 2}) {
        for (uint64_t n = 1; n <= 3; ++n) {
            Completion done;
            ASSERT_EQ(Message(channel, "hello", &done), 0);
            ASSERT_TRUE(WaitUntil([&] { return done.calls.load() == 1; })) << ExecutorLog();
            EXPECT_EQ(done.status.load(), 0);
            EXPECT_EQ(done.result.load(), kExecutorResultBase + n);
        }
    }
    // Without a callback the executor's link acknowledges on arrival; the
    // executor still counts the message.
    ASSERT_EQ(Message(1, "acknowledged", nullptr), 0);
    Completion next;
    ASSERT_EQ(Message(1, "hello", &next), 0);
    ASSERT_TRUE(WaitUntil([&] { return next.calls.load() == 1; }));
    EXPECT_EQ(next.result.load(), kExecutorResultBase + 5);
}

TEST_F(HostLinkEndToEndTest, WritesAndReadsInsideTheRegionRoundTripAndOutsideFail)
{
    StartDevice();
    int id = OpenQueue();
    ASSERT_EQ(id, 1);
    uint64_t region = Region(id);
    ASSERT_NE(region, 0u);
    for (uint32_t len : {1u, 65536u, 524288u}) {
        std::vector<uint8_t> out(len);
        for (uint32_t i = 0; i < len; ++i) {
            out[i] = static_cast<uint8_t>(i * 13 + len);
        }
        uint64_t at = region + kRegionSize - len;
        Completion wrote;
        ASSERT_EQ(Bulk(id, DmaWrite, out.data(), at, len, &wrote), 0);
        ASSERT_TRUE(WaitUntil([&] { return wrote.calls.load() == 1; }));
        EXPECT_EQ(wrote.status.load(), 0) << len;
        std::vector<uint8_t> in(len, 0);
        Completion read;
        ASSERT_EQ(Bulk(id, DmaRead, in.data(), at, len, &read), 0);
        ASSERT_TRUE(WaitUntil([&] { return read.calls.load() == 1; }));
        EXPECT_EQ(read.status.load(), 0) << len;
        EXPECT_TRUE(in == out) << len;
    }
    // One byte past the region's end.
    std::vector<uint8_t> in(16, 0xAB);
    Completion past;
    ASSERT_EQ(Bulk(id, DmaRead, in.data(), region + kRegionSize - 8, 16, &past), 0);
    ASSERT_TRUE(WaitUntil([&] { return past.calls.load() == 1; }));
    EXPECT_EQ(past.status.load(), kFail);
}

TEST_F(HostLinkEndToEndTest, SixtyFourMibOfRequestsInFlightCompleteOnceEach)
{
    StartDevice();
    int id = OpenQueue();
    ASSERT_EQ(id, 1);
    uint64_t region = Region(id);
    constexpr uint32_t kTotal = 64u << 20;
    constexpr uint32_t kWriteBlock = 524288;
    constexpr uint32_t kReadBlock = 65536;
    std::vector<uint8_t> out(kWriteBlock);
    for (uint32_t i = 0; i < kWriteBlock; ++i) {
        out[i] = static_cast<uint8_t>(i * 7);
    }
    std::vector<Completion> wrote(kTotal / kWriteBlock);
    for (auto& w : wrote) {
        ASSERT_EQ(Bulk(id, DmaWrite, out.data(), region, kWriteBlock, &w), 0);
    }
    std::vector<uint8_t> in(kTotal, 0);
    std::vector<Completion> read(kTotal / kReadBlock);
    for (uint32_t n = 0; n < read.size(); ++n) {
        uint32_t offset = (n * kReadBlock) % kWriteBlock;
        ASSERT_EQ(Bulk(id, DmaRead, in.data() + uint64_t(n) * kReadBlock, region + offset, kReadBlock, &read[n]), 0);
    }
    for (auto* list : {&wrote, &read}) {
        for (auto& c : *list) {
            ASSERT_TRUE(WaitUntil([&] { return c.calls.load() == 1; })) << ExecutorLog();
            EXPECT_EQ(c.status.load(), 0);
        }
    }
    // Every read saw the one pattern all writes put there.
    for (uint32_t n = 0; n < read.size(); ++n) {
        uint32_t offset = (n * kReadBlock) % kWriteBlock;
        ASSERT_EQ(memcmp(in.data() + uint64_t(n) * kReadBlock, out.data() + offset, kReadBlock), 0) << n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto* list : {&wrote, &read}) {
        for (auto& c : *list) {
            EXPECT_EQ(c.calls.load(), 1);
        }
    }
}

TEST_F(HostLinkEndToEndTest, BulkAnswersOvertakeAMessageTheExecutorHasNotTakenYet)
{
    StartDevice();
    int id = OpenQueue();
    ASSERT_EQ(id, 1);
    uint64_t region = Region(id);
    std::mutex orderMutex;
    std::vector<std::string> order;
    struct Tagged {
        Completion done;
        std::string name;
        std::mutex* mutex;
        std::vector<std::string>* order;
    };
    auto record = [](void* ctx, unsigned short status, unsigned long result) {
        auto* t = static_cast<Tagged*>(ctx);
        {
            std::lock_guard<std::mutex> lock(*t->mutex);
            t->order->push_back(t->name);
        }
        ZokTest::Record(&t->done, status, result);
    };
    Tagged pause{{}, "pause", &orderMutex, &order};
    Tagged later{{}, "later", &orderMutex, &order};
    Tagged write{{}, "write", &orderMutex, &order};
    auto send = [&](Tagged& t, const std::string& text) {
        MsgCtx* msg = MsgCtx::Create(Pio, record, &t, kLinkMsgPayloadLen, 0);
        memset(msg->req->Payload(), 0, kLinkMsgPayloadLen);
        memcpy(msg->req->Payload(), text.data(), text.size());
        return Submit(id, msg);
    };
    ASSERT_EQ(send(pause, "pause=300"), 0);
    ASSERT_EQ(send(later, "later"), 0);
    std::vector<uint8_t> bytes(64, 0x42);
    MsgCtx* msg = MsgCtx::Create(DmaWrite, record, &write, static_cast<int>(LinkDmaDesc::kSize + bytes.size()), 0);
    msg->req->Dma()->SetLength(static_cast<uint32_t>(bytes.size()));
    msg->req->Dma()->SetCount(static_cast<uint32_t>(bytes.size()));
    msg->req->Dma()->SetDevAddr(region);
    memcpy(msg->req->DmaData(), bytes.data(), bytes.size());
    ASSERT_EQ(Submit(id, msg), 0);
    ASSERT_TRUE(WaitUntil([&] { return later.done.calls.load() == 1 && write.done.calls.load() == 1; }));
    // The write was answered by the executor's link while the message sent
    // before it still waited for the paused executor.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.back(), "later");
    EXPECT_EQ(pause.done.result.load(), kExecutorResultBase + 1);
    EXPECT_EQ(later.done.result.load(), kExecutorResultBase + 2);
    EXPECT_EQ(write.done.status.load(), 0);
}

TEST_F(HostLinkEndToEndTest, MoreThan8192QueuedRequestsAreRefusedWithOverload)
{
    StartDevice();
    int id = OpenQueue();
    ASSERT_EQ(id, 1);
    uint64_t region = Region(id);
    // The executor is stopped until the test lets it go on: large writes
    // fill the connection, so the send thread blocks and the host's queue grows.
    pid_t executor = FindExecutor();
    ASSERT_GT(executor, 0);
    ASSERT_EQ(kill(executor, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{executor};
    std::vector<uint8_t> big(524288, 1);
    constexpr int kMaxTries = 12000;
    std::vector<Completion> done(kMaxTries);
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < kMaxTries && refused == 0; ++i) {
        int ret = i < 64 ? Bulk(id, DmaWrite, big.data(), region, 524288, &done[i]) : Message(id, "fill", &done[i]);
        if (ret == HostChannelTy::kSendOverload) {
            ++refused;
        } else {
            ASSERT_EQ(ret, 0) << i;
            ++accepted;
        }
    }
    EXPECT_EQ(refused, 1);
    EXPECT_GT(accepted, 8192);
    ASSERT_EQ(kill(executor, SIGCONT), 0);
    // Every accepted request still completes once, whatever the device answered.
    for (int i = 0; i < accepted; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return done[i].calls.load() == 1; })) << i;
    }
}

TEST_F(HostLinkEndToEndTest, KilledExecutorFailsEveryOutstandingRequestOnce)
{
    StartDevice();
    ASSERT_EQ(OpenQueue(), 1);
    ASSERT_EQ(OpenQueue(), 2);
    // The executor is busy, the requests wait unanswered.
    Completion pause1;
    Completion pause2;
    ASSERT_EQ(Message(1, "pause=3000", &pause1), 0);
    ASSERT_EQ(Message(2, "pause=3000", &pause2), 0);
    ASSERT_TRUE(WaitUntil([&] { return pause1.calls.load() == 1 && pause2.calls.load() == 1; }));
    std::vector<Completion> waiting(20);
    for (size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_EQ(Message(i % 2 == 0 ? 1 : 2, "waiting", &waiting[i]), 0);
    }
    pid_t executor = FindExecutor();
    ASSERT_GT(executor, 0);
    ASSERT_EQ(kill(executor, SIGKILL), 0);
    for (auto& w : waiting) {
        ASSERT_TRUE(WaitUntil([&] { return w.calls.load() == 1; }));
        EXPECT_EQ(w.status.load(), kFail);
        EXPECT_EQ(w.result.load(), 0u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& w : waiting) {
        EXPECT_EQ(w.calls.load(), 1);
    }
    Completion late;
    EXPECT_EQ(Message(1, "late", &late), HostChannelTy::kSendClosed);
}

}  // namespace
