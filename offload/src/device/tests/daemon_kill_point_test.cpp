// The daemon killed with SIGKILL at one exact point of its work, as an
// operator's kill -9 may find it, then started again: whatever it left half
// done, the next daemon listens on its port and serves every host.
#include "daemon_end_to_end_fixture.h"

namespace {

using namespace EndToEnd;

class KillPointTest : public EndToEndTest {
protected:
    // Restarts the daemon so that it stops itself at point.
    void RestartStoppingAt(const std::string& point)
    {
        ASSERT_EQ(daemon.Stop(), 0);
        daemon.StopAt(point);
        ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
        port = layout.Port();
    }

    // Once the daemon has stopped at its point: kills it and starts a plain
    // one on the same port.
    void KillAtThePointAndRestart()
    {
        ASSERT_TRUE(daemon.WaitStopped()) << "the daemon never reached its stop point\n" << daemon.ServiceLog();
        daemon.Kill();
        daemon.StopAt("");
        ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
        ASSERT_EQ(layout.Port(), port) << "the port of the killed daemon is taken\n" << daemon.ServiceLog();
    }

    int port = 0;
};

// Processes whose working directory is dir itself: the daemon's, and a child
// it forked before it ran the launch script there.
std::vector<pid_t> ProcessesIn(const std::string& root, const std::string& dir)
{
    std::vector<pid_t> found;
    for (pid_t pid : DaemonTest::ProcessesBelow(root)) {
        if (DaemonTest::WorkDirOf(pid) == dir) {
            found.push_back(pid);
        }
    }
    return found;
}

// One fresh-tag context, used once and released: its failures.
std::string FreshContext()
{
    ZokDeviceHandle device = nullptr;
    ZokCtxHandle ctx = nullptr;
    if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0 || ZokCtxCreate(device, &ctx) != 0) {
        return "fresh context not created";
    }
    std::string failures = UseContext(ctx, "fresh");
    return failures + (ZokCtxRelease(ctx) == 0 ? "" : "release failed");
}

// Killed after it forked an executor and before it let the child run the
// launch script (it is writing the pid file then): the child ends with its
// daemon, and holds neither the host port nor anything else of it.
TEST_F(KillPointTest, KilledBetweenAnExecutorsForkAndItsGoLeavesNoProcessBehind)
{
    RestartStoppingAt("open:zok_executor_info/" + DeviceLayout::CurrentUser() + "/:before");
    auto first = Host([] { return FreshContext(); });
    ASSERT_TRUE(daemon.WaitStopped()) << daemon.ServiceLog();
    pid_t stopped = daemon.Pid();
    daemon.Kill();
    (void)first->Finish();
    EXPECT_TRUE(WaitFor([&] { return ProcessesIn(layout.Root(), layout.DaemonDir()).empty(); }, std::chrono::seconds(5)))
        << ProcessesIn(layout.Root(), layout.DaemonDir()).size() << " processes of the daemon " << stopped << " left";
    daemon.StopAt("");
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    EXPECT_EQ(layout.Port(), port) << "the port of the killed daemon is taken";
    EXPECT_EQ(Host([] { return FreshContext(); })->Finish(), "") << daemon.ServiceLog();
}

// Killed inside a named application's registration, at each point between
// its list entry and the last file it stands for: the next create of that
// application is served, and its files are where a clean create puts them.
TEST_F(KillPointTest, KilledInsideARegistrationLeavesTheApplicationServed)
{
    struct Point {
        std::string at;
        bool needsCgroups;
    };
    const std::vector<Point> points = {
        {"rename:zok_executor_list.info:after", false},
        {"mkdir:/sys/fs/cgroup/memory/:before", true},
        {"rename:" + std::string("LogServiceCfg.json") + ":before", false},
    };
    uint32_t tag = 21;
    for (const Point& point : points) {
        SCOPED_TRACE(point.at);
        if (point.needsCgroups && cgroups.size() < 2) {
            continue;
        }
        const std::string app = "regapp" + std::to_string(tag);
        RestartStoppingAt(point.at);
        auto first = Host([=] { return HoldContext(tag, app, ""); });
        KillAtThePointAndRestart();
        (void)first->Finish();
        EXPECT_EQ(Host([=] { return HoldContext(tag, app, ""); })->Finish(), "") << daemon.ServiceLog();
        std::string work = layout.WorkDir(app);
        EXPECT_NE(ZokTest::ReadFile(work + "/LogServiceCfg.json").find(app + "_service.log"), std::string::npos);
        EXPECT_NE(ZokTest::ReadFile(work + "/LogAuditCfg.json").find("audit.log"), std::string::npos);
        for (const std::string& controller : cgroups) {
            EXPECT_TRUE(Exists(layout.CgroupPath(controller, app))) << controller;
        }
        ++tag;
    }
}

// Killed between a hand-over's two messages (the connection went to the
// executor, the message naming its queue did not) while a host holds the
// tag: the next two hosts on that tag are served on their own connections,
// and the holder is untouched.
TEST_F(KillPointTest, KilledInsideAHandOverLeavesNoConnectionForTheNextQueue)
{
    std::string release = layout.root.File("release");
    auto holder = Host([=] { return HoldContext(kTag, kApp, release); });
    ASSERT_TRUE(WaitFor([&] { return Exists(release + ".ready"); }, std::chrono::seconds(30))) << daemon.ServiceLog();
    RestartStoppingAt("sendmsg:SCM_RIGHTS:after");
    auto cut = Host([] { return HoldContext(kTag, kApp, ""); });
    KillAtThePointAndRestart();
    (void)cut->Finish();
    for (const char* next : {"second", "third"}) {
        EXPECT_EQ(Host([] { return HoldContext(kTag, kApp, ""); })->Finish(), "") << next << "\n" << daemon.ServiceLog();
    }
    std::ofstream(release).put('r');
    EXPECT_EQ(holder->Finish(), "");
}

// The executor's connection to the daemon drops and comes back right after
// a connection was handed over to it, before the message naming its queue:
// that message reaches the executor on the new connection, without the
// handle. The host is not told its queue is served.
TEST_F(KillPointTest, QueueNamedOnALaterConnectionThanItsHandleIsNotAnsweredAsServed)
{
    constexpr uint32_t kScriptedTag = 31;
    const std::string app = "scripted";
    RestartStoppingAt("sendmsg:SCM_RIGHTS:after");
    layout.InstallLaunchScript("#!/bin/sh\nexec \"" + DaemonTest::BinDir() +
                               "/daemon_test_executor\" \"$1\" pid fd drop add\n");
    using Read = ZokTest::LinkTestClient::Read;
    ZokTest::ClientTls tls = RawHostTls();
    ZokTest::LinkTestClient host;
    ZokTest::LinkTestClient control;
    ZokTest::LinkAnswer granted;
    ASSERT_TRUE(host.Connect(layout.Port(), "127.0.0.1", &tls) && host.Send(ZokTest::GetQueueFrame(1)) &&
                host.ReadAnswer(granted, kAnswerWaitMs) == Read::Answer && granted.status == 0);
    auto queue = static_cast<uint32_t>(granted.result);
    ASSERT_TRUE(control.Connect(layout.Port(), "127.0.0.1", &tls) &&
                control.Send(DaemonTest::InitDeviceFrame(queue, kScriptedTag, app)));
    ASSERT_TRUE(daemon.WaitStopped()) << daemon.ServiceLog();
    std::string steps = layout.WorkDir(app) + "/steps.log";
    ASSERT_TRUE(WaitFor([&] { return ZokTest::ReadFile(steps) == "pid\nfd\ndrop\n"; }, std::chrono::seconds(20)))
        << ZokTest::ReadFile(steps);
    daemon.Continue();

    ZokTest::LinkAnswer init;
    ASSERT_EQ(control.ReadAnswer(init, kAnswerWaitMs), Read::Answer);
    EXPECT_NE(init.status, 0) << daemon.ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return ZokTest::ReadFile(steps) == "pid\nfd\ndrop\nadd=" + std::to_string(queue) + "\n"; }))
        << "the naming message went on the new connection: " << ZokTest::ReadFile(steps);
}

}  // namespace
