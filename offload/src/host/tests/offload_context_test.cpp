// The device registry, socket devices and contexts on the real host link:
// against the scripted device (127.0.0.1) and against the device link's test
// daemon and test executor (127.0.0.2), with the process's pipeline running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "offload_context_table.h"
#include "offload_device_manager.h"
#include "offload_op_message.h"
#include "offload_pipeline.h"
#include "offload_test_device.h"
#include "test_device_env.h"
#include "version_record.h"
#include "zok_link_host_if.h"

namespace Zok::Offload::Host {
namespace {

using HostTest::TestDeviceEnv;
using OffloadTest::TestLog;


// Each byte becomes two lowercase hex digits, high nibble first, so the bytes 0x0A 0xF3 give
// "0af3" and a size of 0 gives an empty string; the create test uses this to match a record byte
// for byte against the line the device logs for it.
std::string Hex(const void* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        uint8_t byte = static_cast<const uint8_t*>(data)[i];
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

class ContextTest : public ::testing::Test {
protected:
    // Runs once for the suite, in this order: the test device environment, the host link, the
    // socket device manager, then the pipeline. Because `started` is a function-local static,
    // PipelineCreate runs only on the first call in the process, and any later call re-asserts
    // that first result.
    static void SetUpTestSuite()
    {
        TestDeviceEnv::Get();
        ASSERT_EQ(ZokLinkHostInit(), 0);
        ASSERT_EQ(Sockets().Init(), ZOK_SUCCESS);
        static bool started = OffloadPipeline::GetInstance().PipelineCreate() == ZOK_SUCCESS;
        ASSERT_TRUE(started);
    }
    // The log position taken here lets Log() return only the lines written during the current
    // test, so counts such as "exactly once" are not inflated by earlier tests.
    void SetUp() override { mark = TestLog::Get().Mark(); }
    std::string Log() const { return TestLog::Get().Since(mark); }

    static OffloadSocketDeviceManager& Sockets() { return OffloadSocketDeviceManager::GetInstance(); }
    static OffloadContextTable& Table() { return OffloadContextTable::GetInstance(); }

    // The handle of the device at ip, added when not yet registered.
    static const void* Handle(const char* ip)
    {
        const void* handle = nullptr;
        // An address that is already registered gives back its existing handle, as the registry
        // test checks. A failed Add is recorded with EXPECT, because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_EQ(Sockets().Add(DeviceDescTy{ip, 0}, &handle), ZOK_SUCCESS);
        return handle;
    }
    static const DeviceHolder& Scripted() { return Sockets().GetDevice(Handle("127.0.0.1")); }

    // Builds run data for a single argument, queues it and frees the buffer as soon as
    // OffloadRunAsync returns. The status returned is the queuing status; the run's own outcome
    // only shows up on a later synchronize.
    static ZokOffloadStatus QueueRun(OffloadStream& stream, uint64_t func, uint64_t arg)
    {
        RunData* data = nullptr;
        EXPECT_EQ(Create(RunRequest{func, &arg, 1}, data), ZOK_SUCCESS);
        ZokOffloadStatus status = stream.OffloadRunAsync(data, GetRunDataSize(*data));
        Free(data);
        return status;
    }

    static OffloadStream& NewStream(OffloadContext& context)
    {
        OffloadStream* stream = nullptr;
        // The stream is reached through the context's stream set. Tests never release it
        // themselves; it is used only until the context is released.
        EXPECT_EQ(context.Streams().NewStream(stream), ZOK_SUCCESS);
        return *stream;
    }

    // Log position taken in SetUp and read by Log().
    size_t mark = 0;
};

TEST_F(ContextTest, DevicesHaveStableHandlesAndRegistryIds)
{
    // Before this test adds anything, only the configured scripted device is present.
    EXPECT_EQ(Sockets().GetDeviceNum(), 1U) << "the configured device is registered at start";
    OffloadDevice* configured = nullptr;
    ASSERT_EQ(OffloadDeviceManager::GetInstance().GetDevice(0, configured), ZOK_SUCCESS);
    EXPECT_EQ(configured, Handle("127.0.0.1")) << "the same address gives the same handle";
    EXPECT_EQ(Sockets().GetDeviceNum(), 1U);

    TestDeviceEnv::Get().LinkDaemon();
    const void* second = Handle("127.0.0.2");
    EXPECT_NE(second, configured);
    EXPECT_EQ(Handle("127.0.0.2"), second);
    EXPECT_EQ(Sockets().GetDeviceNum(), 2U);
    OffloadDevice* found = nullptr;
    ASSERT_EQ(Sockets().GetDeviceFromDesc(DeviceDescTy{"127.0.0.2", 0}, found), ZOK_SUCCESS);
    EXPECT_EQ(found, second);
    // The second device added takes registry id 1.
    ASSERT_EQ(OffloadDeviceManager::GetInstance().GetDevice(1, found), ZOK_SUCCESS);
    EXPECT_EQ(found, second);

    const void* ignored = nullptr;
    const std::pair<const char*, ZokOffloadStatus> descs[] = {{"1.2.3", ZOK_ERROR_DEVICE_IP},
                                                               {"127.0.0.256", ZOK_ERROR_DEVICE_IP},
                                                               {"", ZOK_ERROR_DEVICE_IP}};
    for (const auto& [text, status] : descs) {
        EXPECT_EQ(Sockets().Add(DeviceDescTy{text, 0}, &ignored), status) << text;
        EXPECT_EQ(Sockets().GetDeviceFromDesc(DeviceDescTy{text, 0}, found), status) << text;
    }
    EXPECT_EQ(Sockets().GetDeviceFromDesc(DeviceDescTy{"127.0.0.9", 0}, found), ZOK_ERROR_DEVICE_NOT_FOUND);

    // Deleted: gone from every look-up, its id free; deleting again is 1204.
    ASSERT_EQ(Sockets().Del(second), ZOK_SUCCESS);
    // The manager still recognises a deleted handle: a repeat delete gives DESTROYED, while a
    // pointer it never handed out, such as &local, gives NOT_FOUND.
    EXPECT_EQ(Sockets().Del(second), ZOK_ERROR_DEVICE_DESTROYED);
    int local = 0;
    EXPECT_EQ(Sockets().Del(&local), ZOK_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(Sockets().GetDevice(second), nullptr);
    EXPECT_EQ(Sockets().GetDeviceFromDesc(DeviceDescTy{"127.0.0.2", 0}, found), ZOK_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(OffloadDeviceManager::GetInstance().GetDevice(1, found), ZOK_ERROR_DEVICE_NOT_FOUND);
    // Ids beyond the registry (401) and negative ids (-1) take the same NOT_FOUND path as the
    // freed id 1.
    EXPECT_EQ(OffloadDeviceManager::GetInstance().GetDevice(401, found), ZOK_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(OffloadDeviceManager::GetInstance().GetDevice(-1, found), ZOK_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(Sockets().GetDeviceNum(), 1U);

    // Added again: the same object, live, with the lowest free id.
    EXPECT_EQ(Handle("127.0.0.2"), second);
    EXPECT_EQ(Sockets().GetDeviceNum(), 2U);
    ASSERT_EQ(OffloadDeviceManager::GetInstance().GetDevice(1, found), ZOK_SUCCESS);
    EXPECT_EQ(found, second);

    // Types 0 and 2 are not valid manager types here. Each of their Add and Del calls is refused
    // and logs one line, so 2 types × 2 calls = 4 lines.
    for (uint32_t type : {0U, 2U}) {
        EXPECT_EQ(OffloadDeviceManager::GetTypeManager(type).Add(DeviceDescTy{"127.0.0.1", 0}, &ignored),
                  ZOK_ERROR_DEVICE_TYPE);
        EXPECT_EQ(OffloadDeviceManager::GetTypeManager(type).Del(second), ZOK_ERROR_DEVICE_TYPE);
    }
    EXPECT_EQ(TestLog::Count(Log(), "Invalid DeviceManager type!"), 4U);
}

TEST_F(ContextTest, ADeviceReportsItsVersion)
{
    const DeviceHolder& device = Scripted();
    // GetDeviceVersion queries the device; the text checked next is read after that query, and the
    // scripted device reports 1.3.0 for both the link and offload parts.
    ASSERT_EQ(device->GetDeviceVersion(), ZOK_SUCCESS);
    EXPECT_EQ(device->GetDeviceVersionText(), "link version :1.3.0, offload version :1.3.0");
}

TEST_F(ContextTest, CreateSendsInitDeviceAndReleaseSendsDestroyAndGivesTheQueueBack)
{
    OffloadContext* context = nullptr;
    // The tag 5 and the app name "ctxapp" are expected to travel inside the InitDevice record the
    // device logs.
    ASSERT_EQ(Table().CtxCreate(Scripted(), &context, 5, "ctxapp"), ZOK_SUCCESS);
    uint32_t queue = 0;
    ASSERT_EQ(context->Streams().GetQueueId(queue), ZOK_SUCCESS);
    // The `{}` zero-fills the record, including padding and the unused appName bytes. This is
    // needed because the whole struct is compared as hex with what the device received.
    OffloadOpInitDeviceData expected{};
    expected.version = GetVersionRecord();
    expected.queueId = queue;
    expected.deviceType = 1;
    expected.tag = 5;
    std::strcpy(expected.appName, "ctxapp");
    std::string deviceLog = TestDeviceEnv::Get().DeviceLog();
    EXPECT_NE(deviceLog.find("InitDevice record " + Hex(&expected, sizeof(expected))), std::string::npos)
        << deviceLog;
    // CtxCreate has already initialised the device, so a second InitDevice is refused.
    EXPECT_EQ(context->InitDevice(), ZOK_ERROR_CTX_ALREADY_INITED);
    EXPECT_NE(Log().find("Context init, context = "), std::string::npos);

    // Only the device log written after this size is searched, so the op 106 line must come from
    // this release and not from an earlier context.
    size_t deviceMark = TestDeviceEnv::Get().DeviceLog().size();
    EXPECT_EQ(Table().CtxRelease(context), ZOK_SUCCESS);
    EXPECT_NE(TestDeviceEnv::Get().DeviceLog().substr(deviceMark).find("op 106 size"), std::string::npos);
    EXPECT_NE(Log().find("SendDeinitDeviceMsg SUCCESS"), std::string::npos);
    // Once released, the pointer is rejected by the table both for another release and as a new
    // current context.
    EXPECT_EQ(Table().CtxRelease(context), ZOK_ERROR_INVALID_CTX);
    EXPECT_EQ(Table().SetCurrent(context), ZOK_ERROR_INVALID_CTX);

    // The queue was given back: once the device has taken it back, the next context gets the same one.
    ASSERT_TRUE(TestDeviceEnv::Get().WaitForDeviceLog("queue " + std::to_string(queue) + " given back", deviceMark));
    // The wait above is needed because the device takes the queue back asynchronously; without it
    // this CtxCreate could receive a different queue and the equality would fail intermittently.
    OffloadContext* next = nullptr;
    ASSERT_EQ(Table().CtxCreate(Scripted(), &next, 0, "zok"), ZOK_SUCCESS);
    uint32_t nextQueue = 0;
    ASSERT_EQ(next->Streams().GetQueueId(nextQueue), ZOK_SUCCESS);
    EXPECT_EQ(nextQueue, queue);
    EXPECT_EQ(Table().CtxRelease(next), ZOK_SUCCESS);
}

TEST_F(ContextTest, TheCurrentContextBelongsToOneThreadAndNeverOutlivesItsRelease)
{
    OffloadContext* context = nullptr;
    ASSERT_EQ(Table().CtxCreate(Scripted(), &context, 0, "zok"), ZOK_SUCCESS);
    OffloadContext* current = nullptr;
    ASSERT_EQ(Table().CtxGetCurrent(current), ZOK_SUCCESS);
    EXPECT_EQ(current, context);

    // CtxCreate made the context current only for the creating thread. Here it is made current in
    // a second thread and released from that thread, which also clears that thread's current
    // context.
    std::thread other([&] {
        OffloadContext* seen = nullptr;
        EXPECT_EQ(Table().CtxGetCurrent(seen), ZOK_ERROR_NO_CURRENT_CTX) << "current only in its own thread";
        ASSERT_EQ(Table().SetCurrent(context), ZOK_SUCCESS);
        ASSERT_EQ(Table().CtxGetCurrent(seen), ZOK_SUCCESS);
        EXPECT_EQ(seen, context);
        ASSERT_EQ(Table().CtxRelease(context), ZOK_SUCCESS);
        EXPECT_EQ(Table().CtxGetCurrent(seen), ZOK_ERROR_NO_CURRENT_CTX);
    });
    other.join();

    // Released in the other thread: this thread has no current context, also
    // once a new context takes the freed slot.
    EXPECT_EQ(Table().CtxGetCurrent(current), ZOK_ERROR_NO_CURRENT_CTX);
    OffloadContext* reuse = nullptr;
    // Created in a separate thread so that it becomes current there. If the freed slot is reused,
    // the main thread must still see no current context.
    std::thread maker([&] { ASSERT_EQ(Table().CtxCreate(Scripted(), &reuse, 0, "zok"), ZOK_SUCCESS); });
    maker.join();
    EXPECT_EQ(Table().CtxGetCurrent(current), ZOK_ERROR_NO_CURRENT_CTX);
    EXPECT_EQ(Table().CtxRelease(reuse), ZOK_SUCCESS);
}

TEST_F(ContextTest, ARefusedInitDeviceLeavesACreatedContextThatReleases)
{
    OffloadContext* context = nullptr;
    // The scripted device refuses the app name "refuse". CtxCreate still returns the created
    // context, already made current, in a state where InitDevice is refused with CTX_STATE.
    EXPECT_EQ(Table().CtxCreate(Scripted(), &context, 0, "refuse"), ZOK_ERROR_USER_NOT_CONFIGURED);
    ASSERT_NE(context, nullptr);
    OffloadContext* current = nullptr;
    EXPECT_EQ(Table().CtxGetCurrent(current), ZOK_SUCCESS);
    EXPECT_EQ(current, context);
    EXPECT_EQ(context->InitDevice(), ZOK_ERROR_CTX_STATE);
    EXPECT_EQ(Table().CtxRelease(context), ZOK_SUCCESS);
    // One failed InitDevice (2204) from create and one failed DeinitDevice (6201) from release;
    // the release itself still returns SUCCESS.
    EXPECT_EQ(TestLog::Count(Log(), "InitDevice Failed, ErrorCode is: 2204"), 1U);
    EXPECT_EQ(TestLog::Count(Log(), "DeinitDevice Failed, ErrorCode is: 6201"), 1U);
}

TEST_F(ContextTest, AReleaseEndsWithinItsBoundWhenTheDeviceFallsSilent)
{
    // Sets ZOK_RELEASE_WAIT_MS to 300 for this test, which bounds how long the release waits for
    // the device.
    ZokTest::ScopedEnv wait("ZOK_RELEASE_WAIT_MS", "300");
    OffloadContext* context = nullptr;
    ASSERT_EQ(Table().CtxCreate(Scripted(), &context, 0, "zok"), ZOK_SUCCESS);
    OffloadStream& stream = NewStream(*context);
    // FUNC_SILENT leaves the device no longer answering, so the 200 ms synchronize times out and
    // the release has to wait out its bound.
    ASSERT_EQ(QueueRun(stream, HostTest::FUNC_SILENT, 0), ZOK_SUCCESS);
    EXPECT_EQ(stream.TimeSynchronize(200), ZOK_ERROR_STREAM_SYNC_TIMEOUT) << "the device no longer answers";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Table().CtxRelease(context), ZOK_SUCCESS);
    auto took = std::chrono::steady_clock::now() - start;
    // At least the 300 ms bound and well under 1500 ms, so the release stops waiting soon after
    // the bound instead of hanging.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(TestLog::Count(Log(), "DeinitDevice Failed, ErrorCode is: 6201"), 1U);
}

TEST_F(ContextTest, ContextSynchronizeWaitsForEveryStreamAndReportsTheFirstFailure)
{
    OffloadContext* context = nullptr;
    ASSERT_EQ(Table().CtxCreate(Scripted(), &context, 0, "zok"), ZOK_SUCCESS);
    OffloadStream& first = NewStream(*context);
    OffloadStream& second = NewStream(*context);
    // The two streams run in parallel for 60 ms and 20 ms, so the context synchronize must take at
    // least 60 ms, the longer of the two.
    ASSERT_EQ(QueueRun(first, HostTest::FUNC_SLEEP, 60), ZOK_SUCCESS);
    ASSERT_EQ(QueueRun(second, HostTest::FUNC_SLEEP, 20), ZOK_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(context->CtxSynchronize(), ZOK_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60)) << "operations in flight count";
    EXPECT_TRUE(first.IsIdle());
    EXPECT_TRUE(second.IsIdle());

    // FUNC_FAIL ends with its argument as the status, so stream two fails with 2415 while stream
    // one only sleeps for 10 ms.
    ASSERT_EQ(QueueRun(second, HostTest::FUNC_FAIL, 2415), ZOK_SUCCESS);
    ASSERT_EQ(QueueRun(first, HostTest::FUNC_SLEEP, 10), ZOK_SUCCESS);
    EXPECT_EQ(context->CtxSynchronize(), 2415) << "a failed stream ends the wait with its failure";
    // A second synchronize reports the same 2415, so reporting a failure does not clear it.
    EXPECT_EQ(context->CtxSynchronize(), 2415);
    EXPECT_TRUE(first.IsIdle());
    EXPECT_EQ(Table().CtxRelease(context), ZOK_SUCCESS);
}

TEST_F(ContextTest, DeletingADeviceEndsItsContextsWith6003)
{
    TestDeviceEnv::Get().LinkDaemon();
    const void* handle = Handle("127.0.0.2");
    OffloadContext* context = nullptr;
    ASSERT_EQ(Table().CtxCreate(Sockets().GetDevice(handle), &context, 7, "ctxgone"), ZOK_SUCCESS);
    OffloadStream& stream = NewStream(*context);
    // Deleting the device marks every context on it as lost, including this one, which is current
    // in this thread.
    ASSERT_EQ(Sockets().Del(handle), ZOK_SUCCESS);
    EXPECT_TRUE(context->IsLost());
    OffloadContext* current = nullptr;
    EXPECT_EQ(Table().CtxGetCurrent(current), ZOK_ERROR_TARGET_LOST);
    // Queuing still succeeds on a lost context; the loss is reported by Synchronize, MemFreeSync
    // and CtxSynchronize instead. The address 0x1000 is never checked against any allocation.
    ASSERT_EQ(QueueRun(stream, HostTest::FUNC_SLEEP, 1), ZOK_SUCCESS);
    EXPECT_EQ(stream.Synchronize(), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(context->Streams().MemFreeSync(0x1000), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(context->CtxSynchronize(), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(Table().CtxRelease(context), ZOK_SUCCESS);
    EXPECT_EQ(Handle("127.0.0.2"), handle);
}

TEST_F(ContextTest, ADeviceTheLinkDoesNotLetGoKeepsItsContexts)
{
    TestDeviceEnv::Get().LinkDaemon();
    const void* handle = Handle("127.0.0.2");
    const DeviceHolder& device = Sockets().GetDevice(handle);
    ASSERT_NE(device, nullptr);
    OffloadContext* context = nullptr;
    ASSERT_EQ(Table().CtxCreate(device, &context, 7, "ctxkept"), ZOK_SUCCESS);
    uint32_t devices = Sockets().GetDeviceNum();

    // The link has forgotten the device, so it refuses to delete it.
    int linkId = device->GetLinkDeviceId();
    ASSERT_EQ(ZokLinkDelDevice(linkId), 0);
    // When the link refuses the delete, Del returns DEVICE_DEL and leaves the handle, the count
    // and the context as they were.
    EXPECT_EQ(Sockets().Del(handle), ZOK_ERROR_DEVICE_DEL);
    EXPECT_FALSE(context->IsLost());
    OffloadContext* current = nullptr;
    EXPECT_EQ(Table().CtxGetCurrent(current), ZOK_SUCCESS);
    EXPECT_EQ(Sockets().GetDevice(handle), device);
    EXPECT_EQ(Sockets().GetDeviceNum(), devices);

    // Known to the link again, under the same id: the delete goes through
    // and takes the context with it.
    ASSERT_EQ(ZokLinkAddDevice("127.0.0.2"), linkId);
    // ZokLinkAddDevice has returned the same link id, so this delete reaches the link and then
    // marks the context as lost.
    ASSERT_EQ(Sockets().Del(handle), ZOK_SUCCESS);
    EXPECT_TRUE(context->IsLost());
    EXPECT_EQ(Sockets().GetDeviceNum(), devices - 1);
    EXPECT_EQ(Table().CtxRelease(context), ZOK_SUCCESS);
    EXPECT_EQ(Handle("127.0.0.2"), handle);
}

TEST_F(ContextTest, TheDeviceLinksOwnTestProgramsServeAContextFromCreateToRelease)
{
    TestDeviceEnv::Get().LinkDaemon();
    const DeviceHolder& device = Sockets().GetDevice(Handle("127.0.0.2"));
    ASSERT_NE(device, nullptr);
    OffloadContext* context = nullptr;
    ASSERT_EQ(Table().CtxCreate(device, &context, 7, "ctxlink"), ZOK_SUCCESS)
        << TestDeviceEnv::Get().LinkDaemon().ServiceLog();
    OffloadStream& stream = NewStream(*context);
    // 0x1234 is not a function the device knows; the test executor answers every message with 0
    // whatever it names.
    ASSERT_EQ(QueueRun(stream, 0x1234, 0), ZOK_SUCCESS);
    EXPECT_EQ(stream.Synchronize(), ZOK_SUCCESS) << "the test executor answers every message with 0";
    uint64_t block = 0;
    // The block is 64 bytes; the test only requires a non-zero device address back.
    EXPECT_EQ(context->Streams().MemAllocSync(64, block), ZOK_SUCCESS);
    EXPECT_NE(block, 0U);
    EXPECT_EQ(Table().CtxRelease(context), ZOK_SUCCESS);
    EXPECT_NE(Log().find("SendDeinitDeviceMsg SUCCESS"), std::string::npos);
}

}  // namespace
}  // namespace Zok::Offload::Host
