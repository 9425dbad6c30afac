// Starting executor processes and the application's directories, inside this
// process acting as the daemon: one device layout for the whole program, since
// the launch script's path is found once per process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "../../../../common/tests/zok_log_capture.h"
#include "daemon_test_layout.h"
#include "daemon_work_dirs.h"
#include "executor_launch.h"
#include "zok_unique_fd.h"

namespace {

using namespace Zok::Offload::Device::Api::V1;
using DaemonTest::DeviceLayout;
using DaemonTest::Exists;
using DaemonTest::ModeOf;
using ZokTest::LogCapture;

// The user every launch in this file is made for; pid files are read back through
// Layout().PidFile(kUser, tag).
const std::string kUser = "u1";

// The test's launch script: records its arguments, working directory,
// process id and open descriptors in "launch.<tag>" of its working
// directory; for the application "sleeper" it sleeps instead of ending, and
// for "slowstart" it stays the script a while before it does.
const char* const kRecordingScript = R"SH(#!/bin/sh
if [ "$2" = sleeper ]; then exec sleep 30; fi
if [ "$2" = slowstart ]; then sleep 30; exit 0; fi
{ echo "args=$#:$1:$2"; echo "cwd=$(pwd)"; echo "pid=$$"; ls -l /proc/$$/fd; } > "launch.$1.tmp"
mv "launch.$1.tmp" "launch.$1"
)SH";

// Allocated once and never deleted, so the one layout outlives every test. Only "app", "sleeper"
// and "slowstart" get work directories, so "missing" stays absent for the failed-start case.
DeviceLayout& Layout()
{
    static DeviceLayout* layout = [] {
        auto* made = new DeviceLayout;
        made->InstallLaunchScript(kRecordingScript);
        for (const char* app : {"app", "sleeper", "slowstart"}) {
            made->root.MakeDir(std::string("run/zok_user/") + app);
        }
        return made;
    }();
    return *layout;
}

class LaunchTest : public ::testing::Test {
protected:
    // Each test runs from the daemon's directory, the one whose zok_executor_info folders the
    // checks below look for.
    void SetUp() override { ASSERT_EQ(chdir(Layout().DaemonDir().c_str()), 0); }
    // Launched children end by themselves; this process reaps them.
    void TearDown() override
    {
        // Reaps every child that has already ended; it stops at the first 0 or -1, so children
        // still running, such as a sleeper's sleep, are left alone.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // Waits for the script's record of tag, then unlinks it, so a second launch of the same tag
    // waits for its own record instead of reading the first one.
    std::string Record(const std::string& app, int tag)
    {
        std::string path = Layout().WorkDir(app) + "/launch." + std::to_string(tag);
        EXPECT_TRUE(DaemonTest::WaitFor([&] { return Exists(path); })) << path;
        std::string text = ZokTest::ReadFile(path);
        unlink(path.c_str());
        return text;
    }
    // The pid the launch wrote for tag, as bare decimal text, so it can be matched against the
    // script's "pid=$$" line.
    static std::string PidFileText(int tag) { return ZokTest::ReadFile(Layout().PidFile(kUser, tag)); }
};

TEST_F(LaunchTest, ScriptRunsInTheWorkDirectoryWithTagAndNameAndItsPidIsRecorded)
{
    LogCapture log;
    ASSERT_TRUE(StartExecutor(kUser, 7, "app"));
    std::string record = Record("app", 7);
    // "args=2:7:app" is $# = 2, $1 = the tag 7, and $2 = the application name.
    EXPECT_NE(record.find("args=2:7:app\n"), std::string::npos) << record;
    EXPECT_NE(record.find("cwd=" + Layout().WorkDir("app") + "\n"), std::string::npos) << record;
    // The recorded pid equals the script's own $$, so the pid file names the process that became
    // the script, not the daemon.
    EXPECT_NE(record.find("pid=" + PidFileText(7) + "\n"), std::string::npos) << record;
    EXPECT_EQ(ModeOf(Layout().PidFile(kUser, 7)), 0600);
    EXPECT_EQ(ModeOf(Layout().DaemonDir() + "/zok_executor_info"), 0700);
    EXPECT_EQ(ModeOf(Layout().DaemonDir() + "/zok_executor_info/" + kUser), 0700);
    EXPECT_EQ(GetExecutorLaunchShPath(), Layout().Root() + "/tools/scripts/launch_executor.sh");
    EXPECT_TRUE(log.Contains("start executor, tag is 7"));
    EXPECT_TRUE(log.Contains("chdir " + Layout().WorkDir("app") + " success"));
}

TEST_F(LaunchTest, SecondLaunchOfTheSameTagLeavesItsOwnPid)
{
    // The pid differs between the two runs, so the records differ; the pid file must hold the
    // second pid after its first one has been overwritten.
    ASSERT_TRUE(StartExecutor(kUser, 8, "app"));
    std::string first = Record("app", 8);
    ASSERT_TRUE(StartExecutor(kUser, 8, "app"));
    std::string second = Record("app", 8);
    EXPECT_NE(first, second);
    EXPECT_NE(second.find("pid=" + PidFileText(8) + "\n"), std::string::npos) << second;
}

TEST_F(LaunchTest, FreshTagReachesTheScriptAsItsWholeDecimalText)
{
    // A tag near the top of int32 range must reach the script and the pid file's name as all ten
    // digits.
    ASSERT_TRUE(StartExecutor(kUser, 2147483645, "app"));
    EXPECT_NE(Record("app", 2147483645).find("args=2:2147483645:app\n"), std::string::npos);
    EXPECT_TRUE(Exists(Layout().PidFile(kUser, 2147483645)));
}

// The executor inherits none of the daemon's descriptors, also those the
// daemon's libraries opened without close-on-exec.
TEST_F(LaunchTest, ExecutorInheritsNoDescriptorOfTheDaemon)
{
    // The socket pair, the epoll descriptor and the lock file are opened without close-on-exec
    // flags, as a library might open them.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Zok::UniqueFd socketA(pair[0]);
    Zok::UniqueFd socketB(pair[1]);
    Zok::UniqueFd poller(epoll_create1(0));
    std::string lockPath = Layout().root.Write("conf/held.lock", "");
    Zok::UniqueFd lock(open(lockPath.c_str(), O_RDWR));
    ASSERT_TRUE(poller.Valid() && lock.Valid());

    ASSERT_TRUE(StartExecutor(kUser, 9, "app"));
    std::string record = Record("app", 9);
    // ls -l of /proc/<pid>/fd shows sockets as "socket:[inode]" and an epoll descriptor as
    // "anon_inode:[eventpoll]", so neither prefix may appear.
    EXPECT_EQ(record.find("socket:"), std::string::npos) << record;
    EXPECT_EQ(record.find("anon_inode:"), std::string::npos) << record;
    EXPECT_EQ(record.find(lockPath), std::string::npos) << record;
}

TEST_F(LaunchTest, FailedStartsAreReportedAndLeaveTheDaemonRunning)
{
    // arrange breaks one condition a start needs; restore undoes it right after the start, before
    // any expectation, so later cases and tests see the layout intact.
    struct Case {
        std::string name;
        std::string app;
        std::function<void()> arrange;
        std::function<void()> restore;
        std::vector<std::string> lines;
    };
    std::string script = Layout().Root() + "/tools/scripts/launch_executor.sh";
    std::string workRoot = Layout().Root() + "/run/zok_user";
    // Every case uses tag 11, so each one leaves the same pid file behind.
    const std::vector<Case> cases = {
        {"no work directory", "missing", [] {}, [] {},
         {"chdir " + Layout().WorkDir("missing") + " error:No such file or directory",
          "PrepareExecutor for u1 error, tag is 11 exit process"}},
        {"script not executable", "app", [&] { chmod(script.c_str(), 0644); }, [&] { chmod(script.c_str(), 0755); },
         {"11 error:Permission denied"}},
        {"no work root", "app", [&] { rename(workRoot.c_str(), (workRoot + ".away").c_str()); },
         [&] { rename((workRoot + ".away").c_str(), workRoot.c_str()); },
         {"get zok_user dir failed", "PrepareExecutor for u1 error, tag is 11 exit process"}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        c.arrange();
        EXPECT_FALSE(StartExecutor(kUser, 11, c.app)) << c.name;
        c.restore();
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(log.Contains(line)) << c.name << ": " << line << "\n" << log.Text();
        }
        // The child was made: its pid is recorded as for any launch.
        EXPECT_TRUE(Exists(Layout().PidFile(kUser, 11))) << c.name;
    }
}

TEST_F(LaunchTest, SignalsGoOnlyToRunningExecutorsThisProcessStarted)
{
    // The sleeper's script execs sleep 30, so the recorded pid stays a running child until it is
    // killed here.
    ASSERT_TRUE(StartExecutor(kUser, 12, "sleeper"));
    int pid = std::stoi(PidFileText(12));
    EXPECT_TRUE(SignalStartedExecutor(pid, SIGKILL));
    int status = 0;
    // Once reaped, the pid is no longer a running executor, so the second signal below must be
    // refused.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Its id may now be reused by anyone.
    EXPECT_FALSE(SignalStartedExecutor(pid, SIGKILL));

    // A child of this process that StartExecutor did not make; it waits in pause() until it is
    // killed.
    pid_t stranger = fork();
    if (stranger == 0) {
        pause();
        _exit(0);
    }
    EXPECT_FALSE(SignalStartedExecutor(stranger, SIGKILL));
    // With kill, -1 would reach every process it is allowed to signal, so it must be refused.
    EXPECT_FALSE(SignalStartedExecutor(-1, SIGKILL));
    // A WNOHANG result of 0 means the stranger is still alive, so none of the refused calls
    // reached it.
    EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0) << "a process this daemon did not start was hit";
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
}

// An executor an earlier daemon run started is linked to also while it is
// still the launch script, which becomes the executor in the same process;
// a process that is neither, or one for another tag, is not.
TEST_F(LaunchTest, ExecutorOfAnEarlierRunIsRecognisedFromItsLaunchScriptOn)
{
    // slowstart sleeps inside the script before it ends, so the recorded pid is still the shell
    // running the launch script when it is adopted.
    ASSERT_TRUE(StartExecutor(kUser, 13, "slowstart"));
    int pid = std::stoi(PidFileText(13));
    // The right pid but the wrong tag: the process launched for 13 is not taken as tag 14's.
    EXPECT_FALSE(AdoptLeftExecutor(pid, kUser, 14));
    EXPECT_TRUE(AdoptLeftExecutor(pid, kUser, 13));
    pid_t stranger = fork();
    if (stranger == 0) {
        pause();
        _exit(0);
    }
    EXPECT_FALSE(AdoptLeftExecutor(stranger, kUser, 13));
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    // The script and the sleep it waits in.
    DaemonTest::KillBelow(Layout().root.File("run/zok_user"));
}

// Shares LaunchTest's working directory and reaping of children.
class WorkDirTest : public LaunchTest {};

TEST_F(WorkDirTest, WorkPathLiesBelowTheWorkRootAndCgroupPathsBelowTheControllers)
{
    std::string path;
    ASSERT_TRUE(GetZokAppWorkPath("app", path));
    EXPECT_EQ(path, Layout().WorkDir("app"));
    // The shape is /sys/fs/cgroup/<controller>/<group>/zok/zok_user/<app>; for example, "cpu" with
    // group "zok" gives the doubled zok segment.
    EXPECT_EQ(GetCgroupPath("cpu", "zok", "app"), "/sys/fs/cgroup/cpu/zok/zok/zok_user/app");
    EXPECT_EQ(GetCgroupPath("memory", "grp", "a_1"), "/sys/fs/cgroup/memory/grp/zok/zok_user/a_1");
    // No path is made for a name a registration refuses: the empty name
    // would be the work root itself.
    for (const char* name : {"", "..", "a/b", "../app", "9abc"}) {
        // Preset so that a refusal can be seen to clear path to "".
        path = "before";
        EXPECT_FALSE(GetZokAppWorkPath(name, path)) << name;
        EXPECT_EQ(path, "") << name;
    }
}

TEST_F(WorkDirTest, ExecutorLogConfigurationNamesTheApplicationsLog)
{
    // The log folder written into both configurations is found through this variable for the
    // length of the test.
    ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", Layout().Conf().c_str());
    std::string dir = Layout().root.MakeDir("run/zok_user/logged");
    WriteExecutorLogConfig(dir, "logged");
    // Parsed without exceptions: text that is not valid JSON gives a discarded value, which fails
    // the comparisons below instead of throwing.
    nlohmann::json service = nlohmann::json::parse(ZokTest::ReadFile(dir + "/LogServiceCfg.json"), nullptr, false);
    nlohmann::json audit = nlohmann::json::parse(ZokTest::ReadFile(dir + "/LogAuditCfg.json"), nullptr, false);
    EXPECT_EQ(service["logPath"], Layout().LogDir());
    EXPECT_EQ(service["logFile"], "logged_service.log");
    EXPECT_EQ(audit["logPath"], Layout().LogDir());
    EXPECT_EQ(audit["logFile"], "audit.log");
}

TEST_F(WorkDirTest, RemovalTakesTheWholeTreeButStopsAtALink)
{
    // A nested tree with files at two depths, all of which removal must delete.
    std::string tree = Layout().root.MakeDir("run/zok_user/tree/a/b");
    Layout().root.Write("run/zok_user/tree/a/b/file", "x");
    Layout().root.Write("run/zok_user/tree/top", "y");
    EXPECT_TRUE(RemoteAppWorkDir(Layout().WorkDir("tree")));
    EXPECT_FALSE(Exists(Layout().WorkDir("tree")));

    LogCapture log;
    std::string linked = Layout().root.MakeDir("run/zok_user/linked");
    // The link points at the layout's conf folder. Removal must refuse to descend into or delete
    // it, yet still delete the regular file beside it.
    ASSERT_EQ(symlink(Layout().Conf().c_str(), (linked + "/conf").c_str()), 0);
    Layout().root.Write("run/zok_user/linked/file", "z");
    EXPECT_FALSE(RemoteAppWorkDir(linked));
    EXPECT_TRUE(log.Contains("unknown file type, file name is " + linked + "/conf"));
    EXPECT_TRUE(Exists(linked + "/conf"));
    EXPECT_FALSE(Exists(linked + "/file"));
    // Either of these files in the conf folder shows that the link's target was not emptied.
    EXPECT_TRUE(Exists(Layout().Conf() + "/zok_offload.conf") || Exists(Layout().Conf() + "/.info.lock"));

    // A work directory that was never made counts as a failure and is logged as an open failure.
    EXPECT_FALSE(RemoteAppWorkDir(Layout().WorkDir("never_made")));
    EXPECT_TRUE(log.Contains("open dir failed, err=No such file or directory"));
}

}  // namespace
