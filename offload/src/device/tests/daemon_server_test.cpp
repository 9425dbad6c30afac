// zok_daemon as a program: its version option, its start-up checks, the
// control operations it answers on channel 0, its stop file, and the host
// link's work queues against it with TLS and the white list on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../../communication/tests/target/link_test_client.h"
#include "../../../../communication/tests/target/link_test_daemon_process.h"
#include "daemon_test_layout.h"
#include "offload_op_data.h"
#include "offload_op_message.h"
#include "thread_use.h"
#include "zok_link_host_if.h"

namespace {

using DaemonTest::Count;
using DaemonTest::DaemonProcess;
using DaemonTest::DeviceLayout;
using Zok::Offload::OffloadOpInitDeviceData;
using Zok::Offload::VersionRecord;
using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;

constexpr int kAnswerWaitMs = 10000;
// The device's version record as an answer's result: link and offload 1.3.0.
constexpr uint64_t kDeviceVersion = 0x01030103;

VersionRecord HostVersion(uint8_t linkMajor = 1, uint8_t offloadMajor = 1)
{
    return VersionRecord{3, linkMajor, 3, offloadMajor, 0, 0};
}

// A channel-0 message: the operation header, then the data record.
std::string OpMessage(uint32_t type, const void* data, size_t size)
{
    Zok::Offload::OffloadOpMessage header{type, 1};
    std::string payload(reinterpret_cast<const char*>(&header), sizeof(header));
    payload.append(static_cast<const char*>(data), size);
    return payload;
}

std::string InitDevice(const std::string& appName, uint32_t tag = 7, VersionRecord version = HostVersion())
{
    OffloadOpInitDeviceData record{};
    record.version = version;
    record.queueId = 1;
    record.tag = tag;
    std::memcpy(record.appName, appName.data(), std::min(appName.size(), sizeof(record.appName)));
    return OpMessage(Zok::Offload::OFFLOAD_OP_INIT_DEVICE, &record, sizeof(record));
}

std::string GetDeviceInfo(VersionRecord version)
{
    return OpMessage(Zok::Offload::OFFLOAD_OP_GET_DEVICE_INFO, &version, sizeof(version));
}

class DaemonServerTest : public ::testing::Test {
protected:
    // ASSERT_TRUE in a void helper returns only from this helper, so a caller that must stop on a
    // TLS set-up failure depends on gtest's fatal-failure state rather than on this call ending
    // the test.
    void UseTls() { ASSERT_TRUE(layout.UseTls(pki)); }

    // One request on a fresh mutual-TLS connection; false when no answer came.
    bool Ask(const std::string& message, LinkAnswer& answer)
    {
        // A new client per call: every request pays a full mutual-TLS handshake, and no connection
        // state carries over between cases.
        LinkTestClient client;
        // Each call rewrites the client's certificate and key under the layout root; the CA file
        // comes from the daemon's own configuration directory, so client and daemon trust the same
        // root.
        ZokTest::ClientTls tls{layout.root.Write("host/client.crt", pki.client.certPem),
                               layout.root.Write("host/client.key", pki.client.keyPem), layout.Conf() + "/ca.crt"};
        // Short-circuits: a failed connect skips the send, and a read that does not yield an
        // answer within kAnswerWaitMs (10 s) makes the whole call false.
        return client.Connect(layout.Port(), "127.0.0.1", &tls) &&
               client.Send(ZokTest::RequestFrame(Zok::Offload::Socket::Pio, Zok::Offload::Socket::kLinkMsgPayloadLen, 9,
                                                 message)) &&
               client.ReadAnswer(answer, kAnswerWaitMs) == LinkTestClient::Read::Answer;
    }

    // Declaration order matters: pki and layout are built before daemon, which takes layout by
    // reference, and daemon is destroyed first.
    ZokTest::TestPki pki;
    DeviceLayout layout;
    DaemonProcess daemon{layout};
};

TEST_F(DaemonServerTest, VersionOptionPrintsBothVersionsAndStartsNothing)
{
    std::string out;
    // RunToEnd waits for the process to exit and returns its exit code, with stdout captured into
    // out.
    EXPECT_EQ(daemon.RunToEnd({"--version"}, &out), 0);
    EXPECT_EQ(out, "offload version :1.3.0\nlink version :1.3.0\n");
    // No service log means the option printed and returned before any daemon start-up ran.
    EXPECT_FALSE(DaemonTest::Exists(layout.DaemonFile("service.log")));
}

TEST_F(DaemonServerTest, VersionOptionWithASecondWordStartsTheDaemon)
{
    // With a second word the arguments are no longer the bare version option, so the daemon starts
    // normally and reports both versions only in its log.
    ASSERT_TRUE(daemon.Start({"--version", "now"})) << daemon.ServiceLog();
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_NE(daemon.ServiceLog().find("link version :1.3.0, offload version :1.3.0"), std::string::npos);
}

TEST_F(DaemonServerTest, StartUpFailuresAreLoggedAndTheProgramEndsWithZero)
{
    // Each case pairs a configuration change with the log lines it must produce.
    struct Case {
        std::string name;
        std::function<void(DeviceLayout&)> arrange;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"two users",
         [](DeviceLayout& device) {
             device.config["user_list"] = {{{"user_id", 1}, {"user_name", "alpha"}, {"user_directory", "/a"}},
                                           {{"user_id", 2}, {"user_name", "beta"}, {"user_directory", "/b"}}};
         },
         {"add user: alpha", "add user: beta", "size of userlist should be 1, please check zok_offload.conf"}},
        {"no lock file", [](DeviceLayout& device) { unlink((device.Conf() + "/.info.lock").c_str()); },
         {"access .info.lock failed, path is ", "Failed to init app info manager for daemon"}},
        {"executor limit -1", [](DeviceLayout& device) { device.config["app_executor_num"] = -1; },
         {"app executor num limit is illegal, val=-1"}},
        {"executor limit 101", [](DeviceLayout& device) { device.config["app_executor_num"] = 101; },
         {"app executor num limit is illegal, val=101"}},
    };
    // Each case uses its own DeviceLayout and DaemonProcess, so one case's arrangement never
    // reaches the next or the fixture's daemon.
    for (const Case& c : cases) {
        DeviceLayout device;
        c.arrange(device);
        DaemonProcess program(device);
        // A start-up failure still ends with exit code 0; only the log tells it apart from a
        // normal stop.
        EXPECT_EQ(program.RunToEnd({}), 0) << c.name;
        std::string log = program.ServiceLog();
        for (const std::string& line : c.lines) {
            EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << line << "\n" << log;
        }
        EXPECT_NE(log.find("Failed to init daemon, exit."), std::string::npos) << c.name;
        // The main loop must never be reached after a failed start-up.
        EXPECT_EQ(log.find("MainLoop starts!"), std::string::npos) << c.name;
    }
}

TEST_F(DaemonServerTest, ExecutorLimitsZeroAndHundredAreAccepted)
{
    // The accepted range is inclusive at both ends; -1 and 101 in the previous test are the first
    // refused values.
    for (int limit : {0, 100}) {
        DeviceLayout device;
        device.config["app_executor_num"] = limit;
        DaemonProcess program(device);
        ASSERT_TRUE(program.Start()) << limit << "\n" << program.ServiceLog();
        EXPECT_EQ(program.Stop(), 0);
    }
}

// Refused requests still carry the device version in result, except unknown or channel-0-foreign
// operation types, which return 0.
TEST_F(DaemonServerTest, ControlOperationsAreAnsweredWithTheDeviceVersion)
{
    UseTls();
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    struct Case {
        std::string name;
        std::string message;
        uint16_t status;
        uint64_t result;
    };
    const std::vector<Case> cases = {
        {"GetDeviceInfo", GetDeviceInfo(HostVersion()), 0, kDeviceVersion},
        {"GetDeviceInfo, other minor and patch", GetDeviceInfo(VersionRecord{9, 1, 0, 1, 7, 7}), 0, kDeviceVersion},
        {"GetDeviceInfo, offload major 2", GetDeviceInfo(HostVersion(1, 2)), 2011, kDeviceVersion},
        {"GetDeviceInfo, link major 2", GetDeviceInfo(HostVersion(2, 1)), 2010, kDeviceVersion},
        {"GetDeviceInfo, both majors 2", GetDeviceInfo(HostVersion(2, 2)), 2011, kDeviceVersion},
        {"InitDevice, offload major 2", InitDevice("app", 7, HostVersion(1, 2)), 2011, kDeviceVersion},
        {"InitDevice, link major 2", InitDevice("app", 7, HostVersion(2, 1)), 2010, kDeviceVersion},
        {"InitDevice, name starting with a digit", InitDevice("9abc"), 1011, kDeviceVersion},
        {"InitDevice, name leaving the work tree", InitDevice("../up"), 1011, kDeviceVersion},
        {"InitDevice, name without its NUL", InitDevice(std::string(101, 'a')), 1011, kDeviceVersion},
        {"LoadImage on channel 0", OpMessage(Zok::Offload::OFFLOAD_OP_LOAD_IMAGE, "", 0), 1004, 0},
        {"type 0", OpMessage(0, "", 0), 1004, 0},
    };
    // All cases share one running daemon, so each request must leave no state that changes the
    // next case's answer.
    for (const Case& c : cases) {
        LinkAnswer answer;
        ASSERT_TRUE(Ask(c.message, answer)) << c.name;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.result, c.result) << c.name;
    }
    EXPECT_EQ(daemon.Stop(), 0);
    std::string log = daemon.ServiceLog();
    EXPECT_NE(log.find("Invalid daemon operation message, offloadOpType = 101, msgId = 1"), std::string::npos);
    EXPECT_NE(log.find("app name is illegal:9abc"), std::string::npos);
    EXPECT_NE(log.find("app name is illegal:" + std::string(101, 'a')), std::string::npos);
    EXPECT_NE(log.find("Failed to execute operation, opType = 1, res = 2011"), std::string::npos);
    // Nothing was registered for the refused requests.
    EXPECT_EQ(layout.AppList(), nlohmann::json::array());
}

TEST_F(DaemonServerTest, InitDeviceOfAUserOtherThanTheConfiguredOneIsRefused)
{
    UseTls();
    // The only configured user is not the one running the test, so the user check in InitDevice
    // fails with 2204.
    layout.config["user_list"] = {{{"user_id", 1}, {"user_name", "someone_else"}, {"user_directory", "/x"}}};
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    LinkAnswer answer;
    ASSERT_TRUE(Ask(InitDevice("app"), answer));
    EXPECT_EQ(answer.status, 2204);
    EXPECT_EQ(answer.result, kDeviceVersion);
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_NE(daemon.ServiceLog().find("user " + DeviceLayout::CurrentUser() + " not in userMap"), std::string::npos);
}

TEST_F(DaemonServerTest, StopFileEndsTheDaemonWithItsAuditLines)
{
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    EXPECT_EQ(daemon.Stop(), 0);
    // The daemon deletes the stop file it acted on, so a later start is not stopped at once.
    EXPECT_FALSE(DaemonTest::Exists(layout.DaemonFile("control/daemon.stop")));
    std::string audit = daemon.AuditLog();
    EXPECT_NE(audit.find("[Offload][access daemon.stop file, will stop zok_daemon]"), std::string::npos) << audit;
    EXPECT_NE(audit.find("[Daemon][The daemon is initialized successfully. MainLoop starts!]"), std::string::npos);
    EXPECT_NE(audit.find("[Daemon][Daemon MainLoop end res : 0]"), std::string::npos);
    std::string log = daemon.ServiceLog();
    EXPECT_NE(log.find("access daemon.stop, will stop zok_daemon"), std::string::npos);
    EXPECT_NE(log.find("Daemon MainLoop end res : 0"), std::string::npos);
}

TEST_F(DaemonServerTest, IdleDaemonSleepsUntilARequestOrItsPeriodicStep)
{
    UseTls();
    // Debug logging is off during the measurement, so log writes do not count as activity.
    daemon.SetDebugLogs(false);
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    // Passing the pid as the thread id selects the main thread.
    ZokTest::ThreadUse mainBefore = ZokTest::UseOfThread(daemon.Pid(), daemon.Pid());
    // A measuring window, not a wait for an event.
    ZokTest::Measured idle = ZokTest::Measure([&] { return ZokTest::UseOfThreads(daemon.Pid(), "*"); },
                                              [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    // Only the sleeps inside the 3 s window count: the difference between the two samples.
    uint64_t mainSleeps = (ZokTest::UseOfThread(daemon.Pid(), daemon.Pid()) - mainBefore).sleeps;
    // A periodic step every 100 ms sleeps about 30 times in the window; a loop
    // that waited 1 ms for a request slept 3000 times.
    EXPECT_LT(mainSleeps, 100u) << idle.Text();
    // The whole process, all threads, must stay below the share treated as spinning.
    EXPECT_LT(idle.Share(), ZokTest::kSpinningShare) << idle.Text();
    // RecordProperty stores the figures in the test report even when the test passes.
    RecordProperty("idle", std::to_string(mainSleeps) + " sleeps of the main thread; daemon: " + idle.Text());
    // Still served at once, and the periodic step still reads the stop file.
    LinkAnswer answer;
    // After the idle window a request must still be answered with status 0, and the following Stop
    // shows the periodic step still runs.
    ASSERT_TRUE(Ask(GetDeviceInfo(HostVersion()), answer));
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(daemon.Stop(), 0);
}

// The host link as a host application starts it, against zok_daemon and
// against the device link's own test daemon on the same configuration: both
// must grant, release and refuse work queues alike.
class HostLinkAgainstDaemonTest : public DaemonServerTest {
protected:
    // A child process with a freshly started host link that makes the queue
    // calls towards port; Finish gives their results as one line.
    std::unique_ptr<DaemonTest::ChildRun> QueueCalls(int port, const std::string& certDir, bool refused)
    {
        // Each host gets its own directory per port, so the two children running together read
        // separate configuration files.
        std::string hostDir = layout.root.MakeDir("host-" + std::to_string(port));
        nlohmann::json conf = {{"communication_port", port},
                               {"host_tls_switch", 1},
                               {"cert_path", certDir},
                               {"offload_iplist", "127.0.0.1"}};
        layout.root.Write("host-" + std::to_string(port) + "/zok_user.conf", conf.dump());
        // The lambda runs in a child process and captures by value, so hostDir and refused stay
        // valid after QueueCalls returns.
        return std::make_unique<DaemonTest::ChildRun>([=] {
            // An application as it comes, SIGPIPE at its default: a refused
            // connection is a failed call, it must not end the host.
            signal(SIGPIPE, SIG_DFL);
            // Set before ZokLinkHostInit so the initialisation reads this child's zok_user.conf.
            setenv("ZOK_CONFIG_PATH", hostDir.c_str(), 1);
            // Against a refusing daemon only these two results are collected: init, then the first
            // queue request.
            std::vector<int> results{ZokLinkHostInit(), ZokLinkChannelCreate(0)};
            if (!refused) {
                // Two grants on channel 0, one on channel 1, then releasing id 1 twice and id 2
                // once, which checks double release and a second queue.
                results.insert(results.end(), {ZokLinkChannelCreate(0), ZokLinkChannelCreate(1), ZokLinkChannelDestroy(0, 1),
                                               ZokLinkChannelDestroy(0, 1), ZokLinkChannelDestroy(0, 2)});
            }
            // Results are joined with a trailing space, as in "0 1 2 -3 0 -3 0 ".
            std::string line;
            for (int result : results) {
                line += std::to_string(result) + " ";
            }
            return line;
        });
    }

    // Output lines of the two child hosts, plus zok_daemon's log for messages and counts.
    struct BothDaemons {
        std::string zokDaemon;
        std::string testDaemon;
        std::string zokDaemonLog;
    };

    // The calls against zok_daemon and against the link's test daemon, both
    // with TLS and whiteList, from a host holding cert; the two hosts run at
    // the same time.
    BothDaemons QueueCallsOfBoth(const std::string& whiteList, const ZokTest::PemCert& cert, const std::string& caPem,
                                 bool refused)
    {
        // The host's certificate directory holds cert and the CA that host trusts, so a host
        // trusting another CA fails the handshake.
        std::string certDir = layout.HostConfig("host", cert, caPem) + "/cert";
        // A second layout with its own port and configuration for the link's test daemon.
        DeviceLayout other;
        // EXPECT rather than ASSERT, because this helper returns a value and ASSERT can only be
        // used in void functions.
        EXPECT_TRUE(layout.UseTls(pki) && layout.UseWhiteList(whiteList));
        EXPECT_TRUE(other.UseTls(pki) && other.UseWhiteList(whiteList));
        // The test daemon is started from other's configuration directory, so its configuration
        // file is written first.
        other.WriteConfig();
        ZokTest::TestDaemon testDaemon(other.Conf());
        // If zok_daemon fails, the test daemon is not started; the empty result then fails the
        // caller's comparisons.
        if (!daemon.Start() || !testDaemon.Start()) {
            ADD_FAILURE() << "a daemon did not start\n" << daemon.ServiceLog() << testDaemon.ServiceLog();
            return {};
        }
        // Both children are started before either is finished, so the two hosts run at the same
        // time.
        std::unique_ptr<DaemonTest::ChildRun> ofZokDaemon = QueueCalls(layout.Port(), certDir, refused);
        std::unique_ptr<DaemonTest::ChildRun> ofTestDaemon = QueueCalls(other.Port(), certDir, refused);
        BothDaemons calls;
        // Finish blocks until the child ends and gives back its line.
        calls.zokDaemon = ofZokDaemon->Finish();
        calls.testDaemon = ofTestDaemon->Finish();
        testDaemon.Stop();
        EXPECT_EQ(daemon.Stop(), 0);
        // The log is read after Stop, so it holds every line the daemon wrote.
        calls.zokDaemonLog = daemon.ServiceLog();
        return calls;
    }
};

TEST_F(HostLinkAgainstDaemonTest, WorkQueuesAreGrantedAndReleasedAsByTheLinksTestDaemon)
{
    BothDaemons calls = QueueCallsOfBoth("127.0.0.1", pki.client, pki.ca.Cert().certPem, false);
    // Init 0; queues 1 and 2 on channel 0; -3 for channel 1; releasing 1 gives 0, releasing it
    // again -3, releasing 2 gives 0.
    EXPECT_EQ(calls.zokDaemon, "0 1 2 -3 0 -3 0 ") << calls.zokDaemonLog;
    EXPECT_EQ(calls.testDaemon, calls.zokDaemon);
    // Only the two granted queues write this line; the refused channel-1 request does not.
    EXPECT_EQ(Count(calls.zokDaemonLog, "[LINK]Get queue, new channelId="), 2u);
}

TEST_F(HostLinkAgainstDaemonTest, HostOutsideTheWhiteListIsRefusedAsByTheLinksTestDaemon)
{
    BothDaemons calls = QueueCallsOfBoth("127.0.0.2", pki.client, pki.ca.Cert().certPem, true);
    // rfind at position 0 tests for a prefix: init succeeded and the queue request returned a
    // negative code.
    EXPECT_EQ(calls.zokDaemon.rfind("0 -", 0), 0u) << calls.zokDaemon;
    EXPECT_EQ(calls.testDaemon, calls.zokDaemon);
    // The refusal is logged with the accepted address, which is missing from the white list
    // 127.0.0.2.
    EXPECT_NE(calls.zokDaemonLog.find("[LINK]Illegal ip. acceptIp=127.0.0.1"), std::string::npos);
    EXPECT_EQ(Count(calls.zokDaemonLog, "[LINK]Get queue, new channelId="), 0u);
}

TEST_F(HostLinkAgainstDaemonTest, HostWithACertificateOfAnotherCaIsRefusedAsByTheLinksTestDaemon)
{
    // The host presents a certificate from a CA the daemons do not trust and trusts only that
    // other CA, so the handshake fails in both directions.
    BothDaemons calls = QueueCallsOfBoth("127.0.0.1", pki.foreign, pki.otherCa.Cert().certPem, true);
    EXPECT_EQ(calls.zokDaemon.rfind("0 -", 0), 0u) << calls.zokDaemon;
    EXPECT_EQ(calls.testDaemon, calls.zokDaemon);
    EXPECT_EQ(Count(calls.zokDaemonLog, "[LINK]Get queue, new channelId="), 0u);
}

}  // namespace
