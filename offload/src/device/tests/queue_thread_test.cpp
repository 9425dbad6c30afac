// A work queue's thread on a real link channel: function lookup and run
// through a stand-in device binding library loaded from a temporary device
// layout, multi-packet runs, unserved types, Destroy, the host's heartbeat,
// and how the thread sleeps and wakes.
#include <dlfcn.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device_test_layout.h"
#include "device_test_link.h"
#include "fake_clock.h"
#include "multi_packet.h"
#include "offload_buffer.h"
#include "image_for_c.h"
#include "offload_executor_manager_lib.h"
#include "thread_use.h"

namespace Zok::Offload::Device {
namespace {

using namespace std::chrono_literals;
using DeviceTest::OpFrame;
using DeviceTest::TestLink;
using OffloadTest::TestLog;
using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;
using Read = LinkTestClient::Read;

// A device layout with the stand-in binding library at the place the
// executor looks: <root>/conf is the configuration directory,
// <root>/lib/libhostbridge_device.so the library.
class DeviceLayout {
public:
    DeviceLayout() { DeviceTest::InstallBindingLibrary(dir); }
    std::string ConfigDir() const { return dir.File("conf"); }
    std::string Library() const { return DeviceTest::BindingLibrary(dir); }

private:
    ZokTest::TempDir dir;
};

const DeviceLayout& Layout()
{
    static DeviceLayout layout;
    return layout;
}

// The stand-in library as the test process sees it: the executor's dlopen
// of the same file yields the same mapping, so addresses agree.
void* Binding(const char* symbol)
{
    static void* handle = dlopen(Layout().Library().c_str(), RTLD_NOW);
    return handle != nullptr ? dlsym(handle, symbol) : nullptr;
}

uint64_t BindingCalls()
{
    auto calls = reinterpret_cast<uint64_t (*)()>(Binding("zok_test_calls"));
    return calls != nullptr ? calls() : ~uint64_t{0};
}

std::vector<uint8_t> GetFuncRecord(const std::string& text, uint32_t len)
{
    std::vector<uint8_t> record(sizeof(uint32_t) + text.size() + 1, 0);
    std::memcpy(record.data(), &len, sizeof(len));
    std::memcpy(record.data() + sizeof(len), text.data(), text.size());
    return record;
}

template <typename Record>
std::vector<uint8_t> RecordBytes(const Record& record)
{
    std::vector<uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

std::vector<uint8_t> RunRecord(uint64_t func, const std::vector<uint64_t>& args, uint64_t argNum)
{
    std::vector<uint64_t> words = {argNum, func};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<uint8_t> record(words.size() * sizeof(uint64_t));
    std::memcpy(record.data(), words.data(), record.size());
    return record;
}

// The host's side of one work queue.
class Host {
public:
    bool Open()
    {
        id = TestLink::Get().OpenQueue(client);
        return id > 0;
    }
    bool Send(uint32_t type, const std::vector<uint8_t>& record, uint64_t ctx, int8_t ackFlag = 0)
    {
        std::vector<uint8_t> frame = OpFrame(ctx, type, ++msgId, record.data(), record.size());
        reinterpret_cast<Zok::Offload::Socket::LinkReqHead*>(frame.data())->SetFlag(ackFlag);
        return client.Send(frame);
    }
    // A message too large for one frame, as the host splits it: one frame
    // per packet, contexts ctx, ctx + 1, ...; returns the packet count.
    uint64_t SendPackets(uint32_t type, const std::vector<uint8_t>& record, uint64_t ctx, uint64_t only = ~0ULL)
    {
        uint64_t count = MultiPacketCount(record.size());
        ++msgId;
        for (uint64_t i = 0; i < count && i < only; ++i) {
            std::vector<uint8_t> frame = OpFrame(ctx + i, type + kMultiPacketTypeOffset, msgId, nullptr, 0);
            uint8_t* packet = frame.data() + Zok::Offload::Socket::LinkReqHead::kSize;
            EXPECT_EQ(FillMultiPacket(record.data(), record.size(), i, packet, kLinkMessageSize), ZOK_SUCCESS);
            EXPECT_TRUE(client.Send(frame));
        }
        return count;
    }
    LinkAnswer Answer(int waitMs = DeviceTest::kWaitMs)
    {
        LinkAnswer answer;
        answer.context = ~0ULL;
        last = client.ReadAnswer(answer, waitMs);
        return answer;
    }
    LinkAnswer Call(uint32_t type, const std::vector<uint8_t>& record)
    {
        uint64_t ctx = ++nextCtx;
        if (!Send(type, record, ctx)) {
            return LinkAnswer{};
        }
        LinkAnswer answer = Answer();
        EXPECT_EQ(answer.context, ctx);
        return answer;
    }
    LinkAnswer GetFunc(const std::string& name) { return Call(OFFLOAD_OP_GET_FUNC, GetFuncRecord(name, name.size())); }
    LinkAnswer Run(uint64_t func, const std::vector<uint64_t>& args = {})
    {
        return Call(OFFLOAD_OP_FUNC_RUN, RunRecord(func, args, args.size()));
    }

    LinkTestClient client;
    int id = -1;
    uint32_t msgId = 0;
    uint64_t nextCtx = 0;
    Read last = Read::TimedOut;
};

// The manager with its end step that drops the image slots within reach.
class TestManager : public OffloadExecutorManagerLib {
public:
    using OffloadExecutorManagerLib::ReleaseImages;
};

class QueueThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestLink::Get().Started()) << TestLog::Get().Text();
        {
            ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", Layout().ConfigDir().c_str());
            ASSERT_EQ(manager.LoadImageLibrary(), ZOK_SUCCESS);
        }
        ASSERT_TRUE(host.Open());
    }
    void StartQueue() { ASSERT_EQ(manager.AddExecutor(0, static_cast<uint32_t>(host.id)), ZOK_SUCCESS); }
    // Ten end checks: one reaping pass.
    void Reap()
    {
        for (int i = 0; i < kEndCheckPeriod; ++i) {
            manager.ExecutorEndCheck();
        }
    }
    bool WaitForQueueEnd()
    {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (manager.ExecutorCount() != 0 && std::chrono::steady_clock::now() < deadline) {
            Reap();
            std::this_thread::sleep_for(5ms);
        }
        return manager.ExecutorCount() == 0;
    }

    void TearDown() override
    {
        for (int fd : {goFds[0], goFds[1], doneFds[0], doneFds[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Sends, with context ctx, a call of zok_test_store_after on a new block
    // of size bytes: it waits until LetLateStoreGo, then stores its marker in
    // the block's word at offset and says done. The block's address, 0 when
    // the set-up failed.
    uint64_t StartLateStore(uint64_t size, uint64_t offset, uint64_t ctx)
    {
        // The call's thread still returns through the library after it has
        // said done, while a test ends and its executor unloads the image:
        // this process's own handle keeps the library mapped until it ends.
        LinkAnswer block = host.Call(OFFLOAD_OP_ALLOC, RecordBytes(AllocData{size, 0}));
        uint64_t store = host.GetFunc("zok_test_store_after").result;
        if (Binding("zok_test_store_after") == nullptr || block.status != 0 || store == 0 || pipe(goFds) != 0 ||
            pipe(doneFds) != 0) {
            return 0;
        }
        std::vector<uint64_t> args = {static_cast<uint64_t>(goFds[0]), block.result + offset,
                                      static_cast<uint64_t>(doneFds[1])};
        return host.Send(OFFLOAD_OP_FUNC_RUN, RunRecord(store, args, 3), ctx) ? block.result : 0;
    }
    // True once the late store's call has stored its marker and said done.
    bool LetLateStoreGo()
    {
        pollfd done{doneFds[0], POLLIN, 0};
        return write(goFds[1], "x", 1) == 1 && poll(&done, 1, 5000) == 1;
    }

    TestManager manager;
    Host host;
    int goFds[2] = {-1, -1};
    int doneFds[2] = {-1, -1};
};

TEST_F(QueueThreadTest, GetFuncAnswersTheAddressThatFuncRunThenCalls)
{
    StartQueue();
    LinkAnswer found = host.GetFunc("zok_test_count");
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.result, reinterpret_cast<uint64_t>(Binding("zok_test_count")));
    EXPECT_EQ(host.GetFunc("zok_test_count").result, found.result) << "the same name twice";
    {
        std::lock_guard<std::mutex> guard(manager.Images().lock);
        EXPECT_EQ(manager.Images().functions.size(), 1U);
    }
    uint64_t before = BindingCalls();
    LinkAnswer ran = host.Run(found.result);
    EXPECT_EQ(ran.status, 0) << "no arguments";
    EXPECT_EQ(ran.result, 0U);
    EXPECT_EQ(BindingCalls(), before + 1);
}

TEST_F(QueueThreadTest, NamesAreLookedUpByTheirStatedLength)
{
    StartQueue();
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        uint16_t status;
        void* address;
    };
    std::vector<uint8_t> beyond = GetFuncRecord("zok_test_count", 14);
    uint32_t huge = 244;  // the NUL after the name would land past the 248 bytes received
    std::memcpy(beyond.data(), &huge, sizeof(huge));
    const Case cases[] = {
        {"unknown name", GetFuncRecord("zok_no_such_function", 20), ZOK_ERROR_FUNC_NOT_FOUND, nullptr},
        {"stated length shorter than the text", GetFuncRecord("zok_test_countXYZ", 14), 0, Binding("zok_test_count")},
        {"stated length beyond the received data", beyond, ZOK_ERROR_FUNC_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        size_t mark = TestLog::Get().Mark();
        LinkAnswer answer = host.Call(OFFLOAD_OP_GET_FUNC, c.record);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.result, reinterpret_cast<uint64_t>(c.address)) << c.name;
        if (c.status != 0) {
            EXPECT_NE(TestLog::Get().Since(mark).find("Operation Get Func, function name is "), std::string::npos)
                << c.name;
        }
    }
}

TEST_F(QueueThreadTest, FuncRunCallsOnlyWhatGetFuncAnsweredAndOnlyWithTheArgumentsThatArrived)
{
    StartQueue();
    auto count = reinterpret_cast<uint64_t>(Binding("zok_test_count"));
    uint64_t before = BindingCalls();
    size_t mark = TestLog::Get().Mark();
    EXPECT_EQ(host.Run(count).status, ZOK_ERROR_UNKNOWN_FUNC);
    std::ostringstream line;
    line << "Operation FuncRun, Func addr is " << reinterpret_cast<void*>(count) << ", argsNum is 0";
    EXPECT_NE(TestLog::Get().Since(mark).find(line.str()), std::string::npos);

    ASSERT_EQ(host.GetFunc("zok_test_count").status, 0);
    // 100 words announced, 29 fit in the 248 bytes of one message.
    EXPECT_EQ(host.Call(OFFLOAD_OP_FUNC_RUN, RunRecord(count, {1, 2, 3}, 100)).status, ZOK_ERROR_FFI_PREPARE);
    EXPECT_EQ(host.Call(OFFLOAD_OP_FUNC_RUN, RunRecord(count, {}, ~0ULL)).status, ZOK_ERROR_FFI_PREPARE);
    EXPECT_EQ(BindingCalls(), before) << "nothing was called";
}

TEST_F(QueueThreadTest, ThreePacketRunIsAnsweredOnceOnItsLastPacketWithEveryArgument)
{
    StartQueue();
    uint64_t store = host.GetFunc("zok_test_store63").result;
    ASSERT_NE(store, 0U);
    std::vector<uint64_t> out(64, 0);
    std::vector<uint64_t> args = {reinterpret_cast<uint64_t>(out.data())};
    for (uint64_t i = 1; i <= 63; ++i) {
        args.push_back(0x1000000000000000ULL * (i % 16) + i);
    }
    std::vector<uint8_t> record = RunRecord(store, args, args.size());
    ASSERT_EQ(host.SendPackets(OFFLOAD_OP_FUNC_RUN, record, 500), 3U);
    LinkAnswer answer = host.Answer();
    EXPECT_EQ(answer.context, 502U) << "the last packet's request";
    EXPECT_EQ(answer.status, 0);
    host.Answer(200);
    EXPECT_EQ(host.last, Read::TimedOut) << "no answer for the first two packets";
    for (uint64_t i = 1; i <= 63; ++i) {
        EXPECT_EQ(out[i - 1], args[i]) << i;
    }
    EXPECT_EQ(out[63], 0xD0D0D0D0D0D0D0D0ULL);
}

TEST_F(QueueThreadTest, TypesTheQueueDoesNotServeAreAnswered1004AndTheQueueGoesOn)
{
    StartQueue();
    std::vector<uint8_t> empty(16, 0);
    for (uint32_t type : {0U, 1U, 2U, 100U, 109U, 1023U}) {
        size_t mark = TestLog::Get().Mark();
        LinkAnswer answer = host.Call(type, empty);
        EXPECT_EQ(answer.status, ZOK_ERROR_INVALID_OPERATION) << type;
        EXPECT_EQ(answer.result, 0U) << type;
        EXPECT_NE(TestLog::Get().Since(mark).find("Invalid operation message, offloadOpType = " + std::to_string(type)),
                  std::string::npos);
    }
    EXPECT_EQ(host.Call(OFFLOAD_OP_HEARTBEAT, empty).status, 0);
}

// A queue thread run by the test itself, so messages can be queued before
// its first pass and all land in one batch.
class OwnQueueThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestLink::Get().Started());
        ASSERT_TRUE(host.Open());
    }
    void TearDown() override
    {
        if (thread.joinable()) {
            record.running.store(false);
            executor->Wake();
            thread.join();
        }
        if (executor != nullptr) {
            executor->End();
        }
    }
    void Init(const OffloadExecutor::Options& options = OffloadExecutor::Options{})
    {
        executor = std::make_unique<OffloadExecutor>(options);
        executor->Init(QueueStartRecord{0, static_cast<uint32_t>(host.id), 0, &record, &images});
    }
    void Start()
    {
        thread = std::thread([this] { result = executor->MainLoop(); });
    }
    // Sends count messages of type with the link's arrival answer, and waits
    // for those answers: the messages then wait in the link.
    void Queue(uint32_t type, int count)
    {
        std::vector<uint8_t> empty(16, 0);
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(host.Send(type, empty, 1000 + i, 1));
        }
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(host.Answer().context, static_cast<uint64_t>(1000 + i));
        }
    }

    Host host;
    ImageInfoTy images;
    ExecutorRecord record;
    std::unique_ptr<OffloadExecutor> executor;
    std::thread thread;
    ZokOffloadStatus result = -1;
};

TEST_F(OwnQueueThread, SixtyThreeUnservedMessagesInOneBatchAreAnsweredAndTheQueueGoesOn)
{
    Init();
    Queue(109, 63);
    Start();
    for (int i = 0; i < 63; ++i) {
        LinkAnswer answer = host.Answer();
        EXPECT_EQ(answer.status, ZOK_ERROR_INVALID_OPERATION);
        EXPECT_EQ(answer.context, static_cast<uint64_t>(1000 + i));
    }
    EXPECT_EQ(host.Call(OFFLOAD_OP_HEARTBEAT, std::vector<uint8_t>(4, 0)).status, 0);
}

TEST_F(OwnQueueThread, SixtyFourUnservedMessagesInOneBatchEndTheQueueWith2414)
{
    Init();
    Queue(109, 64);
    size_t mark = TestLog::Get().Mark();
    Start();
    thread.join();
    EXPECT_EQ(result, ZOK_ERROR_TOO_MANY_INVALID_MSGS);
    EXPECT_FALSE(record.running.load());
    EXPECT_NE(TestLog::Get().Since(mark).find("recv error msg too much, so end executor"), std::string::npos);
    executor->End();
    EXPECT_EQ(host.client.ReadEnd(DeviceTest::kWaitMs), Read::Closed);
}

TEST_F(OwnQueueThread, SilentHostEndsTheQueueWith6003AndHeartbeatsKeepItAlive)
{
    ZokTest::FakeClock clock;
    OffloadExecutor::Options options;
    options.clock = &clock;
    options.idleWait = 2ms;
    Init(options);
    Start();
    // A Heartbeat every 100 s keeps the queue.
    for (int i = 0; i < 4; ++i) {
        clock.Advance(100s);
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(host.Call(OFFLOAD_OP_HEARTBEAT, std::vector<uint8_t>(4, 0)).status, 0) << i;
    }
    // The first packet of a message that never completes is no traffic.
    host.SendPackets(OFFLOAD_OP_FUNC_RUN, std::vector<uint8_t>(600, 0), 900, 1);
    size_t mark = TestLog::Get().Mark();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (record.running.load() && std::chrono::steady_clock::now() < deadline) {
        clock.Advance(5s);
        std::this_thread::sleep_for(10ms);
    }
    thread.join();
    EXPECT_EQ(result, ZOK_ERROR_TARGET_LOST);
    EXPECT_NE(TestLog::Get().Since(mark).find("The heartbeat is lost, exit."), std::string::npos);
}

TEST_F(QueueThreadTest, DestroyIsAnsweredAndEndsTheQueue)
{
    StartQueue();
    DestroyData record{static_cast<uint32_t>(host.id), 0, 7};
    EXPECT_EQ(host.Call(OFFLOAD_OP_DESTROY, RecordBytes(record)).status, 0);
    EXPECT_TRUE(WaitForQueueEnd());
    EXPECT_EQ(host.client.ReadEnd(DeviceTest::kWaitMs), Read::Closed) << "the channel was released";
}

TEST_F(QueueThreadTest, LaterOperationIsAnsweredBeforeALongRunningCall)
{
    StartQueue();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    uint64_t block = host.GetFunc("zok_test_block_on").result;
    ASSERT_NE(block, 0U);
    std::vector<uint8_t> run = RunRecord(block, {static_cast<uint64_t>(pipeFds[0])}, 1);
    ASSERT_TRUE(host.Send(OFFLOAD_OP_FUNC_RUN, run, 70));
    ASSERT_TRUE(host.Send(OFFLOAD_OP_GET_FUNC, GetFuncRecord("zok_test_count", 14), 71));
    EXPECT_EQ(host.Answer().context, 71U);
    ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
    LinkAnswer ran = host.Answer();
    EXPECT_EQ(ran.context, 70U);
    EXPECT_EQ(ran.status, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// A free of a block that a running call uses is answered at once and closes
// the block to the host, but its memory stays until the call has returned:
// the call still writes into the block's last word afterwards (a block this
// large is unmapped when freed; the sanitizer build catches any write to
// freed memory).
TEST_F(QueueThreadTest, FreeOfABlockARunningCallUsesKeepsItsMemoryUntilTheCallReturns)
{
    StartQueue();
    constexpr uint64_t kBlock = 64ULL << 20;
    uint64_t block = StartLateStore(kBlock, kBlock - sizeof(uint64_t), 80);
    ASSERT_NE(block, 0U);

    EXPECT_EQ(host.Call(OFFLOAD_OP_FREE, RecordBytes(FreeData{block})).status, ZOK_SUCCESS);
    EXPECT_EQ(host.Call(OFFLOAD_OP_FREE, RecordBytes(FreeData{block})).status, ZOK_ERROR_DEVICE_FREE);
    ASSERT_TRUE(host.client.Send(ZokTest::DmaFrame(Zok::Offload::Socket::DmaRead, 81, block, 64)));
    LinkAnswer read = host.Answer();
    EXPECT_EQ(read.context, 81U);
    EXPECT_EQ(read.status, 0xFFFF) << "the freed block is closed to the host";
    std::vector<uint8_t> zeros;
    ASSERT_TRUE(host.client.ReadBytes(zeros, 64, DeviceTest::kWaitMs));

    ASSERT_TRUE(LetLateStoreGo()) << "the call ended";
    LinkAnswer ran = host.Answer();
    EXPECT_EQ(ran.context, 80U);
    EXPECT_EQ(ran.status, 0);
}

TEST_F(QueueThreadTest, MemoryAndCodeOfACallLeftRunningWhenItsQueueEndsStayForTheCall)
{
    manager.executorOptions.poolLimits.callEndWait = 100ms;
    StartQueue();
    uint64_t block = StartLateStore(64, 0, 80);
    ASSERT_NE(block, 0U);
    // The queue ends while its call runs, then the manager drops its images.
    size_t mark = TestLog::Get().Mark();
    DestroyData destroy{static_cast<uint32_t>(host.id), 0, 7};
    EXPECT_EQ(host.Call(OFFLOAD_OP_DESTROY, RecordBytes(destroy)).status, 0);
    EXPECT_TRUE(WaitForQueueEnd());
    manager.ReleaseImages();
    std::string log = TestLog::Get().Since(mark);
    EXPECT_NE(log.find("left behind: 1 threads"), std::string::npos) << log;
    EXPECT_NE(log.find("Device memory kept for offloaded calls still running: 1 blocks"), std::string::npos);
    EXPECT_NE(log.find("Offloaded calls still running: 1, image slots left in place"), std::string::npos);

    // The call returns later through its own code (still loaded) and writes
    // into the block it was given, which is still its own (the sanitizer
    // build catches a write to freed memory; unloaded code crashes).
    ASSERT_TRUE(LetLateStoreGo()) << "the call ended";
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(block), 0x5EED5EED5EED5EEDULL);
}

TEST_F(QueueThreadTest, IdleQueueThreadSleepsAndAMessageWakesItAtOnce)
{
    StartQueue();
    ASSERT_EQ(host.Call(OFFLOAD_OP_HEARTBEAT, std::vector<uint8_t>(4, 0)).status, 0);
    std::string name;
    {
        // The newest queue thread of the process.
        std::string log = TestLog::Get().Text();
        size_t at = log.rfind("add executor, name=");
        ASSERT_NE(at, std::string::npos);
        name = log.substr(at + std::strlen("add executor, name="));
        name = name.substr(0, name.find(','));
    }
    ASSERT_GT(ZokTest::UseOfThreads(getpid(), name).run.count(), 0) << name;
    ZokTest::Measured idle = ZokTest::Measure([&] { return ZokTest::UseOfThreads(getpid(), name); },
                                              [] { std::this_thread::sleep_for(1500ms); });
    // Asleep until a message or a stop; a thread that polled woke every few milliseconds.
    EXPECT_LE(idle.use.sleeps, 5u) << idle.Text();
    EXPECT_LT(idle.Share(), ZokTest::kSpinningShare) << idle.Text();
    RecordProperty("idle", idle.Text());

    auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Call(OFFLOAD_OP_HEARTBEAT, std::vector<uint8_t>(4, 0)).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 300ms) << "the answer did not wait for a sleep to end";

    auto stop = std::chrono::steady_clock::now();
    manager.End();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 300ms) << "a stop wakes the sleeping thread";
}

// ---- the binding library and its Java entry ----

TEST(BindingLibrary, IsLoadedFromTheInstallationOrRefused)
{
    TestLog::Get();
    ZokTest::TempDir root;
    root.MakeDir("conf");
    std::string lib = root.File("lib/libhostbridge_device.so");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        ZokOffloadStatus status;
        const char* line;
    };
    const Case cases[] = {
        {"missing", [] {}, ZOK_ERROR_INVALID_ARGUMENT, "get image c path failed, path="},
        {"not executable",
         [&] {
             root.MakeDir("lib");
             std::filesystem::copy_file(ZOK_TEST_BINDING_SO, lib);
             chmod(lib.c_str(), 0600);
         },
         ZOK_ERROR_INVALID_ARGUMENT, "get image c path failed, path="},
        {"not a shared object",
         [&] {
             std::filesystem::remove(lib);
             root.Write("lib/libhostbridge_device.so", "not an ELF file", 0700);
         },
         ZOK_ERROR_IMAGE_LOAD, "load image c failed"},
    };
    ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", root.File("conf").c_str());
    for (const Case& c : cases) {
        c.prepare();
        OffloadExecutorManagerLib manager;
        size_t mark = TestLog::Get().Mark();
        EXPECT_EQ(manager.LoadImageLibrary(), c.status) << c.name;
        EXPECT_NE(TestLog::Get().Since(mark).find(c.line), std::string::npos) << c.name;
        EXPECT_EQ(manager.Images().cImage, nullptr) << c.name;
    }
}

TEST(BindingLibrary, WithoutConfigurationPathIsFoundBesideTheWorkingDirectory)
{
    TestLog::Get();
    ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", nullptr);
    ZokTest::ScopedChdir into(Layout().ConfigDir());
    OffloadExecutorManagerLib manager;
    ASSERT_EQ(manager.LoadImageLibrary(), ZOK_SUCCESS);
    ASSERT_NE(manager.Images().cImage, nullptr);
    EXPECT_EQ(manager.Images().cImage->GetStatus(), IMAGE_LOADED);
    EXPECT_EQ(manager.Images().cImage->GetPath(), std::filesystem::canonical(Layout().Library()).string());
}

TEST(BindingLibrary, JavaEntryRunsWithBothBuffers)
{
    TestLog::Get();
    ZokTest::TempDir work;
    ZokTest::ScopedChdir into(work.Path());
    OffloadExecutorManagerLib manager;
    {
        ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", Layout().ConfigDir().c_str());
        ASSERT_EQ(manager.LoadImageLibrary(), ZOK_SUCCESS);
    }
    const char strings[] = "main\0app.Main";
    std::vector<uint8_t> inBytes(kOffloadInHeaderSize + sizeof(strings));
    auto* in = reinterpret_cast<OffloadInTy*>(inBytes.data());
    in->magic = kOffloadInMagic;
    in->len1 = 5;
    in->len2 = 9;
    in->argsLen = 0;
    std::memcpy(in->data, strings, sizeof(strings));
    OffloadOutTy out{};
    size_t mark = TestLog::Get().Mark();
    RunJavaMethodOnThread(manager.Images().cImage, in, &out);
    EXPECT_EQ(out.magic, kOffloadOutMagic);
    EXPECT_EQ(out.length, 14);
    EXPECT_EQ(ZokTest::ReadFile(work.File("binding_entry.log")), "main app.Main\n");
    EXPECT_NE(TestLog::Get().Since(mark).find("FfiRun success"), std::string::npos);
}

TEST(BindingLibrary, ImageWithoutTheJavaEntryRunsNothing)
{
    TestLog::Get();
    LoadImageInfo info{};
    info.size = 1;
    auto image = std::make_unique<ImageForcLib>(info);
    image->SetPath(IMAGE_TEST_ENTRY_SO);
    ASSERT_EQ(image->Load(), ZOK_SUCCESS);
    std::unique_ptr<OffloadImage> slot = std::move(image);
    OffloadInTy in{};
    OffloadOutTy out{};
    size_t mark = TestLog::Get().Mark();
    RunJavaMethodOnThread(slot, &in, &out);
    std::string log = TestLog::Get().Since(mark);
    EXPECT_NE(log.find("get jni-device offload symbol error"), std::string::npos);
    EXPECT_EQ(log.find("FfiRun success"), std::string::npos);
    EXPECT_EQ(out.magic, 0U);
}

}  // namespace
}  // namespace Zok::Offload::Device
