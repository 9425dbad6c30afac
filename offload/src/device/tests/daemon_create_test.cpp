// Executor creation in zok_daemon as hosts reach it: which work queue an
// InitDevice may hand over, what a failed creation under a fresh tag leaves
// behind, and a tag asked for under another application's name. The daemon runs from a device layout with
// TLS and the white list on; hosts are the link's test client from 127.0.0.1
// and 127.0.0.2 with certificates of the test PKI.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../../communication/tests/target/link_test_client.h"
#include "../../../../communication/tests/target/link_test_data_frames.h"
#include "daemon_test_frames.h"
#include "daemon_test_layout.h"
#include "offload_op_data.h"
#include "offload_op_message.h"

namespace {

using DaemonTest::Count;
using DaemonTest::DaemonProcess;
using DaemonTest::DeviceLayout;
using DaemonTest::Exists;
using DaemonTest::InitDeviceFrame;
using DaemonTest::OpFrame;
using DaemonTest::WaitFor;
using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;
using Read = ZokTest::LinkTestClient::Read;

constexpr int kAnswerWaitMs = 10000;
constexpr uint32_t kTag = 9;
// Statuses of InitDevice.
constexpr uint16_t kNoSuchQueue = 2208;
constexpr uint16_t kHandOverFailed = 2205;

// A host as the daemon sees it: its address and its certificate.
struct Host {
    std::string ip;
    ZokTest::ClientTls tls;
};

class CreateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        layout.PrepareCgroupRoots();
        ASSERT_TRUE(layout.UseTls(pki));
        ASSERT_TRUE(layout.UseWhiteList("127.0.0.1,127.0.0.2"));
        hostA = MakeHost("a", "127.0.0.2", pki.client);
        hostB = MakeHost("b", "127.0.0.1", pki.ca.Issue(ZokTest::CertSpec{"zok-test-other-host"}));
        InstallLaunch();
        ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    }
    void TearDown() override { EXPECT_EQ(daemon.Stop(), 0); }

    // The built executor behind our launch script.
    virtual void InstallLaunch() { layout.InstallExecutor(); }

    Host MakeHost(const std::string& name, const std::string& ip, const ZokTest::PemCert& cert)
    {
        return Host{ip, ZokTest::ClientTls{layout.root.Write(name + "/client.crt", cert.certPem),
                                           layout.root.Write(name + "/client.key", cert.keyPem),
                                           layout.Conf() + "/ca.crt"}};
    }

    // A work queue granted to host on queue, which stays its data channel:
    // the id, or -1.
    int GrantQueue(LinkTestClient& queue, const Host& host)
    {
        LinkAnswer granted;
        if (!queue.Connect(layout.Port(), host.ip, &host.tls) || !queue.Send(ZokTest::GetQueueFrame(1)) ||
            queue.ReadAnswer(granted, kAnswerWaitMs) != Read::Answer || granted.status != 0) {
            return -1;
        }
        return static_cast<int>(granted.result);
    }

    // InitDevice from host on a connection of its own: the answer's status,
    // or -1 when no answer came within wait.
    int InitDevice(const Host& host, uint32_t queue, uint32_t tag, const std::string& app,
                   int waitMs = kAnswerWaitMs)
    {
        LinkTestClient control;
        LinkAnswer answer;
        if (!control.Connect(layout.Port(), host.ip, &host.tls) ||
            !control.Send(InitDeviceFrame(queue, tag, app)) || control.ReadAnswer(answer, waitMs) != Read::Answer) {
            return -1;
        }
        return answer.status;
    }

    // An executor serves the queue: the host's new handshake on it is taken
    // and a heartbeat is answered with 0.
    static bool Served(LinkTestClient& queue, const Host& host)
    {
        LinkAnswer answer;
        return queue.Rehandshake(host.tls) &&
               queue.Send(OpFrame(3, Zok::Offload::OFFLOAD_OP_HEARTBEAT, Zok::Offload::HeartbeatData{})) &&
               queue.ReadAnswer(answer, kAnswerWaitMs) == Read::Answer && answer.status == 0;
    }

    // Processes started in the applications' work directories: executors.
    std::vector<pid_t> Executors() const { return DaemonTest::ProcessesBelow(layout.Root() + "/run/zok_user"); }
    // Pid files the daemon keeps for its executors.
    std::vector<std::string> PidFiles() const
    {
        std::vector<std::string> names;
        std::string dir = layout.DaemonDir() + "/zok_executor_info/" + DeviceLayout::CurrentUser();
        std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
        while (listing != nullptr) {
            dirent* entry = readdir(listing.get());
            if (entry == nullptr) {
                break;
            }
            if (entry->d_name[0] != '.') {
                names.push_back(entry->d_name);
            }
        }
        return names;
    }
    std::vector<int> ListedTags() const
    {
        std::vector<int> tags;
        for (const nlohmann::json& app : layout.AppList()) {
            tags.push_back(app["service_tag"].get<int>());
        }
        return tags;
    }

    ZokTest::TestPki pki;
    DeviceLayout layout;
    DaemonProcess daemon{layout};
    Host hostA;
    Host hostB;
};

TEST_F(CreateTest, QueueNotGrantedToTheAskingHostIsRefusedAndHandsNothingOver)
{
    LinkTestClient queue;
    int id = GrantQueue(queue, hostA);
    ASSERT_GT(id, 0);
    Host otherAddress{hostB.ip, hostA.tls};
    Host otherCertificate{hostA.ip, hostB.tls};
    struct Case {
        std::string name;
        Host host;
        uint32_t queue;
        uint32_t tag;
    };
    const std::vector<Case> cases = {
        {"another host", hostB, static_cast<uint32_t>(id), kTag},
        {"another host, fresh tag", hostB, static_cast<uint32_t>(id), 0},
        {"same certificate from another address", otherAddress, static_cast<uint32_t>(id), kTag},
        {"same address with another certificate", otherCertificate, static_cast<uint32_t>(id), 0},
        {"no queue", hostA, 0xFFFFFFFFu, kTag},
        {"no queue, fresh tag", hostA, 0xFFFFFFFFu, 0},
        {"a queue never granted", hostA, 400, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InitDevice(c.host, c.queue, c.tag, "app"), kNoSuchQueue) << c.name;
    }
    EXPECT_TRUE(Executors().empty()) << daemon.ServiceLog();
    EXPECT_EQ(Count(daemon.ServiceLog(), "[LINK]Send handle OK."), 0u);
    // The queue still waits for its own host.
    EXPECT_EQ(InitDevice(hostA, static_cast<uint32_t>(id), kTag, "app"), 0) << daemon.ServiceLog();
    EXPECT_TRUE(Served(queue, hostA)) << daemon.ServiceLog();
}

TEST_F(CreateTest, FailedFreshTagCreationsLeaveNoExecutorAndNoEntry)
{
    constexpr int kRequests = 50;
    int refused = 0;
    for (int request = 0; request < kRequests; ++request) {
        refused += InitDevice(hostA, 17, 0, "fresh") == kNoSuchQueue ? 1 : 0;
    }
    EXPECT_EQ(refused, kRequests) << daemon.ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return Executors().empty(); })) << Executors().size() << " executors left";
    EXPECT_EQ(ListedTags(), std::vector<int>{});
    EXPECT_EQ(PidFiles(), std::vector<std::string>{});
    // The application list has room for a new application.
    LinkTestClient queue;
    int id = GrantQueue(queue, hostA);
    ASSERT_GT(id, 0);
    EXPECT_EQ(InitDevice(hostA, static_cast<uint32_t>(id), kTag, "later"), 0) << daemon.ServiceLog();
    EXPECT_TRUE(Served(queue, hostA));
}

// Registration comes after the queue check: a refused request for a tag of
// its own registers nothing (app_executor_num 5: five leftovers would fill
// the list).
TEST_F(CreateTest, RefusedRequestsForNewTagsLeaveNoRegistration)
{
    LinkTestClient otherQueue;
    int otherId = GrantQueue(otherQueue, hostB);
    ASSERT_GT(otherId, 0);
    struct Case {
        std::string name;
        uint32_t queue;
        uint32_t tag;
    };
    const std::vector<Case> cases = {
        {"a queue never granted", 399, 301},
        {"no queue", 0xFFFFFFFFu, 302},
        {"another host's queue", static_cast<uint32_t>(otherId), 303},
        {"a queue never granted", 399, 304},
        {"no queue", 0xFFFFFFFFu, 305},
    };
    for (const Case& c : cases) {
        std::string app = "app" + std::to_string(c.tag);
        EXPECT_EQ(InitDevice(hostA, c.queue, c.tag, app), kNoSuchQueue) << c.name;
        EXPECT_FALSE(Exists(layout.WorkDir(app))) << c.name;
        for (const char* controller : {"cpu", "memory"}) {
            EXPECT_FALSE(Exists(layout.CgroupPath(controller, app))) << c.name << ", " << controller;
        }
    }
    EXPECT_EQ(ListedTags(), std::vector<int>{}) << daemon.ServiceLog();
    EXPECT_TRUE(Executors().empty());
    LinkTestClient queue;
    int id = GrantQueue(queue, hostA);
    ASSERT_GT(id, 0);
    EXPECT_EQ(InitDevice(hostA, static_cast<uint32_t>(id), 306, "later"), 0) << daemon.ServiceLog();
    EXPECT_TRUE(Served(queue, hostA));
}

TEST_F(CreateTest, TagOfAnotherApplicationIsRefusedAtOnce)
{
    // Registered by alpha; its executor not running, then running.
    LinkTestClient alphaQueue;
    int alphaId = GrantQueue(alphaQueue, hostA);
    ASSERT_GT(alphaId, 0);
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "alpha's executor running" : "alpha registered only");
        if (running) {
            ASSERT_EQ(InitDevice(hostA, static_cast<uint32_t>(alphaId), kTag, "alpha"), 0) << daemon.ServiceLog();
            ASSERT_TRUE(Served(alphaQueue, hostA));
        } else {
            layout.root.MakeDir("run/zok_user/alpha");
            layout.WriteAppList(nlohmann::json::array({{{"service_tag", kTag}, {"cpu_num", -1}, {"mem_num", -1},
                                                        {"jar_size", 0}, {"app_name", "alpha"}, {"jar_name", ""},
                                                        {"jar_md", ""}}}));
        }
        LinkTestClient betaQueue;
        int betaId = GrantQueue(betaQueue, hostA);
        ASSERT_GT(betaId, 0);
        auto asked = DaemonTest::Clock::now();
        EXPECT_EQ(InitDevice(hostA, static_cast<uint32_t>(betaId), kTag, "beta"), kHandOverFailed);
        EXPECT_LT(DaemonTest::Clock::now() - asked, std::chrono::seconds(4));
        EXPECT_FALSE(Exists(layout.WorkDir("beta")));
        // The refusal's error line has the log written out: alpha's hand-over only.
        EXPECT_EQ(Count(daemon.ServiceLog(), "[LINK]Send handle OK."), running ? 1u : 0u);
    }
    // No executor is started or restarted for beta.
    std::string log = daemon.ServiceLog();
    EXPECT_EQ(Count(log, "start executor, tag is 9 "), 1u) << log;
    EXPECT_EQ(log.find("create again user:"), std::string::npos);
    EXPECT_EQ(log.find("PrepareExecutor for "), std::string::npos);
}

// The list is full (app_executor_num 5): "appx" on tag 9 and four fresh-tag
// queues whose hosts gave them back with PutQueue but keep their connections,
// so their executors go on serving and never end. Eight fresh-tag creates
// arrive, then one for "appx": each of those executors is waited for once at
// most, within about 2 s of its give-back, so the fresh creates are refused
// without a wait each and "appx" is answered within 3 s.
TEST_F(CreateTest, FullListHoldsACreateOfAListedApplicationOnlyBriefly)
{
    constexpr int kFresh = 8;
    constexpr int kCreateWaitMs = 60000;
    LinkTestClient appxQueue;
    int appxId = GrantQueue(appxQueue, hostA);
    ASSERT_GT(appxId, 0);
    ASSERT_EQ(InitDevice(hostA, static_cast<uint32_t>(appxId), kTag, "appx"), 0) << daemon.ServiceLog();
    std::vector<std::unique_ptr<LinkTestClient>> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<LinkTestClient>());
        int id = GrantQueue(*kept.back(), hostA);
        ASSERT_GT(id, 0);
        ASSERT_EQ(InitDevice(hostA, static_cast<uint32_t>(id), 0, "zok"), 0) << daemon.ServiceLog();
        ASSERT_TRUE(Served(*kept.back(), hostA));
        LinkTestClient control;
        LinkAnswer answer;
        ASSERT_TRUE(control.Connect(layout.Port(), hostA.ip, &hostA.tls) &&
                    control.Send(ZokTest::PutQueueFrame(2, static_cast<uint32_t>(id))) &&
                    control.ReadAnswer(answer, kAnswerWaitMs) == Read::Answer && answer.status == 0);
    }
    ASSERT_EQ(ListedTags().size(), 5u);

    std::vector<std::unique_ptr<LinkTestClient>> queues;
    std::vector<uint32_t> ids;
    for (int i = 0; i <= kFresh; ++i) {
        queues.push_back(std::make_unique<LinkTestClient>());
        int id = GrantQueue(*queues.back(), hostA);
        ASSERT_GT(id, 0);
        ids.push_back(static_cast<uint32_t>(id));
    }
    std::vector<int> fresh(kFresh, -2);
    std::vector<std::thread> creates;
    for (int i = 0; i < kFresh; ++i) {
        creates.emplace_back([&, i] { fresh[i] = InitDevice(hostA, ids[i], 0, "zok", kCreateWaitMs); });
    }
    // The fresh creates are in before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto asked = DaemonTest::Clock::now();
    int appx = InitDevice(hostA, ids[kFresh], kTag, "appx", kCreateWaitMs);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(DaemonTest::Clock::now() - asked);
    for (std::thread& create : creates) {
        create.join();
    }
    std::printf("the create of a listed application was answered after %lld ms\n",
                static_cast<long long>(took.count()));
    std::fflush(stdout);
    EXPECT_EQ(appx, 0);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(fresh, std::vector<int>(kFresh, 2211));
}

// A launch script whose executor never attaches to the daemon.
class CreateWithSilentExecutorTest : public CreateTest {
protected:
    void InstallLaunch() override { layout.InstallLaunchScript("#!/bin/sh\nexec sleep 300\n"); }
};

TEST_F(CreateWithSilentExecutorTest, FreshTagWhoseExecutorNeverGetsItsQueueIsStoppedAndForgotten)
{
    LinkTestClient queue;
    int id = GrantQueue(queue, hostA);
    ASSERT_GT(id, 0);
    // The hand-over and its restarts take their time.
    EXPECT_EQ(InitDevice(hostA, static_cast<uint32_t>(id), 0, "fresh", 60000), kHandOverFailed) << daemon.ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return Executors().empty(); })) << Executors().size() << " executors left";
    EXPECT_EQ(ListedTags(), std::vector<int>{});
    EXPECT_EQ(PidFiles(), std::vector<std::string>{});
    EXPECT_FALSE(Exists(layout.WorkDir("fresh")));
    // Nothing is left for supervision to wait for or restart.
    size_t answered = daemon.ServiceLog().size();
    EXPECT_FALSE(WaitFor([&] { return daemon.ServiceLog().find("wait executor Start", answered) != std::string::npos; },
                         std::chrono::seconds(1)));
}

}  // namespace
