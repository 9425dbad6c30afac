// The executor program in a temporary device layout: its command line, and
// an executor process that the test, playing the daemon (the device link's
// hand-over harness) and the host, hands work queues to and commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_test_layout.h"
#include "link_comm_socket.h"
#include "link_test_client.h"
#include "link_test_data_frames.h"
#include "link_test_hand_over.h"
#include "log_message.h"
#include "multi_packet.h"
#include "offload_op_message.h"
#include <nlohmann/json.hpp>
#include "temp_dir.h"
#include "version_record.h"
#include "zok_common_config.h"
#include "zok_common_ipc.h"
#include "zok_link_target_if.h"

namespace {

using namespace std::chrono_literals;
using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;
using Read = LinkTestClient::Read;
namespace Offload = Zok::Offload;

constexpr int kWaitMs = 10000;

std::string BinDir()
{
    const char* dir = std::getenv("ZOK_TEST_BIN_DIR");
    return dir != nullptr ? dir : ".";
}

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string Drain(int fd)
{
    std::string text;
    char chunk[512];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Runs zok_executor with args in dir and waits for it.
ProgramRun RunExecutor(const std::vector<std::string>& args, const std::string& dir)
{
    std::string program = BinDir() + "/zok_executor";
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        if (chdir(dir.c_str()) == 0) {
            execv(program.c_str(), argv.data());
        }
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ProgramRun run;
    run.out = Drain(out[0]);
    run.err = Drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(ExecutorProgram, VersionOptionPrintsBothVersions)
{
    ZokTest::TempDir dir;
    ProgramRun run = RunExecutor({"--version"}, dir.Path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "offload version :1.3.0\nlink version :1.3.0\n");
    EXPECT_EQ(ZokTest::ReadFile(dir.File("service.log")).find("version :"), std::string::npos) << "nothing logged";
}

TEST(ExecutorProgram, WrongArgumentCountEndsWith255)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"1", "2"}}) {
        ZokTest::TempDir dir;
        ProgramRun run = RunExecutor(args, dir.Path());
        std::string count = std::to_string(args.size() + 1);
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.err, "[ERROR] zok_executor start error, argc is " + count + "\n");
        EXPECT_NE(ZokTest::ReadFile(dir.File("service.log")).find("zok_executor start error, argc is " + count),
                  std::string::npos);
    }
}

TEST(ExecutorProgram, TagIsReadAsADecimalNumber)
{
    ZokTest::ScopedEnv level("ZOK_LOG_LEVEL", "DEBUG");
    struct Case {
        const char* arg;
        int exitCode;
        const char* logged;
    };
    // A tag the executor takes starts its routine, which ends at once here:
    // no daemon, no configuration beside it.
    const Case cases[] = {
        {"17", 0, "tag is 17"},
        {"12abc", 0, "tag is 12"},
        {"-5", 0, "tag is -5"},
        {"abc", 255, nullptr},
        {"", 255, nullptr},
    };
    for (const Case& c : cases) {
        ZokTest::TempDir dir;
        ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", dir.Path().c_str());
        ProgramRun run = RunExecutor({c.arg}, dir.Path());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arg;
        std::string log = ZokTest::ReadFile(dir.File("service.log"));
        EXPECT_NE(log.find("link version :1.3.0, offload version :1.3.0"), std::string::npos) << c.arg;
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.arg << "\n" << log;
        } else {
            EXPECT_EQ(log.find("tag is"), std::string::npos) << c.arg;
        }
    }
}

// ---- an executor process serving queues ----

// The device layout: <root>/conf (configuration, application list), <root>/lib
// (the stand-in binding library), <root>/dev (where the test, as the daemon,
// runs), <root>/zok_user/<app> (each executor's working directory).
class Device {
public:
    static Device& Get()
    {
        static Device device;
        return device;
    }
    bool Started() const { return started; }
    int Port() const { return port; }
    // The link's threads end before the process's statics do.
    ~Device() { ZokLinkDel(); }
    std::string WorkDir(const std::string& app) const { return root.File("zok_user/" + app); }
    // The application list: one entry for tag, with its accepted jar.
    void WriteAppList(int tag, const std::string& app, const std::string& jarMd, size_t jarSize) const
    {
        nlohmann::json entry = {{"service_tag", tag}, {"cpu_num", -1},  {"mem_num", -1},        {"jar_size", jarSize},
                                {"app_name", app},    {"jar_name", "app.jar"}, {"jar_md", jarMd}};
        root.Write("conf/zok_executor_list.info", nlohmann::json::array({entry}).dump());
    }
    // "zok_offload.conf" as executors started from now on read it: the
    // link's members and more (a JSON object's inside, starting ", ").
    void WriteOffloadConf(const std::string& members) const
    {
        DeviceTest::WriteOffloadConf(root, port, kLinkMembers + members);
    }
    // The binding library executors started from now on load.
    void InstallBinding(const std::string& library) const { DeviceTest::InstallBindingLibrary(root, library); }
    // "executor.conf" is read from the executor's working directory.
    void WriteExecutorConf(const std::string& app, const std::string& text) const
    {
        root.Write("zok_user/" + app + "/executor.conf", text);
    }

private:
    Device()
    {
        setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
        setenv("ZOK_CONFIG_PATH", root.File("conf").c_str(), 1);
        // Executors that started a JVM end with it; what the JVM keeps (its
        // own memory and that of the jar readers its classes hold) is not
        // theirs (sanitizer builds).
        const char* jvmMemory = "leak:libjvm.so\nleak:libjava.so\nleak:libzip.so\nleak:libz.so\n";
        setenv("LSAN_OPTIONS", ("suppressions=" + root.Write("lsan.supp", jvmMemory)).c_str(), 1);
        port = ZokTest::FreePort();
        DeviceTest::InstallDeviceFiles(root, port, kLinkMembers);
        started = chdir(root.MakeDir("dev").c_str()) == 0 && Zok::ZokCommonConfigInit(Zok::CONFIG_READ_DAEMON) &&
                  ZokLinkInit() == 0 && ZokLinkTargetInit(ZOK_LINK_ROLE_DAEMON) == 0;
    }

    static constexpr const char* kLinkMembers = ", \"ip_white_list_switch\": 0";
    ZokTest::TempDir root;
    int port = 0;
    bool started = false;
};

// A pass of the host and the daemon around one executor tag.
class ExecutorProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Device::Get().Started()); }

    // GetQueue on a fresh connection, then InitDevice on channel 0 as a host
    // sends it; the test, as the daemon, takes the message off channel 0 and
    // hands the queue to the executor of tag (started on first use). The
    // queue id, or -1.
    int OpenQueue(LinkTestClient& host)
    {
        LinkAnswer granted;
        if (!host.Connect(Device::Get().Port()) || !host.Send(ZokTest::GetQueueFrame(1)) ||
            host.ReadAnswer(granted, kWaitMs) != Read::Answer || granted.status != 0) {
            return -1;
        }
        int id = static_cast<int>(granted.result);
        Offload::OffloadOpInitDeviceData record{};
        record.queueId = static_cast<uint32_t>(id);
        record.tag = static_cast<uint32_t>(tag);
        std::strcpy(record.appName, app.c_str());
        std::vector<uint8_t> frame = ZokTest::RequestFrame(Zok::Offload::Socket::Pio,
                                                           Zok::Offload::Socket::kLinkMsgPayloadLen, 2);
        uint8_t* message = frame.data() + Zok::Offload::Socket::LinkReqHead::kSize;
        const uint32_t header[2] = {Offload::OFFLOAD_OP_INIT_DEVICE, 1};
        std::memcpy(message, header, sizeof(header));
        std::memcpy(message + sizeof(header), &record, sizeof(record));
        LinkTestClient control;
        if (!control.Connect(Device::Get().Port()) || !control.Send(frame)) {
            return -1;
        }
        uint8_t received[Zok::Offload::Socket::kLinkMsgPayloadLen] = {};
        ZokLinkData data{received, sizeof(received)};
        void* ctx = nullptr;
        if (ZokLinkRecvWait(0, kWaitMs) != 1 || ZokLinkRecv(0, data, ctx) <= 0) {
            return -1;
        }
        int64_t handed = handOver.InitDevice(received);
        ZokLinkFillCompletion(0, ctx, static_cast<uint64_t>(handed), handed == 0 ? 0 : 1);
        LinkAnswer answer;
        EXPECT_EQ(control.ReadAnswer(answer, kWaitMs), Read::Answer);
        EXPECT_EQ(handed, 0) << "hand-over of queue " << id << " to tag " << tag;
        return handed == 0 ? id : -1;
    }

    // The next message of type from the executor, within the wait.
    template <typename Msg>
    bool Receive(Zok::IPCMsgType type, Msg& msg, std::chrono::milliseconds wait = std::chrono::milliseconds(kWaitMs))
    {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Zok::ZokCommonIPCRecv(handOver.IpcChannel(tag), type, msg, Zok::IPC_FRAME_SIZE) ==
                Zok::IPC_FRAME_SIZE) {
                return true;
            }
        }
        return false;
    }

    bool Command(int32_t cmd)
    {
        Zok::DaemonOffloadMsg command;
        command.cmd = cmd;
        return Zok::ZokCommonIPCSend(handOver.IpcChannel(tag), Zok::DAEMON_OFFLOAD_MSG, command,
                                     Zok::IPC_FRAME_SIZE) == Zok::IPC_FRAME_SIZE;
    }

    // Waits for the executor process to end: its exit status, -1 when it
    // still runs after wait. The process is left as it is (a zombie) for the
    // hand-over harness, which reaps its children.
    int WaitExit(std::chrono::milliseconds wait = std::chrono::milliseconds(kWaitMs))
    {
        std::string statPath = "/proc/" + std::to_string(handOver.Pid(tag)) + "/stat";
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string stat = ZokTest::ReadFile(statPath);
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::vector<std::string> values{std::istream_iterator<std::string>(fields),
                                            std::istream_iterator<std::string>()};
            // Field 3 is the state; field 52 the exit code as waitpid reports it.
            if (values.size() >= 50 && values[0] == "Z") {
                int status = std::stoi(values[52 - 3]);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // The daemon's answer to the executor's "end": its IPC channel closed.
    bool AnswerEnd()
    {
        Zok::ExecutorOffloadMsg end;
        return Receive(Zok::EXECUTOR_OFFLOAD_MSG, end) && end.status == Zok::END &&
               Zok::ZokCommonIPCEnd(handOver.IpcChannel(tag)) == 0;
    }

    std::string ExecutorLog() const
    {
        return ZokTest::ReadFile(Device::Get().WorkDir(app) + "/service.log");
    }

    // One operation message of type with its record, as a host frames it.
    static std::vector<uint8_t> Message(uint32_t type, const std::vector<uint8_t>& record, uint64_t ctx)
    {
        std::vector<uint8_t> frame = ZokTest::RequestFrame(Zok::Offload::Socket::Pio,
                                                           Zok::Offload::Socket::kLinkMsgPayloadLen, ctx);
        uint8_t* message = frame.data() + Zok::Offload::Socket::LinkReqHead::kSize;
        const uint32_t header[2] = {type, static_cast<uint32_t>(ctx)};
        std::memcpy(message, header, sizeof(header));
        std::memcpy(message + sizeof(header), record.data(), record.size());
        return frame;
    }

    LinkAnswer Call(LinkTestClient& host, uint32_t type, const std::vector<uint8_t>& record, uint64_t ctx)
    {
        LinkAnswer answer;
        answer.context = ~0ULL;
        EXPECT_TRUE(host.Send(Message(type, record, ctx)));
        EXPECT_EQ(host.ReadAnswer(answer, kWaitMs), Read::Answer);
        EXPECT_EQ(answer.context, ctx);
        return answer;
    }

    LinkAnswer Heartbeat(LinkTestClient& host, uint64_t ctx)
    {
        return Call(host, Offload::OFFLOAD_OP_HEARTBEAT, std::vector<uint8_t>(4, 0), ctx);
    }

    LinkAnswer Destroy(LinkTestClient& host, int id, uint64_t ctx)
    {
        Offload::DestroyData record{static_cast<uint32_t>(id), 0, static_cast<uint32_t>(tag)};
        std::vector<uint8_t> bytes(sizeof(record));
        std::memcpy(bytes.data(), &record, sizeof(record));
        return Call(host, Offload::OFFLOAD_OP_DESTROY, bytes, ctx);
    }

    // Every test an executor of its own.
    int tag = static_cast<int>(getpid() % 100000) * 10 + (++Serial());
    std::string app = "app" + std::to_string(tag);
    // The test never stops a hand-over part-way.
    volatile std::sig_atomic_t neverStop = 0;
    ZokTest::LinkTestHandOver handOver{BinDir() + "/zok_executor", neverStop};

private:
    static int& Serial()
    {
        static int serial = 0;
        return serial;
    }
};

std::vector<uint8_t> Words(const std::vector<uint64_t>& words)
{
    std::vector<uint8_t> bytes(words.size() * sizeof(uint64_t));
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

TEST_F(ExecutorProcess, ServesAHandedOverQueueAndEndsAfterItsDestroy)
{
    LinkTestClient host;
    int id = OpenQueue(host);
    ASSERT_GT(id, 0);
    Zok::ExecutorPidMsg pidMsg;
    ASSERT_TRUE(Receive(Zok::EXECUTOR_PID_MSG, pidMsg));
    EXPECT_EQ(pidMsg.pid, handOver.Pid(tag));

    // A block of device memory, filled by a call with 64 arguments sent in
    // three packets, read back with a bulk read.
    LinkAnswer block = Call(host, Offload::OFFLOAD_OP_ALLOC, Words({64 * 8, 0}), 10);
    ASSERT_EQ(block.status, 0);
    const char name[] = "zok_test_store63";
    std::vector<uint8_t> lookup(sizeof(uint32_t) + sizeof(name));
    uint32_t len = sizeof(name) - 1;
    std::memcpy(lookup.data(), &len, sizeof(len));
    std::memcpy(lookup.data() + sizeof(len), name, sizeof(name));
    LinkAnswer func = Call(host, Offload::OFFLOAD_OP_GET_FUNC, lookup, 11);
    ASSERT_EQ(func.status, 0);
    std::vector<uint64_t> run = {64, func.result, block.result};
    for (uint64_t i = 1; i <= 63; ++i) {
        run.push_back(i * 0x0101010101ULL);
    }
    std::vector<uint8_t> data = Words(run);
    uint64_t packets = Offload::MultiPacketCount(data.size());
    ASSERT_EQ(packets, 3U);
    for (uint64_t i = 0; i < packets; ++i) {
        std::vector<uint8_t> frame = ZokTest::RequestFrame(Zok::Offload::Socket::Pio,
                                                           Zok::Offload::Socket::kLinkMsgPayloadLen, 20 + i);
        uint8_t* packet = frame.data() + Zok::Offload::Socket::LinkReqHead::kSize;
        const uint32_t header[2] = {Offload::OFFLOAD_OP_FUNC_RUN + Offload::kMultiPacketTypeOffset, 77};
        std::memcpy(packet, header, sizeof(header));
        ASSERT_EQ(Offload::FillMultiPacket(data.data(), data.size(), i, packet, Offload::kLinkMessageSize), 0);
        ASSERT_TRUE(host.Send(frame));
    }
    LinkAnswer ran;
    ASSERT_EQ(host.ReadAnswer(ran, kWaitMs), Read::Answer);
    EXPECT_EQ(ran.context, 22U);
    EXPECT_EQ(ran.status, 0);
    ASSERT_TRUE(host.Send(ZokTest::DmaFrame(Zok::Offload::Socket::DmaRead, 30, block.result, 64 * 8)));
    LinkAnswer read;
    ASSERT_EQ(host.ReadAnswer(read, kWaitMs), Read::Answer);
    ASSERT_EQ(read.status, 0);
    std::vector<uint8_t> back;
    ASSERT_TRUE(host.ReadBytes(back, 64 * 8, kWaitMs));
    std::vector<uint64_t> stored(64);
    std::memcpy(stored.data(), back.data(), back.size());
    for (uint64_t i = 1; i <= 63; ++i) {
        EXPECT_EQ(stored[i - 1], i * 0x0101010101ULL) << i;
    }

    EXPECT_EQ(Destroy(host, id, 40).status, 0);
    Zok::ExecutorLinkMsg closed;
    ASSERT_TRUE(Receive(Zok::EXECUTOR_LINK_MSG, closed)) << "the daemon hears the queue closed";
    EXPECT_EQ(closed.channelId, id);
    EXPECT_EQ(host.ReadEnd(kWaitMs), Read::Closed);
    // Without keepalive the executor ends once its last queue has ended, and
    // goes once the daemon has taken its "end".
    Zok::ExecutorOffloadMsg end;
    ASSERT_TRUE(Receive(Zok::EXECUTOR_OFFLOAD_MSG, end));
    EXPECT_EQ(end.status, Zok::END);
    EXPECT_EQ(WaitExit(1000ms), -1) << "gone before the daemon answered";
    ASSERT_EQ(Zok::ZokCommonIPCEnd(handOver.IpcChannel(tag)), 0);
    EXPECT_EQ(WaitExit(), 0);
    std::string log = ExecutorLog();
    EXPECT_NE(log.find("add executor, name=ex_1, channelId=" + std::to_string(id)), std::string::npos);
    EXPECT_NE(log.find("executor tag don't match config, tag is " + std::to_string(tag)), std::string::npos);
}

TEST_F(ExecutorProcess, KeepAliveOutlivesItsQueuesUntilStopped)
{
    Device::Get().WriteExecutorConf(app, "{\"executor_tag\": " + std::to_string(tag) + ", \"keepalive\": 1}");
    LinkTestClient host;
    int id = OpenQueue(host);
    ASSERT_GT(id, 0);
    ASSERT_EQ(Heartbeat(host, 1).status, 0);
    // STOP while a queue runs stops nothing.
    ASSERT_TRUE(Command(Zok::STOP_EXECUTOR));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Heartbeat(host, 2).status, 0);
    EXPECT_EQ(WaitExit(1500ms), -1);
    // The end of the last queue ends it.
    EXPECT_EQ(Destroy(host, id, 3).status, 0);
    ASSERT_TRUE(AnswerEnd());
    EXPECT_EQ(WaitExit(), 0);
    EXPECT_NE(ExecutorLog().find("keepAlive is 1"), std::string::npos);
}

TEST_F(ExecutorProcess, KeepAliveWithoutStopStaysAfterItsQueueEnded)
{
    Device::Get().WriteExecutorConf(app, "{\"executor_tag\": " + std::to_string(tag) + ", \"keepalive\": 1}");
    LinkTestClient host;
    int id = OpenQueue(host);
    ASSERT_GT(id, 0);
    EXPECT_EQ(Destroy(host, id, 1).status, 0);
    Zok::ExecutorLinkMsg closed;
    ASSERT_TRUE(Receive(Zok::EXECUTOR_LINK_MSG, closed));
    EXPECT_EQ(WaitExit(2500ms), -1) << "keepalive holds the executor";
    ASSERT_TRUE(Command(Zok::STOP_EXECUTOR));
    ASSERT_TRUE(AnswerEnd());
    EXPECT_EQ(WaitExit(), 0);
}

// The daemon handed a queue over before it took the executor's "end": the
// executor serves it and reports its end again after it.
TEST_F(ExecutorProcess, QueueHandedOverAcrossItsEndIsServed)
{
    LinkTestClient first;
    int id = OpenQueue(first);
    ASSERT_GT(id, 0);
    EXPECT_EQ(Destroy(first, id, 1).status, 0);
    Zok::ExecutorLinkMsg closed;
    ASSERT_TRUE(Receive(Zok::EXECUTOR_LINK_MSG, closed));
    Zok::ExecutorOffloadMsg end;
    ASSERT_TRUE(Receive(Zok::EXECUTOR_OFFLOAD_MSG, end));
    ASSERT_EQ(end.status, Zok::END);
    LinkTestClient second;
    int next = OpenQueue(second);
    ASSERT_GT(next, 0);
    EXPECT_EQ(Heartbeat(second, 2).status, 0);
    EXPECT_EQ(Destroy(second, next, 3).status, 0);
    ASSERT_TRUE(AnswerEnd());
    EXPECT_EQ(WaitExit(), 0);
    std::string log = ExecutorLog();
    EXPECT_NE(log.find("end called off, a queue came"), std::string::npos) << log;
    EXPECT_NE(log.find("add executor, name=ex_2, channelId=" + std::to_string(next)), std::string::npos);
}

// A pool size out of range refuses each queue: its connection is closed and
// reported closed at once, and the executor keeps running.
TEST_F(ExecutorProcess, QueueRefusedForItsPoolSizeIsClosedAndTheExecutorStays)
{
    struct ConfRestore {
        ~ConfRestore() { Device::Get().WriteOffloadConf(""); }
    } restore;
    for (const char* size : {"65", "-1"}) {
        SCOPED_TRACE(size);
        Device::Get().WriteOffloadConf(std::string(", \"thread_pool_nums\": ") + size);
        LinkTestClient host;
        int id = OpenQueue(host);
        ASSERT_GT(id, 0);
        EXPECT_EQ(host.ReadEnd(2000), Read::Closed);
        Zok::ExecutorLinkMsg closed;
        ASSERT_TRUE(Receive(Zok::EXECUTOR_LINK_MSG, closed, 2000ms));
        EXPECT_EQ(closed.channelId, id);
        EXPECT_EQ(WaitExit(2500ms), -1) << "the executor ended";
        ASSERT_TRUE(Command(Zok::KILL_EXECUTOR));
        EXPECT_EQ(WaitExit(), 0);
        EXPECT_NE(ExecutorLog().find(std::string("Executor thread pool num parameter config error. val=") + size),
                  std::string::npos);
        // The next case: another executor and application.
        tag += 1000;
        app = "app" + std::to_string(tag);
    }
}

TEST_F(ExecutorProcess, KillEndsItAtOnceWithItsQueues)
{
    LinkTestClient host;
    int id = OpenQueue(host);
    ASSERT_GT(id, 0);
    ASSERT_EQ(Heartbeat(host, 1).status, 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Command(Zok::KILL_EXECUTOR));
    Zok::ExecutorOffloadMsg end;
    ASSERT_TRUE(Receive(Zok::EXECUTOR_OFFLOAD_MSG, end));
    EXPECT_EQ(end.status, Zok::END);
    EXPECT_EQ(host.ReadEnd(kWaitMs), Read::Closed);
    EXPECT_EQ(WaitExit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(ExecutorLog().find("recv KILL_EXECUTOR"), std::string::npos);
}

TEST_F(ExecutorProcess, NoticesItsDaemonIsGoneAndKeepsServingItsQueue)
{
    LinkTestClient host;
    int id = OpenQueue(host);
    ASSERT_GT(id, 0);
    ASSERT_EQ(Heartbeat(host, 1).status, 0);
    // The daemon's side of the IPC socket goes away.
    ASSERT_EQ(Zok::ZokCommonIPCEnd(handOver.IpcChannel(tag)), 0);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ExecutorLog().find("IPCRecv DAEMON_OFFLOAD_MSG error! ret:-1 retry :1") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(ExecutorLog().find("IPCRecv DAEMON_OFFLOAD_MSG error! ret:-1 retry :1"), std::string::npos);
    EXPECT_EQ(Heartbeat(host, 2).status, 0) << "the host's queue is not the daemon's business";
}

// A jar (the probe jar unless named) as a configured image: its bytes saved
// under their digest in the executor's working directory, its record for
// "executor.conf".
struct ConfiguredJar {
    std::string md;
    size_t size;
};

ConfiguredJar PlaceJar(const std::string& workDir, const std::string& file = IMAGE_TEST_PROBE_JAR)
{
    std::string bytes = ZokTest::ReadFile(file);
    unsigned char digest[Offload::kDigestLen] = {};
    Offload::GenMessageDigest({bytes.data(), bytes.size()}, digest);
    ConfiguredJar jar{"", bytes.size()};
    Offload::MDToStr(digest, jar.md);
    std::filesystem::create_directories(workDir);
    std::filesystem::copy_file(file, workDir + "/" + jar.md, std::filesystem::copy_options::overwrite_existing);
    return jar;
}

nlohmann::json ImageRecord(const std::string& name, const std::string& md, size_t size)
{
    return {{"image_name", name}, {"image_md", md}, {"image_size", size}};
}

TEST_F(ExecutorProcess, RunEnvironmentRunsTheConfiguredMainFunctionOnceTheJvmRuns)
{
    struct Case {
        const char* name;
        std::string mainFunc;
        bool withJar;
        const char* entryLog;
        std::vector<const char*> lines;
    };
    const std::string anyMd(64, 'a');
    const Case cases[] = {
        {"class path and method", "zok.app.Main.run", true, "run zok.app.Main\n",
         {"start JavaMethodThread", "StartRunEnv end"}},
        {"no dot", "Main", true, "", {"mainFuncStr no class or func, skip run main func", "RunMainFunc error"}},
        {"empty method", "zok.app.Main.", true, "", {"func is empty, skip run main func"}},
        {"empty class", ".run", true, "", {"class is empty, skip run main func"}},
        {"no jar, no JVM", "zok.app.Main.run", false, "",
         {"java image_size error or java_image_info error, skip start jvm", "JVM not started, skip run main func",
          "StartRunEnv end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json conf = {{"executor_tag", tag}, {"main_func", c.mainFunc},
                               {"c_image_info", ImageRecord("", anyMd, 1)}};
        std::string workDir = Device::Get().WorkDir(app);
        if (c.withJar) {
            ConfiguredJar jar = PlaceJar(workDir);
            conf["java_image_info"] = ImageRecord("app.jar", jar.md, jar.size);
            Device::Get().WriteAppList(tag, app, jar.md, jar.size);
        }
        Device::Get().WriteExecutorConf(app, conf.dump());
        LinkTestClient host;
        ASSERT_GT(OpenQueue(host), 0);
        ASSERT_EQ(Heartbeat(host, 1).status, 0) << "the start-up is over";
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (c.entryLog[0] != '\0' && ZokTest::ReadFile(workDir + "/binding_entry.log").empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(ZokTest::ReadFile(workDir + "/binding_entry.log"), c.entryLog);
        ASSERT_TRUE(Command(Zok::KILL_EXECUTOR));
        EXPECT_EQ(WaitExit(20000ms), 0);
        // Read once the executor has ended: its log is complete then.
        std::string log = ExecutorLog();
        for (const char* line : c.lines) {
            EXPECT_NE(log.find(line), std::string::npos) << line;
        }
        // The next case: another executor and application.
        tag += 1000;
        app = "app" + std::to_string(tag);
    }
}

TEST_F(ExecutorProcess, UnusableConfiguredImageSkipsTheRunEnvironment)
{
    nlohmann::json conf = {{"executor_tag", tag}, {"main_func", "zok.app.Main.run"},
                           {"c_image_info", ImageRecord("", std::string(63, 'a'), 1)}};
    Device::Get().WriteExecutorConf(app, conf.dump());
    LinkTestClient host;
    ASSERT_GT(OpenQueue(host), 0);
    ASSERT_EQ(Heartbeat(host, 1).status, 0);
    ASSERT_TRUE(Command(Zok::KILL_EXECUTOR));
    EXPECT_EQ(WaitExit(), 0);
    std::string log = ExecutorLog();
    EXPECT_NE(log.find("image md length error, please check, 63 vs 64"), std::string::npos);
    EXPECT_NE(log.find("c image_size error or c_image_info error, skip run env, executor tag is " +
                       std::to_string(tag)),
              std::string::npos);
    EXPECT_EQ(log.find("StartRunImage, executor tag is"), std::string::npos);
}

// ---- device memory: frees under calls and copies, other queues' blocks, images ----

constexpr uint32_t kChunk = Zok::Offload::Socket::kLinkMaxDmaLen;
constexpr uint16_t kRefused = 0xFFFF;

// A host's mistakes on one queue with the executor of its tag, and a second
// queue of that tag, opened first, that must go on working.
class ExecutorMemory : public ExecutorProcess {
protected:
    bool Alive() const
    {
        std::string stat = ZokTest::ReadFile("/proc/" + std::to_string(handOver.Pid(tag)) + "/stat");
        size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    }
    // Resident memory of the executor in bytes.
    uint64_t ResidentBytes() const
    {
        std::string status = ZokTest::ReadFile("/proc/" + std::to_string(handOver.Pid(tag)) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
    }
    uint64_t Alloc(LinkTestClient& host, uint64_t size, uint64_t ctx)
    {
        LinkAnswer block = Call(host, Offload::OFFLOAD_OP_ALLOC, Words({size, 0}), ctx);
        EXPECT_EQ(block.status, 0);
        return block.result;
    }
    uint64_t GetFunc(LinkTestClient& host, const std::string& name, uint64_t ctx)
    {
        std::vector<uint8_t> record(sizeof(uint32_t) + name.size() + 1, 0);
        uint32_t len = static_cast<uint32_t>(name.size());
        std::memcpy(record.data(), &len, sizeof(len));
        std::memcpy(record.data() + sizeof(len), name.c_str(), name.size());
        LinkAnswer func = Call(host, Offload::OFFLOAD_OP_GET_FUNC, record, ctx);
        EXPECT_EQ(func.status, 0) << name;
        return func.result;
    }
    static std::vector<uint8_t> Free(uint64_t addr, uint64_t ctx)
    {
        return Message(Offload::OFFLOAD_OP_FREE, Words({addr}), ctx);
    }
    static std::vector<uint8_t> Run(uint64_t func, const std::vector<uint64_t>& args, uint64_t ctx)
    {
        std::vector<uint64_t> words = {args.size(), func};
        words.insert(words.end(), args.begin(), args.end());
        return Message(Offload::OFFLOAD_OP_FUNC_RUN, Words(words), ctx);
    }
    LinkAnswer Write(LinkTestClient& host, uint64_t addr, const std::vector<uint8_t>& data, uint64_t ctx)
    {
        LinkAnswer answer;
        EXPECT_TRUE(host.Send(ZokTest::DmaFrame(Zok::Offload::Socket::DmaWrite, ctx, addr,
                                                static_cast<uint32_t>(data.size()), data)));
        EXPECT_EQ(host.ReadAnswer(answer, kWaitMs), Read::Answer);
        EXPECT_EQ(answer.context, ctx);
        return answer;
    }
    LinkAnswer ReadBack(LinkTestClient& host, uint64_t addr, uint32_t length, std::vector<uint8_t>& data, uint64_t ctx)
    {
        LinkAnswer answer;
        EXPECT_TRUE(host.Send(ZokTest::DmaFrame(Zok::Offload::Socket::DmaRead, ctx, addr, length)));
        EXPECT_EQ(host.ReadAnswer(answer, kWaitMs), Read::Answer);
        EXPECT_EQ(answer.context, ctx);
        EXPECT_TRUE(host.ReadBytes(data, length, kWaitMs));
        return answer;
    }
    // The queue serves a heartbeat, a block written and read back, its free.
    void ExpectQueueWorks(LinkTestClient& host, uint64_t ctx)
    {
        EXPECT_EQ(Heartbeat(host, ++ctx).status, 0);
        uint64_t block = Alloc(host, 4096, ++ctx);
        std::vector<uint8_t> data = ZokTest::Pattern(4096, static_cast<uint8_t>(ctx));
        EXPECT_EQ(Write(host, block, data, ++ctx).status, 0);
        std::vector<uint8_t> back;
        EXPECT_EQ(ReadBack(host, block, 4096, back, ++ctx).status, 0);
        EXPECT_EQ(back, data);
        EXPECT_EQ(Call(host, Offload::OFFLOAD_OP_FREE, Words({block}), ++ctx).status, 0);
    }
    // The next case: another executor and application.
    void NextExecutor()
    {
        EXPECT_TRUE(Command(Zok::KILL_EXECUTOR));
        EXPECT_EQ(WaitExit(), 0);
        tag += 1000;
        app = "app" + std::to_string(tag);
    }
};

// A free of a block that a call of its queue uses, running or waiting for a
// worker, is answered at once and releases the memory only after the call.
TEST_F(ExecutorMemory, FreeOfABlockACallUsesWaitsForTheCall)
{
    struct Case {
        const char* name;
        int workers;
        // A sleeping call holds the only worker, so the memset waits behind it.
        bool workerBusy;
    };
    const Case cases[] = {
        {"the call runs on a thread of its own", 0, false},
        {"the call waits for the queue's worker", 1, true},
    };
    constexpr uint64_t kBlock = 128ULL << 20;
    struct DefaultConf {
        ~DefaultConf() { Device::Get().WriteOffloadConf(""); }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device::Get().WriteOffloadConf(", \"thread_pool_nums\": " + std::to_string(c.workers));
        LinkTestClient host;
        LinkTestClient other;
        ASSERT_GT(OpenQueue(other), 0);
        ASSERT_GT(OpenQueue(host), 0);
        uint64_t block = Alloc(host, kBlock, 1);
        uint64_t memset = GetFunc(host, "memset", 2);
        uint64_t sleeper = GetFunc(host, "usleep", 3);
        std::vector<uint8_t> burst;
        for (const std::vector<uint8_t>& frame :
             {c.workerBusy ? Run(sleeper, {300000}, 10) : std::vector<uint8_t>{}, Run(memset, {block, 0x5A, kBlock}, 11),
              Free(block, 12)}) {
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(host.Send(burst));
        for (int answers = c.workerBusy ? 3 : 2; answers > 0; --answers) {
            LinkAnswer answer;
            ASSERT_EQ(host.ReadAnswer(answer, kWaitMs), Read::Answer) << "the executor ended";
            EXPECT_EQ(answer.status, 0) << answer.context;
        }
        EXPECT_TRUE(Alive());
        EXPECT_EQ(Call(host, Offload::OFFLOAD_OP_FREE, Words({block}), 13).status, ZOK_ERROR_DEVICE_FREE);
        std::vector<uint8_t> data;
        EXPECT_EQ(ReadBack(host, block, 64, data, 14).status, kRefused) << "the freed block is closed to copies";
        ExpectQueueWorks(other, 100);
        ExpectQueueWorks(host, 200);
        NextExecutor();
    }
}

// Bulk copies into the top of a block with its free between them, in one
// write: each copy lands or is refused, and nothing ends the executor.
TEST_F(ExecutorMemory, FreeRacingBulkCopiesLeavesTheExecutorAndItsQueuesWorking)
{
    constexpr uint64_t kBlock = 64ULL << 20;
    constexpr int kCopies = 8;
    constexpr int kRounds = 50;
    LinkTestClient host;
    LinkTestClient other;
    ASSERT_GT(OpenQueue(other), 0);
    ASSERT_GT(OpenQueue(host), 0);
    uint64_t ctx = 1000;
    for (uint16_t op : {Zok::Offload::Socket::DmaWrite, Zok::Offload::Socket::DmaRead}) {
        bool reads = op == Zok::Offload::Socket::DmaRead;
        SCOPED_TRACE(reads ? "reads" : "writes");
        std::vector<uint8_t> data = reads ? std::vector<uint8_t>{} : ZokTest::Pattern(kChunk, 7);
        int refused = 0;
        for (int round = 0; round < kRounds; ++round) {
            uint64_t block = Alloc(host, kBlock, ++ctx);
            ASSERT_NE(block, 0U);
            uint64_t freeCtx = 0;
            std::vector<uint8_t> burst;
            for (int i = 0; i < 2 * kCopies; ++i) {
                if (i == kCopies) {
                    std::vector<uint8_t> free = Free(block, freeCtx = ++ctx);
                    burst.insert(burst.end(), free.begin(), free.end());
                }
                uint64_t addr = block + kBlock - (kCopies - i % kCopies) * uint64_t{kChunk};
                std::vector<uint8_t> frame = ZokTest::DmaFrame(op, ++ctx, addr, kChunk, data);
                burst.insert(burst.end(), frame.begin(), frame.end());
            }
            ASSERT_TRUE(host.Send(burst));
            for (int i = 0; i <= 2 * kCopies; ++i) {
                LinkAnswer answer;
                ASSERT_EQ(host.ReadAnswer(answer, kWaitMs), Read::Answer) << "round " << round << ", the executor ended";
                if (answer.context == freeCtx) {
                    EXPECT_EQ(answer.status, 0);
                    continue;
                }
                EXPECT_TRUE(answer.status == 0 || answer.status == kRefused) << answer.status;
                refused += answer.status == kRefused ? 1 : 0;
                std::vector<uint8_t> bytes;
                ASSERT_TRUE(!reads || host.ReadBytes(bytes, kChunk, kWaitMs));
            }
            ASSERT_TRUE(Alive()) << "round " << round;
        }
        EXPECT_GT(refused, 0) << "copies after the free are refused";
    }
    ExpectQueueWorks(other, 100);
    ExpectQueueWorks(host, 200);
}

// Another queue's block is out of reach of bulk copies, as a free (2005)
// and a memory exchange (2006) of it are.
TEST_F(ExecutorMemory, BulkCopiesReachOnlyTheBlocksOfTheirOwnQueue)
{
    LinkTestClient first;
    LinkTestClient second;
    ASSERT_GT(OpenQueue(first), 0);
    ASSERT_GT(OpenQueue(second), 0);
    uint64_t firstBlock = Alloc(first, 4096, 1);
    uint64_t secondBlock = Alloc(second, 4096, 2);
    std::vector<uint8_t> firstBytes = ZokTest::Pattern(4096, 1);
    std::vector<uint8_t> secondBytes = ZokTest::Pattern(4096, 2);
    ASSERT_EQ(Write(first, firstBlock, firstBytes, 3).status, 0);
    ASSERT_EQ(Write(second, secondBlock, secondBytes, 4).status, 0);

    EXPECT_EQ(Write(second, firstBlock, secondBytes, 5).status, kRefused);
    EXPECT_EQ(Write(first, secondBlock + 64, firstBytes, 6).status, kRefused);
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadBack(second, firstBlock, 4096, data, 7).status, kRefused);
    EXPECT_EQ(data, std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(ReadBack(first, secondBlock, 16, data, 8).status, kRefused);
    EXPECT_EQ(data, std::vector<uint8_t>(16, 0));

    EXPECT_EQ(ReadBack(first, firstBlock, 4096, data, 9).status, 0);
    EXPECT_EQ(data, firstBytes);
    EXPECT_EQ(ReadBack(second, secondBlock, 4096, data, 10).status, 0);
    EXPECT_EQ(data, secondBytes);
}

// A jar announced at 2 GiB - 1 bytes gets a receive buffer per attempt, but
// only the bytes the host writes take memory.
TEST_F(ExecutorMemory, ReceiveBuffersOfAHugeJarTakeNoMemoryBeforeItsBytes)
{
    constexpr uint32_t kJarSize = 0x7FFFFFFF;
    constexpr uint64_t kResidentLimit = 100ULL << 20;
    Offload::LoadImageData record{};
    // The C image slot holds the binding library: answered at once.
    record.images[Offload::kImageInfoCImage].size = 1;
    Offload::ImageInfoTy& jar = record.images[Offload::kImageInfoJar];
    jar.size = kJarSize;
    std::memset(jar.md, 0x11, sizeof(jar.md));
    std::strcpy(jar.name, "big.jar");
    std::string md;
    Offload::MDToStr(jar.md, md);
    Device::Get().WriteAppList(tag, app, md, kJarSize);
    LinkTestClient host;
    ASSERT_GT(OpenQueue(host), 0);
    std::vector<uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    // The second attempt checks the first buffer and waits before it hands out another.
    constexpr int kLoadWaitMs = 120000;
    for (uint64_t ctx : {1, 2}) {
        ASSERT_TRUE(host.Send(Message(Offload::OFFLOAD_OP_LOAD_IMAGE, bytes, ctx)));
        LinkAnswer answer;
        ASSERT_EQ(host.ReadAnswer(answer, kLoadWaitMs), Read::Answer) << "the executor ended";
        EXPECT_EQ(answer.status, ZOK_LOAD_IMAGE_SEND_JAR);
        EXPECT_NE(answer.result, 0U);
        // The host's first bytes land and take their pages only.
        EXPECT_EQ(Write(host, answer.result, ZokTest::Pattern(kChunk, 9), 10 + ctx).status, 0);
        EXPECT_LT(ResidentBytes(), kResidentLimit) << "after attempt " << ctx;
    }
}

// The executor's own call of its configured main function goes through the
// device binding, which reads an in part only inside bounds the link
// records: the executor records those of its buffer, and the call reaches
// the application's Java entry (which throws for "throw", so its log line
// shows the call ran).
TEST_F(ExecutorMemory, MainFunctionCallReachesTheJavaEntryOfTheDeviceBinding)
{
#if defined(ZOK_TEST_DEVICE_BINDING_SO) && defined(ZOK_TEST_OFFLOAD_JAR_FILE)
    struct StandInBinding {
        ~StandInBinding() { Device::Get().InstallBinding(ZOK_TEST_BINDING_SO); }
    } restore;
    Device::Get().InstallBinding(ZOK_TEST_DEVICE_BINDING_SO);
    std::string workDir = Device::Get().WorkDir(app);
    ConfiguredJar jar = PlaceJar(workDir, ZOK_TEST_OFFLOAD_JAR_FILE);
    Device::Get().WriteAppList(tag, app, jar.md, jar.size);
    nlohmann::json conf = {{"executor_tag", tag},
                           {"main_func", "throw.run"},
                           {"c_image_info", ImageRecord("", std::string(64, 'a'), 1)},
                           {"java_image_info", ImageRecord("app.jar", jar.md, jar.size)}};
    Device::Get().WriteExecutorConf(app, conf.dump());
    LinkTestClient host;
    ASSERT_GT(OpenQueue(host), 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ExecutorLog().find("ExceptionOccurred On CallStaticObjectMethod") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::string log = ExecutorLog();
    EXPECT_NE(log.find("ExceptionOccurred On CallStaticObjectMethod"), std::string::npos) << log;
    EXPECT_EQ(log.find("in part outside device memory"), std::string::npos);
    NextExecutor();
#else
    GTEST_SKIP() << "no device binding library in this build";
#endif
}

}  // namespace
