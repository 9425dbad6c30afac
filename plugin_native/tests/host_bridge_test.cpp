// HostBridge end to end, two JVM processes: a host Java program calls
// hostOffload against a device Java program that hosts the device service
// (ZokServer.start). The result bytes come from the device's Offload class;
// failures reach the caller as the binding's exceptions or null, and the
// reconnection rule releases a failed device once no call is in flight.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "probe_process.h"
#include "service_host.h"
#include "zok_java_package.h"

namespace {

using namespace std::chrono_literals;
using ZokTest::Occurrences;
using ZokTest::ProbeProcess;
using ZokTest::ServiceLayout;

constexpr auto kCallLimit = 60s;
constexpr const char* kNoResult =
    "ZokException: length of data from the offloading side is 0, something error may have occurred.";
constexpr const char* kCallFailed = "ZokException: DoHostOffload failed";
// Offload's time for a "sleep" call, in milliseconds, and a time limit it
// overruns, in seconds.
constexpr const char* kSleepMs = "3000";
constexpr int kShortLimit = 1;

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex.empty() ? "-" : hex;
}

// What Offload echoes for hostOffload(first, second, args).
std::string Echo(const std::string& first, const std::string& second, const std::string& args = "")
{
    return "result " + Hex(second + "\n" + first + "\n" + args);
}

class HostBridgeTest : public ::testing::Test {
protected:
    HostBridgeTest() : HostBridgeTest(ZokTest::kProbeHeap, {}) {}
    // Both programs with maxHeap of Java heap, the device's with deviceEnv
    // in its environment too.
    HostBridgeTest(const std::string& maxHeap, const std::vector<std::string>& deviceEnv)
        : device(ZokTest::JavaCommand(ZOK_JAVA_CLASS("ZokServerProbe"), {}, maxHeap), With(layout.Env(), deviceEnv),
                 layout.Root()),
          host(ZokTest::JavaCommand(ZOK_JAVA_CLASS("HostOffloadProbe"), {}, maxHeap), layout.HostEnv(), layout.Root())
    {
    }

    void SetUp() override { ASSERT_EQ(device.Ask("start", ZokTest::kProbeStartLimit), "started"); }

    void TearDown() override
    {
        if (!finished) {
            FinishBoth();
        }
    }

    // hostOffloadInitConfig with the test jar, and the device binding's path.
    void InitBinding()
    {
        ASSERT_EQ(host.Ask(std::string("init ") + ZOK_TEST_OFFLOAD_JAR + " app", kCallLimit), "true");
        ASSERT_TRUE(host.WriteLine("path " + layout.DeviceLibrary()));
    }

    // Starts hostOffload(first, second, args) on a thread of the host program.
    void Start(const std::string& id, const std::string& first, const std::string& second,
               const std::string& argsHex = "-", int timeoutSeconds = 30, bool heap = false)
    {
        ASSERT_TRUE(host.WriteLine("call " + id + " " + first + " " + second + " " + argsHex + " 127.0.0.1 " +
                                   std::to_string(timeoutSeconds) + (heap ? " heap" : "")));
    }
    // Its outcome: "result HEX", "null" or "ZokException: TEXT".
    std::string Join(const std::string& id, std::chrono::seconds limit = kCallLimit)
    {
        std::string line = host.Ask("join " + id, limit);
        return line.rfind(id + " ", 0) == 0 ? line.substr(id.size() + 1) : "no outcome: " + line;
    }
    std::string Call(const std::string& first, const std::string& second, const std::string& argsHex = "-",
                     bool heap = false)
    {
        Start("c", first, second, argsHex, 30, heap);
        return Join("c");
    }
    // Waits until the device runs a "sleep" call.
    bool DeviceSleeping()
    {
        std::string line;
        return device.ReadLine(line, kCallLimit) && line == std::string("sleeping ") + kSleepMs;
    }
    // Ends both programs (a clean exit is part of every test); their logs
    // are complete from then on.
    void FinishBoth()
    {
        finished = true;
        EXPECT_EQ(host.Finish(ZokTest::kProbeExitLimit), 0) << "host";
        EXPECT_EQ(device.Finish(ZokTest::kProbeExitLimit), 0) << "device";
    }

    static std::vector<std::string> With(std::vector<std::string> env, const std::vector<std::string>& more)
    {
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    ServiceLayout layout;
    ProbeProcess device;
    ProbeProcess host;
    bool finished = false;
};

// Heaps for a call of 256 MiB: its argument buffer, the Java copies and the echo.
class HostBridgeLargeCallTest : public HostBridgeTest {
protected:
    HostBridgeLargeCallTest() : HostBridgeTest("1g", {}) {}
};

// The device logs at debug level, a line for every block it frees among them.
class HostBridgeLateAnswerTest : public HostBridgeTest {
protected:
    HostBridgeLateAnswerTest() : HostBridgeTest(ZokTest::kProbeHeap, {"ZOK_LOG_LEVEL=DEBUG"}) {}
};

#ifdef ZOK_TEST_ASAN_RUNTIME
// The sanitizer's allocator holds freed memory back in its quarantine:
// resident memory does not tell what a program keeps.
constexpr bool kResidentMemoryShowsFrees = false;
#else
constexpr bool kResidentMemoryShowsFrees = true;
#endif

// Resident memory of a process, in bytes (0 when it cannot be read).
long long ResidentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

TEST_F(HostBridgeTest, InitRunsOnceAndCallsBeforeItReturnNull)
{
    EXPECT_EQ(Call("s1", "s2", "010203"), "null");
    EXPECT_EQ(host.Ask(std::string("init ") + ZOK_TEST_OFFLOAD_JAR + " app", kCallLimit), "true");
    EXPECT_EQ(host.Ask("init - other", kCallLimit), "false");
    ASSERT_TRUE(host.WriteLine("path " + layout.DeviceLibrary()));
    EXPECT_EQ(Call("s1", "s2", "010203"), Echo("s1", "s2", "\x01\x02\x03"));
}

TEST_F(HostBridgeTest, WithoutAJarOrAnApplicationNameTheCallStillRuns)
{
    EXPECT_EQ(host.Ask("init - -", kCallLimit), "true");
    ASSERT_TRUE(host.WriteLine("path " + layout.DeviceLibrary()));
    EXPECT_EQ(Call("s1", "s2", "0a"), Echo("s1", "s2", "\n"));
}

TEST_F(HostBridgeTest, AJarAboveTheSizeLimitFailsTheSetUp)
{
    // One byte more than the 524288000 the set-up reads; sparse, so it costs no disk.
    std::string jar = layout.Root() + "/big.jar";
    {
        std::ofstream(jar).put('\0');
    }
    ASSERT_EQ(truncate(jar.c_str(), 524288001), 0);
    EXPECT_EQ(host.Ask("init " + jar + " app", kCallLimit), "true");
    ASSERT_TRUE(host.WriteLine("path " + layout.DeviceLibrary()));
    EXPECT_EQ(Call("s1", "s2"), kCallFailed);
    FinishBoth();
    EXPECT_EQ(Occurrences(layout.HostLog(), "[JNI] ftell error, pSize = 524288001"), 1U) << layout.HostLog();
}

TEST_F(HostBridgeTest, TheDeviceJvmsOffloadAnswersTheHostsCalls)
{
    InitBinding();
    std::string sized;
    for (int i = 0; i < 100000; ++i) {
        sized += static_cast<char>(i);
    }
    struct Case {
        std::string first;
        std::string second;
        std::string argsHex;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"s1", "s2", "010203", Echo("s1", "s2", "\x01\x02\x03")},
        {"s1", "s2", "-", Echo("s1", "s2")},
        {"~", "~", "00ff", Echo("", "", std::string("\x00\xff", 2))},
        {"x", "null", "-", "result -"},
        {"x", "empty", "-", "result -"},
        {"x", "throw", "-", kNoResult},
        {"100000", "size", "-", "result " + Hex(sized)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Call(c.first, c.second, c.argsHex), c.outcome) << c.second;
    }
    FinishBoth();
    EXPECT_EQ(Occurrences(layout.HostLog(), "[JNI] FreeAllResource needReconnect"), 0U)
        << "a failure inside the Java method asks for no reconnection";
    EXPECT_EQ(Occurrences(layout.ServiceLog(), "add executor, name=ex_"), 1U) << "one set-up";
}

TEST_F(HostBridgeTest, AFailedCallReleasesTheDeviceAndTheNextSetsItUpAfresh)
{
    InitBinding();
    EXPECT_EQ(Call("s1", "s2"), Echo("s1", "s2"));
    EXPECT_EQ(Call("s1", "s2", "0102", true), kCallFailed) << "a heap buffer";
    EXPECT_EQ(Call("s1", "s2"), Echo("s1", "s2"));
    FinishBoth();
    EXPECT_EQ(Occurrences(layout.HostLog(), "[JNI] FreeAllResource needReconnect 1refCount0"), 1U);
    EXPECT_EQ(Occurrences(layout.ServiceLog(), "add executor, name=ex_"), 2U) << "a new context after the release";
}

TEST_F(HostBridgeTest, WithTwoCallsInFlightAFailureReleasesAtTheLastCallsEnd)
{
    InitBinding();
    EXPECT_EQ(Call("s1", "s2"), Echo("s1", "s2"));
    Start("a", kSleepMs, "sleep");
    ASSERT_TRUE(DeviceSleeping());
    EXPECT_EQ(Call("s1", "s2", "01", true), kCallFailed);
    EXPECT_EQ(Call("s1", "s2"), "null") << "refused while the reconnection waits for call a";
    EXPECT_EQ(Join("a"), Echo(kSleepMs, "sleep"));
    EXPECT_EQ(Call("s1", "s2"), Echo("s1", "s2"));
    FinishBoth();
    EXPECT_EQ(Occurrences(layout.HostLog(), "[JNI] FreeAllResource needReconnect 1refCount0"), 1U);
    EXPECT_EQ(Occurrences(layout.ServiceLog(), "add executor, name=ex_"), 2U);
}

TEST_F(HostBridgeTest, ANegativeTimeOutIsRefusedLikeABadArgument)
{
    InitBinding();
    Start("a", "s1", "s2", "-", -1);
    EXPECT_EQ(Join("a"), kCallFailed);
    Start("b", "s1", "s2", "-", 0);
    EXPECT_EQ(Join("b"), Echo("s1", "s2")) << "0 waits without limit";
    FinishBoth();
    EXPECT_EQ(Occurrences(layout.HostLog(), "[JNI] timeoutSeconds error:-1"), 1U) << layout.HostLog();
}

TEST_F(HostBridgeTest, ATimeOutLeavesTheDeviceUsableAndStillEndsAPendingReconnection)
{
    InitBinding();
    Start("a", kSleepMs, "sleep", "-", kShortLimit);
    ASSERT_TRUE(DeviceSleeping());
    EXPECT_EQ(Join("a"), kCallFailed);
    EXPECT_EQ(Call("s1", "s2"), Echo("s1", "s2")) << "the same set-up goes on";

    // A time-out of the last call in flight while a reconnection waits.
    Start("b", kSleepMs, "sleep", "-", kShortLimit);
    ASSERT_TRUE(DeviceSleeping());
    EXPECT_EQ(Call("s1", "s2", "01", true), kCallFailed);
    EXPECT_EQ(Join("b"), kCallFailed);
    EXPECT_EQ(Call("s1", "s2"), Echo("s1", "s2")) << "released and set up afresh";
    FinishBoth();
    EXPECT_EQ(Occurrences(layout.HostLog(), "[JNI] FreeAllResource needReconnect 1refCount0"), 1U);
    EXPECT_EQ(Occurrences(layout.ServiceLog(), "add executor, name=ex_"), 2U);
}

// Argument bytes past the 256 MiB the safe-copy library takes in one copy,
// with the strings and the header of the buffer around them; the device's
// echo comes back byte for byte.
TEST_F(HostBridgeLargeCallTest, ArgumentsPastTheCopyLibrarysLimitAreServedByteForByte)
{
    InitBinding();
    Start("big", "s1", "s2", "@268435429", 240);
    EXPECT_EQ(Join("big", 280s), "result echo");
}

// Calls that time out while the device still runs them hold their buffers,
// device block and stream only until their late answers have come: the
// host's memory stays level over 80 of them, and the device frees the block
// of every call.
TEST_F(HostBridgeLateAnswerTest, TimedOutCallsAreFreedOnceTheirLateAnswersHaveCome)
{
    constexpr int kCallers = 8;
    constexpr int kCallsEach = 10;
    constexpr long long kMaxGrowthBytes = 40000000;
    constexpr int kWarmCallsEach = 2;
    const std::string oneMib = "@1048576";
    // Runs calls of the callers at once, each caller's one after the other:
    // with the time limit and the device method's time, their outcome.
    auto runCallers = [&](const std::string& round, int callsEach, const std::string& methodMs,
                          const std::string& outcome) {
        for (int caller = 0; caller < kCallers; ++caller) {
            ASSERT_TRUE(host.WriteLine("repeat " + round + std::to_string(caller) + " " + std::to_string(callsEach) +
                                       " " + methodMs + " sleep " + oneMib + " 127.0.0.1 1"));
        }
        for (int caller = 0; caller < kCallers; ++caller) {
            EXPECT_EQ(Join(round + std::to_string(caller)), std::to_string(callsEach) + " x " + outcome);
        }
    };
    InitBinding();
    // The same callers with calls that end in time first: the host program
    // has then made every buffer and thread arena a call needs.
    runCallers("warm", kWarmCallsEach, "0", "result echo");
    long long before = ResidentBytes(host.Pid());

    // The device method takes 1.3 s, the time limit is 1 s.
    runCallers("late", kCallsEach, "1300", kCallFailed);
    // A call that outlasts every late answer: at its end every timed-out
    // call's stream has finished.
    Start("last", "1500", "sleep", oneMib);
    EXPECT_EQ(Join("last"), "result echo");
    long long grown = ResidentBytes(host.Pid()) - before;
    if (kResidentMemoryShowsFrees) {
        EXPECT_LT(grown, kMaxGrowthBytes) << grown / 1000000 << " MB more";
    }

    FinishBoth();
    std::string log = layout.ServiceLog();
    EXPECT_EQ(Occurrences(log, "free device memory: devicePtr is"), size_t{kCallers * (kWarmCallsEach + kCallsEach) + 1});
    EXPECT_EQ(Occurrences(log, "not a held clean record"), 0U) << "every late result was released once";
}

}  // namespace
