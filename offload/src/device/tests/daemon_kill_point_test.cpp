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
        char cwd[4096] = {};
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
        char real[4096] = {};
        if (n > 0 && realpath(dir.c_str(), real) != nullptr && std::string(cwd, static_cast<size_t>(n)) == real) {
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

// A context of tag for app, used once and released: its failures.
std::string NamedContext(uint32_t tag, const std::string& app)
{
    ZokCtxHandle ctx = SharedContext(tag, app);
    if (ctx == nullptr) {
        return app + "'s context not created";
    }
    std::string failures = UseContext(ctx, app);
    return failures + (ZokCtxRelease(ctx) == 0 ? "" : "release failed");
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
        auto first = Host([=] { return NamedContext(tag, app); });
        KillAtThePointAndRestart();
        (void)first->Finish();
        EXPECT_EQ(Host([=] { return NamedContext(tag, app); })->Finish(), "") << daemon.ServiceLog();
        std::string work = layout.WorkDir(app);
        EXPECT_NE(ZokTest::ReadFile(work + "/LogServiceCfg.json").find(app + "_service.log"), std::string::npos);
        EXPECT_NE(ZokTest::ReadFile(work + "/LogAuditCfg.json").find("audit.log"), std::string::npos);
        for (const std::string& controller : cgroups) {
            EXPECT_TRUE(Exists(layout.CgroupPath(controller, app))) << controller;
        }
        ++tag;
    }
}

}  // namespace
