// Descriptors on the real host link against the scripted device: control
// requests on channel 0, single messages and packet trains on a work queue
// (the device joins them and answers what it received), and bulk copies of
// every chunk shape, read back byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "offload_host_dma.h"
#include "offload_host_multi.h"
#include "offload_host_op.h"
#include "offload_op_message.h"
#include "offload_test_device.h"
#include "test_device_env.h"
#include "version_record.h"
#include "zok_link_host_if.h"

namespace Zok::Offload::Host {
namespace {

using HostTest::TestDeviceEnv;


// The answer's value, kept where the test can read it after completion.
struct Answered {
    // Held through a shared_ptr so that the handler's copy keeps the value alive even if the
    // Answered object goes away before the answer arrives.
    std::shared_ptr<Data64Type> value = std::make_shared<Data64Type>(0);
    OpCompletionHandler Handler() const
    {
        // Each handler captures its own copy of the shared pointer. It returns the status
        // unchanged, so the descriptor's result stays the device's status.
        auto keep = value;
        return [keep](ZokOffloadStatus status, Data64Type& result) {
            *keep = result;
            return status;
        };
    }
};

class DescriptorLinkTest : public ::testing::Test {
protected:
    // Runs once: it checks that exactly one link device exists, opens a work queue on it, and
    // announces that queue id in an InitDevice record sent on channel 0. The work queue is only
    // used after this record has been answered.
    static void SetUpTestSuite()
    {
        TestDeviceEnv::Get();
        ASSERT_EQ(ZokLinkHostInit(), 0);
        ASSERT_EQ(ZokLinkGetDeviceNum(), 1);
        queue = ZokLinkChannelCreate(kDevice);
        ASSERT_GT(queue, 0);
        OffloadOpInitDeviceData record{};
        record.version = GetVersionRecord();
        record.queueId = static_cast<uint32_t>(queue);
        record.deviceType = 1;
        ASSERT_EQ(SetAppName(record, "descriptors"), ZOK_SUCCESS);
        OffloadHostOp init(OFFLOAD_OP_INIT_DEVICE);
        ASSERT_EQ(init.OffloadPrepare(&record, sizeof(record)), ZOK_SUCCESS);
        ASSERT_EQ(init.OpRun(kDevice, 0), ZOK_SUCCESS);
        ASSERT_EQ(init.GetOpState(), OP_DONE) << "channel 0 answers before OpRun returns";
        ASSERT_EQ(init.GetOpResult(), ZOK_SUCCESS) << TestDeviceEnv::Get().DeviceLog();
    }
    // Destroys the work queue opened in SetUpTestSuite.
    static void TearDownTestSuite() { ZokLinkChannelDestroy(kDevice, queue); }

    // Runs a descriptor on the work queue and waits for its answer: its status.
    static ZokOffloadStatus RunAndWait(OffloadDescriptor& op)
    {
        ZokOffloadStatus status = op.OpRun(kDevice, static_cast<uint32_t>(queue));
        // A send that fails returns at once; no answer will come, so waiting would not finish.
        if (status != ZOK_SUCCESS) {
            return status;
        }
        // The wait's own status is checked separately from the operation result returned below.
        EXPECT_EQ(op.WaitOpDone(), ZOK_SUCCESS);
        return op.GetOpResult();
    }

    // Sends a record as one message, or as packets when it is larger than
    // 244 bytes, and waits: the status; *value gets the answer's value.
    static ZokOffloadStatus Exchange(uint32_t opType, const void* data, uint64_t size, Data64Type* value = nullptr)
    {
        // The size decides whether MakeHostOp builds a single-message or a packet-train
        // descriptor; callers do not choose.
        std::unique_ptr<OffloadHostOp> op = MakeHostOp(opType, size);
        ZokOffloadStatus prepared = op->OffloadPrepare(data, size);
        if (prepared != ZOK_SUCCESS) {
            return prepared;
        }
        Answered answer;
        // The handler must be set before RunAndWait, or the answer's value would not be captured.
        op->SetCallback(answer.Handler());
        ZokOffloadStatus status = RunAndWait(*op);
        if (value != nullptr) {
            *value = *answer.value;
        }
        return status;
    }

    static uint64_t Alloc(uint64_t size)
    {
        AllocData record{};
        EXPECT_EQ(MakeAllocData(size, record), ZOK_SUCCESS);
        // The callback writes the device address into this shared holder, which outlives `op`'s
        // callback no matter when the answer arrives.
        auto holder = std::make_shared<AddressResult>();
        OffloadHostOp op(OFFLOAD_OP_ALLOC);
        EXPECT_EQ(op.OffloadPrepare(&record, sizeof(record)), ZOK_SUCCESS);
        op.SetCallback([holder](ZokOffloadStatus status, Data64Type& result) {
            return StoreResultPointer(*holder, status, result);
        });
        EXPECT_EQ(RunAndWait(op), ZOK_SUCCESS);
        return holder->devicePtr.load();
    }

    // Link device 0, the only device the setup found.
    static constexpr uint32_t kDevice = 0;
    // Stays -1 until SetUpTestSuite opens the work queue.
    static inline int queue = -1;
};

TEST_F(DescriptorLinkTest, GetDeviceInfoOnChannelZeroAnswersWithTheDeviceVersion)
{
    Answered answer;
    OffloadHostOp op(OFFLOAD_OP_GET_DEVICE_INFO);
    const VersionRecord& host = GetVersionRecord();
    ASSERT_EQ(op.OffloadPrepare(&host, sizeof(host)), ZOK_SUCCESS);
    op.SetCallback(answer.Handler());
    // Channel 0 answers before OpRun returns, so the state and value can be read without waiting.
    ASSERT_EQ(op.OpRun(kDevice, 0), ZOK_SUCCESS);
    EXPECT_EQ(op.GetOpState(), OP_DONE);
    EXPECT_EQ(op.GetOpResult(), ZOK_SUCCESS);
    // The device version arrives packed in the answer's 64-bit value and is unpacked here.
    VersionRecord device = VersionFromData64(*answer.value);
    EXPECT_EQ(device.offloadMajor, 1);
    EXPECT_EQ(device.offloadMinor, 3);
    EXPECT_EQ(device.linkMajor, 1);
}

// Name length, then whether its look-up data (length + 5 bytes) goes as packets.
TEST_F(DescriptorLinkTest, LookUpDataOfEveryPacketShapeReachesTheDeviceWhole)
{
    // Data size = length + 5. For 239 that is 244, which fits one message; 240 gives 245 and needs
    // packets. 487 and 488 give 492 and 493, either side of the step from two packets to three.
    // 1200 gives 1205 and five packets.
    const std::pair<size_t, bool> cases[] = {{239, false}, {240, true}, {487, true}, {488, true}, {1200, true}};
    for (const auto& [length, multi] : cases) {
        SCOPED_TRACE(length);
        // The name starts with "zok_long_" and is padded with letters chosen by position: position
        // 9 gets 'a' + 9 % 26 = 'j'. Every length therefore has a distinct, known name.
        std::string name = "zok_long_";
        while (name.size() < length) {
            name += static_cast<char>('a' + name.size() % 26);
        }
        GetFuncData* data = nullptr;
        ASSERT_EQ(Create(NameRequest{name.c_str(), name.size()}, data), ZOK_SUCCESS);
        uint64_t size = GetFuncDataSize(*data);
        ASSERT_EQ(size, length + 5);
        EXPECT_EQ(size > 244, multi);
        Data64Type func = 0;
        EXPECT_EQ(Exchange(OFFLOAD_OP_GET_FUNC, data, size, &func), ZOK_SUCCESS);
        Free(data);
        EXPECT_EQ(func, HostTest::FUNC_SUM);
        // The trailing newline makes the check match the whole name, so a truncated name that is a
        // prefix would not pass.
        EXPECT_NE(TestDeviceEnv::Get().DeviceLog().find("GetFunc " + name + "\n"), std::string::npos);
    }
    GetFuncData* unknown = nullptr;
    // An unknown name comes back as FUNC_NOT_FOUND through the same exchange.
    ASSERT_EQ(Create(NameRequest{"no_such_function", 16}, unknown), ZOK_SUCCESS);
    EXPECT_EQ(Exchange(OFFLOAD_OP_GET_FUNC, unknown, GetFuncDataSize(*unknown)), ZOK_ERROR_FUNC_NOT_FOUND);
    Free(unknown);
}

TEST_F(DescriptorLinkTest, RunDataOfManyArgumentsTravelsAsPacketsAndEveryArgumentArrives)
{
    for (uint64_t count : {0, 1, 28, 29, 100}) {
        SCOPED_TRACE(count);
        std::vector<uint64_t> args(count);
        // The expected sum starts at count because FUNC_SUM is expected to answer the argument
        // count plus the arguments; for count 1 that is 1 + 1000 = 1001.
        uint64_t expected = count;
        for (uint64_t i = 0; i < count; ++i) {
            args[i] = 1000 + i * i;
            expected += args[i];
        }
        RunData* data = nullptr;
        ASSERT_EQ(Create(RunRequest{HostTest::FUNC_SUM, args.data(), count}, data), ZOK_SUCCESS);
        Data64Type sum = 0;
        EXPECT_EQ(Exchange(OFFLOAD_OP_FUNC_RUN, data, GetRunDataSize(*data), &sum), ZOK_SUCCESS);
        Free(data);
        EXPECT_EQ(sum, expected);
    }
}

TEST_F(DescriptorLinkTest, BulkCopiesOfEveryChunkShapeComeBackByteForByte)
{
    // 65535, 65536 and 65537 sit around the 64 KiB chunk size, 131072 is exactly two chunks, and
    // 64 MiB is the whole block allocated below.
    const uint64_t lengths[] = {1, 65535, 65536, 65537, 131072, 64ULL << 20};
    uint64_t device = Alloc(64ULL << 20);
    ASSERT_NE(device, 0U);
    for (uint64_t length : lengths) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> out(length);
        for (uint64_t i = 0; i < length; ++i) {
            // Mixing in the length makes each round's bytes differ from the last round's, so data
            // left over on the device cannot pass the comparison. The i / 65536 term shifts each
            // chunk.
            out[i] = static_cast<uint8_t>(i * 13 + i / 65536 + length);
        }
        // MemExchangeData is destination then source, each with a length: a write has the device
        // as its destination, a read has the host.
        OffloadHostDma write(MemExchangeData{device, length, reinterpret_cast<uint64_t>(out.data()), length},
                             DMA_WRITE);
        ASSERT_EQ(RunAndWait(write), ZOK_SUCCESS);
        std::vector<uint8_t> in(length, 0);
        OffloadHostDma read(MemExchangeData{reinterpret_cast<uint64_t>(in.data()), length, device, length}, DMA_READ);
        ASSERT_EQ(RunAndWait(read), ZOK_SUCCESS);
        EXPECT_TRUE(in == out);
    }
}

TEST_F(DescriptorLinkTest, ACopyReachingPastTheDevicesMemoryFailsOnceAfterEveryChunkAnswered)
{
    // Of a three-chunk read that starts two chunks before the end of the
    // device's memory, the last chunk falls outside it.
    RunData* data = nullptr;
    // FUNC_REGION answers with the base address of the device's memory, from which its end is
    // computed.
    ASSERT_EQ(Create(RunRequest{HostTest::FUNC_REGION, nullptr, 0}, data), ZOK_SUCCESS);
    Data64Type base = 0;
    EXPECT_EQ(Exchange(OFFLOAD_OP_FUNC_RUN, data, GetRunDataSize(*data), &base), ZOK_SUCCESS);
    Free(data);
    ASSERT_NE(base, 0U);
    uint64_t end = base + HostTest::kTestDeviceMemory;

    std::vector<uint8_t> host(3 * 65536, 0xAA);
    size_t mark = OffloadTest::TestLog::Get().Mark();
    // Starts 2 × 65536 bytes before the end and reads 3 × 65536 bytes, so chunks one and two are
    // inside the memory and chunk three is not.
    OffloadHostDma read(MemExchangeData{reinterpret_cast<uint64_t>(host.data()), host.size(), end - 2 * 65536,
                                        host.size()},
                        DMA_READ);
    ZokOffloadStatus status = RunAndWait(read);
    EXPECT_NE(status, ZOK_SUCCESS);
    std::string log = OffloadTest::TestLog::Get().Since(mark);
    EXPECT_EQ(OffloadTest::TestLog::Count(log, "Failed to OffloadHostDma, status = " + std::to_string(status)), 1U)
        << log;
    // Three callbacks but one failure line: the copy fails only once, after every chunk has
    // answered.
    EXPECT_EQ(OffloadTest::TestLog::Count(log, "OffloadHostDma callback"), 3U);
}

}  // namespace
}  // namespace Zok::Offload::Host
