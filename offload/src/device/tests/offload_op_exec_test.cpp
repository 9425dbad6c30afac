// The operation-executor factory and the operations that run on channel 0 or
// on a work queue's own thread: version checks, device memory, Destroy and
// Heartbeat.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>

#include "allocation_set.h"
#include "ffi_run.h"
#include "device_test_link.h"
#include "offload_op_control_exec.h"
#include "offload_op_exec_base.h"
#include "version_record.h"

namespace Zok::Offload::Device {
namespace {

using DeviceTest::TestLink;
using OffloadTest::TestLog;
using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;

struct RunOutcome {
    ZokOffloadStatus status;
    uint64_t result;
};

// Drives an executor the way every caller does.
RunOutcome Drive(OffloadOpExecBase& exec, uint64_t result = 0)
{
    // Drive always calls PreRun, then Run, then PrintOpInfo only when Run failed, and GetResult
    // even after a failure, so tests also check the result an executor writes on error. GetResult
    // overwrites the caller's starting value: the heartbeat test starts it at 0x55 and expects 0.
    exec.PreRun();
    ZokOffloadStatus status = exec.Run();
    if (status != ZOK_SUCCESS) {
        exec.PrintOpInfo();
    }
    exec.GetResult(result);
    return RunOutcome{status, result};
}

// Builds the executor through the factory from the operation type, its record and an optional
// start value, then drives it. The factory's object is dereferenced, so these tests rely on
// getting an object back even for types nobody serves.
RunOutcome Drive(uint32_t type, void* data, std::unique_ptr<StartValBase> startVal = nullptr)
{
    return Drive(*GetOpExec(type, data, startVal));
}

// Every test here needs the shared test link to be running. When it is not, the failure prints the
// collected log.
class OpExecTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(TestLink::Get().Started()) << TestLog::Get().Text(); }
};

// ---- control operations ----

struct VersionCase {
    // The offsets below are added to the device's own version record to build the host's record,
    // and status is what both control operations must answer.
    const char* name;
    int offloadMajor;
    int linkMajor;
    int minorAndPatch;
    ZokOffloadStatus status;
};

// The "both majors differ" row shows the offload major is checked before the link major. Changing
// only minors and patches still succeeds.
const VersionCase kVersionCases[] = {
    {"same version", 0, 0, 0, ZOK_SUCCESS},
    {"only minors and patches differ", 0, 0, 1, ZOK_SUCCESS},
    {"offload major differs", 1, 0, 0, ZOK_ERROR_OFFLOAD_VERSION},
    {"both majors differ: offload first", 1, 1, 0, ZOK_ERROR_OFFLOAD_VERSION},
    {"link major differs", 0, 1, 0, ZOK_ERROR_LINK_VERSION},
};

// Adds the case's offsets to the device record, and the casts wrap on overflow: an offloadMajor of
// 255 plus 1 becomes 0, which still differs. With minorAndPatch 1, both minors move by 1 and both
// patches by 7.
VersionRecord HostVersion(const VersionCase& c)
{
    VersionRecord host = GetVersionRecord();
    host.offloadMajor = static_cast<uint8_t>(host.offloadMajor + c.offloadMajor);
    host.linkMajor = static_cast<uint8_t>(host.linkMajor + c.linkMajor);
    host.offloadMinor = static_cast<uint8_t>(host.offloadMinor + c.minorAndPatch);
    host.linkMinor = static_cast<uint8_t>(host.linkMinor + c.minorAndPatch);
    host.offloadPatch = static_cast<uint16_t>(host.offloadPatch + 7 * c.minorAndPatch);
    host.linkPatch = static_cast<uint16_t>(host.linkPatch + 7 * c.minorAndPatch);
    return host;
}

TEST_F(OpExecTest, ControlOperationsCheckMajorsAndAlwaysAnswerTheDeviceRecord)
{
    // The expected answer for every case is the device's record packed by VersionToData64,
    // whatever the host sent.
    const uint64_t device = VersionToData64(GetVersionRecord());
    for (const VersionCase& c : kVersionCases) {
        VersionRecord host = HostVersion(c);
        RunOutcome info = Drive(OFFLOAD_OP_GET_DEVICE_INFO, &host);
        EXPECT_EQ(info.status, c.status) << c.name;
        EXPECT_EQ(info.result, device) << c.name;

        OffloadOpInitDeviceData record{};
        record.version = host;
        int creations = 0;
        RunOutcome init = Drive(OFFLOAD_OP_INIT_DEVICE, &record,
                                std::make_unique<InitStartVal>([&creations](std::string, OffloadOpInitDeviceData) {
                                    ++creations;
                                    return ZOK_SUCCESS;
                                }));
        EXPECT_EQ(init.status, c.status) << c.name;
        EXPECT_EQ(init.result, device) << c.name;
        EXPECT_EQ(creations, c.status == ZOK_SUCCESS ? 1 : 0) << c.name << ": no executor after a mismatch";
    }
}

// InitDevice hands its creator the user name of the record's queue and the record itself. The
// creator's status becomes the operation's status, here a handover error, while the result stays
// the device's version record.
TEST_F(OpExecTest, InitDeviceGivesTheCreatorTheUserAndTheRecordAndAnswersItsStatus)
{
    OffloadOpInitDeviceData record{};
    record.version = GetVersionRecord();
    record.queueId = 17;
    record.deviceType = 1;
    record.tag = 9;
    std::strcpy(record.appName, "app_one");
    std::string seenUser;
    OffloadOpInitDeviceData seen{};
    auto creator = [&](std::string user, OffloadOpInitDeviceData data) {
        seenUser = user;
        seen = data;
        return ZOK_ERROR_HANDOVER_SEND;
    };
    // Since(mark) returns only the log text written after the mark, so lines left by earlier tests
    // cannot satisfy the check.
    size_t mark = TestLog::Get().Mark();
    RunOutcome init = Drive(OFFLOAD_OP_INIT_DEVICE, &record, std::make_unique<InitStartVal>(creator));
    EXPECT_EQ(init.status, ZOK_ERROR_HANDOVER_SEND);
    EXPECT_EQ(init.result, VersionToData64(GetVersionRecord()));
    EXPECT_EQ(seenUser, ZokLinkGetUserName(17));
    EXPECT_EQ(seen.queueId, 17U);
    EXPECT_EQ(seen.tag, 9U);
    EXPECT_STREQ(seen.appName, "app_one");
    EXPECT_NE(TestLog::Get().Since(mark).find("Operation InitDevice, queue = 17, type is 1, tag is 9, " +
                                               FormatVersionLogLine(GetVersionRecord())),
              std::string::npos);
}

TEST_F(OpExecTest, GetDeviceInfoFailureLogsBothVersions)
{
    VersionRecord host = GetVersionRecord();
    // Here the link major differs, so the operation answers the link-version error, and its
    // failure log must name both the host record and the device record.
    host.linkMajor = 2;
    size_t mark = TestLog::Get().Mark();
    EXPECT_EQ(Drive(OFFLOAD_OP_GET_DEVICE_INFO, &host).status, ZOK_ERROR_LINK_VERSION);
    std::string log = TestLog::Get().Since(mark);
    EXPECT_NE(log.find("Operation GetDeviceInfo error"), std::string::npos);
    EXPECT_NE(log.find("host " + FormatVersionLogLine(host)), std::string::npos);
    EXPECT_NE(log.find("device " + FormatVersionLogLine(GetVersionRecord())), std::string::npos);
}

TEST(VersionText, ReadsMajorMinorPatchOfBothParts)
{
    // The two formatters order the parts differently. The log line puts link before offload on one
    // line, while the version text puts offload first, with a newline between the parts.
    VersionRecord version{3, 1, 4, 2, 5, 6};
    EXPECT_EQ(FormatVersionLogLine(version), "link version :1.3.5, offload version :2.4.6");
    EXPECT_EQ(FormatVersionText(version), "offload version :2.4.6\nlink version :1.3.5");
}

// ---- the factory ----

TEST_F(OpExecTest, TypesNobodyServesAnswer2403)
{
    // The record is zeroed and one single message long, so any executor that reads it stays within
    // bounds.
    uint8_t data[kSingleMessageMaxData] = {};
    // The list mixes zero, small values, large values and a served type plus 1024. Each one gets
    // the factory's base object, whose Run answers ZOK_ERROR_OP_RUN and logs both lines.
    for (uint32_t type : {0U, 3U, 100U, 109U, 1024U + OFFLOAD_OP_ALLOC}) {
        size_t mark = TestLog::Get().Mark();
        EXPECT_EQ(Drive(type, data).status, ZOK_ERROR_OP_RUN) << type;
        std::string log = TestLog::Get().Since(mark);
        EXPECT_NE(log.find("OffloadOpType error!"), std::string::npos) << type;
        EXPECT_NE(log.find("Operation Error"), std::string::npos) << type;
    }
}

TEST_F(OpExecTest, MissingOrWrongStartValueYieldsTheBaseObject)
{
    OffloadOpInitDeviceData record{};
    record.version = GetVersionRecord();
    // InitDevice without a start value, and Alloc given a Destroy start value, both fall back to
    // the base object. Alloc's devicePtr staying 0 shows nothing was allocated.
    EXPECT_EQ(Drive(OFFLOAD_OP_INIT_DEVICE, &record).status, ZOK_ERROR_OP_RUN);
    bool destroyed = false;
    AllocData alloc{16, 0};
    EXPECT_EQ(Drive(OFFLOAD_OP_ALLOC, &alloc, std::make_unique<DestroyStartVal>(&destroyed)).status, ZOK_ERROR_OP_RUN);
    EXPECT_EQ(alloc.devicePtr, 0U);
}

TEST_F(OpExecTest, HeartbeatNeedsNoStartValueAndAnswersZero)
{
    HeartbeatData beat{0};
    // The factory takes the start value as an lvalue, so the lambda supplies an empty one named
    // none. The returned executor lives until the end of the full expression, long enough for
    // Drive.
    RunOutcome outcome = Drive(*[&] {
        std::unique_ptr<StartValBase> none;
        return GetOpExec(OFFLOAD_OP_HEARTBEAT, &beat, none);
    }(), 0x55);
    EXPECT_EQ(outcome.status, ZOK_SUCCESS);
    EXPECT_EQ(outcome.result, 0U);
}

TEST_F(OpExecTest, DestroySetsTheQueueFlag)
{
    bool destroyed = false;
    // As the expected log line shows, the fields are queue 5, type 0 and tag 9. Destroy answers 0
    // and raises the flag its start value points at.
    DestroyData record{5, 0, 9};
    size_t mark = TestLog::Get().Mark();
    RunOutcome outcome = Drive(OFFLOAD_OP_DESTROY, &record, std::make_unique<DestroyStartVal>(&destroyed));
    EXPECT_EQ(outcome.status, ZOK_SUCCESS);
    EXPECT_EQ(outcome.result, 0U);
    EXPECT_TRUE(destroyed);
    EXPECT_NE(TestLog::Get().Since(mark).find("executor , destroy is 1, type is 0, queueId is 5, tag is 9"),
              std::string::npos);
}

// ---- device memory ----

RunOutcome Alloc(AllocationSet& set, uint64_t size)
{
    // On success the record's devicePtr must equal the answered result, and on failure it must
    // stay 0, so every caller of Alloc checks this too.
    AllocData record{size, 0};
    RunOutcome outcome = Drive(OFFLOAD_OP_ALLOC, &record, std::make_unique<AllocStartVal>(&set));
    EXPECT_EQ(record.devicePtr, outcome.status == ZOK_SUCCESS ? outcome.result : 0U) << size;
    return outcome;
}

ZokOffloadStatus Free(AllocationSet& set, uint64_t addr)
{
    FreeData record{addr};
    RunOutcome outcome = Drive(OFFLOAD_OP_FREE, &record, std::make_unique<FreeStartVal>(&set));
    // Free always answers 0, so only its status tells success from failure.
    EXPECT_EQ(outcome.result, 0U);
    return outcome.status;
}

ZokOffloadStatus Exchange(AllocationSet& set, MemExchangeData record)
{
    // The record is taken by value, so the executor works on this copy's address.
    return Drive(OFFLOAD_OP_MEM_EXCHANGE, &record, std::make_unique<MemExchangeStartVal>(&set)).status;
}

// A host's data channel on a fresh work queue of the test link.
class HostQueue {
public:
    // started is true only when the link opened a queue with a positive id and ZokLinkResInit
    // accepted it. The destructor releases the resources and the executor handle only for an
    // opened queue.
    HostQueue() : id(TestLink::Get().OpenQueue(host))
    {
        started = id > 0 && ZokLinkResInit(id) == 0;
    }
    ~HostQueue()
    {
        if (id > 0) {
            ZokLinkResUninit(id);
            ZokLinkExecutorDelHandle(id);
        }
    }
    // A bulk write of bytes at addr: the link's status for it.
    uint16_t Write(uint64_t addr, const std::vector<uint8_t>& bytes)
    {
        LinkAnswer answer;
        // Each write gets a fresh context. 0xDEAD stands for a send that failed or an answer that
        // never came, and it differs from the statuses the tests expect, 0 and kBulkRefused.
        if (!host.Send(ZokTest::DmaFrame(Zok::Offload::Socket::DmaWrite, ++ctx, addr,
                                         static_cast<uint32_t>(bytes.size()), bytes)) ||
            host.ReadAnswer(answer, DeviceTest::kWaitMs) != LinkTestClient::Read::Answer) {
            return 0xDEAD;
        }
        return answer.status;
    }

    LinkTestClient host;
    int id;
    bool started = false;
    uint64_t ctx = 0;
};

// The link's status for a bulk request it refused.
constexpr uint16_t kBulkRefused = 0xFFFF;

TEST_F(OpExecTest, AllocatedBlockTakesTheHostsBulkWriteUntilItIsFreed)
{
    HostQueue queue;
    ASSERT_TRUE(queue.started);
    AllocationSet set(static_cast<uint32_t>(queue.id));
    RunOutcome alloc = Alloc(set, 4096);
    ASSERT_EQ(alloc.status, ZOK_SUCCESS);
    ASSERT_NE(alloc.result, 0U);
    std::vector<uint8_t> bytes = ZokTest::Pattern(4096, 3);
    EXPECT_EQ(queue.Write(alloc.result, bytes), 0);
    // The block can be read directly because the device memory lives in this test process.
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(alloc.result), bytes.data(), bytes.size()), 0);
    // 4000 + 200 ends 104 bytes past the 4096-byte block, and the whole write is refused.
    EXPECT_EQ(queue.Write(alloc.result + 4000, std::vector<uint8_t>(200, 1)), kBulkRefused) << "past the block";

    EXPECT_EQ(Free(set, alloc.result), ZOK_SUCCESS);
    // After Free, even a write at the block's start is refused.
    EXPECT_EQ(queue.Write(alloc.result, std::vector<uint8_t>(16, 1)), kBulkRefused) << "freed";
}

TEST_F(OpExecTest, BlocksAreReachableOnlyByTheBulkRequestsOfTheirQueue)
{
    HostQueue mine;
    HostQueue other;
    ASSERT_TRUE(mine.started && other.started);
    // The set belongs to mine's queue, so only mine's bulk requests may reach the block.
    AllocationSet set(static_cast<uint32_t>(mine.id));
    uint64_t addr = Alloc(set, 64).result;
    ASSERT_NE(addr, 0U);
    EXPECT_EQ(other.Write(addr, std::vector<uint8_t>(64, 7)), kBulkRefused);
    EXPECT_EQ(mine.Write(addr, std::vector<uint8_t>(64, 8)), 0);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(addr), reinterpret_cast<uint8_t*>(addr) + 64),
              std::vector<uint8_t>(64, 8));
}

TEST_F(OpExecTest, QueueEndFreesAndUnregistersItsBlocks)
{
    HostQueue queue;
    ASSERT_TRUE(queue.started);
    uint64_t addr = 0;
    {
        AllocationSet set(static_cast<uint32_t>(queue.id));
        addr = Alloc(set, 64).result;
        ASSERT_NE(addr, 0U);
        EXPECT_EQ(queue.Write(addr, std::vector<uint8_t>(64, 2)), 0);
    }
    EXPECT_EQ(queue.Write(addr, std::vector<uint8_t>(64, 2)), kBulkRefused);
}

TEST_F(OpExecTest, AllocRefusesSizesTheHostCannotSend)
{
    struct Case {
        uint64_t size;
        ZokOffloadStatus status;
    };
    // 2^32 + 1 would become 1 if cut to 32 bits, so its refusal shows the size is checked whole.
    // Only the 1-byte case succeeds, which is why the set holds one block at the end.
    const Case cases[] = {
        {0, ZOK_ERROR_DEVICE_ALLOC},
        {1, ZOK_SUCCESS},
        {uint64_t{1} << 31, ZOK_ERROR_DEVICE_ALLOC},
        {(uint64_t{1} << 32) + 1, ZOK_ERROR_DEVICE_ALLOC},  // not cut to 1 byte
        {std::numeric_limits<uint64_t>::max(), ZOK_ERROR_DEVICE_ALLOC},
    };
    AllocationSet set(1);
    for (const Case& c : cases) {
        size_t mark = TestLog::Get().Mark();
        RunOutcome outcome = Alloc(set, c.size);
        EXPECT_EQ(outcome.status, c.status) << c.size;
        if (c.status != ZOK_SUCCESS) {
            EXPECT_EQ(outcome.result, 0U) << c.size;
            std::string log = TestLog::Get().Since(mark);
            EXPECT_NE(log.find("malloc failed!"), std::string::npos) << c.size;
            EXPECT_NE(log.find("Operation Alloc, allocData.size = " + std::to_string(c.size)), std::string::npos);
        }
    }
    EXPECT_EQ(set.Count(), 1U);
}

TEST_F(OpExecTest, FreeReleasesOnlyBlocksOfItsOwnQueueAndOnlyOnce)
{
    // An address from another queue's set, an interior address, and a second free all answer
    // ZOK_ERROR_DEVICE_FREE.
    AllocationSet mine(1);
    AllocationSet other(2);
    uint64_t addr = Alloc(mine, 4096).result;
    ASSERT_NE(addr, 0U);
    EXPECT_EQ(Free(other, addr), ZOK_ERROR_DEVICE_FREE) << "another queue's block";
    EXPECT_EQ(Free(mine, addr + 8), ZOK_ERROR_DEVICE_FREE) << "not a block start";
    EXPECT_EQ(Free(mine, addr), ZOK_SUCCESS);
    size_t mark = TestLog::Get().Mark();
    EXPECT_EQ(Free(mine, addr), ZOK_ERROR_DEVICE_FREE) << "twice";
    std::ostringstream line;
    // The expected line is built with the same void* stream formatting the log uses.
    line << "Operation Free, free addr is " << reinterpret_cast<void*>(addr);
    EXPECT_NE(TestLog::Get().Since(mark).find(line.str()), std::string::npos);
}

TEST_F(OpExecTest, MemExchangeCopiesOnlyInsideBlocksOfItsQueue)
{
    AllocationSet set(1);
    AllocationSet other(2);
    // a and b belong to queue 1 and foreign to queue 2. The stack buffer is not device memory at
    // all.
    const uint64_t a = Alloc(set, 256).result;
    const uint64_t b = Alloc(set, 256).result;
    const uint64_t foreign = Alloc(other, 256).result;
    ASSERT_TRUE(a != 0 && b != 0 && foreign != 0);
    uint8_t outside[64] = {};
    const auto stack = reinterpret_cast<uint64_t>(outside);
    struct Case {
        const char* name;
        MemExchangeData record;
        ZokOffloadStatus status;
    };
    // The record reads {dstAddr, dstLen, srcAddr, srcLen}. For example, a + 200 with length 100
    // ends 44 bytes past a's 256 bytes, and copying 32 bytes into 16 is refused.
    const Case cases[] = {
        {"whole block to block", {b, 256, a, 256}, ZOK_SUCCESS},
        {"inside both blocks at offsets", {b + 100, 50, a + 10, 50}, ZOK_SUCCESS},
        {"source longer than destination", {b, 16, a, 32}, ZOK_ERROR_MEM_EXCHANGE},
        {"destination outside device memory", {stack, 64, a, 64}, ZOK_ERROR_MEM_EXCHANGE},
        {"source outside device memory", {b, 64, stack, 64}, ZOK_ERROR_MEM_EXCHANGE},
        {"source runs past its block", {b, 256, a + 200, 100}, ZOK_ERROR_MEM_EXCHANGE},
        {"destination in another queue's block", {foreign, 64, a, 64}, ZOK_ERROR_MEM_EXCHANGE},
        {"overlapping ranges", {a + 8, 64, a, 64}, ZOK_ERROR_MEM_EXCHANGE},
        {"zero length", {b, 0, a, 0}, ZOK_ERROR_MEM_EXCHANGE},
    };
    for (const Case& c : cases) {
        // Both blocks are refilled before each case, so a refused case can be checked as leaving
        // its destination unchanged.
        std::memset(reinterpret_cast<void*>(a), 0xA1, 256);
        std::memset(reinterpret_cast<void*>(b), 0xB2, 256);
        const auto* dst = reinterpret_cast<const uint8_t*>(c.record.dstAddr);
        const auto* src = reinterpret_cast<const uint8_t*>(c.record.srcAddr);
        std::vector<uint8_t> before(dst, dst + c.record.dstLen);
        // Only a case that copies reads its whole source: some sources run past their block.
        std::vector<uint8_t> source = c.status == ZOK_SUCCESS ? std::vector<uint8_t>(src, src + c.record.srcLen)
                                                              : std::vector<uint8_t>();
        EXPECT_EQ(Exchange(set, c.record), c.status) << c.name;
        std::vector<uint8_t> after(dst, dst + c.record.dstLen);
        EXPECT_EQ(after, c.status == ZOK_SUCCESS ? source : before) << c.name;
    }
}

// Blocks the releaser under test let go, in order.
std::vector<void*>& Released()
{
    // Collects, in order, the blocks passed to the release callback. Each test clears it first.
    static std::vector<void*> released;
    return released;
}

void NoteRelease(void* block)
{
    Released().push_back(block);
}

// A block freed while calls of its queue run goes once the calls that ran at
// its free have ended, whatever calls started after it do.
TEST(BlockReleaserTest, ABlockFreedUnderCallsGoesWhenThoseCallsHaveEnded)
{
    Released().clear();
    // Free releases a block at once when no Hold is live. Otherwise the block waits for every Hold
    // that was live at its free: b and c wait for first, and d waits for third.
    auto releaser = std::make_shared<BlockReleaser>(NoteRelease);
    static int a;
    static int b;
    static int c;
    static int d;
    releaser->Free(&a);
    EXPECT_EQ(Released(), (std::vector<void*>{&a})) << "no call runs: at once";
    BlockReleaser::Hold first = BlockReleaser::Enter(releaser);
    releaser->Free(&b);
    BlockReleaser::Hold second = BlockReleaser::Enter(releaser);
    releaser->Free(&c);
    second.Reset();
    EXPECT_EQ(Released(), (std::vector<void*>{&a})) << "the first call may still use b and c";
    BlockReleaser::Hold third = BlockReleaser::Enter(releaser);
    releaser->Free(&d);
    first.Reset();
    EXPECT_EQ(Released(), (std::vector<void*>{&a, &b, &c})) << "d waits for the third call";
    // Assigning an empty Hold ends the third call just as Reset does.
    third = BlockReleaser::Hold();
    EXPECT_EQ(Released(), (std::vector<void*>{&a, &b, &c, &d}));
}

TEST(BlockReleaserTest, BlocksOfCallsThatMayNeverEndAreKept)
{
    Released().clear();
    auto releaser = std::make_shared<BlockReleaser>(NoteRelease);
    static int kept;
    BlockReleaser::Hold call = BlockReleaser::Enter(releaser);
    releaser->Free(&kept);
    // Abandon reports the one block freed under a call that may never end. After that, ending the
    // call releases nothing.
    EXPECT_EQ(releaser->Abandon(), 1U);
    call.Reset();
    EXPECT_TRUE(Released().empty());
}

// Extra arguments are ignored by the callee, as C allows: the first word is
// the address of the flag to raise.
extern "C" void RaiseFlag(uint64_t* flag)
{
    *flag = 1;
}

// count is the number of argument words passed to FfiRun. status and flag are read back after the
// thread has joined.
struct SmallStackRun {
    uint32_t count;
    ZokOffloadStatus status = ZOK_SUCCESS;
    uint64_t flag = 0;
};

// Runs FfiRun on a thread whose whole stack is 256 KiB.
void RunOnSmallStack(SmallStackRun& run)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the function pointer pthread_create needs.
    // words[0] carries the flag's address and the other words are zero.
    auto body = [](void* arg) -> void* {
        auto* r = static_cast<SmallStackRun*>(arg);
        std::vector<uint64_t> words(r->count, 0);
        words[0] = reinterpret_cast<uint64_t>(&r->flag);
        r->status = FfiRun(FfiRunArgs{r->count, reinterpret_cast<void*>(&RaiseFlag), words.data()});
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(FfiRunTest, ArgumentsThatCannotFitTheThreadsStackAreRefusedAndNothingIsCalled)
{
    struct Case {
        uint32_t count;
        ZokOffloadStatus status;
    };
    // 8 KiB of arguments fit; 800 KiB and 8 MiB would run past the stack.
    const Case cases[] = {{1, ZOK_SUCCESS}, {1000, ZOK_SUCCESS}, {100000, ZOK_ERROR_FFI_PREPARE},
                          {1000000, ZOK_ERROR_FFI_PREPARE}};
    for (const Case& c : cases) {
        SmallStackRun run{c.count};
        RunOnSmallStack(run);
        EXPECT_EQ(run.status, c.status) << c.count;
        // A flag still at 0 shows RaiseFlag was never called for a refused count.
        EXPECT_EQ(run.flag, c.status == ZOK_SUCCESS ? 1U : 0U) << c.count;
    }
}

}  // namespace
}  // namespace Zok::Offload::Device
