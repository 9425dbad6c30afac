// The hand-over of a work queue when the executor cannot take it: no
// connection for the queue, a descriptor that cannot be passed, an IPC
// socket that stays full, and the restarts that follow. The daemon's object
// runs in a child process of its own; its launch script starts the scripted
// executor (daemon_test_executor) with one line of steps per start, and a
// host holds a granted work queue on the daemon's port.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/sockios.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../communication/tests/target/link_test_client.h"
#include "../../../../communication/tests/target/link_test_data_frames.h"
#include "daemon_test_in_process.h"
#include "offload_daemon.h"

namespace {

using namespace Zok::Offload::Device::Api::V1;
using DaemonTest::Count;
using DaemonTest::DeviceLayout;
using DaemonTest::WaitFor;

constexpr int kTag = 5;
const std::string kApp = "app";
// A queue id no host was granted.
constexpr uint32_t kNeverGranted = 7;

// What the daemon's end of the executor's IPC connection holds when the
// queue is handed over.
enum class Socket {
    // As the executor left it.
    AS_IS,
    // No IPC socket can be made, so no executor ever connects.
    UNUSABLE,
    // Full: the executor stopped reading.
    FULL,
    // Room for one frame: the descriptor passes, ADD_EXECUTOR does not.
    ROOM_FOR_ONE,
};

// An InitDevice record of app on tag: queue -1 is a start command.
Zok::Offload::OffloadOpInitDeviceData InitRecord(uint32_t tag, uint32_t queue)
{
    Zok::Offload::OffloadOpInitDeviceData data{};
    data.queueId = queue;
    data.deviceType = queue == static_cast<uint32_t>(-1) ? queue : 0;
    data.tag = tag;
    std::memcpy(data.appName, kApp.data(), kApp.size());
    return data;
}

// The daemon's end of its IPC connection with the executor of (user, tag):
// the accepted socket named after the channel's socket file; -1 when the
// daemon has accepted none.
int DaemonEndOfChannel(const std::string& user, int tag)
{
    const std::string name = "/IPCSocket/" + user + "/" + std::to_string(tag);
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir("/proc/self/fd"), closedir);
    while (fds != nullptr) {
        dirent* entry = readdir(fds.get());
        if (entry == nullptr) {
            break;
        }
        int fd = std::atoi(entry->d_name);
        sockaddr_un addr{};
        socklen_t len = sizeof(addr);
        int listening = 1;
        socklen_t optLen = sizeof(listening);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || listening != 0) {
            continue;
        }
        std::string path(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
        if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0) {
            return fd;
        }
    }
    return -1;
}

// Fills the daemon's end of a connection whose executor reads nothing, as the
// daemon's own frames would over time; with room, the send buffer is then set
// just above what is queued, so that exactly one more frame is taken.
bool Fill(int fd, bool roomForOne)
{
    char frame[Zok::IPC_FRAME_SIZE] = {};
    while (send(fd, frame, sizeof(frame), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(frame))) {
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
    }
    if (!roomForOne) {
        return true;
    }
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) {
        return false;
    }
    // The kernel doubles the value it is given.
    int size = queued / 2 + 1;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0;
}

// Ends pid, a child of this process, unless it has ended: true when it was
// killed with SIGKILL. A SIGKILL sent earlier decides the end even when the
// process has not died of it yet.
bool EndChild(pid_t pid)
{
    (void)kill(pid, SIGTERM);
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<pid_t> Pids(const std::string& text)
{
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    pid_t pid = 0;
    while (lines >> pid) {
        pids.push_back(pid);
    }
    return pids;
}

// Log lines that hold text, at level when one is given ("warning", "error"),
// and how many of them there are.
struct Line {
    std::string text;
    size_t count;
    std::string level = "";
};

size_t CountLines(const std::string& log, const Line& line)
{
    size_t count = 0;
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) {
        if (text.find(line.text) != std::string::npos &&
            (line.level.empty() || text.find("[" + line.level + "]") != std::string::npos)) {
            ++count;
        }
    }
    return count;
}

struct Row {
    std::string name;
    // Steps of the scripted executor, one entry per start: the start command
    // before the hand-over, then each restart. A start without an entry ends
    // at once without connecting.
    std::vector<std::string> steps;
    Socket socket;
    // A supervision step took the executor's process id before the hand-over.
    bool pidKnown;
    // The host was granted the queue it names.
    bool granted;
    // Expected: the InitDevice status, executors started in all (the start
    // command's included), whether the daemon killed the first one, what the
    // first one and its successors noted, and log lines with their counts.
    int status;
    size_t starts;
    bool firstKilled;
    std::string noted;
    std::vector<Line> lines;
};

class HandOverTest : public ::testing::Test {
protected:
    // Runs row against a daemon of its own: the failures, "" when none.
    std::string Run(const Row& row, DeviceLayout& layout)
    {
        // Each start appends its process id (the script execs the executor)
        // and takes its line of steps.
        layout.InstallLaunchScript("#!/bin/sh\necho $$ >> starts.log\n"
                                   "steps=$(sed -n \"$(wc -l < starts.log)p\" executor.steps)\n"
                                   "exec \"" + DaemonTest::BinDir() + "/daemon_test_executor\" \"$1\" $steps\n");
        std::string stepLines;
        for (const std::string& steps : row.steps) {
            stepLines += steps + "\n";
        }
        layout.root.Write("run/zok_user/" + kApp + "/executor.steps", stepLines);
        if (row.socket == Socket::UNUSABLE) {
            layout.root.Write("run/IPCSocket", "not a directory");
        }
        (void)layout.PrepareCgroupRoots();
        return DaemonTest::InDaemon(layout, [&](OffloadDaemon& daemon, ZokTest::ChildChecks& check) {
            HandOver(row, layout, daemon, check);
        });
    }

    // The executor is started by a start command, reports to the daemon as
    // the row says, then the queue is handed over.
    void HandOver(const Row& row, DeviceLayout& layout, OffloadDaemon& daemon, ZokTest::ChildChecks& check)
    {
        check.Eq(daemon.CreateExecutor(user, InitRecord(kTag, static_cast<uint32_t>(-1))), 0, "start command");
        const ExecutorTable& table = daemon.GetUserMap().at(user);
        if (table.count(kTag) == 0 || !WaitFor([&] { return Started(layout).size() == 1; })) {
            check.True(false, "no executor after the start command");
            return;
        }
        pid_t first = Started(layout)[0];
        if (row.pidKnown) {
            check.True(WaitFor([&] {
                           daemon.PeriodicStep();
                           return table.at(kTag).pid == first;
                       }),
                       "pid reported");
        }
        if (row.socket == Socket::FULL || row.socket == Socket::ROOM_FOR_ONE) {
            int fd = -1;
            check.True(WaitFor([&] {
                           daemon.PeriodicStep();
                           return (fd = DaemonEndOfChannel(user, kTag)) >= 0;
                       }),
                       "executor connected");
            check.True(fd >= 0 && Fill(fd, row.socket == Socket::ROOM_FOR_ONE), "socket filled");
        }
        ZokTest::LinkTestClient host;
        uint32_t queue = kNeverGranted;
        if (row.granted) {
            ZokTest::LinkAnswer granted;
            check.True(host.Connect(layout.Port()) && host.Send(ZokTest::GetQueueFrame(1)) &&
                           host.ReadAnswer(granted, 10000) == ZokTest::LinkTestClient::Read::Answer &&
                           granted.status == 0,
                       "queue granted");
            queue = static_cast<uint32_t>(granted.result);
            // The answer leaves before the daemon records the connection.
            const std::string recorded = "[LINK]fdInfoList set, channelId=" + std::to_string(queue) + " ";
            check.True(WaitFor([&] {
                           Logging::FlushAll();
                           return Count(ZokTest::ReadFile(layout.DaemonFile("service.log")), recorded) == 1;
                       }),
                       "granted connection recorded");
        }
        check.Eq(daemon.CreateExecutor(user, InitRecord(kTag, queue)), row.status, "status");
        check.Eq(EndChild(first), row.firstKilled, "first executor killed");
        // The daemon logs each start; the executors it started take their steps.
        Logging::FlushAll();
        size_t starts = Count(ZokTest::ReadFile(layout.DaemonFile("service.log")), kStartLine);
        check.True(WaitFor([&] { return Started(layout).size() == starts && Noted(layout) == row.noted; }),
                   "executors took their steps");
        std::vector<pid_t> started = Started(layout);
        for (size_t restarted = 1; restarted < started.size(); ++restarted) {
            (void)EndChild(started[restarted]);
        }
    }

    static std::vector<pid_t> Started(const DeviceLayout& layout)
    {
        return Pids(ZokTest::ReadFile(layout.WorkDir(kApp) + "/starts.log"));
    }
    static std::string Noted(const DeviceLayout& layout)
    {
        return ZokTest::ReadFile(layout.WorkDir(kApp) + "/steps.log");
    }

    // The daemon's line for each executor it starts.
    const std::string kStartLine = "start executor, tag is " + std::to_string(kTag) + "\n";
    const std::string user = DeviceLayout::CurrentUser();
};

TEST_F(HandOverTest, FailuresAreAnsweredKilledAndRestartedAsTheirCauseRequires)
{
    const std::string again = "send message error, start Executor again, user:" + user + ", tag:" + std::to_string(kTag);
    const std::string notPassed = "ZokSendHandle error! ret is -1, ipcId is 0, queue is 1";
    const std::string released = "[LINK] executor ipcId = 0, delete channelId = 1";
    const std::vector<Row> rows = {
        {"no connection for the queue: no restart, nothing killed", {"pid hold"}, Socket::AS_IS, true, false,
         2208, 1, false, "pid\n",
         {{"[LINK]Daemon sendFd is abnormal", 1}, {"send message error", 0}}},
        {"no socket: the descriptor is never passed, five restarts, then given up", {}, Socket::UNUSABLE, false, true,
         2205, 6, false, "",
         {{notPassed, 30, "warning"}, {notPassed, 6, "error"}, {"send message error, 2209", 1}, {again, 5}}},
        {"first executor never connects, the restarted one is served", {"", "pid add"}, Socket::AS_IS, false, true,
         0, 2, false, "pid\nadd=1\n",
         {{notPassed, 5, "warning"}, {notPassed, 1, "error"}, {"send message error, 2209", 1}, {again, 1},
          {"[LINK]Send handle OK", 1}}},
        // The descriptor never left: the queue is not the stuck executor's to
        // lose, and the restarted one is handed it.
        {"socket full: the known pid is killed, the restart is served", {"pid hold", "pid add"}, Socket::FULL,
         true, true, 0, 2, true, "pid\npid\nadd=1\n",
         {{"send message error, 2210", 1}, {released, 0}, {again, 1}, {"[LINK]Daemon sendFd is abnormal", 0},
          {"[LINK]Send handle OK", 1}}},
        {"socket full, pid unknown: nothing is killed, the restart is served", {"alive hold", "pid add"},
         Socket::FULL, false, true, 0, 2, false, "alive\npid\nadd=1\n",
         {{"send message error, 2210", 1}, {released, 0}, {again, 1}, {"[LINK]Daemon sendFd is abnormal", 0},
          {"[LINK]Send handle OK", 1}}},
        {"ADD_EXECUTOR finds the socket full: killed, the restart finds the queue released", {"pid hold", "pid add"},
         Socket::ROOM_FOR_ONE, true, true, 2205, 2, true, "pid\npid\n",
         {{"[LINK]Send handle OK", 1}, {"ZokCommonIPCSend error!", 0}, {"send message error, 2210", 1},
          {released, 1}, {again, 1}, {"[LINK]Daemon sendFd is abnormal", 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeviceLayout layout;
        std::string failures = Run(row, layout);
        std::string log = ZokTest::ReadFile(layout.DaemonFile("service.log"));
        EXPECT_EQ(failures, "") << log;
        EXPECT_EQ(Count(log, kStartLine), row.starts);
        EXPECT_EQ(Started(layout).size(), row.starts);
        EXPECT_EQ(Noted(layout), row.noted);
        // The start command itself sends nothing.
        EXPECT_EQ(Count(log, "ipcId is 0 skip send handle"), 1u);
        for (const Line& line : row.lines) {
            EXPECT_EQ(CountLines(log, line), line.count) << line.level << " " << line.text;
        }
    }
}

}  // namespace
