// Executor supervision and control files. zok_daemon runs from a device
// layout whose launch script starts a scripted executor (daemon_test_executor)
// that reports what each test needs over the real IPC socket; the restart
// schedule is counted in supervision steps inside a child process that acts
// as the daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../../../communication/tests/host/host_test_support.h"
#include "../../../../communication/tests/target/link_test_client.h"
#include "../../../../communication/tests/target/link_test_data_frames.h"
#include "daemon_test_in_process.h"
#include "daemon_test_layout.h"
#include "executor_launch.h"
#include "fake_clock.h"
#include "offload_daemon.h"
#include "offload_op_message.h"
#include "zok_log.h"

namespace {

using namespace Zok::Offload::Device::Api::V1;
using DaemonTest::Count;
using DaemonTest::DaemonProcess;
using DaemonTest::DeviceLayout;
using DaemonTest::Exists;
using DaemonTest::WaitFor;

constexpr int kTag = 5;
const std::string kApp = "app";

class SupervisionTest : public ::testing::Test {
protected:
    SupervisionTest() { InstallScriptedExecutor(); }

    // The launch script runs the scripted executor with the steps written
    // into its work directory.
    void InstallScriptedExecutor()
    {
        layout.InstallLaunchScript("#!/bin/sh\nexec \"" + DaemonTest::BinDir() +
                                   "/daemon_test_executor\" \"$1\" $(cat executor.steps 2>/dev/null)\n");
    }

    // tag of app registered earlier (list entry, work directory with a file,
    // cgroup directories where the machine has them, its service log), its
    // executor scripted with steps.
    void Register(int tag, const std::string& app, const std::string& steps)
    {
        apps.push_back({{"service_tag", tag}, {"cpu_num", -1}, {"mem_num", -1}, {"jar_size", 0},
                        {"app_name", app},    {"jar_name", ""},  {"jar_md", ""}});
        layout.WriteAppList(apps);
        layout.root.Write("run/zok_user/" + app + "/executor.steps", steps);
        layout.root.Write("run/zok_user/" + app + "/kept.txt", "data");
        layout.root.Write("logs/zok_user/" + app + "_service.log", "old lines");
        for (const std::string& controller : cgroups) {
            mkdir(layout.CgroupPath(controller, app).c_str(), 0700);
        }
    }
    // Executors started at once by the daemon's start-up.
    void StartAtOnce(const std::vector<int>& tags)
    {
        layout.WriteUserInfo(user, nlohmann::json({{"executor_tag", tags}}).dump());
    }
    std::string Steps(const std::string& app) const { return ZokTest::ReadFile(layout.WorkDir(app) + "/steps.log"); }

    const std::string user = DeviceLayout::CurrentUser();
    DeviceLayout layout;
    std::vector<std::string> cgroups = layout.PrepareCgroupRoots();
    nlohmann::json apps = nlohmann::json::array();
    DaemonProcess daemon{layout};
};

TEST_F(SupervisionTest, CleanThenEndRemovesTheApplicationsRegistrationAndFiles)
{
    Register(kTag, kApp, "pid clean end");
    StartAtOnce({kTag});
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return !Exists(layout.WorkDir(kApp)); })) << daemon.ServiceLog();
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_EQ(layout.AppList(), nlohmann::json::array());
    EXPECT_FALSE(Exists(layout.LogDir() + "/" + kApp + "_service.log"));
    EXPECT_FALSE(Exists(layout.PidFile(user, kTag)));
    for (const std::string& controller : cgroups) {
        EXPECT_FALSE(Exists(layout.CgroupPath(controller, kApp))) << controller;
    }
    std::string log = daemon.ServiceLog();
    EXPECT_NE(log.find("executor clean, ipcId is 0, appName=app"), std::string::npos) << log;
    EXPECT_NE(log.find("executor end, ipcId is 0"), std::string::npos);
    EXPECT_NE(log.find("recv executor pid="), std::string::npos);
}

TEST_F(SupervisionTest, EndWithoutCleanRemovesTheRecordAndPidFileButKeepsTheApplication)
{
    Register(kTag, kApp, "pid end");
    StartAtOnce({kTag});
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return Steps(kApp) == "pid\nend\n" && !Exists(layout.PidFile(user, kTag)); }))
        << daemon.ServiceLog();
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_TRUE(Exists(layout.WorkDir(kApp) + "/kept.txt"));
    EXPECT_EQ(layout.AppList(), apps);
    EXPECT_TRUE(Exists(layout.LogDir() + "/" + kApp + "_service.log"));
    for (const std::string& controller : cgroups) {
        EXPECT_TRUE(Exists(layout.CgroupPath(controller, kApp))) << controller;
    }
}

TEST_F(SupervisionTest, KillFileEndsTheExecutorAndKeepsItsWorkDirectory)
{
    Register(kTag, kApp, "pid wait");
    StartAtOnce({kTag});
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    ASSERT_TRUE(WaitFor([&] { return Steps(kApp) == "pid\n"; }));
    layout.Control("control/5.kill");
    EXPECT_TRUE(WaitFor([&] { return !Exists(layout.PidFile(user, kTag)); })) << daemon.ServiceLog();
    EXPECT_EQ(Steps(kApp), "pid\ncommand\nend\n");
    EXPECT_FALSE(Exists(layout.DaemonFile("control/5.kill")));
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_TRUE(Exists(layout.WorkDir(kApp) + "/kept.txt"));
    EXPECT_NE(daemon.AuditLog().find("[Offload][access file:control/5.kill]"), std::string::npos);
    EXPECT_NE(daemon.ServiceLog().find("access file:control/5.kill"), std::string::npos);
}

TEST_F(SupervisionTest, StartFilesActOnlyOnListedTagsWrittenAsTags)
{
    Register(kTag, kApp, "pid wait");
    Register(6, "other", "pid wait");
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    for (const char* name : {"control/9.start", "control/05.start", "control/x5.start", "control/5x.start"}) {
        layout.Control(name);
    }
    layout.Control("control/5.start");
    // Stop files of two listed tags: one each periodic step, in list order.
    EXPECT_TRUE(WaitFor([&] { return Steps(kApp) == "pid\n"; })) << daemon.ServiceLog();
    EXPECT_FALSE(Exists(layout.DaemonFile("control/5.start")));
    layout.Control("control/6.stop");
    layout.Control("control/5.stop");
    EXPECT_TRUE(WaitFor([&] { return Steps(kApp) == "pid\ncommand\nend\n"; })) << daemon.ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return !Exists(layout.DaemonFile("control/6.stop")); }));
    EXPECT_EQ(daemon.Stop(), 0);
    for (const char* name : {"control/9.start", "control/05.start", "control/x5.start", "control/5x.start"}) {
        EXPECT_TRUE(Exists(layout.DaemonFile(name))) << name;
    }
    std::string log = daemon.ServiceLog();
    // The other application's executor was never started, its stop file only removed.
    EXPECT_EQ(Steps("other"), "");
    EXPECT_EQ(Count(log, "control file control/05.start names no tag, left alone"), 1u) << log;
    EXPECT_EQ(Count(log, "control file control/x5.start names no tag, left alone"), 1u);
    EXPECT_EQ(Count(log, "control file control/5x.start names no tag, left alone"), 1u);
    EXPECT_EQ(log.find("access file:control/9.start"), std::string::npos);
    size_t fiveStop = log.find("access file:control/5.stop");
    size_t sixStop = log.find("access file:control/6.stop");
    ASSERT_NE(fiveStop, std::string::npos);
    ASSERT_NE(sixStop, std::string::npos);
    EXPECT_LT(fiveStop, sixStop);
}

TEST_F(SupervisionTest, ConfigurationReloadReadsTheUserListAgain)
{
    Register(kTag, kApp, "pid wait");
    StartAtOnce({kTag});
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    ASSERT_TRUE(WaitFor([&] { return Steps(kApp) == "pid\n"; }));
    layout.config["user_list"] = {{{"user_id", 7}, {"user_name", "newcomer"}, {"user_directory", "/n"}}};
    layout.WriteConfig();
    layout.Control("zok_offload.conf.reload");
    // The user that left the list has its executors killed.
    EXPECT_TRUE(WaitFor([&] { return Steps(kApp) == "pid\ncommand\nend\n"; })) << daemon.ServiceLog();
    EXPECT_EQ(daemon.Stop(), 0);
    std::string log = daemon.ServiceLog();
    EXPECT_NE(log.find("add user: newcomer"), std::string::npos) << log;
    EXPECT_NE(log.find("kill all executor of " + user), std::string::npos);
    EXPECT_NE(daemon.AuditLog().find("[Offload][access zok_offload.conf.reload file]"), std::string::npos);
}

TEST_F(SupervisionTest, WhiteListReloadTakesEffectForTheNextConnection)
{
    ZokTest::TestPki pki;
    ASSERT_TRUE(layout.UseTls(pki));
    ASSERT_TRUE(layout.UseWhiteList("127.0.0.2"));
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    ZokTest::ClientTls tls{layout.root.Write("host/client.crt", pki.client.certPem),
                           layout.root.Write("host/client.key", pki.client.keyPem), layout.Conf() + "/ca.crt"};
    auto answered = [&] {
        Zok::Offload::VersionRecord version{3, 1, 3, 1, 0, 0};
        Zok::Offload::OffloadOpMessage header{Zok::Offload::OFFLOAD_OP_GET_DEVICE_INFO, 1};
        std::string message(reinterpret_cast<const char*>(&header), sizeof(header));
        message.append(reinterpret_cast<const char*>(&version), sizeof(version));
        ZokTest::LinkTestClient client;
        ZokTest::LinkAnswer answer;
        return client.Connect(layout.Port(), "127.0.0.1", &tls) &&
               client.Send(ZokTest::RequestFrame(Zok::Offload::Socket::Pio, Zok::Offload::Socket::kLinkMsgPayloadLen,
                                                 1, message)) &&
               client.ReadAnswer(answer, 5000) == ZokTest::LinkTestClient::Read::Answer && answer.status == 0;
    };
    EXPECT_FALSE(answered());
    ASSERT_EQ(layout.KeyTool("127.0.0.1", "ip_white_list"), 0);
    layout.Control("ip_white_list.reload");
    EXPECT_TRUE(WaitFor([&] { return !Exists(layout.DaemonFile("ip_white_list.reload")); }));
    EXPECT_TRUE(answered());
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_NE(daemon.AuditLog().find("[Offload][access ip_white_list.reload file]"), std::string::npos);
}

// The daemon's object in a child process of its own (its libraries start
// once per process), started from the layout; the test calls its steps by
// hand: executor creation, the periodic step.
class InProcessTest : public SupervisionTest {
protected:
    std::string InDaemon(const DaemonTest::InDaemonBody& body) { return DaemonTest::InDaemon(layout, body); }
    std::string Log() const { return ZokTest::ReadFile(layout.DaemonFile("service.log")); }
    std::string PidText() const { return ZokTest::ReadFile(layout.PidFile(user, kTag)); }
    bool HasRecord(const OffloadDaemon& daemon) const
    {
        return daemon.GetUserMap().at(user).count(kTag) == 1;
    }
};

TEST_F(InProcessTest, ExecutorThatNeverConnectsIsRestartedOnTheScheduleThenGivenUp)
{
    // No executor can reach a socket that cannot be made.
    layout.root.Write("run/IPCSocket", "not a directory");
    Register(kTag, kApp, "");
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  daemon.SendCmdToExecutor(user, EXECUTOR_CMD_START, kTag);
                  check.True(HasRecord(daemon), "record made");
                  std::vector<int> restarts;
                  int step = 0;
                  while (HasRecord(daemon) && step < 1000) {
                      std::string before = PidText();
                      daemon.PeriodicStep();
                      ++step;
                      if (PidText() != before) {
                          restarts.push_back(step);
                      }
                  }
                  std::vector<int> expected;
                  for (int restart = 0; restart < 10; ++restart) {
                      expected.push_back(5 + 60 * restart);
                  }
                  check.True(restarts == expected, "restarted at steps 5, 65, ... 545");
                  check.Eq(step, 546, "record removed at the step after the tenth restart");
                  check.Eq(Zok::ZokCommonIPCEnd(0), -1, "IPC channel ended");
                  check.True(Exists(layout.PidFile(user, kTag)), "pid file kept");
              }),
              "");
    std::string log = Log();
    EXPECT_NE(log.find("create again user:" + user + ", tag:5 retry:10"), std::string::npos);
    EXPECT_EQ(log.find("retry:11"), std::string::npos);
    EXPECT_NE(log.find("wait executor Start, lastStartTimes is 59"), std::string::npos);
    EXPECT_NE(log.find("ZokCommonIPCRecv[0] error too much, will close"), std::string::npos);
    EXPECT_NE(log.find("daemon, OffloadHeartbeat del target, target ID = 1"), std::string::npos);
}

TEST_F(InProcessTest, StoppedOrKilledExecutorIsRemovedAtItsFirstFailedStepWithoutARestart)
{
    layout.root.Write("run/IPCSocket", "not a directory");
    Register(kTag, kApp, "");
    for (int32_t op : {EXECUTOR_CMD_STOP, EXECUTOR_CMD_KILL}) {
        EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                      daemon.SendCmdToExecutor(user, EXECUTOR_CMD_START, kTag);
                      std::string started = PidText();
                      daemon.SendCmdToExecutor(user, op, kTag);
                      check.Eq(daemon.GetUserMap().at(user).at(kTag).restartCount, 10, "restarts used up");
                      daemon.PeriodicStep();
                      check.True(!HasRecord(daemon), "record removed");
                      check.Eq(PidText(), started, "no restart");
                  }),
                  "")
            << op;
    }
}

TEST_F(InProcessTest, TwoCleanReportsMarkTheApplicationOnce)
{
    Register(kTag, kApp, "pid clean clean wait");
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  daemon.SendCmdToExecutor(user, EXECUTOR_CMD_START, kTag);
                  // Each step takes at most one report of each kind.
                  bool reported = WaitFor([&] {
                      daemon.PeriodicStep();
                      Logging::FlushAll();
                      return Count(Log(), "executor clean, ipcId is 0, appName=app") == 2;
                  });
                  check.True(reported, "both clean reports taken");
                  check.True(daemon.GetCleanNames() == std::vector<std::string>{kApp}, "marked once");
                  const ExecutorInfo& info = daemon.GetUserMap().at(user).at(kTag);
                  check.True(info.pid > 0 && Steps(kApp).find("pid\n") == 0, "pid reported");
                  check.Eq(info.restartCount, 0, "restart count");
              }),
              "");
}

// True once the process has ended: a zombie of its parent, or gone.
bool Ended(pid_t pid)
{
    std::string stat = ZokTest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t nameEnd = stat.rfind(')');
    return nameEnd == std::string::npos || stat.compare(nameEnd, 3, ") Z") == 0;
}

TEST_F(InProcessTest, EndReportOfAnExecutorThatHasGoneDoesNotHoldTheDaemonsThread)
{
    using std::chrono::milliseconds;
    // Half of the daemon side's wait for a connection: a step that waited for
    // the gone executor took the whole wait.
    constexpr milliseconds kPromptStep{500};
    Register(kTag, kApp, "pid end");
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  daemon.SendCmdToExecutor(user, EXECUTOR_CMD_START, kTag);
                  pid_t executor = std::atoi(PidText().c_str());
                  // Its connection is closed before the first step reads the reports.
                  check.True(executor > 0 && WaitFor([&] { return Ended(executor); }), "executor ended");
                  milliseconds longest{0};
                  bool removed = WaitFor([&] {
                      auto start = std::chrono::steady_clock::now();
                      daemon.PeriodicStep();
                      longest = std::max(longest, std::chrono::duration_cast<milliseconds>(
                                                      std::chrono::steady_clock::now() - start));
                      return !HasRecord(daemon);
                  });
                  check.True(removed, "record removed");
                  check.True(longest < kPromptStep, "longest step took " + std::to_string(longest.count()) + " ms");
              }),
              "");
    EXPECT_NE(Log().find("executor end, ipcId is 0"), std::string::npos);
}

// An InitDevice record without a work queue, as a start command makes it.
Zok::Offload::OffloadOpInitDeviceData StartRecord(uint32_t tag, const std::string& app)
{
    Zok::Offload::OffloadOpInitDeviceData data{};
    data.queueId = static_cast<uint32_t>(-1);
    data.deviceType = static_cast<uint32_t>(-1);
    data.tag = tag;
    std::memcpy(data.appName, app.data(), app.size());
    return data;
}

// The executor's side of the IPC channel played by the test, and hosts that
// take work-queue ids, around a daemon object whose executor program does
// nothing: the daemon hands queues to the test's channel.
class QueueIdsTest : public InProcessTest {
protected:
    QueueIdsTest()
    {
        layout.InstallLaunchScript("#!/bin/sh\nexit 0\n");
        Register(kTag, kApp, "");
    }

    // The record of kTag with the test attached as its executor: the
    // executor side's IPC id.
    int Attach(OffloadDaemon& daemon)
    {
        daemon.SendCmdToExecutor(user, EXECUTOR_CMD_START, kTag);
        // The process started does nothing and ends: the executor whose
        // connection ends is gone.
        WaitFor([&] { return !StartedExecutorsRun(user, kTag); });
        ZokTest::ScopedChdir inWorkDir(layout.WorkDir(kApp));
        std::string name = user;
        return Zok::ZokCommonIPCGet(name, kTag);
    }
    // A host asks for a work queue and keeps it: the id, 0 when refused.
    // The link records the connection just after its answer; an InitDevice
    // comes after that, so the test waits for the record too.
    uint32_t Grant()
    {
        Logging::FlushAll();
        size_t from = Log().size();
        hosts.push_back(std::make_unique<ZokTest::LinkTestClient>());
        ZokTest::LinkAnswer answer;
        bool granted = hosts.back()->Connect(layout.Port()) && hosts.back()->Send(ZokTest::GetQueueFrame(1)) &&
                       hosts.back()->ReadAnswer(answer, 5000) == ZokTest::LinkTestClient::Read::Answer &&
                       answer.status == 0;
        std::string recorded = "fdInfoList set, channelId=" + std::to_string(answer.result) + " fd=";
        granted = granted && WaitFor([&] {
                      Logging::FlushAll();
                      return Log().find(recorded, from) != std::string::npos;
                  });
        return granted ? static_cast<uint32_t>(answer.result) : 0;
    }
    // InitDevice of a granted queue for kTag: the hand-over's status.
    ZokOffloadStatus HandOver(OffloadDaemon& daemon, uint32_t id)
    {
        Zok::Offload::OffloadOpInitDeviceData data = StartRecord(kTag, kApp);
        data.queueId = id;
        data.deviceType = 0;
        return daemon.CreateExecutor(user, data);
    }
    // Queues granted to new hosts and handed to the executor: their ids.
    std::vector<uint32_t> HandOverQueues(OffloadDaemon& daemon, ZokTest::ChildChecks& check, int count)
    {
        std::vector<uint32_t> handed;
        for (int i = 0; i < count; ++i) {
            handed.push_back(Grant());
            check.Eq(HandOver(daemon, handed.back()), 0, "hand-over");
        }
        return handed;
    }
    static bool Report(int executor, int32_t channelId)
    {
        Zok::ExecutorLinkMsg message;
        message.channelId = channelId;
        return Zok::ZokCommonIPCSend(executor, Zok::EXECUTOR_LINK_MSG, message, Zok::IPC_FRAME_SIZE) ==
               Zok::IPC_FRAME_SIZE;
    }
    static bool Status(int executor, int32_t status)
    {
        Zok::ExecutorOffloadMsg message;
        message.status = status;
        return Zok::ZokCommonIPCSend(executor, Zok::EXECUTOR_OFFLOAD_MSG, message, Zok::IPC_FRAME_SIZE) ==
               Zok::IPC_FRAME_SIZE;
    }
    // Periodic steps until the record of kTag is gone: how many it took.
    int StepsUntilRemoved(OffloadDaemon& daemon)
    {
        int steps = 0;
        while (HasRecord(daemon) && steps < 100) {
            daemon.PeriodicStep();
            ++steps;
        }
        return steps;
    }
    // Ids granted to new hosts now, as they come.
    std::vector<uint32_t> GrantAll(int count)
    {
        std::vector<uint32_t> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(Grant());
        }
        return ids;
    }

    std::vector<std::unique_ptr<ZokTest::LinkTestClient>> hosts;
};

TEST_F(QueueIdsTest, EndFreesEveryIdAfterAllItsReportsInOneStep)
{
    constexpr int kQueues = 8;
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  int executor = Attach(daemon);
                  std::vector<uint32_t> handed = HandOverQueues(daemon, check, kQueues);
                  for (uint32_t id : handed) {
                      check.True(Report(executor, static_cast<int32_t>(id)), "report sent");
                  }
                  check.True(Status(executor, Zok::END), "end sent");
                  check.Eq(StepsUntilRemoved(daemon), 1, "steps until the record went");
                  check.True(GrantAll(kQueues) == handed, "every id granted again");
              }),
              "");
    EXPECT_EQ(Count(Log(), "recv channel close, channelId="), 8u);
}

// Reports an executor sent before it died are handled before its ids are
// freed; none is left to free an id once it was granted to another host.
TEST_F(QueueIdsTest, ReportsOfADeadExecutorNeverFreeTheIdsGrantedSince)
{
    constexpr int kQueues = 8;
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  int executor = Attach(daemon);
                  std::vector<uint32_t> handed = HandOverQueues(daemon, check, kQueues);
                  for (int i = 0; i < kQueues / 2; ++i) {
                      check.True(Report(executor, static_cast<int32_t>(handed[i])), "report sent");
                  }
                  check.Eq(Zok::ZokCommonIPCEnd(executor), 0, "executor gone");
                  bool noticed = WaitFor([&] {
                      daemon.PeriodicStep();
                      Logging::FlushAll();
                      return Log().find("ZokCommonIPCRecv[0] not success!") != std::string::npos;
                  });
                  check.True(noticed, "connection loss noticed");
                  check.True(GrantAll(kQueues) == handed, "every id granted again");
                  // Its restart attaches and reports in.
                  int restarted = Attach(daemon);
                  check.True(Status(restarted, Zok::ALIVE), "alive sent");
                  for (int step = 0; step < 3; ++step) {
                      daemon.PeriodicStep();
                  }
                  check.Eq(Grant(), static_cast<uint32_t>(kQueues + 1), "next id");
              }),
              "");
}

// The executor decided to end while the daemon handed it one more queue: it
// serves that queue, so the daemon keeps its record until the next end.
TEST_F(QueueIdsTest, EndCrossingAHandOverKeepsTheExecutor)
{
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  int executor = Attach(daemon);
                  uint32_t first = Grant();
                  check.Eq(HandOver(daemon, first), 0, "first hand-over");
                  check.True(Report(executor, static_cast<int32_t>(first)) && Status(executor, Zok::END), "end");
                  uint32_t second = Grant();
                  check.Eq(HandOver(daemon, second), 0, "hand-over across the end");
                  bool taken = WaitFor([&] {
                      daemon.PeriodicStep();
                      Logging::FlushAll();
                      return Log().find("executor end, ipcId is 0") != std::string::npos;
                  });
                  check.True(taken && HasRecord(daemon), "record kept");
                  check.True(Report(executor, static_cast<int32_t>(second)) && Status(executor, Zok::END), "end");
                  check.True(StepsUntilRemoved(daemon) < 100, "record removed at the next end");
                  // The two hand-overs' commands, then the end of the connection.
                  Zok::DaemonOffloadMsg command;
                  int ret = 0;
                  while ((ret = Zok::ZokCommonIPCRecv(executor, Zok::DAEMON_OFFLOAD_MSG, command,
                                                      Zok::IPC_FRAME_SIZE)) == Zok::IPC_FRAME_SIZE) {
                  }
                  check.Eq(ret, -1, "the daemon closed the connection");
                  check.True(GrantAll(2) == std::vector<uint32_t>{first, second}, "both ids granted again");
              }),
              "");
    EXPECT_NE(Log().find("executor end crossed a hand-over, keep it, ipcId is 0, queues held: 1"), std::string::npos);
}

// Once told to stop or be killed, an executor gets no new queue: the
// InitDevice fails at once, without a restart.
TEST_F(QueueIdsTest, StoppedOrKilledExecutorIsHandedNoQueue)
{
    for (int32_t op : {EXECUTOR_CMD_STOP, EXECUTOR_CMD_KILL}) {
        EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                      (void)Attach(daemon);
                      daemon.SendCmdToExecutor(user, op, kTag);
                      uint32_t id = Grant();
                      check.Eq(HandOver(daemon, id), 2205, "hand-over");
                      check.True(HasRecord(daemon), "record kept until the executor ends");
                  }),
                  "")
            << op;
        std::string log = Log();
        EXPECT_EQ(log.find("Send handle OK"), std::string::npos) << op;
        EXPECT_EQ(log.find("start Executor again"), std::string::npos) << op;
        EXPECT_NE(log.find("executor of tag 5 is stopping, queue 1 not handed over"), std::string::npos) << op;
    }
}

// The scripted executor of kTag behind a daemon object: its IPC connection
// drops while its process goes on, as when a report it sent found the
// socket full for a second.
class DroppedConnectionTest : public QueueIdsTest {
protected:
    DroppedConnectionTest() { InstallScriptedExecutor(); }

    // Periodic steps until the daemon noticed the drop: true when it did.
    bool StepUntilDropNoticed(OffloadDaemon& daemon)
    {
        return WaitFor([&] {
            daemon.PeriodicStep();
            Logging::FlushAll();
            return Log().find("ZokCommonIPCRecv[0] not success!") != std::string::npos;
        });
    }
};

// Its ids are granted to no other host, and it is handed no queue until it
// has listed those it serves again; what it lists stays its own.
TEST_F(DroppedConnectionTest, IdsOfALiveExecutorWhoseConnectionDroppedStayItsOwn)
{
    struct Case {
        const char* name;
        // After the queue (id 1, the first granted) was handed over.
        const char* stepsAfter;
        ZokOffloadStatus nextHandOver;
    };
    const Case cases[] = {
        {"not listed again yet", "drop hold", 2205},
        {"listed again", "drop list=1 hold", 0},
    };
    for (const Case& c : cases) {
        Register(kTag, kApp, std::string("pid add ") + c.stepsAfter);
        std::remove((layout.WorkDir(kApp) + "/steps.log").c_str());
        EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                      daemon.SendCmdToExecutor(user, EXECUTOR_CMD_START, kTag);
                      uint32_t handed = Grant();
                      check.Eq(handed, 1u, "first id");
                      check.Eq(HandOver(daemon, handed), 0, "hand-over");
                      check.True(WaitFor([&] { return Steps(kApp).find("drop\n") != std::string::npos; }),
                                 "connection dropped");
                      check.True(StepUntilDropNoticed(daemon), "drop noticed");
                      bool listed = c.nextHandOver == 0 && WaitFor([&] {
                          daemon.PeriodicStep();
                          return daemon.GetUserMap().at(user).at(kTag).listed;
                      });
                      check.Eq(listed, c.nextHandOver == 0, "listed again");
                      uint32_t next = Grant();
                      check.True(next != 0 && next != handed, "next host's id " + std::to_string(next));
                      check.Eq(HandOver(daemon, next), c.nextHandOver, "next hand-over");
                  }),
                  "")
            << c.name;
        DaemonTest::KillBelow(layout.Root() + "/run/zok_user");
        hosts.clear();
    }
}

// A create that finds the application list full (app_executor_num 1) waits
// for an executor whose queues their hosts have all given back: it ends by
// itself a moment later and takes its fresh tag's entry with it. It waits
// for no other executor, and no longer than about 2 s.
class ListFullTest : public QueueIdsTest {
protected:
    ListFullTest()
    {
        layout.config["app_executor_num"] = 1;
        apps = nlohmann::json::array();
        layout.WriteAppList(apps);
        InstallScriptedExecutor();
    }
    // A context without a tag of app on a new queue: its status.
    ZokOffloadStatus FreshContext(OffloadDaemon& daemon, const std::string& app)
    {
        Zok::Offload::OffloadOpInitDeviceData data = StartRecord(0, app);
        data.queueId = Grant();
        data.deviceType = 0;
        return daemon.CreateExecutor(user, data);
    }
    // The host at ip gives queue id back, as a released context does.
    bool GiveBack(uint32_t id, const std::string& ip)
    {
        ZokTest::LinkTestClient control;
        ZokTest::LinkAnswer answer;
        return control.Connect(layout.Port(), ip) && control.Send(ZokTest::PutQueueFrame(2, id)) &&
               control.ReadAnswer(answer, 5000) == ZokTest::LinkTestClient::Read::Answer && answer.status == 0;
    }
};

TEST_F(ListFullTest, CreateWaitsOnlyForAnExecutorWhoseQueuesAreAllGivenBack)
{
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        std::string firstSteps;
        // Where the first context's queue is given back from; "" not at all.
        std::string givenBackFrom;
        ZokOffloadStatus second;
        milliseconds least;
        milliseconds most;
    };
    const std::vector<Case> cases = {
        {"given back, its executor ends", "pid add closed=1 end", "127.0.0.1", 0, milliseconds(0),
         milliseconds(15000)},
        {"given back, its executor stays", "pid add hold", "127.0.0.1", 2211, milliseconds(1500), milliseconds(5000)},
        {"given back by another host", "pid add hold", "127.0.0.2", 2211, milliseconds(0), milliseconds(1000)},
        {"kept by its host", "pid add hold", "", 2211, milliseconds(0), milliseconds(1000)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string first = "first" + std::to_string(i);
        std::string second = "second" + std::to_string(i);
        layout.root.Write("run/zok_user/" + first + "/executor.steps", c.firstSteps);
        layout.root.Write("run/zok_user/" + second + "/executor.steps", "pid add");
        EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                      check.Eq(FreshContext(daemon, first), 0, "first context");
                      check.True(WaitFor([&] { return Steps(first).find("add=1\n") != std::string::npos; }),
                                 "first queue taken");
                      check.True(c.givenBackFrom.empty() || GiveBack(1, c.givenBackFrom), "given back");
                      auto start = std::chrono::steady_clock::now();
                      check.Eq(FreshContext(daemon, second), c.second, "second context");
                      auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
                      check.True(took >= c.least && took < c.most, "second create took " +
                                                                       std::to_string(took.count()) + " ms");
                  }),
                  "")
            << c.name;
        std::vector<std::string> names;
        for (const nlohmann::json& entry : layout.AppList()) {
            names.push_back(entry["app_name"].get<std::string>());
        }
        EXPECT_EQ(names, std::vector<std::string>{c.second == 0 ? second : first}) << c.name;
        DaemonTest::KillBelow(layout.Root() + "/run/zok_user");
        layout.WriteAppList(apps);
    }
}

TEST_F(InProcessTest, RegistrationStopsAtTheApplicationLimitWhileKnownTagsStillPass)
{
    layout.config["app_executor_num"] = 2;
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  check.Eq(daemon.CreateExecutor(user, StartRecord(1, "a1")), 0, "first application");
                  check.Eq(daemon.CreateExecutor(user, StartRecord(2, "a2")), 0, "second application");
                  check.Eq(daemon.CreateExecutor(user, StartRecord(3, "a3")), 2211, "third application");
                  check.Eq(daemon.CreateExecutor(user, StartRecord(1, "a1")), 0, "known tag");
              }),
              "");
    EXPECT_EQ(layout.AppList().size(), 2u);
    EXPECT_TRUE(Exists(layout.WorkDir("a2")));
    EXPECT_FALSE(Exists(layout.WorkDir("a3")));
    std::string log = Log();
    EXPECT_NE(log.find("Executor nums is limits, app name:a3, tag:3"), std::string::npos);
    EXPECT_NE(log.find("link executor, tag is 1 ipcId is 0"), std::string::npos);
    EXPECT_EQ(Count(log, "start executor, tag is 1 ipcId"), 1u);
}

// Contexts without a tag are registered under fresh tags that no request
// names again: each entry goes when its executor ends, the application's
// files with the last of them, so such contexts never fill the list.
TEST_F(InProcessTest, FreshTagEntriesLeaveTheListWhenTheirExecutorsEnd)
{
    layout.config["app_executor_num"] = 2;
    layout.InstallLaunchScript("#!/bin/sh\nexec \"" + DaemonTest::BinDir() + "/daemon_test_executor\" \"$1\" pid wait\n");
    constexpr int32_t kFirst = 2147483645;
    constexpr int32_t kSecond = 2147483644;
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  auto end = [&](int32_t tag) {
                      daemon.SendCmdToExecutor(user, EXECUTOR_CMD_STOP, tag);
                      return WaitFor([&] {
                          daemon.PeriodicStep();
                          return daemon.GetUserMap().at(user).count(tag) == 0;
                      });
                  };
                  check.Eq(daemon.CreateExecutor(user, StartRecord(0, kApp)), 0, "first context");
                  check.Eq(daemon.CreateExecutor(user, StartRecord(0, kApp)), 0, "second context");
                  check.Eq(daemon.CreateExecutor(user, StartRecord(0, kApp)), 2211, "list full");
                  check.True(end(kFirst), "first executor ended");
                  check.Eq(layout.AppList().size(), 1u, "entries after the first end");
                  check.True(Exists(layout.WorkDir(kApp)), "work directory kept for the second tag");
                  check.True(end(kSecond), "second executor ended");
                  check.Eq(layout.AppList().size(), 0u, "entries after the second end");
                  check.True(!Exists(layout.WorkDir(kApp)), "work directory gone with the last entry");
                  for (const std::string& controller : cgroups) {
                      check.True(!Exists(layout.CgroupPath(controller, kApp)), controller + " directory gone");
                  }
                  check.Eq(daemon.CreateExecutor(user, StartRecord(0, kApp)), 0, "next context");
                  check.True(end(kSecond - 1), "third executor ended");
              }),
              "");
}

TEST_F(InProcessTest, TagRegisteredUnderAnotherNameGetsNoDirectoryForTheNewName)
{
    Register(kTag, kApp, "");
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  check.Eq(daemon.CreateExecutor(user, StartRecord(kTag, "other")), 2205, "request refused");
              }),
              "");
    EXPECT_FALSE(Exists(layout.WorkDir("other")));
    EXPECT_EQ(layout.AppList(), apps);
}

TEST_F(InProcessTest, PidFileOfAnEarlierRunLinksTheExecutorInsteadOfStartingOne)
{
    Register(kTag, kApp, "");
    layout.root.Write("run/daemon/zok_executor_info/" + user + "/5", "12345", 0600);
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  check.Eq(daemon.CreateExecutor(user, StartRecord(kTag, kApp)), 0, "request");
              }),
              "");
    EXPECT_EQ(PidText(), "12345");
    EXPECT_NE(Log().find("link executor, tag is 5 ipcId is 0"), std::string::npos);
}

// A daemon links at its start to an executor an earlier run started that
// still runs; until that executor has listed the queues it still serves, it
// is handed none, since it may serve the very id.
TEST_F(InProcessTest, ExecutorOfAnEarlierRunIsLinkedToAtStartAndHandedNoQueueBeforeItListsItsOwn)
{
    // The scripted executor, under the name the launch script gives the real one.
    std::string program = layout.root.File("bin/zok_executor");
    ASSERT_EQ(symlink((DaemonTest::BinDir() + "/daemon_test_executor").c_str(), program.c_str()), 0);
    layout.InstallLaunchScript("#!/bin/sh\nexec \"" + program + "\" \"$1\" pid hold\n");
    Register(kTag, kApp, "");
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  daemon.SendCmdToExecutor(user, EXECUTOR_CMD_START, kTag);
                  check.True(WaitFor([&] { return Steps(kApp) == "pid\n"; }), "executor attached");
              }),
              "");
    auto executor = static_cast<int32_t>(std::atoi(PidText().c_str()));
    ASSERT_GT(executor, 0);
    size_t restartedAt = Log().size();
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  check.True(HasRecord(daemon), "record of the running executor");
                  check.Eq(daemon.GetUserMap().at(user).at(kTag).pid, executor, "its process");
                  Zok::Offload::OffloadOpInitDeviceData data = StartRecord(kTag, kApp);
                  data.queueId = 1;
                  data.deviceType = 0;
                  check.Eq(daemon.CreateExecutor(user, data), 2205, "queue refused");
              }),
              "");
    std::string log = Log().substr(restartedAt);
    EXPECT_NE(log.find("adopt executor of an earlier run, tag is 5 ipcId is 0 pid is " + std::to_string(executor)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("executor of tag 5 has not listed its queues in time"), std::string::npos);
    EXPECT_NE(log.find("executor of tag 5 has not listed its queues yet, queue 1 not handed over"), std::string::npos);
    EXPECT_EQ(log.find("start executor, tag is 5"), std::string::npos);
    EXPECT_EQ(PidText(), std::to_string(executor));
}

// At its start the daemon waits about 3 s in all for the executors of an
// earlier run to list their queues, however many never connect, and one that
// connects and dies costs a line or two, not lines for the rest of the wait.
TEST_F(InProcessTest, StartWaitsAboutThreeSecondsInAllForLeftExecutorsToListTheirQueues)
{
    using std::chrono::milliseconds;
    // The scripted executor, under the name the launch script gives the real one.
    std::string program = layout.root.File("bin/zok_executor");
    ASSERT_EQ(symlink((DaemonTest::BinDir() + "/daemon_test_executor").c_str(), program.c_str()), 0);
    std::string workDir = layout.root.MakeDir("run/zok_user/" + kApp);
    // An executor an earlier run left: started in its work directory with
    // its steps, its process id in its pid file.
    auto leave = [&](int32_t tag, const char* step) {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(workDir.c_str()) == 0) {
                execl(program.c_str(), program.c_str(), std::to_string(tag).c_str(), step, static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        layout.root.Write("run/daemon/zok_executor_info/" + user + "/" + std::to_string(tag), std::to_string(pid));
        return pid;
    };
    struct Case {
        const char* name;
        int silent;
        bool dying;
    };
    for (const Case& c : {Case{"six that never connect", 6, false}, Case{"one that connects and dies", 0, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<pid_t> left;
        for (int i = 0; i < c.silent; ++i) {
            left.push_back(leave(20 + i, "hold"));
        }
        if (c.dying) {
            left.push_back(leave(30, "pid"));
        }
        size_t from = Log().size();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                      check.Eq(daemon.GetUserMap().at(user).size(), left.size(), "executors linked to");
                  }),
                  "");
        auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took, milliseconds(4500));
        std::string log = Log().substr(from);
        EXPECT_EQ(Count(log, "has not listed its queues in time"), static_cast<size_t>(c.silent));
        EXPECT_EQ(Count(log, "lost its connection before it listed its queues"), c.dying ? 1u : 0u);
        EXPECT_LE(Count(log, "not success"), 4u);
        for (pid_t pid : left) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int tag : {20, 21, 22, 23, 24, 25, 30}) {
            std::remove(layout.PidFile(user, tag).c_str());
        }
    }
}

// Where cgroup v1 is writable, a cgroup directory whose parents are missing
// fails the registration (2214); the rollback removes only what it made.
TEST_F(InProcessTest, FailedRegistrationRemovesOnlyWhatItMade)
{
    if (cgroups.empty()) {
        GTEST_SKIP() << "no writable cgroup v1 hierarchy: cgroup directories are skipped, nothing fails";
    }
    layout.config["cgroup_dir"] = "zok_daemon_test_missing_" + std::to_string(getpid());
    Register(kTag, kApp, "");
    EXPECT_EQ(InDaemon([&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
                  check.Eq(daemon.CreateExecutor(user, StartRecord(9, "fresh")), 2214, "new application");
                  check.Eq(daemon.CreateExecutor(user, StartRecord(6, kApp)), 2214, "listed application, new tag");
              }),
              "");
    EXPECT_FALSE(Exists(layout.WorkDir("fresh")));
    EXPECT_TRUE(Exists(layout.WorkDir(kApp) + "/kept.txt"));
    nlohmann::json list = layout.AppList();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], apps[0]);
    for (const nlohmann::json& entry : list) {
        EXPECT_NE(entry["app_name"], "fresh");
    }
    EXPECT_NE(Log().find("create cgroup cpu dir failed"), std::string::npos);
}

}  // namespace
