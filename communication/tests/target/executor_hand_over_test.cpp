// The whole road of a work queue over mutual TLS on loopback: a test host asks
// the test daemon for a queue, the daemon hands the connection to a test
// executor (its own process, in a temporary device layout), the host runs its
// second handshake there, and messages and bulk transfers reach the executor.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_comm_socket.h"
#include "link_comm_version.h"
#include "link_test_daemon_fixture.h"
#include "link_test_data_frames.h"
#include "link_test_threads.h"
#include "offload_op_data.h"
#include "thread_use.h"

namespace {

using namespace Zok::Offload::Socket;
using ZokTest::DmaFrame;
using ZokTest::FlaggedPio;
using ZokTest::GetQueueFrame;
using ZokTest::LinkAnswer;
using ZokTest::Pattern;
using ZokTest::LinkTestClient;
using ZokTest::PioFrame;
using ZokTest::RequestFrame;
using Read = LinkTestClient::Read;

constexpr int waitMs = ZokTest::kAnswerWaitMs;
// Results of the test executor: "exe" and the message's number on its queue.
constexpr uint64_t executorResultBase = 0x6578650000000000ULL;
// Size of the test executor's region.
constexpr uint64_t regionSize = 1 << 20;
// Work-queue ids the daemon grants.
constexpr uint64_t maxQueueId = 400;
// Executor tag and application of the tests.
constexpr uint32_t testTag = 7;
constexpr const char* testApp = "linkapp";

// An InitDevice operation message naming the queue, as the host runtime sends it.
std::vector<uint8_t> InitDeviceFrame(uint64_t ctx, uint32_t queueId, uint32_t tag = testTag)
{
    std::vector<uint8_t> frame = RequestFrame(Pio, kLinkMsgPayloadLen, ctx);
    uint8_t* message = frame.data() + LinkReqHead::kSize;
    const uint32_t header[2] = {1, 1};
    std::memcpy(message, header, sizeof(header));
    Zok::Offload::OffloadOpInitDeviceData record{};
    record.queueId = queueId;
    record.tag = tag;
    std::strncpy(record.appName, testApp, sizeof(record.appName) - 1);
    std::memcpy(message + sizeof(header), &record, sizeof(record));
    return frame;
}

// The test daemon in a device layout of its own: configuration and
// certificates in the temporary folder, the daemon running in "dev" below it,
// so "../IPCSocket" and "../zok_user" stay inside the folder too.
class HandOverTest : public ZokTest::DaemonFixture {
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        if (WithTls()) {
            UseTls();
        }
        // The executor runs elsewhere in the layout: the certificates are found by full path.
        config["cert_path"] = dir.Path();
        std::vector<std::string> options = {"--work-dir", dir.MakeDir("dev")};
        std::vector<std::string> extra = ExtraOptions();
        options.insert(options.end(), extra.begin(), extra.end());
        StartDaemon(options);
    }
    virtual std::vector<std::string> ExtraOptions() const { return {}; }
    // The daemon stops its executors when it is stopped, not when it is killed.
    void TearDown() override { daemon.Stop(); }
    virtual bool WithTls() const { return true; }
    // GetQueue on a fresh connection, kept open on success: the answer.
    LinkAnswer AskQueue(LinkTestClient& client, uint64_t ctx, uint8_t major = kLinkVersionMajor)
    {
        LinkAnswer answer;
        EXPECT_EQ(Exchange(GetQueueFrame(ctx, major), answer, client), Read::Answer);
        return answer;
    }
    // A queue granted on data's connection and handed to the executor of tag: its id.
    uint64_t HandOver(LinkTestClient& data, uint32_t tag = testTag)
    {
        LinkAnswer granted = AskQueue(data, 0x600D);
        EXPECT_EQ(granted.status, 0);
        LinkTestClient control;
        LinkAnswer init;
        EXPECT_EQ(Exchange(InitDeviceFrame(0x1417, static_cast<uint32_t>(granted.result), tag), init, control),
                  Read::Answer);
        EXPECT_EQ(init.status, 0) << "hand-over result " << static_cast<int64_t>(init.result) << "\n"
                                  << daemon.ServiceLog();
        return granted.result;
    }
    // The same, with the host's data channel (second handshake) on it.
    uint64_t OpenDataChannel(LinkTestClient& data, uint32_t tag = testTag)
    {
        uint64_t id = HandOver(data, tag);
        EXPECT_TRUE(data.Rehandshake(*tls)) << ExecutorLog();
        return id;
    }
    LinkAnswer Call(LinkTestClient& data, const std::vector<uint8_t>& frame)
    {
        LinkAnswer answer;
        EXPECT_TRUE(data.Send(frame));
        EXPECT_EQ(data.ReadAnswer(answer, waitMs), Read::Answer) << ExecutorLog();
        return answer;
    }
    std::string ExecutorLog() const { return ZokTest::ReadFile(dir.File(std::string("zok_user/") + testApp + "/service.log")); }
};

// Plain TCP: 400 TLS handshakes with a key decryption each would take most of a minute.
class PlainHandOverTest : public HandOverTest {
protected:
    bool WithTls() const override { return false; }
};

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
        std::string stat = child > 0 ? ZokTest::ReadFile("/proc/" + std::string(entry->d_name) + "/stat") : "";
        size_t close = stat.rfind(')');
        // After the command: the state, then the parent.
        if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == pid) {
            children.push_back(child);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return children;
}

// With an executor attached the daemon's loop still sleeps on channel 0
// alone, so a control request is answered as soon as it is read.
TEST_F(PlainHandOverTest, ChannelZeroIsAnsweredAtOnceWhileAnExecutorIsAttached)
{
    LinkTestClient data;
    HandOver(data);
    std::vector<std::chrono::steady_clock::duration> took;
    for (uint64_t i = 0; i < 21; ++i) {
        LinkTestClient control;
        LinkAnswer answer;
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Exchange(PioFrame(i, "quick"), answer, control), Read::Answer);
        took.push_back(std::chrono::steady_clock::now() - start);
    }
    std::nth_element(took.begin(), took.begin() + 10, took.end());
    // Waiting for the executor's IPC in the loop made it 10 ms and more.
    EXPECT_LT(took[10], std::chrono::milliseconds(5))
        << std::chrono::duration_cast<std::chrono::microseconds>(took[10]).count() << " us median";
}

// Idle, the daemon's loop sleeps until something comes, and neither program
// spins: each has two other threads that wake on their own, the IPC receive
// every 10 ms and the link's wait every 20 ms or the like.
TEST_F(PlainHandOverTest, IdleDaemonAndExecutorStayAsleep)
{
    LinkTestClient data;
    HandOver(data);
    EXPECT_EQ(Call(data, FlaggedPio(0xD1, "once", 0)).status, 0);
    std::vector<pid_t> executors = ChildrenOf(daemon.Pid());
    ASSERT_EQ(executors.size(), 1u);
    ZokTest::ThreadUse daemonBefore = ZokTest::UseOfThreads(daemon.Pid(), "*");
    ZokTest::ThreadUse mainBefore = ZokTest::UseOfThread(daemon.Pid(), daemon.Pid());
    ZokTest::Measured executor = ZokTest::Measure([&] { return ZokTest::UseOfThreads(executors[0], "*"); },
                                                  [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    ZokTest::Measured daemonUse{ZokTest::UseOfThreads(daemon.Pid(), "*") - daemonBefore, executor.window};
    // A loop that looked at its executors or its answers every 10 ms woke 200 times.
    EXPECT_LT((ZokTest::UseOfThread(daemon.Pid(), daemon.Pid()) - mainBefore).sleeps, 10u);
    // Two threads waking every 10 ms at most; one that polled every
    // millisecond alone woke ten times as often.
    const uint64_t mostSleeps = 2 * (executor.window / std::chrono::milliseconds(10)) + 20;
    for (const auto& [name, use] : {std::pair{"daemon", daemonUse}, std::pair{"executor", executor}}) {
        EXPECT_LE(use.use.sleeps, mostSleeps) << name << ": " << use.Text();
        EXPECT_LT(use.Share(), ZokTest::kSpinningShare) << name << ": " << use.Text();
        RecordProperty(name, use.Text());
    }
}

TEST_F(PlainHandOverTest, GrantsIdsInOrderUpTo400AndRefusesFullTableAndOtherMajor)
{
    LinkTestClient other;
    LinkAnswer refused = AskQueue(other, 0x33, 0);
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.result, 0U);
    EXPECT_EQ(other.ReadEnd(waitMs), Read::Closed);

    std::vector<std::unique_ptr<LinkTestClient>> held;
    for (uint64_t id = 1; id <= maxQueueId; ++id) {
        held.push_back(std::make_unique<LinkTestClient>());
        LinkAnswer answer = AskQueue(*held.back(), id);
        ASSERT_EQ(answer.status, 0) << id;
        ASSERT_EQ(answer.result, id);
        ASSERT_EQ(answer.context, id);
    }
    LinkTestClient full;
    LinkAnswer answer = AskQueue(full, 0x401);
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.result, maxQueueId + 1);
    EXPECT_EQ(full.ReadEnd(waitMs), Read::Closed);
}

TEST_F(HandOverTest, HandedOverQueueAnswersMessagesThroughTheExecutor)
{
    LinkTestClient data;
    OpenDataChannel(data);
    LinkAnswer answer = Call(data, FlaggedPio(0xA1, "first", 0));
    EXPECT_EQ(answer.magic, 'a');
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.result, executorResultBase + 1) << "the executor's completion";
    EXPECT_EQ(answer.context, 0xA1U);

    // Acknowledged on arrival; the executor's own answer follows.
    answer = Call(data, FlaggedPio(0xA2, "second", 1));
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.result, 0U);
    EXPECT_EQ(answer.context, 0xA2U);
    ASSERT_EQ(data.ReadAnswer(answer, waitMs), Read::Answer);
    EXPECT_EQ(answer.result, executorResultBase + 2);

    // A work-queue request on a data channel is not answered; the channel goes on.
    ASSERT_TRUE(data.Send(GetQueueFrame(0xA3)));
    answer = Call(data, FlaggedPio(0xA4, "third", 0));
    EXPECT_EQ(answer.context, 0xA4U);
    EXPECT_EQ(answer.result, executorResultBase + 3);
}

TEST_F(HandOverTest, BulkTransfersStayInsideTheRegisteredRegion)
{
    LinkTestClient data;
    OpenDataChannel(data);
    uint64_t region = Call(data, FlaggedPio(0xB0, "region", 0)).result;
    ASSERT_NE(region, 0U);
    uint64_t ctx = 0xB00;
    for (uint32_t size : {1U, 65536U, kLinkMaxDmaLen}) {
        std::vector<uint8_t> bytes = Pattern(size, static_cast<uint8_t>(size));
        uint64_t addr = region + regionSize - size;
        LinkAnswer written = Call(data, DmaFrame(DmaWrite, ++ctx, addr, size, bytes));
        EXPECT_EQ(written.magic, 'q');
        EXPECT_EQ(written.status, 0) << size;
        LinkAnswer read = Call(data, DmaFrame(DmaRead, ++ctx, addr, size));
        EXPECT_EQ(read.status, 0) << size;
        EXPECT_EQ(read.context, ctx);
        std::vector<uint8_t> back;
        ASSERT_TRUE(data.ReadBytes(back, size, waitMs));
        EXPECT_EQ(back, bytes) << size;
    }
    struct Case {
        const char* name;
        uint64_t addr;
    };
    for (const Case& c : {Case{"past its end", region + regionSize - 8}, Case{"before it", region - 4096}}) {
        EXPECT_EQ(Call(data, DmaFrame(DmaWrite, ++ctx, c.addr, 16, std::vector<uint8_t>(16, 0x5A))).status, 0xFFFF)
            << c.name;
        LinkAnswer read = Call(data, DmaFrame(DmaRead, ++ctx, c.addr, 16));
        EXPECT_EQ(read.status, 0xFFFF) << c.name;
        std::vector<uint8_t> back;
        ASSERT_TRUE(data.ReadBytes(back, 16, waitMs));
        EXPECT_EQ(back, std::vector<uint8_t>(16, 0)) << c.name;
    }
    // The refused write past the end left the region's last bytes as they were.
    LinkAnswer tail = Call(data, DmaFrame(DmaRead, ++ctx, region + regionSize - 8, 8));
    std::vector<uint8_t> back;
    ASSERT_TRUE(data.ReadBytes(back, 8, waitMs));
    EXPECT_EQ(tail.status, 0);
    std::vector<uint8_t> last = Pattern(kLinkMaxDmaLen, static_cast<uint8_t>(kLinkMaxDmaLen));
    EXPECT_EQ(back, std::vector<uint8_t>(last.end() - 8, last.end()));
}

// A host that keeps asking for bulk reads but stops reading their answers
// (a device-to-host copy whose reader stalls): the executor keeps the answer
// its socket does not take, its receive ring fills, and the executor's link
// threads then sleep instead of waking again and again for requests there is
// no room for. Once the host reads again, every read is answered, in order.
TEST_F(HandOverTest, StalledReaderOfBulkReadsLeavesTheExecutorsLinkAsleep)
{
    LinkTestClient data;
    OpenDataChannel(data);
    uint64_t region = Call(data, FlaggedPio(0xC0, "region", 0)).result;
    ASSERT_NE(region, 0U);
    std::vector<pid_t> executors = ChildrenOf(daemon.Pid());
    ASSERT_EQ(executors.size(), 1u);
    // More answers than both sockets hold, so the send thread stops inside a
    // ring buffer; each read sent on its own, as a host copy sends them, so
    // the receive thread hands a ring buffer over for each few of them.
    constexpr int reads = 400;
    constexpr uint32_t chunk = 65536;
    std::thread sender([&] {
        for (int i = 0; i < reads; ++i) {
            if (!data.Send(DmaFrame(DmaRead, static_cast<uint64_t>(i), region + (i % 8) * chunk, chunk))) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // After a failed check below the host ends its connection, so the sender returns.
    ZokTest::JoinWithHost joinAtEnd(sender, data);
    // Requests stay in the executor's socket once its ring is full.
    auto stalled = [&] {
        unsigned long send = 0;
        unsigned long waiting = 0;
        return ZokTest::LoopbackQueues(port, data.LocalPort(), send, waiting) && waiting > 0;
    };
    // The sender's pauses may last much longer on a loaded machine.
    constexpr int sendingMs = 60000;
    ASSERT_TRUE(ZokTest::WaitUntilLeftUnread(port, data.LocalPort(), 0, sendingMs)) << ExecutorLog();

    // The measuring window: the host reads nothing.
    ZokTest::Measured link = ZokTest::Measure([&] { return ZokTest::UseOfThreads(executors[0], "target_*"); },
                                              [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    EXPECT_TRUE(stalled()) << "the ring stayed full through the window";
    // The send thread sleeps until the socket takes bytes again (the bound
    // allows a look every 100 ms); a thread that retried at once slept never
    // or thousands of times.
    EXPECT_LE(link.use.sleeps, 2 * (link.window / std::chrono::milliseconds(100)) + 5) << link.Text();
    EXPECT_LT(link.Share(), ZokTest::kSpinningShare) << link.Text();
    RecordProperty("link", link.Text());

    sender.join();
    std::vector<uint8_t> bytes;
    for (int i = 0; i < reads; ++i) {
        LinkAnswer answer;
        ASSERT_EQ(data.ReadAnswer(answer, waitMs), Read::Answer) << i;
        EXPECT_EQ(answer.status, 0) << i;
        EXPECT_EQ(answer.context, static_cast<uint64_t>(i)) << "bulk answers keep their order";
        ASSERT_TRUE(data.ReadBytes(bytes, chunk, waitMs)) << i;
    }
}

TEST_F(HandOverTest, QueueFullOfWaitingMessagesRefusesWithStatus2)
{
    LinkTestClient data;
    OpenDataChannel(data);
    // The executor stops taking messages for a while.
    ASSERT_TRUE(data.Send(FlaggedPio(1, "pause=1500", 0)));
    constexpr uint64_t burst = 8300;
    std::vector<uint8_t> frames;
    for (uint64_t ctx = 2; ctx < 2 + burst; ++ctx) {
        std::vector<uint8_t> frame = FlaggedPio(ctx, "m", 0);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(data.Send(frames));
    uint64_t overloaded = 0;
    uint64_t completed = 0;
    for (uint64_t i = 0; i < burst + 1; ++i) {
        LinkAnswer answer;
        ASSERT_EQ(data.ReadAnswer(answer, waitMs), Read::Answer) << i;
        if (answer.status == 2) {
            ++overloaded;
            // At least 8192 messages behind the pause always fit.
            EXPECT_GT(answer.context, 8192U);
        } else {
            ++completed;
        }
    }
    EXPECT_GE(overloaded, burst - 8193);
    EXPECT_EQ(overloaded + completed, burst + 1);
}

TEST_F(HandOverTest, ClosedDataChannelIsReportedAndItsIdGrantedAgain)
{
    uint64_t id = 0;
    {
        LinkTestClient data;
        id = OpenDataChannel(data);
        EXPECT_EQ(Call(data, FlaggedPio(0xC1, "bye", 0)).status, 0);
    }
    // The lowest free id is granted: the closed channel's id once its report
    // has freed it; until then each try holds the next id.
    std::vector<std::unique_ptr<LinkTestClient>> tries;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    LinkAnswer answer;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tries.push_back(std::make_unique<LinkTestClient>());
        answer = AskQueue(*tries.back(), 0xC2);
    } while (answer.result != id && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.result, id);
}

TEST_F(HandOverTest, CleanUpAfterAnExecutorFreesEveryIdHandedToIt)
{
    LinkTestClient first;
    LinkTestClient second;
    uint64_t firstId = OpenDataChannel(first);
    uint64_t secondId = OpenDataChannel(second);
    LinkTestClient control;
    LinkAnswer cleaned;
    ASSERT_EQ(Exchange(PioFrame(0xF0, "clean=" + std::to_string(testTag)), cleaned, control), Read::Answer);
    EXPECT_EQ(cleaned.status, 0);
    // Both ids are granted again, lowest first (each grant kept open, or
    // its id would be free again at once).
    std::vector<std::unique_ptr<LinkTestClient>> grants;
    for (uint64_t id : {firstId, secondId}) {
        grants.push_back(std::make_unique<LinkTestClient>());
        LinkAnswer answer = AskQueue(*grants.back(), 0xF1);
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.result, id);
    }
}

// An executor cleaned up while it still served a queue reports that queue
// closed later: the id, freed by the clean-up and granted since to another
// host, stays that host's.
TEST_F(HandOverTest, LateCloseReportOfACleanedExecutorLeavesTheIdsNewGrantAlone)
{
    auto first = std::make_unique<LinkTestClient>();
    uint64_t id = OpenDataChannel(*first);
    LinkTestClient control;
    LinkAnswer cleaned;
    ASSERT_EQ(Exchange(PioFrame(0xF2, "clean=" + std::to_string(testTag)), cleaned, control), Read::Answer);
    LinkTestClient regranted;
    EXPECT_EQ(AskQueue(regranted, 0xF3).result, id);
    first.reset();
    ASSERT_TRUE(WaitForLogLine("[LINK]daemon recv close channel. channelId=" + std::to_string(id)))
        << daemon.ServiceLog();
    LinkTestClient next;
    LinkAnswer answer = AskQueue(next, 0xF4);
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(answer.result, id) << "granted twice";
}

// A daemon started after an executor learns from the executor's list which
// queues it still serves: such an id is granted to no host while an executor
// lists it, and a connection granted under it meanwhile is closed before its
// hand-over. An id two executors list stays taken until neither does.
TEST_F(HandOverTest, IdsAnExecutorStillServesAreGrantedToNoHost)
{
    LinkTestClient seven;
    OpenDataChannel(seven);
    LinkTestClient eight;
    OpenDataChannel(eight, 8);
    LinkTestClient granted;
    uint64_t id = AskQueue(granted, 0xD1).result;
    auto command = [&](const std::string& text) {
        LinkTestClient control;
        LinkAnswer answer;
        EXPECT_EQ(Exchange(PioFrame(0xD2, text), answer, control), Read::Answer) << text;
        EXPECT_EQ(answer.status, 0) << text;
    };
    for (int tag : {7, 8}) {
        command("adopt=" + std::to_string(tag) + "," + std::to_string(id));
    }
    EXPECT_EQ(granted.ReadEnd(waitMs), Read::Closed) << "the connection granted under the id";
    LinkTestClient control;
    LinkAnswer init;
    ASSERT_EQ(Exchange(InitDeviceFrame(0x1419, static_cast<uint32_t>(id)), init, control), Read::Answer);
    EXPECT_EQ(init.status, 1);
    EXPECT_EQ(static_cast<int64_t>(init.result), -4) << "no connection waits under the id";
    // Each grant is held open, so the next one takes the next free id.
    std::vector<std::unique_ptr<LinkTestClient>> grants;
    auto nextTwo = [&] {
        std::vector<uint64_t> ids;
        for (int i = 0; i < 2; ++i) {
            grants.push_back(std::make_unique<LinkTestClient>());
            ids.push_back(AskQueue(*grants.back(), 0xD3).result);
        }
        return std::count(ids.begin(), ids.end(), id);
    };
    EXPECT_EQ(nextTwo(), 0);
    command("clean=7");
    EXPECT_EQ(nextTwo(), 0) << "the executor of tag 8 still lists it";
    command("clean=8");
    EXPECT_EQ(nextTwo(), 1);
}

TEST_F(HandOverTest, OnlyAGrantedConnectionIsHandedOverAndOnlyOnce)
{
    LinkTestClient data;
    uint64_t id = OpenDataChannel(data);
    struct Case {
        const char* name;
        uint32_t queue;
    };
    for (const Case& c : {Case{"already handed over", static_cast<uint32_t>(id)}, Case{"never granted", 399},
                          Case{"not a work queue", 401}}) {
        LinkTestClient control;
        LinkAnswer init;
        ASSERT_EQ(Exchange(InitDeviceFrame(0x1418, c.queue), init, control), Read::Answer) << c.name;
        EXPECT_EQ(init.status, 1) << c.name;
        EXPECT_EQ(static_cast<int64_t>(init.result), -4) << c.name << ": no connection waits under the id";
    }
    // The handed-over queue is not disturbed.
    EXPECT_EQ(Call(data, FlaggedPio(0xE1, "still here", 0)).result, executorResultBase + 1);
}

// Tag 0 asks for an executor of the queue's own: each such queue gets a
// fresh tag, counted down from 2147483645, and its own executor.
TEST_F(HandOverTest, TagZeroGetsAnExecutorOfItsOwnEachTime)
{
    LinkTestClient first;
    LinkTestClient second;
    OpenDataChannel(first, 0);
    OpenDataChannel(second, 0);
    EXPECT_EQ(Call(first, FlaggedPio(0xB1, "one", 0)).result, executorResultBase + 1);
    EXPECT_EQ(Call(second, FlaggedPio(0xB2, "two", 0)).result, executorResultBase + 1);
    // The daemon's IPC socket of each tag (the daemon runs in "dev").
    std::string sockets = dir.File("IPCSocket/" + std::string(getpwuid(getuid())->pw_name) + "/");
    EXPECT_EQ(access((sockets + "2147483645").c_str(), F_OK), 0);
    EXPECT_EQ(access((sockets + "2147483644").c_str(), F_OK), 0);
    EXPECT_NE(access((sockets + "0").c_str(), F_OK), 0);
}

// An executor program that runs but never attaches to its IPC socket.
class NeverAttachingExecutorTest : public HandOverTest {
protected:
    bool WithTls() const override { return false; }
    std::vector<std::string> ExtraOptions() const override { return {"--executor", "/bin/sleep"}; }
};

// A hand-over that keeps failing does not keep the daemon from stopping.
TEST_F(NeverAttachingExecutorTest, SignalEndsTheHandOverRetries)
{
    LinkTestClient data;
    LinkAnswer granted = AskQueue(data, 0x600D);
    ASSERT_EQ(granted.status, 0);
    LinkTestClient control;
    ASSERT_TRUE(Connect(control));
    ASSERT_TRUE(control.Send(InitDeviceFrame(0x1419, static_cast<uint32_t>(granted.result))));
    ASSERT_TRUE(WaitForLogLine("[LINK]ZokCommonIPCSendFd failed."));
    // One attempt (about 1.5 s of IPC waiting) may still finish; the next is not made.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Executors that give a second handshake, or the rest of a TLS record, half a second at most.
class ShortHandshakeTest : public HandOverTest {
protected:
    static constexpr int handshakeLimitMs = 500;
    ZokTest::ScopedEnv handshakeLimit{"LINK_TEST_HANDSHAKE_MS", std::to_string(handshakeLimitMs).c_str()};

    // A host connection made by `open` sends raw `bytes` and stops; a message
    // on a served channel is answered within the limit plus one message's
    // time, and the stalled connection is closed.
    void ExpectStallHoldsOthersOnlyBriefly(const std::function<void(LinkTestClient&)>& open,
                                           const std::vector<uint8_t>& bytes, uint64_t context)
    {
        LinkTestClient served;
        OpenDataChannel(served);
        ASSERT_EQ(Call(served, FlaggedPio(context, "warm", 0)).status, 0);

        LinkTestClient stalled;
        open(stalled);
        stalled.DropTls();
        ASSERT_TRUE(stalled.Send(bytes));
        // The executor has taken the stalled bytes up.
        ASSERT_TRUE(WaitUntilRead(stalled));

        auto start = std::chrono::steady_clock::now();
        LinkAnswer answer = Call(served, FlaggedPio(context + 1, "meanwhile", 0));
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answer.context, context + 1);
        // The link's default would be ten seconds or more.
        EXPECT_LT(waited, std::chrono::milliseconds(handshakeLimitMs + 1500));
        EXPECT_EQ(stalled.ReadEnd(waitMs), Read::Closed) << "the stalled connection is closed";
    }
};

TEST_F(ShortHandshakeTest, StalledHandshakeHoldsTheOtherChannelsOnlyBriefly)
{
    // A host that starts its handshake with a record header and then stalls.
    ExpectStallHoldsOthersOnlyBriefly([this](LinkTestClient& stalled) { HandOver(stalled); },
                                      {0x16, 0x03, 0x01, 0x02, 0x00}, 0xD1);
}

TEST_F(ShortHandshakeTest, PeerStoppingInsideARecordHoldsTheOtherChannelsOnlyBriefly)
{
    // After its handshake, a host that starts an application-data record of
    // 64 bytes, sends 3 of them and stalls.
    ExpectStallHoldsOthersOnlyBriefly([this](LinkTestClient& stalled) { OpenDataChannel(stalled); },
                                      {0x17, 0x03, 0x03, 0x00, 0x40, 0x01, 0x02, 0x03}, 0xD3);
}

// The first hand-over starts the executor while the daemon still holds the
// connection; no copy of it may outlive the executor's close.
TEST_F(ShortHandshakeTest, ConnectionHandedToANewExecutorEndsWhenTheExecutorClosesIt)
{
    LinkTestClient first;
    HandOver(first);
    first.DropTls();
    // A handshake that stalls: the executor closes the connection after the limit.
    ASSERT_TRUE(first.Send({0x16, 0x03, 0x01, 0x02, 0x00}));
    EXPECT_EQ(first.ReadEnd(waitMs), Read::Closed) << ExecutorLog();
}

// Executors that give up on a host that takes no bytes of an answer for a
// second, so that a test of that bound stays short.
class StalledHostTest : public HandOverTest {
protected:
    static constexpr int stallLimitMs = 1000;
    ZokTest::ScopedEnv stallLimit{"LINK_TEST_SEND_STALL_MS", std::to_string(stallLimitMs).c_str()};
};

// A host that floods its queue and stops reading the answers shares the
// executor with another host whose calls (a message acknowledged on arrival,
// then a small bulk read, both answered by the shared send thread) go on
// meanwhile: each of them waits at most the bound, none fails, and the
// flooding host's connection is closed.
TEST_F(StalledHostTest, HostThatStopsReadingHoldsTheOtherHostsCallsOnlyBriefly)
{
    struct Case {
        const char* name;
        // Floods the stalling host's queue; it never reads an answer.
        std::function<void(LinkTestClient& host, uint64_t region)> flood;
    };
    const Case cases[] = {
        {"bulk reads of 512 KiB",
         [](LinkTestClient& host, uint64_t region) {
             constexpr int reads = 200;
             std::vector<uint8_t> burst;
             for (int i = 0; i < reads; ++i) {
                 std::vector<uint8_t> frame =
                     DmaFrame(DmaRead, 0x5000 + i, region + (i % 2) * kLinkMaxDmaLen, kLinkMaxDmaLen);
                 burst.insert(burst.end(), frame.begin(), frame.end());
             }
             host.Send(burst);
         }},
        // Until the executor stops reading the host: its answers, then its
        // waiting messages, then its refusals fill up.
        {"messages",
         [](LinkTestClient& host, uint64_t) {
             std::vector<uint8_t> burst;
             for (uint64_t i = 0; i < 1000; ++i) {
                 std::vector<uint8_t> frame = FlaggedPio(0x6000 + i, "beat", 0);
                 burst.insert(burst.end(), frame.begin(), frame.end());
             }
             while (host.Send(burst)) {
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkTestClient other;
        LinkTestClient stalling;
        uint64_t otherId = OpenDataChannel(other);
        uint64_t stallingId = OpenDataChannel(stalling);
        ASSERT_EQ((otherId - 1) / 4, (stallingId - 1) / 4) << "both on one send thread";
        uint64_t otherRegion = Call(other, FlaggedPio(0x10, "region", 0)).result;
        uint64_t stallingRegion = Call(stalling, FlaggedPio(0x11, "region", 0)).result;

        ZokTest::RepeatedCalls caller([&](uint64_t round) {
            uint64_t ctx = 0x100 + 2 * round;
            LinkAnswer ack;
            LinkAnswer done;
            LinkAnswer read;
            std::vector<uint8_t> bytes;
            return other.Send(FlaggedPio(ctx, "small", 1)) && other.ReadAnswer(ack, waitMs) == Read::Answer &&
                   other.ReadAnswer(done, waitMs) == Read::Answer &&
                   other.Send(DmaFrame(DmaRead, ctx + 1, otherRegion, 64)) &&
                   other.ReadAnswer(read, waitMs) == Read::Answer && other.ReadBytes(bytes, 64, waitMs) &&
                   ack.status == 0 && ack.context == ctx && done.status == 0 && done.context == ctx &&
                   read.status == 0 && read.context == ctx + 1;
        });
        std::thread flooder([&] { c.flood(stalling, stallingRegion); });
        ZokTest::JoinWithHost joinFlooder(flooder, stalling);

        // The executor is to close the stalling host's connection after the bound.
        constexpr int closeWaitMs = 20000;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeWaitMs);
        while (!ZokTest::LoopbackPeerClosed(stalling.LocalPort(), port) && !caller.Failed() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A few calls after the close as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        caller.Stop();
        EXPECT_FALSE(caller.Failed()) << caller.Calls() << " calls";
        EXPECT_LT(caller.SlowestMs(), stallLimitMs + 1500) << caller.Calls() << " calls";
        EXPECT_EQ(stalling.DrainToEnd(waitMs), Read::Closed) << "the stalling host's connection is closed";
    }
}

}  // namespace
