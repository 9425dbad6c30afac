// The C API when memory runs out on a call's path: no exception crosses the
// C boundary, the call returns 1001 and the next call works. This program
// replaces the global allocation functions, so that one allocation that the
// runtime makes on the calling thread can be made to fail. The runtime is
// linked into the program; the host link and the log, libraries of their
// own, have their own ways with memory and are left out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "offload_host_op.h"
#include "offload_test_device.h"
#include "scripted_link.h"
#include "test_device_env.h"
#include "zok_host_offload_if.h"

// The bounds of this program's code, from the linker.
extern "C" char __executable_start;
extern "C" char etext;

namespace {

// 0: allocations succeed; n: the n-th allocation of this thread from now,
// counting those made by this program's code, fails.
thread_local int g_failIn = 0;

void* Allocate(std::size_t size, const void* caller)
{
    bool ours = caller >= &__executable_start && caller < &etext;
    if (ours && g_failIn > 0 && --g_failIn == 0) {
        return nullptr;
    }
    return std::malloc(size != 0 ? size : 1);
}

}  // namespace

void* operator new(std::size_t size)
{
    void* block = Allocate(size, __builtin_return_address(0));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size, __builtin_return_address(0));
}

// The blocks come from malloc in Allocate; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
#pragma GCC diagnostic pop

namespace {

using HostTest::TestDeviceEnv;
using OffloadTest::TestLog;

class HostApiOutOfMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestDeviceEnv::Get();
        ASSERT_EQ(ZokDeviceGetFromIp("127.0.0.1", &device), ZOK_SUCCESS);
        ASSERT_EQ(ZokCtxCreate(device, &ctx), ZOK_SUCCESS);
        ASSERT_EQ(ZokStreamCreate(&stream), ZOK_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(ZokStreamRelease(stream), ZOK_SUCCESS);
        EXPECT_EQ(ZokCtxRelease(ctx), ZOK_SUCCESS);
    }

    // The call with its n-th allocation failing; false once the call made
    // fewer than n allocations (the call then ran as usual).
    static bool FailingAllocation(int n, const std::function<ZokOffloadStatus()>& call, ZokOffloadStatus& status)
    {
        g_failIn = n;
        status = call();
        bool failed = g_failIn == 0;
        g_failIn = 0;
        return failed;
    }

    ZokDeviceHandle device = nullptr;
    ZokCtxHandle ctx = nullptr;
    ZokStreamKey stream = nullptr;
};

TEST_F(HostApiOutOfMemoryTest, EveryAllocationThatFailsOnACallsPathEndsTheCallWith1001)
{
    std::vector<uint8_t> bytes(4096, 0x5A);
    ZokDevPtr ptr = 0;
    ZokDevPtr other = 0;
    ZokImageHandle image = nullptr;
    ZokFunc func = 0;
    struct Case {
        std::string name;
        std::function<ZokOffloadStatus()> call;
    };
    const std::vector<Case> cases = {
        {"ZokMemAlloc", [&] { return ZokMemAlloc(bytes.size(), &ptr); }},
        {"ZokMemcpyH2D", [&] { return ZokMemcpyH2D(ptr, bytes.data(), bytes.size()); }},
        {"ZokMemcpyD2H", [&] { return ZokMemcpyD2H(bytes.data(), ptr, bytes.size()); }},
        {"ZokMemcpyH2DAsync", [&] { return ZokMemcpyH2DAsync(stream, ptr, bytes.data(), bytes.size()); }},
        {"ZokOffloadRun", [&] { return ZokOffloadRun(stream, HostTest::FUNC_NULL, nullptr, 0); }},
        {"ZokMemAllocAsync", [&] { return ZokMemAllocAsync(stream, bytes.size(), &other); }},
        {"ZokImageGetFunction", [&] { return ZokImageGetFunction(image, "zok_sum", &func); }},
    };
    ASSERT_EQ(ZokMemAlloc(bytes.size(), &ptr), ZOK_SUCCESS);
    ASSERT_EQ(ZokImageLoad(bytes.data(), bytes.size(), &image), ZOK_SUCCESS);
    for (const Case& c : cases) {
        ZokOffloadStatus status = ZOK_SUCCESS;
        int failures = 0;
        for (int n = 1; FailingAllocation(n, c.call, status); ++n) {
            EXPECT_EQ(status, ZOK_ERROR_ALLOC) << c.name << ", allocation " << n;
            ++failures;
            // An operation that was never queued leaves the stream as it was.
            ASSERT_EQ(ZokStreamSynchronize(stream), ZOK_SUCCESS) << c.name << ", allocation " << n;
        }
        EXPECT_EQ(status, ZOK_SUCCESS) << c.name << " after its last allocation";
        EXPECT_GT(failures, 0) << c.name << " allocates on its path";
        EXPECT_EQ(ZokStreamSynchronize(stream), ZOK_SUCCESS) << c.name;
    }
    EXPECT_EQ(ZokMemFree(ptr), ZOK_SUCCESS);
    EXPECT_EQ(ZokMemFree(other), ZOK_SUCCESS);
    EXPECT_NE(TestLog::Get().Text().find("Out of memory, res = 1001"), std::string::npos);
}

// A descriptor given up while its answer is due waits for that answer in the
// failed-operation map; without memory for its entry it still outlives the
// answer, which then frees it.
TEST(FailedOperationMapOutOfMemory, ADescriptorThatCannotBeParkedLivesUntilItsAnswer)
{
    using namespace Zok::Offload;
    using namespace Zok::Offload::Host;
    HostTest::ScriptedLink link;
    auto op = std::make_unique<OffloadHostOp>(OFFLOAD_OP_FUNC_RUN);
    uint64_t data[2] = {};
    ASSERT_EQ(op->OffloadPrepare(data, sizeof(data)), ZOK_SUCCESS);
    ASSERT_EQ(op->OpRun(3, 5), ZOK_SUCCESS);
    std::unique_ptr<OffloadDescriptor> sent = std::move(op);
    auto& parked = OffloadFailedOperationMap::GetInstance();
    g_failIn = 1;
    EXPECT_NO_THROW(parked.MarkFailed(sent));
    EXPECT_EQ(g_failIn, 0) << "parking allocates";
    g_failIn = 0;
    EXPECT_EQ(sent, nullptr) << "the caller no longer owns it";
    EXPECT_EQ(parked.Size(), 0U);
    // Under the sanitizers: neither touched after it was freed nor leaked.
    link.Complete(0);
}

}  // namespace
