#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_support.h"
#include "temp_dir.h"
#include "thread_use.h"
#include "zok_common_ipc.h"

using namespace Zok;
using ZokTest::Gate;
using ZokTest::ReapChild;
using ZokTest::ScopedChdir;
using ZokTest::SpawnChild;

namespace {

// Upper bound of every wait for the other process.
constexpr auto kPatience = std::chrono::seconds(10);

// Repeats op while it reports "nothing yet" (0); its last result.
template <typename Op>
int Retry(Op op)
{
    auto end = std::chrono::steady_clock::now() + kPatience;
    int ret = 0;
    while ((ret = op()) == 0 && std::chrono::steady_clock::now() < end) {
        usleep(1000);
    }
    return ret;
}

int SendUntilDone(int id, IPCMsgType type, ZokIPCDataBase& msg)
{
    return Retry([&] { return ZokCommonIPCSend(id, type, msg, IPC_FRAME_SIZE); });
}

int RecvUntilDone(int id, IPCMsgType type, ZokIPCDataBase& msg)
{
    return Retry([&] { return ZokCommonIPCRecv(id, type, msg, IPC_FRAME_SIZE); });
}

// Daemon side after its executor left: a receive reports -1 at once until the
// next executor has connected, so -1 counts as "nothing yet" here.
int RecvFromNextExecutor(int id, IPCMsgType type, ZokIPCDataBase& msg)
{
    return Retry([&] { return std::max(ZokCommonIPCRecv(id, type, msg, IPC_FRAME_SIZE), 0); });
}

// A device layout in a fresh folder: the daemon's working directory and an
// application work directory two levels below, sharing "IPCSocket/".
class IpcLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZokTest::ServiceLog::Get();
        daemonDir = root.MakeDir("daemon");
        executorDir = root.MakeDir("zok_user/app");
    }
    void TearDown() override { ZokCommonIPCDel(); }

    std::string SocketPath(const std::string& who, int tag) const
    {
        return root.File("IPCSocket/" + who + "/" + std::to_string(tag));
    }

    // The daemon's channel of tag, made in the daemon's working directory.
    int CreateFromDaemonDir(int tag)
    {
        ScopedChdir inDaemon(daemonDir);
        return ZokCommonIPCCreate(user, tag);
    }

    // Runs body(ipc id) in an executor child whose first message, an
    // ExecutorPidMsg, the daemon channel id has received when this returns.
    pid_t StartExecutor(int tag, int id, const std::function<int(int)>& body)
    {
        pid_t child = SpawnChild(executorDir, [&] {
            int ipc = ZokCommonIPCGet(user, tag);
            ExecutorPidMsg hello;
            CHILD_CHECK(SendUntilDone(ipc, EXECUTOR_PID_MSG, hello) == IPC_FRAME_SIZE, 90);
            return body(ipc);
        });
        ExecutorPidMsg hello;
        EXPECT_EQ(RecvUntilDone(id, EXECUTOR_PID_MSG, hello), IPC_FRAME_SIZE);
        EXPECT_EQ(hello.pid, 0);
        return child;
    }

    // True once the daemon's channel daemonId has taken a frame from the
    // executor side id of this process (which runs from executorDir).
    static bool Attached(int id, int daemonId)
    {
        ExecutorPidMsg pid;
        return SendUntilDone(id, EXECUTOR_PID_MSG, pid) == IPC_FRAME_SIZE &&
               RecvUntilDone(daemonId, EXECUTOR_PID_MSG, pid) == IPC_FRAME_SIZE;
    }

    ZokTest::TempDir root;
    std::string daemonDir;
    std::string executorDir;
    std::string user = "alice";
};

mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A connected pair of TCP sockets on loopback.
struct TcpPair {
    TcpPair()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~TcpPair()
    {
        close(client);
        close(server);
    }
    int client = -1;
    int server = -1;
};

TEST_F(IpcLayout, DaemonAndExecutorExchangeEveryMessageTypeAndASocket)
{
    constexpr int tag = 77;
    Gate executorSawNoDaemon;
    TcpPair tcp;
    pid_t child = SpawnChild(executorDir, [&] {
        CHILD_CHECK(ZokCommonIPCInit() == 0, 1);
        int id = ZokCommonIPCGet(user, tag);
        CHILD_CHECK(id >= 0, 2);
        // No socket yet: nothing sent, nothing received, no error.
        ExecutorPidMsg pid;
        pid.pid = getpid();
        CHILD_CHECK(ZokCommonIPCSend(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE) == 0, 3);
        DaemonOffloadMsg cmd;
        CHILD_CHECK(ZokCommonIPCRecv(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE) == 0, 4);
        executorSawNoDaemon.Open();

        CHILD_CHECK(SendUntilDone(id, EXECUTOR_PID_MSG, pid) == IPC_FRAME_SIZE, 5);
        ExecutorOffloadMsg status;
        status.status = CLEAN;
        CHILD_CHECK(ZokCommonIPCSend(id, EXECUTOR_OFFLOAD_MSG, status, IPC_FRAME_SIZE) == IPC_FRAME_SIZE, 6);
        ExecutorLinkMsg link;
        link.channelId = 321;
        CHILD_CHECK(ZokCommonIPCSend(id, EXECUTOR_LINK_MSG, link, IPC_FRAME_SIZE) == IPC_FRAME_SIZE, 7);
        DaemonLinkMsg unused;
        unused.value = -12;
        CHILD_CHECK(ZokCommonIPCSend(id, DAEMON_LINK_MSG, unused, IPC_FRAME_SIZE) == IPC_FRAME_SIZE, 8);

        FdShareMsg share;
        CHILD_CHECK(Retry([&] { return ZokCommonIPCRecvFd(id, share, IPC_FRAME_SIZE); }) == IPC_FRAME_SIZE, 9);
        CHILD_CHECK(share.fd >= 0 && std::strcmp(share.hostIp, "127.0.0.1") == 0, 10);
        CHILD_CHECK(RecvUntilDone(id, DAEMON_OFFLOAD_MSG, cmd) == IPC_FRAME_SIZE, 11);
        CHILD_CHECK(cmd.cmd == ADD_EXECUTOR && cmd.type == 3 && cmd.queue == 17, 12);
        // The handed-over connection works in this process.
        CHILD_CHECK(write(share.fd, "ping", 4) == 4, 13);
        char answer[5] = {};
        CHILD_CHECK(read(share.fd, answer, 4) == 4 && std::strcmp(answer, "pong") == 0, 14);
        CHILD_CHECK((fcntl(share.fd, F_GETFD) & FD_CLOEXEC) != 0, 15);
        return 0;
    });
    ASSERT_TRUE(executorSawNoDaemon.Wait());
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    ASSERT_GE(id, 0);
    EXPECT_EQ(ModeOf(SocketPath(user, tag)) & 0777, 0600u);
    struct stat info {};
    ASSERT_EQ(stat(SocketPath(user, tag).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(ModeOf(root.File("IPCSocket")), 0700u);
    EXPECT_EQ(ModeOf(root.File("IPCSocket/" + user)), 0700u);

    ExecutorPidMsg pid;
    ASSERT_EQ(RecvUntilDone(id, EXECUTOR_PID_MSG, pid), IPC_FRAME_SIZE);
    EXPECT_EQ(pid.pid, child);
    ExecutorOffloadMsg status;
    ASSERT_EQ(RecvUntilDone(id, EXECUTOR_OFFLOAD_MSG, status), IPC_FRAME_SIZE);
    EXPECT_EQ(status.status, CLEAN);
    ExecutorLinkMsg link;
    ASSERT_EQ(RecvUntilDone(id, EXECUTOR_LINK_MSG, link), IPC_FRAME_SIZE);
    EXPECT_EQ(link.channelId, 321);
    DaemonLinkMsg unused;
    ASSERT_EQ(RecvUntilDone(id, DAEMON_LINK_MSG, unused), IPC_FRAME_SIZE);
    EXPECT_EQ(unused.value, -12);

    FdShareMsg share;
    share.fd = tcp.server;
    std::strcpy(share.hostIp, "127.0.0.1");
    ASSERT_EQ(ZokCommonIPCSendFd(id, share, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    EXPECT_EQ(share.fd, -1);
    EXPECT_TRUE(IsOpen(tcp.server));
    DaemonOffloadMsg cmd;
    cmd.cmd = ADD_EXECUTOR;
    cmd.type = 3;
    cmd.queue = 17;
    ASSERT_EQ(ZokCommonIPCSend(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), IPC_FRAME_SIZE);

    char got[5] = {};
    ASSERT_EQ(read(tcp.client, got, 4), 4);
    EXPECT_STREQ(got, "ping");
    ASSERT_EQ(write(tcp.client, "pong", 4), 4);
    EXPECT_EQ(ReapChild(child), 0);
}

TEST_F(IpcLayout, FrameWithDescriptorArrivesThroughPlainSendOfTypeSix)
{
    constexpr int tag = 6;
    TcpPair tcp;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    pid_t child = StartExecutor(tag, id, [&](int ipc) {
        FdShareMsg share;
        CHILD_CHECK(RecvUntilDone(ipc, FD_SHARE_MSG, share) == IPC_FRAME_SIZE, 2);
        CHILD_CHECK(share.fd >= 0 && std::strcmp(share.hostIp, "127.0.0.3") == 0, 3);
        CHILD_CHECK(write(share.fd, "x", 1) == 1, 4);
        return 0;
    });
    // Without a descriptor nothing is sent and the connection stays.
    FdShareMsg none;
    EXPECT_EQ(ZokCommonIPCSend(id, FD_SHARE_MSG, none, IPC_FRAME_SIZE), -1);
    FdShareMsg share;
    share.fd = tcp.server;
    std::strcpy(share.hostIp, "127.0.0.3");
    ASSERT_EQ(ZokCommonIPCSend(id, FD_SHARE_MSG, share, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    EXPECT_EQ(share.fd, -1);
    char got = 0;
    EXPECT_EQ(read(tcp.client, &got, 1), 1);
    EXPECT_EQ(ReapChild(child), 0);
}

TEST_F(IpcLayout, QueuedFramesWaitForTheirTypeAndOutliveThePeer)
{
    constexpr int tag = 5;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    pid_t child = SpawnChild(executorDir, [&] {
        int ipc = ZokCommonIPCGet(user, tag);
        ExecutorPidMsg pid;
        pid.pid = 99;
        CHILD_CHECK(SendUntilDone(ipc, EXECUTOR_PID_MSG, pid) == IPC_FRAME_SIZE, 1);
        ExecutorLinkMsg link;
        link.channelId = 3;
        CHILD_CHECK(SendUntilDone(ipc, EXECUTOR_LINK_MSG, link) == IPC_FRAME_SIZE, 2);
        return 0;
    });
    ASSERT_EQ(ReapChild(child), 0);

    ExecutorOffloadMsg status;
    // One call reads every frame waiting, each into the queue of its own
    // type; the peer is gone: end of file drops the connection.
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_OFFLOAD_MSG, status, IPC_FRAME_SIZE), -1);
    EXPECT_EQ(ZokCommonIPCRecvQueued(id, EXECUTOR_OFFLOAD_MSG, status, IPC_FRAME_SIZE), 0);

    ExecutorPidMsg pid;
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, 63), -1);
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, 0), -1);
    ExecutorLinkMsg wrongClass;
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, wrongClass, IPC_FRAME_SIZE), -1);
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    EXPECT_EQ(pid.pid, 99);
    ExecutorLinkMsg link;
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_LINK_MSG, link, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    EXPECT_EQ(link.channelId, 3);
}

// One wait over several executors' channels ends with the first frame or
// connection end on any of them, at once for a message of the type already
// taken off a socket, and at once when no channel has a connection.
TEST_F(IpcLayout, WaitOverSeveralChannelsEndsWithTheFirstFrameOrEnd)
{
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    auto elapsed = [](steady_clock::time_point since) {
        return std::chrono::duration_cast<milliseconds>(steady_clock::now() - since);
    };
    int quiet = CreateFromDaemonDir(5);
    int talking = CreateFromDaemonDir(6);
    int unconnected = CreateFromDaemonDir(7);
    Gate quietGoes;
    Gate talkingGoes;
    pid_t quietChild = StartExecutor(5, quiet, [&](int) { return quietGoes.Wait() ? 0 : 1; });
    pid_t talkingChild = StartExecutor(6, talking, [&](int ipc) {
        CHILD_CHECK(talkingGoes.Wait(), 1);
        ExecutorLinkMsg link;
        CHILD_CHECK(SendUntilDone(ipc, EXECUTOR_LINK_MSG, link) == IPC_FRAME_SIZE, 2);
        ExecutorOffloadMsg status;
        status.status = END;
        CHILD_CHECK(SendUntilDone(ipc, EXECUTOR_OFFLOAD_MSG, status) == IPC_FRAME_SIZE, 3);
        return quietGoes.Wait() ? 0 : 4;
    });
    auto start = steady_clock::now();
    EXPECT_EQ(ZokCommonIPCWaitAny({unconnected}, EXECUTOR_OFFLOAD_MSG, 5000), std::vector<int>{});
    EXPECT_LT(elapsed(start), milliseconds(1000)) << "nothing to wait for";
    start = steady_clock::now();
    EXPECT_EQ(ZokCommonIPCWaitAny({quiet, talking, unconnected}, EXECUTOR_OFFLOAD_MSG, 300), std::vector<int>{});
    EXPECT_GE(elapsed(start), milliseconds(300)) << "time-out";

    std::thread opener([&] {
        std::this_thread::sleep_for(milliseconds(200));
        talkingGoes.Open();
    });
    start = steady_clock::now();
    EXPECT_EQ(ZokCommonIPCWaitAny({quiet, talking, unconnected}, EXECUTOR_OFFLOAD_MSG, 10000),
              std::vector<int>{talking});
    EXPECT_LT(elapsed(start), milliseconds(5000)) << "woken by the frame";
    opener.join();
    // The link report, sent first, was read off the socket with the status
    // and waits in its queue: it counts for its own type only.
    ExecutorOffloadMsg status;
    ASSERT_EQ(RecvUntilDone(talking, EXECUTOR_OFFLOAD_MSG, status), IPC_FRAME_SIZE);
    EXPECT_EQ(status.status, END);
    start = steady_clock::now();
    EXPECT_EQ(ZokCommonIPCWaitAny({quiet, talking}, EXECUTOR_LINK_MSG, 5000), std::vector<int>{talking});
    EXPECT_LT(elapsed(start), milliseconds(1000)) << "queued report";
    EXPECT_EQ(ZokCommonIPCWaitAny({quiet, talking}, EXECUTOR_OFFLOAD_MSG, 300), std::vector<int>{});
    ExecutorLinkMsg link;
    EXPECT_EQ(ZokCommonIPCRecvQueued(talking, EXECUTOR_LINK_MSG, link, IPC_FRAME_SIZE), IPC_FRAME_SIZE);

    // Both executors end: their connections' ends wake the wait.
    quietGoes.Open();
    quietGoes.Open();
    EXPECT_EQ(ReapChild(quietChild), 0);
    EXPECT_EQ(ReapChild(talkingChild), 0);
    std::vector<int> ended = ZokCommonIPCWaitAny({quiet, talking}, EXECUTOR_OFFLOAD_MSG, 10000);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<int>{quiet, talking}));
    EXPECT_EQ(ZokCommonIPCRecv(quiet, EXECUTOR_OFFLOAD_MSG, status, IPC_FRAME_SIZE), -1);
}

// Each side counts the connections its channel made, so an executor tells a
// daemon that came back (a new channel on the same path) from the one it had.
TEST_F(IpcLayout, EachSideCountsItsConnections)
{
    constexpr int tag = 6;
    ScopedChdir inDaemon(daemonDir);
    int first = ZokCommonIPCCreate(user, tag);
    EXPECT_EQ(ZokCommonIPCConnections(first), 0);
    EXPECT_EQ(ZokCommonIPCConnections(first + 100), -1);
    pid_t child = SpawnChild(executorDir, [&] {
        // Made with the channel, the daemon's listening already.
        int ipc = ZokCommonIPCGet(user, tag);
        CHILD_CHECK(ZokCommonIPCConnections(ipc) == 1, 1);
        ExecutorPidMsg hello;
        CHILD_CHECK(SendUntilDone(ipc, EXECUTOR_PID_MSG, hello) == IPC_FRAME_SIZE, 2);
        CHILD_CHECK(ZokCommonIPCConnections(ipc) == 1, 3);
        // Sends fail while the daemon's channel is gone, then reach its successor.
        ExecutorLinkMsg link;
        auto end = std::chrono::steady_clock::now() + kPatience;
        while (ZokCommonIPCConnections(ipc) < 2 || ZokCommonIPCSend(ipc, EXECUTOR_LINK_MSG, link, IPC_FRAME_SIZE) !=
                                                         IPC_FRAME_SIZE) {
            CHILD_CHECK(std::chrono::steady_clock::now() < end, 4);
            (void)ZokCommonIPCSend(ipc, EXECUTOR_LINK_MSG, link, IPC_FRAME_SIZE);
            usleep(1000);
        }
        CHILD_CHECK(ZokCommonIPCConnections(ipc) == 2, 5);
        return 0;
    });
    ExecutorPidMsg hello;
    ASSERT_EQ(RecvUntilDone(first, EXECUTOR_PID_MSG, hello), IPC_FRAME_SIZE);
    EXPECT_EQ(ZokCommonIPCConnections(first), 1);
    ASSERT_EQ(ZokCommonIPCEnd(first), 0);
    int second = ZokCommonIPCCreate(user, tag);
    ExecutorLinkMsg link;
    EXPECT_EQ(RecvFromNextExecutor(second, EXECUTOR_LINK_MSG, link), IPC_FRAME_SIZE);
    EXPECT_EQ(ZokCommonIPCConnections(second), 1);
    EXPECT_EQ(ReapChild(child), 0);
}

TEST_F(IpcLayout, FullSocketGivesMinusEightAndDropsTheConnection)
{
    constexpr int tag = 8;
    Gate daemonDone;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    pid_t child = StartExecutor(tag, id, [&](int ipc) {
        CHILD_CHECK(daemonDone.Wait(), 2);
        // Everything queued before the drop arrives whole, then end of file.
        DaemonOffloadMsg cmd;
        int count = 0;
        int ret = 0;
        while ((ret = ZokCommonIPCRecv(ipc, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE)) == IPC_FRAME_SIZE) {
            CHILD_CHECK(cmd.queue == count, 3);
            count++;
        }
        CHILD_CHECK(ret == -1 && count > 0, 4);
        return 0;
    });
    DaemonOffloadMsg cmd;
    int ret = 0;
    int sent = 0;
    for (; sent < 1000000; ++sent) {
        cmd.queue = sent;
        ret = ZokCommonIPCSend(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE);
        if (ret != IPC_FRAME_SIZE) {
            break;
        }
    }
    EXPECT_EQ(ret, -8);
    EXPECT_GT(sent, 0);
    daemonDone.Open();
    EXPECT_EQ(ReapChild(child), 0);
}

// An executor's burst of reports larger than the socket holds waits for the
// daemon, which reads only now and then, instead of dropping the connection.
TEST_F(IpcLayout, ExecutorBurstWaitsForTheDaemonToRead)
{
    constexpr int tag = 12;
    constexpr int kReports = 1000;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    pid_t child = StartExecutor(tag, id, [&](int ipc) {
        ExecutorLinkMsg report;
        for (int i = 0; i < kReports; ++i) {
            report.channelId = i;
            CHILD_CHECK(ZokCommonIPCSend(ipc, EXECUTOR_LINK_MSG, report, IPC_FRAME_SIZE) == IPC_FRAME_SIZE, 2);
        }
        return 0;
    });
    // The daemon is busy elsewhere while the socket fills.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExecutorLinkMsg report;
    int received = 0;
    while (received < kReports && RecvFromNextExecutor(id, EXECUTOR_LINK_MSG, report) == IPC_FRAME_SIZE) {
        EXPECT_EQ(report.channelId, received);
        ++received;
    }
    EXPECT_EQ(received, kReports);
    EXPECT_EQ(ReapChild(child), 0);
}

TEST_F(IpcLayout, DaemonWithoutExecutorReportsErrorsAndBadArgumentsAreRefused)
{
    constexpr int tag = 9;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    ExecutorPidMsg pid;
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE), -1);
    DaemonOffloadMsg cmd;
    EXPECT_EQ(ZokCommonIPCSend(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), -1);

    auto& log = ZokTest::ServiceLog::Get();
    log.Mark();
    EXPECT_EQ(ZokCommonIPCSend(id, DAEMON_OFFLOAD_MSG, cmd, 63), -1);
    EXPECT_EQ(log.Since(), "");
    constexpr int kUnknownType = IPC_MSG_TYPE_MAX + 1;
    EXPECT_EQ(ZokCommonIPCSend(id, static_cast<IPCMsgType>(kUnknownType), cmd, IPC_FRAME_SIZE), -1);
    EXPECT_NE(log.Since().find("ZokCommonIPCSend error: type Invalid, type is " + std::to_string(kUnknownType)),
              std::string::npos);
    EXPECT_EQ(ZokCommonIPCSend(id, EXECUTOR_OFFLOAD_MSG, pid, IPC_FRAME_SIZE), -1);
    EXPECT_NE(log.Since().find("type mismatch, send type is 2, msgType is 5"), std::string::npos);
    EXPECT_EQ(ZokCommonIPCSend(id + 1000, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), -1);
    EXPECT_NE(log.Since().find("ZokCommonIPCSend error: id Invalid, id is " + std::to_string(id + 1000)),
              std::string::npos);
    EXPECT_EQ(ZokCommonIPCRecv(id, static_cast<IPCMsgType>(0), pid, IPC_FRAME_SIZE), -1);
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, -1), -1);
    EXPECT_NE(log.Since().find("ZokCommonIPCRecv size error! size is -1"), std::string::npos);

    FdShareMsg share;
    log.Mark();
    EXPECT_EQ(ZokCommonIPCSendFd(id + 1000, share, IPC_FRAME_SIZE), -1);
    EXPECT_NE(log.Since().find("ZokCommonIPCSendFd error: fd Invalid, id is -1"), std::string::npos);
    log.Mark();
    EXPECT_EQ(ZokCommonIPCRecvFd(id + 1000, share, IPC_FRAME_SIZE), -1);
    EXPECT_EQ(log.Since(), "");
}

TEST_F(IpcLayout, FailedDescriptorSendLeavesTheDescriptorWithTheCaller)
{
    constexpr int tag = 10;
    TcpPair tcp;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    pid_t child = StartExecutor(tag, id, [](int) { return 0; });
    ASSERT_EQ(ReapChild(child), 0);

    FdShareMsg share;
    share.fd = tcp.server;
    std::strcpy(share.hostIp, "127.0.0.1");
    EXPECT_EQ(ZokCommonIPCSendFd(id, share, IPC_FRAME_SIZE), -1);
    EXPECT_EQ(share.fd, tcp.server);
    EXPECT_TRUE(IsOpen(tcp.server));
}

// Connects a plain socket to the daemon's channel, as a broken peer would.
int RawConnect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct BadFrameCase {
    const char* name;
    size_t bytes;      // how much of the frame the peer writes
    int32_t msgType;   // header written into the frame
    int32_t dataLen;
    const char* logLine;
};

TEST_F(IpcLayout, BrokenFramesAreNeverMessages)
{
    const std::vector<BadFrameCase> cases = {
        {"partial frame", 30, EXECUTOR_PID_MSG, IPC_FRAME_SIZE, "partial frame, ret is 30"},
        {"unknown type", 64, IPC_MSG_TYPE_MAX + 1, IPC_FRAME_SIZE, "CopyData error on IPCChannel::RecvMsg"},
        // The header of a default base object: nothing would ever take it.
        {"type zero", 64, 0, IPC_BASE_SIZE, "CopyData error on IPCChannel::RecvMsg"},
        {"short length", 64, EXECUTOR_PID_MSG, 63, "CopyData error on IPCChannel::RecvMsg"},
    };
    constexpr int tag = 11;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    auto& log = ZokTest::ServiceLog::Get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int peer = RawConnect("../IPCSocket/" + user + "/" + std::to_string(tag));
        ASSERT_GE(peer, 0);
        char frame[IPC_FRAME_SIZE] = {};
        std::memcpy(frame + 8, &c.msgType, 4);
        std::memcpy(frame + 12, &c.dataLen, 4);
        int32_t pidValue = 1234;
        std::memcpy(frame + 16, &pidValue, 4);
        ASSERT_EQ(write(peer, frame, c.bytes), static_cast<ssize_t>(c.bytes));
        log.Mark();
        ExecutorPidMsg pid;
        EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE), -1);
        EXPECT_NE(log.Since().find(c.logLine), std::string::npos);
        EXPECT_EQ(pid.pid, 0);
        if (c.bytes < IPC_FRAME_SIZE) {
            // The rest of the frame must not be read as the start of another.
            char peerSees = 0;
            EXPECT_EQ(read(peer, &peerSees, 1), 0);
        }
        close(peer);
        if (c.bytes == IPC_FRAME_SIZE) {
            // A dropped whole frame keeps the connection: drain to its end.
            EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE), -1);
        }
    }
    // A well-behaved executor connects afterwards and is heard.
    pid_t child = SpawnChild(executorDir, [&] {
        int ipc = ZokCommonIPCGet(user, tag);
        ExecutorPidMsg pid;
        pid.pid = 5;
        return SendUntilDone(ipc, EXECUTOR_PID_MSG, pid) == IPC_FRAME_SIZE ? 0 : 1;
    });
    ExecutorPidMsg pid;
    EXPECT_EQ(RecvFromNextExecutor(id, EXECUTOR_PID_MSG, pid), IPC_FRAME_SIZE);
    EXPECT_EQ(pid.pid, 5);
    EXPECT_EQ(ReapChild(child), 0);
}

TEST_F(IpcLayout, DescriptorOnAnotherTypeIsClosedNotQueued)
{
    constexpr int tag = 12;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    int peer = RawConnect("../IPCSocket/" + user + "/" + std::to_string(tag));
    ASSERT_GE(peer, 0);
    int spare[2];
    ASSERT_EQ(pipe(spare), 0);
    ExecutorPidMsg pidMsg;
    pidMsg.pid = 8;
    char frame[IPC_FRAME_SIZE];
    std::memcpy(frame, &pidMsg, sizeof(frame));
    iovec iov{frame, sizeof(frame)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = CMSG_LEN(sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &spare[1], sizeof(int));
    ASSERT_EQ(sendmsg(peer, &header, 0), IPC_FRAME_SIZE);
    close(spare[1]);

    ExecutorPidMsg pid;
    ASSERT_EQ(RecvUntilDone(id, EXECUTOR_PID_MSG, pid), IPC_FRAME_SIZE);
    EXPECT_EQ(pid.pid, 8);
    // The only write end left was the daemon's copy: once it is closed the
    // read end sees end of file instead of blocking.
    char byte = 0;
    EXPECT_EQ(read(spare[0], &byte, 1), 0);
    close(spare[0]);
    close(peer);
}

TEST_F(IpcLayout, ChannelIdsCountUpAndEndingRemovesOnlyItsOwnSocketFile)
{
    ScopedChdir inDaemon(daemonDir);
    // An old file in the way is replaced.
    root.Write("IPCSocket/" + user + "/13", "stale");
    int first = ZokCommonIPCCreate(user, 13);
    EXPECT_EQ(ModeOf(SocketPath(user, 13)) & 0777, 0600u);
    int second = ZokCommonIPCCreate(user, 13);
    EXPECT_EQ(second, first + 1);
    auto& log = ZokTest::ServiceLog::Get();
    log.Mark();
    EXPECT_EQ(ZokCommonIPCEnd(first), 0);
    // The second channel's file is left in place for executors to reach.
    EXPECT_EQ(access(SocketPath(user, 13).c_str(), F_OK), 0);
    EXPECT_EQ(ZokCommonIPCEnd(first), -1);
    EXPECT_NE(log.Since().find("DestroyIPC error, id is " + std::to_string(first)), std::string::npos);
    EXPECT_EQ(ZokCommonIPCEnd(second), 0);
    EXPECT_NE(access(SocketPath(user, 13).c_str(), F_OK), 0);

    int third = ZokCommonIPCCreate(user, 14);
    ZokCommonIPCDel();
    EXPECT_NE(access(SocketPath(user, 14).c_str(), F_OK), 0);
    EXPECT_EQ(ZokCommonIPCInit(), 0);
    EXPECT_EQ(ZokCommonIPCCreate(user, 14), third + 1);
}

TEST_F(IpcLayout, ExecutorWithoutDaemonWaitsQuietlyThenReportsALongRunOfFailures)
{
    ScopedChdir inExecutor(executorDir);
    auto& log = ZokTest::ServiceLog::Get();
    log.Mark();
    auto created = std::chrono::steady_clock::now();
    int id = ZokCommonIPCGet(user, 17);
    EXPECT_NE(log.Since().find("CreateIPC error! user: " + user + ", tag: 17, ipcId: " + std::to_string(id)),
              std::string::npos);
    ExecutorPidMsg pid;
    EXPECT_EQ(ZokCommonIPCSend(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE), 0);
    // Each receive waits up to 10 ms for the next connect attempt; failures
    // for a second in a row are an error.
    DaemonOffloadMsg cmd;
    int receives = 0;
    int ret = 0;
    while ((ret = ZokCommonIPCRecv(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE)) == 0 && receives < 100000) {
        receives++;
    }
    auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created);
    EXPECT_EQ(ret, -1);
    EXPECT_GE(elapsedMs.count(), 1000);
    EXPECT_LE(receives, elapsedMs.count() / 10) << "receives that did not wait";
    EXPECT_NE(log.Since().find("fail too much , error:"), std::string::npos);
    // The count starts again.
    EXPECT_EQ(ZokCommonIPCRecv(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), 0);
}

TEST_F(IpcLayout, ExecutorWhoseDaemonIsGoneRetriesAsleep)
{
    constexpr int tag = 18;
    int daemonId = CreateFromDaemonDir(tag);
    ScopedChdir inExecutor(executorDir);
    int id = ZokCommonIPCGet(user, tag);
    ASSERT_TRUE(Attached(id, daemonId));
    ASSERT_EQ(ZokCommonIPCEnd(daemonId), 0);
    DaemonOffloadMsg cmd;
    ASSERT_EQ(ZokCommonIPCRecv(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), -1) << "the daemon's end is seen";

    auto& log = ZokTest::ServiceLog::Get();
    log.Mark();
    int errors = 0;
    int receives = 0;
    ZokTest::Measured idle = ZokTest::Measure(ZokTest::UseOfThisThread, [&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2550);
        while (std::chrono::steady_clock::now() < end) {
            int ret = ZokCommonIPCRecv(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE);
            receives++;
            errors += ret == -1 ? 1 : 0;
        }
    });
    std::string detail = std::to_string(receives) + " receives, " + idle.Text();
    EXPECT_LE(receives, idle.window / std::chrono::milliseconds(10) + 1) << "receives that did not wait; " << detail;
    // Each receive sleeps once until the next connect attempt is due; a
    // wait made of short sleeps wakes many times for one receive.
    EXPECT_LE(idle.use.sleeps, receives + receives / 10 + 5) << detail;
    EXPECT_LT(idle.Share(), ZokTest::kSpinningShare) << detail;
    RecordProperty("idle", detail);
    // The reconnect attempts still report a long run of failures: about one error a second.
    EXPECT_GE(errors, 1);
    EXPECT_LE(errors, 3);
    EXPECT_EQ(ZokTest::CountOf(log.Since(), "fail too much , error:"), static_cast<size_t>(errors));
}

// A daemon that ends between a handed-over connection and the message naming
// its queue: the executor closes that connection and pairs the next queue,
// handed over by the next daemon, with the next connection. A pair that
// arrived whole outlives the connection it came on.
TEST_F(IpcLayout, HandleWhoseQueueIsNeverNamedIsClosedNotPairedWithTheNextQueue)
{
    constexpr int tag = 23;
    int daemonId = CreateFromDaemonDir(tag);
    ScopedChdir inExecutor(executorDir);
    int id = ZokCommonIPCGet(user, tag);
    ASSERT_TRUE(Attached(id, daemonId));

    TcpPair unnamed;
    FdShareMsg share;
    share.fd = unnamed.server;
    std::strcpy(share.hostIp, "127.0.0.2");
    ASSERT_EQ(ZokCommonIPCSendFd(daemonId, share, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    close(unnamed.server);
    unnamed.server = -1;
    ASSERT_EQ(ZokCommonIPCEnd(daemonId), 0);
    DaemonOffloadMsg cmd;
    ASSERT_EQ(ZokCommonIPCRecv(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), -1) << "the daemon's end is seen";
    pollfd closed{unnamed.client, POLLIN, 0};
    ASSERT_EQ(poll(&closed, 1, 1000), 1);
    char byte = 0;
    EXPECT_EQ(read(unnamed.client, &byte, 1), 0) << "the unnamed connection is closed";

    daemonId = CreateFromDaemonDir(tag);
    ASSERT_TRUE(Attached(id, daemonId));
    TcpPair named;
    share.fd = named.server;
    std::strcpy(share.hostIp, "127.0.0.3");
    ASSERT_EQ(ZokCommonIPCSendFd(daemonId, share, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    cmd.cmd = ADD_EXECUTOR;
    cmd.type = 0;
    cmd.queue = 5;
    ASSERT_EQ(ZokCommonIPCSend(daemonId, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    ASSERT_EQ(ZokCommonIPCEnd(daemonId), 0);

    DaemonOffloadMsg add;
    ASSERT_EQ(RecvUntilDone(id, DAEMON_OFFLOAD_MSG, add), IPC_FRAME_SIZE);
    EXPECT_EQ(add.queue, 5);
    FdShareMsg got;
    ASSERT_EQ(ZokCommonIPCRecvFd(id, got, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    EXPECT_STREQ(got.hostIp, "127.0.0.3");
    ASSERT_EQ(write(got.fd, "n", 1), 1);
    ASSERT_EQ(read(named.client, &byte, 1), 1);
    EXPECT_EQ(byte, 'n');
    close(got.fd);
    EXPECT_NE(ZokCommonIPCRecvFd(id, got, IPC_FRAME_SIZE), IPC_FRAME_SIZE) << "no other handle is left";
}

TEST_F(IpcLayout, DaemonWaitingForAnExecutorSleepsUntilItConnects)
{
    constexpr int tag = 19;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    ExecutorPidMsg pid;
    ZokTest::Measured idle = ZokTest::Measure(
        ZokTest::UseOfThisThread, [&] { EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE), -1); });
    EXPECT_GE(idle.window, std::chrono::seconds(1));
    // One wait on the listening socket; a wait made of short sleeps wakes many times.
    EXPECT_LE(idle.use.sleeps, 5u) << idle.Text();
    EXPECT_LT(idle.Share(), ZokTest::kSpinningShare) << idle.Text();
    RecordProperty("idle", idle.Text());

    // A connection that arrives during the wait ends it at once.
    int peer = -1;
    std::thread executor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer = RawConnect("../IPCSocket/" + user + "/" + std::to_string(tag));
    });
    DaemonOffloadMsg cmd;
    cmd.cmd = KILL_EXECUTOR;
    auto sendStart = std::chrono::steady_clock::now();
    EXPECT_EQ(ZokCommonIPCSend(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    auto sendTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sendStart);
    executor.join();
    ASSERT_GE(peer, 0);
    EXPECT_LT(sendTook.count(), 900);
    char frame[IPC_FRAME_SIZE] = {};
    EXPECT_EQ(read(peer, frame, sizeof(frame)), IPC_FRAME_SIZE);
    int32_t got = 0;
    std::memcpy(&got, frame + 16, sizeof(got));
    EXPECT_EQ(got, KILL_EXECUTOR);
    close(peer);
}

// An executor that connects from another thread after a delay and, when
// pidValue is not 0, reports it; joined and closed when it goes out of scope.
class LateExecutor {
public:
    LateExecutor(const std::string& path, std::chrono::milliseconds delay, int32_t pidValue)
        : thread_([this, path, delay, pidValue] {
              std::this_thread::sleep_for(delay);
              fd_ = RawConnect(path);
              if (fd_ >= 0 && pidValue != 0) {
                  ExecutorPidMsg pid;
                  pid.pid = pidValue;
                  wrote_ = write(fd_, &pid, IPC_FRAME_SIZE) == IPC_FRAME_SIZE;
              }
          })
    {
    }
    ~LateExecutor()
    {
        Join();
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // The connection once the thread has made it, -1 when it failed.
    int Join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        return fd_;
    }
    bool Wrote() const { return wrote_; }

private:
    int fd_ = -1;
    bool wrote_ = false;
    std::thread thread_;
};

template <typename Body>
std::chrono::milliseconds TimeOf(Body body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(IpcLayout, DaemonReceiveWaitsOnlyForAFirstConnectionWhileSendsWaitForEveryOne)
{
    using std::chrono::milliseconds;
    constexpr int tag = 23;
    // Well under the daemon side's 1 s wait for a connection.
    constexpr milliseconds kPrompt{200};
    constexpr milliseconds kLate{200};
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    const std::string path = "../IPCSocket/" + user + "/" + std::to_string(tag);
    ExecutorPidMsg pid;

    // Never connected: a receive waits for the executor and takes it.
    {
        LateExecutor executor(path, kLate, 31);
        int ret = 0;
        auto took = TimeOf([&] { ret = ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE); });
        ASSERT_GE(executor.Join(), 0);
        ASSERT_TRUE(executor.Wrote());
        ASSERT_NE(ret, -1) << "the connection that came during the wait was not taken";
        EXPECT_LT(took.count(), 900);
        if (ret == 0) {
            ret = RecvUntilDone(id, EXECUTOR_PID_MSG, pid);
        }
        ASSERT_EQ(ret, IPC_FRAME_SIZE);
        EXPECT_EQ(pid.pid, 31);
        // The executor leaves: the read sees end of file.
    }
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE), -1);

    // Its connection ended: receives report at once, each with its warning.
    auto& log = ZokTest::ServiceLog::Get();
    log.Mark();
    for (int n = 0; n < 3; ++n) {
        int ret = 0;
        auto took = TimeOf([&] { ret = ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE); });
        EXPECT_EQ(ret, -1);
        EXPECT_LT(took.count(), kPrompt.count()) << "receive " << n << " waited for a gone executor";
    }
    EXPECT_EQ(ZokTest::CountOf(log.Since(), "WaitAccept not success, ret is -5"), 3u);

    // A send in that state still waits for an executor that is starting.
    {
        LateExecutor executor(path, kLate, 0);
        DaemonOffloadMsg cmd;
        cmd.cmd = KILL_EXECUTOR;
        int ret = 0;
        auto took = TimeOf([&] { ret = ZokCommonIPCSend(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE); });
        int peer = executor.Join();
        ASSERT_GE(peer, 0);
        EXPECT_EQ(ret, IPC_FRAME_SIZE);
        EXPECT_LT(took.count(), 900);
        char frame[IPC_FRAME_SIZE] = {};
        EXPECT_EQ(read(peer, frame, sizeof(frame)), IPC_FRAME_SIZE);
    }
    EXPECT_EQ(ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE), -1);

    // A restarted executor that has already connected is taken without a wait.
    int restarted = RawConnect(path);
    ASSERT_GE(restarted, 0);
    ExecutorPidMsg report;
    report.pid = 32;
    ASSERT_EQ(write(restarted, &report, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    int ret = 0;
    auto took = TimeOf([&] { ret = ZokCommonIPCRecv(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE); });
    EXPECT_EQ(ret, IPC_FRAME_SIZE);
    EXPECT_EQ(pid.pid, 32);
    EXPECT_LT(took.count(), kPrompt.count());
    close(restarted);
}

TEST_F(IpcLayout, PathTooLongFailsOnBothSides)
{
    std::string longUser(120, 'u');
    {
        ScopedChdir inDaemon(daemonDir);
        auto& log = ZokTest::ServiceLog::Get();
        log.Mark();
        int id = ZokCommonIPCCreate(longUser, 1);
        EXPECT_NE(log.Since().find("CreateIPC error! user: " + longUser), std::string::npos);
        DaemonOffloadMsg cmd;
        EXPECT_EQ(ZokCommonIPCSend(id, DAEMON_OFFLOAD_MSG, cmd, IPC_FRAME_SIZE), -1);
    }
    ScopedChdir inExecutor(executorDir);
    int id = ZokCommonIPCGet(longUser, 1);
    ExecutorPidMsg pid;
    EXPECT_EQ(ZokCommonIPCSend(id, EXECUTOR_PID_MSG, pid, IPC_FRAME_SIZE), -1);
}

TEST_F(IpcLayout, ThreadsOfOneExecutorShareItsChannel)
{
    constexpr int tag = 15;
    constexpr int threads = 4;
    constexpr int perThread = 100;
    ScopedChdir inDaemon(daemonDir);
    int id = ZokCommonIPCCreate(user, tag);
    pid_t child = SpawnChild(executorDir, [&] {
        int ipc = ZokCommonIPCGet(user, tag);
        std::atomic<int> failures{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    ExecutorLinkMsg link;
                    link.channelId = t * perThread + i;
                    // A full socket (-8) drops the connection; the next send reconnects.
                    int ret = Retry([&] {
                        int r = ZokCommonIPCSend(ipc, EXECUTOR_LINK_MSG, link, IPC_FRAME_SIZE);
                        return r == -8 ? 0 : r;
                    });
                    if (ret != IPC_FRAME_SIZE) {
                        failures++;
                    }
                }
            });
        }
        // Meanwhile the manager thread listens for commands.
        DaemonOffloadMsg cmd;
        int ret = RecvUntilDone(ipc, DAEMON_OFFLOAD_MSG, cmd);
        for (auto& s : senders) {
            s.join();
        }
        CHILD_CHECK(failures == 0, 1);
        CHILD_CHECK(ret == IPC_FRAME_SIZE && cmd.cmd == STOP_EXECUTOR, 2);
        return 0;
    });
    std::set<int> seen;
    ExecutorLinkMsg link;
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (seen.size() < threads * perThread && std::chrono::steady_clock::now() < end) {
        // -1 when the executor dropped a full connection; the next call accepts its new one.
        if (ZokCommonIPCRecv(id, EXECUTOR_LINK_MSG, link, IPC_FRAME_SIZE) == IPC_FRAME_SIZE) {
            EXPECT_TRUE(seen.insert(link.channelId).second) << link.channelId;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(*seen.rbegin(), threads * perThread - 1);
    DaemonOffloadMsg stop;
    stop.cmd = STOP_EXECUTOR;
    EXPECT_EQ(ZokCommonIPCSend(id, DAEMON_OFFLOAD_MSG, stop, IPC_FRAME_SIZE), IPC_FRAME_SIZE);
    EXPECT_EQ(ReapChild(child), 0);
}

TEST_F(IpcLayout, EndingAChannelWhileOtherThreadsSendIsSafe)
{
    constexpr int tag = 16;
    int daemonId = CreateFromDaemonDir(tag);
    ScopedChdir inExecutor(executorDir);
    int id = ZokCommonIPCGet(user, tag);
    constexpr int kSenders = 4;
    std::atomic<bool> sawInvalid{false};
    // The channel ends only once every sender is inside its loop of sends.
    std::mutex startedMutex;
    std::condition_variable startedChanged;
    int started = 0;
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&] {
            ExecutorLinkMsg link;
            for (bool first = true;; first = false) {
                int ret = ZokCommonIPCSend(id, EXECUTOR_LINK_MSG, link, IPC_FRAME_SIZE);
                if (ret == -1) {
                    sawInvalid = true;
                    return;
                }
                if (first) {
                    std::lock_guard<std::mutex> lock(startedMutex);
                    ++started;
                    startedChanged.notify_all();
                }
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(startedMutex);
        EXPECT_TRUE(startedChanged.wait_for(lock, kPatience, [&] { return started == kSenders; }))
            << started << " senders sent before the end";
    }
    EXPECT_EQ(ZokCommonIPCEnd(id), 0);
    for (auto& s : senders) {
        s.join();
    }
    EXPECT_TRUE(sawInvalid);
    EXPECT_EQ(ZokCommonIPCEnd(daemonId), 0);
}

}  // namespace
