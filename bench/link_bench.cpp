// link_bench: the host link's cost on 127.0.0.1 with mutual TLS 1.3 on,
// against the same measures written directly on OpenSSL (the floor). Every
// measure runs in rounds; in each round the link and the floor run one after
// the other, so a change of the machine's load falls on both alike, and the
// round's ratio link / floor is taken. The figures printed are the medians of
// the rounds' figures and of their ratios.
//
//   round trip     one 256-byte message and its answer on a work queue
//                  (median and 99th percentile of each round's exchanges)
//   write/read     64 MiB of ZokLinkWrite and of ZokLinkRead in 64 KiB and in
//                  512 KiB requests, all in flight at once
//   channel 0      one message on channel 0, which opens a fresh connection
//                  with its own handshake; the floor opens a TLS connection
//                  with a context made once, asks once and closes
//   burst          50 hosts at once, each opening a connection and asking one
//                  channel-0 message (plain OpenSSL clients): connects that
//                  took over 900 ms waited for a SYN retry
//   idle           CPU time of the host link's threads (and of the whole
//                  process) over 10 s with a work queue open and nothing sent
//
// The device end is a scripted device on the device link's socket layer in
// this process, or, with --device-programs, the device link's test daemon and
// test executor, each a process of its own.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../communication/tests/host/data/data_peer.h"
#include "bench_stats.h"
#include "../communication/tests/host/data/pass_phrase_source.h"
#include "link_comm_tls.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "zok_common_config.h"
#include "link_test_daemon_process.h"
#include "offload_op_data.h"
#include "zok_link_host_if.h"

namespace {

using BenchStats::Clock;
using BenchStats::Median;
using BenchStats::MicrosSince;
using BenchStats::Percentile99;
using BenchStats::PrintRow;
using BenchStats::Series;
using DataTest::DataPeer;
using DataTest::kDevBase;
using namespace Zok::Offload::Socket;

// Rounds of every measure; each round runs the link, then the floor.
constexpr int kRounds = 7;
// Message round trips measured per round and side, after kWarmUp unmeasured ones.
constexpr int kRoundTrips = 3000;
constexpr int kWarmUp = 300;
// Bytes moved by one bulk run.
constexpr uint32_t kBulkTotal = 64u << 20;
constexpr uint32_t kSmallBlock = 64u << 10;
constexpr uint32_t kLargeBlock = 512u << 10;
// Channel-0 requests per round and side; each round's median counts.
constexpr int kAsks = 15;
// Hosts of one burst, and the connect time that means a SYN was sent again.
constexpr int kBurstHosts = 50;
constexpr auto kSynRetry = std::chrono::milliseconds(900);
// How long the idle process is watched.
constexpr auto kIdleWatch = std::chrono::seconds(10);
// Step of a bulk run's wait for its last answer.
constexpr auto kBulkWaitStep = std::chrono::microseconds(50);
constexpr uint32_t kMessageLen = 256;
constexpr const char* kPassPhrase = "link-bench-pass";

// Targets: ratios at most (round trip, channel 0) or at least (bulk) these.
constexpr double kRoundTripMedianTarget = 1.3;
constexpr double kRoundTripP99Target = 3.0;
constexpr double kBulkTarget = 0.8;
constexpr double kAskTarget = 1.5;
// An idle host process uses less than this share of one core (percent).
constexpr double kIdleTarget = 1.0;

double MibPerSecond(Clock::duration elapsed)
{
    return (kBulkTotal / double(1 << 20)) / std::chrono::duration<double>(elapsed).count();
}

// ---- The host link ----

void Completed(void* ctx, unsigned short status, unsigned long)
{
    if (status != 0) {
        fprintf(stderr, "request failed with status %u\n", status);
    }
    static_cast<std::atomic<uint32_t>*>(ctx)->fetch_add(1, std::memory_order_release);
}

// A round trip's caller spins for its answer; a bulk run's caller sleeps in
// short steps, leaving the cores to the link's threads.
void WaitFor(const std::atomic<uint32_t>& count, uint32_t want, bool spin = true)
{
    while (count.load(std::memory_order_acquire) < want) {
        if (!spin) {
            std::this_thread::sleep_for(kBulkWaitStep);
        }
    }
}

// The times of `count` round trips after kWarmUp unmeasured ones.
std::vector<double> LinkRoundTrips(int device, int channel, int count)
{
    std::vector<double> us;
    std::vector<uint8_t> message(kMessageLen, 'm');
    std::atomic<uint32_t> done{0};
    ZokLinkDataCtx ctx;
    ctx.hostVAddr = reinterpret_cast<uint64_t>(message.data());
    ctx.len = kMessageLen;
    ctx.callback = Completed;
    ctx.ctx = &done;
    for (int i = 0; i < kWarmUp + count; ++i) {
        uint32_t want = done.load() + 1;
        auto start = Clock::now();
        if (ZokLinkSend(device, channel, ctx) != 0) {
            fprintf(stderr, "ZokLinkSend failed\n");
            exit(1);
        }
        WaitFor(done, want);
        if (i >= kWarmUp) {
            us.push_back(MicrosSince(start));
        }
    }
    return us;
}

// Where the device keeps the bytes of the bench: one range, reused in turn
// when it is smaller than a whole bulk run.
struct DeviceRange {
    uint64_t base = kDevBase;
    uint64_t size = kBulkTotal;
};

double LinkBulk(int device, int channel, bool write, uint32_t block, std::vector<uint8_t>& host, const DeviceRange& range)
{
    uint32_t count = kBulkTotal / block;
    std::atomic<uint32_t> done{0};
    auto start = Clock::now();
    for (uint32_t n = 0; n < count; ++n) {
        ZokLinkDataCtx ctx;
        ctx.hostVAddr = reinterpret_cast<uint64_t>(host.data() + uint64_t(n) * block);
        ctx.deviceVAddr = range.base + (uint64_t(n) * block) % range.size;
        ctx.len = static_cast<int32_t>(block);
        ctx.callback = Completed;
        ctx.ctx = &done;
        int ret;
        while ((ret = write ? ZokLinkWrite(device, channel, ctx) : ZokLinkRead(device, channel, ctx)) == -2) {
        }
        if (ret != 0) {
            fprintf(stderr, "bulk request failed: %d\n", ret);
            exit(1);
        }
    }
    WaitFor(done, count, false);
    return MibPerSecond(Clock::now() - start);
}

// A channel-0 message answered on the caller's thread.
struct Asked {
    unsigned short status = 0xFFFF;
};

void StoreAsked(void* ctx, unsigned short status, unsigned long)
{
    static_cast<Asked*>(ctx)->status = status;
}

// Median time of kAsks channel-0 messages, each on a fresh connection.
double LinkAsks(int device)
{
    std::vector<double> us;
    char text[kMessageLen] = "bench";
    for (int i = 0; i < kAsks; ++i) {
        Asked asked;
        ZokLinkDataCtx ctx;
        ctx.hostVAddr = reinterpret_cast<uint64_t>(text);
        ctx.len = kMessageLen;
        ctx.callback = StoreAsked;
        ctx.ctx = &asked;
        auto start = Clock::now();
        if (ZokLinkSend(device, 0, ctx) != 0 || asked.status != 0) {
            fprintf(stderr, "channel-0 message failed (status %u)\n", asked.status);
            exit(1);
        }
        us.push_back(MicrosSince(start));
    }
    return Median(us);
}

// ---- The floor: TLS 1.3 on OpenSSL, blocking sockets ----

// Moves all len bytes with SSL_read or SSL_write; false when the session ends.
template <typename Byte, typename Step>
bool SslAll(SSL* ssl, Byte* data, size_t len, Step step)
{
    while (len > 0) {
        int n = step(ssl, data, static_cast<int>(len));
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool SslReadAll(SSL* ssl, uint8_t* data, size_t len)
{
    return SslAll(ssl, data, len, [](SSL* s, uint8_t* d, int n) { return SSL_read(s, d, n); });
}

bool SslWriteAll(SSL* ssl, const uint8_t* data, size_t len)
{
    return SslAll(ssl, data, len, [](SSL* s, const uint8_t* d, int n) { return SSL_write(s, d, n); });
}

SSL_CTX* FloorCtx(bool server, const std::string& certDir)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(kPassPhrase));
    SSL_CTX_use_certificate_file(ctx, (certDir + "/service.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (certDir + "/service.prvk").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, (certDir + "/ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    if (server) {
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    return ctx;
}

void NoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A listening socket on 127.0.0.1 at a port the system picks.
int ListenLoopback(sockaddr_in& addr, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
}

sockaddr_in Loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

std::vector<uint8_t> Request(uint16_t opCode, uint32_t payload, uint64_t devAddr, uint32_t len)
{
    std::vector<uint8_t> bytes(LinkReqHead::kSize + payload, 0);
    auto* req = reinterpret_cast<LinkReqHead*>(bytes.data());
    req->SetMagic(kLinkReqMagic);
    req->SetOpCode(opCode);
    req->SetLength(payload);
    if (opCode != Pio) {
        req->Dma()->SetLength(len);
        req->Dma()->SetCount(opCode == DmaWrite ? len : 0);
        req->Dma()->SetDevAddr(devAddr);
    } else {
        memcpy(req->Payload(), "bench", sizeof("bench"));
    }
    return bytes;
}

// Answers one request frame the way the scripted device does; false when the session ended.
bool FloorAnswer(SSL* ssl, std::vector<uint8_t>& mem, std::vector<uint8_t>& frame, std::vector<uint8_t>& out)
{
    if (!SslReadAll(ssl, frame.data(), LinkReqHead::kSize)) {
        return false;
    }
    auto* req = reinterpret_cast<LinkReqHead*>(frame.data());
    if (!SslReadAll(ssl, req->Payload(), req->Length())) {
        return false;
    }
    auto* resp = reinterpret_cast<LinkRespHead*>(out.data());
    memset(out.data(), 0, LinkRespHead::kSize);
    resp->SetContext(req->Context());
    uint32_t dataLen = 0;
    if (req->OpCode() == Pio) {
        resp->SetMagic(kLinkRespStatusMagic);
    } else {
        resp->SetMagic(kLinkRespDataMagic);
        uint64_t at = req->Dma()->DevAddr() - kDevBase;
        if (req->OpCode() == DmaWrite) {
            memcpy(mem.data() + at, req->DmaData(), req->Dma()->Count());
        } else {
            dataLen = req->Dma()->Length();
            memcpy(resp->Data(), mem.data() + at, dataLen);
        }
        resp->SetLength(dataLen);
    }
    return SslWriteAll(ssl, out.data(), LinkRespHead::kSize + dataLen);
}

// Connects to 127.0.0.1:port, shakes hands, sends one channel-0 message and
// reads its answer. connectUs gets the time connect() took; false on failure.
bool AskOnce(SSL_CTX* ctx, int port, double& connectUs)
{
    sockaddr_in addr = Loopback(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto start = Clock::now();
    int connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    connectUs = MicrosSince(start);
    bool ok = false;
    if (connected == 0) {
        NoDelay(fd);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        std::vector<uint8_t> message = Request(Pio, kLinkMsgPayloadLen, 0, 0);
        uint8_t answer[LinkRespHead::kSize];
        ok = SSL_connect(ssl) == 1 && SslWriteAll(ssl, message.data(), message.size()) &&
             SslReadAll(ssl, answer, sizeof(answer)) &&
             reinterpret_cast<LinkRespHead*>(answer)->Status() == 0;
        SSL_free(ssl);
    }
    close(fd);
    return ok;
}

double FloorBulk(SSL* ssl, bool write, uint32_t block, std::vector<uint8_t>& host)
{
    uint32_t count = kBulkTotal / block;
    std::vector<uint8_t> answer(LinkRespHead::kSize + block);
    auto start = Clock::now();
    // Every request goes out before the first answer is read, so all are in
    // flight as with the link; one SSL object is not shared between threads,
    // and the answers of a run fit the socket buffers meanwhile.
    for (uint32_t n = 0; n < count; ++n) {
        uint64_t dev = kDevBase + uint64_t(n) * block;
        std::vector<uint8_t> req = write ? Request(DmaWrite, LinkDmaDesc::kSize + block, dev, block)
                                         : Request(DmaRead, LinkDmaDesc::kSize, dev, block);
        if (write) {
            memcpy(reinterpret_cast<LinkReqHead*>(req.data())->DmaData(), host.data() + uint64_t(n) * block, block);
        }
        SslWriteAll(ssl, req.data(), req.size());
    }
    uint32_t answerLen = LinkRespHead::kSize + (write ? 0 : block);
    for (uint32_t n = 0; n < count; ++n) {
        SslReadAll(ssl, answer.data(), answerLen);
        if (!write) {
            memcpy(host.data() + uint64_t(n) * block, answer.data() + LinkRespHead::kSize, block);
        }
    }
    return MibPerSecond(Clock::now() - start);
}

// The floor: one TLS connection set up once and kept for the round trips and
// bulk runs, and a server that answers one message per fresh connection.
class Floor {
public:
    explicit Floor(const std::string& certDir)
        : mem(kBulkTotal), host(kBulkTotal, 0x5a), serverCtx(FloorCtx(true, certDir)), clientCtx(FloorCtx(false, certDir))
    {
        sockaddr_in addr{};
        listenFd = ListenLoopback(addr, 1);
        server = std::thread([this] { ServeKept(); });
        fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        NoDelay(fd);
        ssl = SSL_new(clientCtx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            fprintf(stderr, "floor handshake failed: %s\n", ERR_error_string(ERR_get_error(), nullptr));
            exit(1);
        }
        askFd = ListenLoopback(addr, SOMAXCONN);
        askPort = ntohs(addr.sin_port);
        askServer = std::thread([this] { ServeAsks(); });
    }
    ~Floor()
    {
        SSL_free(ssl);
        close(fd);
        server.join();
        close(listenFd);
        stopAsks = true;
        double ignored = 0;
        AskOnce(clientCtx, askPort, ignored);
        askServer.join();
        close(askFd);
        SSL_CTX_free(clientCtx);
        SSL_CTX_free(serverCtx);
    }

    std::vector<double> RoundTrips(int count)
    {
        std::vector<double> us;
        std::vector<uint8_t> message = Request(Pio, kLinkMsgPayloadLen, 0, 0);
        std::vector<uint8_t> answer(LinkRespHead::kSize);
        for (int i = 0; i < kWarmUp + count; ++i) {
            auto start = Clock::now();
            SslWriteAll(ssl, message.data(), message.size());
            SslReadAll(ssl, answer.data(), answer.size());
            if (i >= kWarmUp) {
                us.push_back(MicrosSince(start));
            }
        }
        return us;
    }
    double Bulk(bool write, uint32_t block) { return FloorBulk(ssl, write, block, host); }
    // Median time of kAsks connect-handshake-ask-answer exchanges.
    double Asks()
    {
        std::vector<double> us;
        for (int i = 0; i < kAsks; ++i) {
            double connectUs = 0;
            auto start = Clock::now();
            if (!AskOnce(clientCtx, askPort, connectUs)) {
                fprintf(stderr, "floor ask failed\n");
                exit(1);
            }
            us.push_back(MicrosSince(start));
        }
        return Median(us);
    }
    SSL_CTX* ClientCtx() const { return clientCtx; }

private:
    void ServeKept()
    {
        int conn = accept(listenFd, nullptr, nullptr);
        NoDelay(conn);
        SSL* session = SSL_new(serverCtx);
        SSL_set_fd(session, conn);
        if (SSL_accept(session) == 1) {
            std::vector<uint8_t> frame(LinkReqHead::kSize + LinkReqHead::kMaxDmaWriteLen);
            std::vector<uint8_t> out(LinkRespHead::kSize + kLinkMaxDmaLen);
            while (FloorAnswer(session, mem, frame, out)) {
            }
        }
        SSL_free(session);
        close(conn);
    }
    // One connection at a time: handshake, one message, close.
    void ServeAsks()
    {
        std::vector<uint8_t> frame(LinkReqHead::kSize + kLinkMsgPayloadLen);
        std::vector<uint8_t> out(LinkRespHead::kSize);
        while (!stopAsks) {
            int conn = accept(askFd, nullptr, nullptr);
            NoDelay(conn);
            SSL* session = SSL_new(serverCtx);
            SSL_set_fd(session, conn);
            if (SSL_accept(session) == 1) {
                FloorAnswer(session, mem, frame, out);
            }
            SSL_free(session);
            close(conn);
        }
    }

    std::vector<uint8_t> mem;
    std::vector<uint8_t> host;
    SSL_CTX* serverCtx;
    SSL_CTX* clientCtx;
    int listenFd = -1;
    int fd = -1;
    SSL* ssl = nullptr;
    std::thread server;
    int askFd = -1;
    int askPort = 0;
    std::atomic<bool> stopAsks{false};
    std::thread askServer;
};

// ---- Burst ----

struct BurstOutcome {
    int failed = 0;
    int synRetries = 0;
    double slowestConnectMs = 0;
    double wholeMs = 0;
};

// kBurstHosts clients released at once, each asking one channel-0 message.
BurstOutcome Burst(SSL_CTX* ctx, int port)
{
    std::mutex mutex;
    std::condition_variable go;
    bool released = false;
    std::vector<double> connectUs(kBurstHosts, 0);
    std::vector<int> ok(kBurstHosts, 0);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kBurstHosts; ++i) {
        hosts.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return released; });
            }
            ok[i] = AskOnce(ctx, port, connectUs[i]) ? 1 : 0;
        });
    }
    auto start = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    go.notify_all();
    for (auto& t : hosts) {
        t.join();
    }
    BurstOutcome out;
    out.wholeMs = MicrosSince(start) / 1000;
    for (int i = 0; i < kBurstHosts; ++i) {
        out.failed += ok[i] == 0 ? 1 : 0;
        out.synRetries += connectUs[i] > std::chrono::duration<double, std::micro>(kSynRetry).count() ? 1 : 0;
        out.slowestConnectMs = std::max(out.slowestConnectMs, connectUs[i] / 1000);
    }
    return out;
}

// ---- Idle ----

// utime + stime in clock ticks from a /proc stat line (fields 14 and 15).
long StatTicks(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Field 3 (state) is the first after the name.
    for (int n = 3; n <= 15 && rest >> field; ++n) {
        if (n == 14) {
            utime = std::stol(field);
        } else if (n == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Ticks of this process's threads whose names start with "host_" (the host link's own).
long HostThreadTicks()
{
    long ticks = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(dir)) {
        std::string task = std::string("/proc/self/task/") + entry->d_name;
        if (entry->d_name[0] != '.' && ReadLine(task + "/comm").rfind("host_", 0) == 0) {
            ticks += StatTicks(task + "/stat");
        }
    }
    closedir(dir);
    return ticks;
}

struct IdleOutcome {
    double linkThreadsPercent = 0;
    double processPercent = 0;
};

IdleOutcome Idle()
{
    long linkBefore = HostThreadTicks();
    long processBefore = StatTicks("/proc/self/stat");
    std::this_thread::sleep_for(kIdleWatch);
    double tickPercent = 100.0 / (double(sysconf(_SC_CLK_TCK)) * std::chrono::duration<double>(kIdleWatch).count());
    return IdleOutcome{(HostThreadTicks() - linkBefore) * tickPercent,
                       (StatTicks("/proc/self/stat") - processBefore) * tickPercent};
}

// ---- Rounds ----


// ---- The device end ----

// The device link's own test programs: the test daemon, which hands the work
// queue to the test executor, with a key store made by the key tool.
class DevicePrograms {
public:
    DevicePrograms(ZokTest::TempDir& dir, ZokTest::TestPki& pki, const std::string& binDir)
        : configDir(dir.MakeDir("device")), daemon(configDir)
    {
        ZokTest::WriteCertDir(configDir, pki.server, pki.ca.Cert().certPem, "", kDevicePass);
        port = ZokTest::FreePort();
        std::string conf = "{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " + std::to_string(port) +
                           ", \"target_tls_switch\": 1, \"ip_white_list_switch\": 0, \"cert_path\": \"" +
                           configDir + "\"}";
        dir.Write("device/zok_offload.conf", conf);
        setenv("ZOK_TEST_BIN_DIR", binDir.c_str(), 1);
        ready = KeyTool(binDir + "/qel_tool") == 0 && daemon.Start({"--work-dir", dir.MakeDir("device/dev")});
    }
    ~DevicePrograms() { daemon.Stop(); }

    // Hands the queue to the test executor and asks for its test region.
    bool Attach(int device, int channel, DeviceRange& range)
    {
        std::vector<uint8_t> init(kLinkMsgPayloadLen, 0);
        const uint32_t header[2] = {kInitDeviceOp, 1};
        memcpy(init.data(), header, sizeof(header));
        Zok::Offload::OffloadOpInitDeviceData record{};
        record.queueId = static_cast<uint32_t>(channel);
        record.tag = kTag;
        strncpy(record.appName, "linkbench", sizeof(record.appName) - 1);
        memcpy(init.data() + sizeof(header), &record, sizeof(record));
        Answer handed;
        if (Ask(device, 0, init.data(), handed) != 0 || handed.status != 0) {
            return false;
        }
        char text[] = "region";
        Answer region;
        if (Ask(device, channel, reinterpret_cast<uint8_t*>(text), region, sizeof(text)) != 0) {
            return false;
        }
        range.base = region.result;
        range.size = kRegionSize;
        return region.result != 0;
    }

    int port = 0;
    bool ready = false;

private:
    struct Answer {
        std::atomic<int> calls{0};
        unsigned short status = 0;
        unsigned long result = 0;
    };
    static void Store(void* ctx, unsigned short status, unsigned long result)
    {
        auto* answer = static_cast<Answer*>(ctx);
        answer->status = status;
        answer->result = result;
        answer->calls.store(1, std::memory_order_release);
    }
    static int Ask(int device, int channel, uint8_t* message, Answer& answer, int len = kLinkMsgPayloadLen)
    {
        ZokLinkDataCtx ctx;
        ctx.hostVAddr = reinterpret_cast<uint64_t>(message);
        ctx.len = len;
        ctx.callback = Store;
        ctx.ctx = &answer;
        int ret = ZokLinkSend(device, channel, ctx);
        while (ret == 0 && answer.calls.load(std::memory_order_acquire) == 0) {
        }
        return ret;
    }
    // Key store and encrypted pass-phrase file of the device's key.
    int KeyTool(const std::string& tool)
    {
        std::string command = tool + " -a " + configDir + "/service.ksfa -b " + configDir + "/service.ksfb -p " +
                              kDevicePass + " -o " + configDir + "/service.pw > /dev/null";
        return std::system(command.c_str());
    }

    // The offload operation that hands a queue to an executor, and the test executor's region.
    static constexpr uint32_t kInitDeviceOp = 1;
    static constexpr uint32_t kTag = 7;
    static constexpr uint64_t kRegionSize = 1u << 20;
    static constexpr const char* kDevicePass = "link-bench-device";
    std::string configDir;
    ZokTest::TestDaemon daemon;
};

void Usage()
{
    fprintf(stderr, "usage: link_bench [--device-programs <folder of link_test_daemon, link_test_executor, qel_tool>]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string programs;
    if (argc == 3 && std::string(argv[1]) == "--device-programs") {
        programs = argv[2];
    } else if (argc != 1) {
        Usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    ZokTest::TempDir dir;
    ZokTest::TestPki pki;
    std::string certDir = dir.MakeDir("cert");
    ZokTest::WriteCertDir(certDir, pki.server, pki.ca.Cert().certPem, "", kPassPhrase);
    dir.MakeDir("cert-bak");
    dir.Write("conf/cert_list", "{}");
    DataTest::UseFixedPassPhrase(kPassPhrase);

    std::unique_ptr<DataPeer> peer;
    std::unique_ptr<DevicePrograms> device;
    int port = 0;
    if (programs.empty()) {
        peer = std::make_unique<DataPeer>(kBulkTotal);
        port = peer->Port();
    } else {
        device = std::make_unique<DevicePrograms>(dir, pki, programs);
        if (!device->ready) {
            fprintf(stderr, "the device programs did not start\n");
            return 1;
        }
        port = device->port;
    }
    dir.Write("conf/zok_offload.conf", "{\"cert_path\": \"" + certDir + "\"}");
    dir.Write("conf/zok_user.conf", "{\"cert_path\": \"" + certDir + "\", \"host_tls_switch\": 1, \"communication_port\": " +
                                        std::to_string(port) + "}");
    setenv("ZOK_CONFIG_PATH", dir.File("conf").c_str(), 1);
    Zok::ZokCommonConfigInit(static_cast<Zok::ZokConfigReadMode>(Zok::CONFIG_READ_HOST | Zok::CONFIG_READ_DAEMON));

    if (ZokLinkHostInit() != 0) {
        fprintf(stderr, "host link did not start\n");
        return 1;
    }
    int linkDevice = ZokLinkAddDevice("127.0.0.1");
    int channel = linkDevice < 0 ? -1 : ZokLinkChannelCreate(linkDevice);
    DeviceRange range;
    if (channel <= 0 || (device != nullptr && !device->Attach(linkDevice, channel, range))) {
        fprintf(stderr, "no work queue: device %d channel %d\n", linkDevice, channel);
        return 1;
    }

    Series roundTripMedian;
    Series roundTripP99;
    Series writeSmall;
    Series writeLarge;
    Series readSmall;
    Series readLarge;
    Series asks;
    std::vector<BurstOutcome> bursts;
    IdleOutcome idle;
    {
        Floor plain(certDir);
        std::vector<uint8_t> host(kBulkTotal, 0x5a);
        struct Bulk {
            bool write;
            uint32_t block;
            Series* series;
        };
        const Bulk bulks[] = {{true, kSmallBlock, &writeSmall},
                              {true, kLargeBlock, &writeLarge},
                              {false, kSmallBlock, &readSmall},
                              {false, kLargeBlock, &readLarge}};
        for (int round = 0; round < kRounds; ++round) {
            std::vector<double> linkUs = LinkRoundTrips(linkDevice, channel, kRoundTrips);
            std::vector<double> floorUs = plain.RoundTrips(kRoundTrips);
            roundTripMedian.Add(Median(linkUs), Median(floorUs));
            roundTripP99.Add(Percentile99(linkUs), Percentile99(floorUs));
            for (const Bulk& b : bulks) {
                double linkFigure = LinkBulk(linkDevice, channel, b.write, b.block, host, range);
                b.series->Add(linkFigure, plain.Bulk(b.write, b.block));
            }
            double linkAsk = LinkAsks(linkDevice);
            asks.Add(linkAsk, plain.Asks());
            bursts.push_back(Burst(plain.ClientCtx(), port));
            fprintf(stderr, "round %d of %d done\n", round + 1, kRounds);
        }
        idle = Idle();
    }
    ZokLinkChannelDestroy(linkDevice, channel);

    printf("link on 127.0.0.1, mutual TLS 1.3, device end: %s\n",
           programs.empty() ? "scripted device on the device socket layer" : "test daemon and test executor");
    printf("%d rounds, link and plain TLS in turn in each; figures: medians of the rounds, ratio: median of the "
           "rounds' ratios\n",
           kRounds);
    printf("per round: %d round trips, %u MiB per bulk run, %d channel-0 requests (median), a burst of %d hosts\n",
           kRoundTrips, kBulkTotal >> 20, kAsks, kBurstHosts);
    printf("%-28s %12s %12s\n", "measure", "host link", "plain TLS");
    PrintRow("message round trip median", roundTripMedian, "us", true, kRoundTripMedianTarget);
    PrintRow("message round trip p99", roundTripP99, "us", true, kRoundTripP99Target);
    PrintRow("ZokLinkWrite 64 KiB", writeSmall, "MiB/s", false, kBulkTarget);
    PrintRow("ZokLinkWrite 512 KiB", writeLarge, "MiB/s", false, kBulkTarget);
    PrintRow("ZokLinkRead 64 KiB", readSmall, "MiB/s", false, kBulkTarget);
    PrintRow("ZokLinkRead 512 KiB", readLarge, "MiB/s", false, kBulkTarget);
    PrintRow("channel-0 request", asks, "us", true, kAskTarget);
    int synRetries = 0;
    int failed = 0;
    std::vector<double> wholeMs;
    double slowest = 0;
    for (const BurstOutcome& b : bursts) {
        synRetries += b.synRetries;
        failed += b.failed;
        wholeMs.push_back(b.wholeMs);
        slowest = std::max(slowest, b.slowestConnectMs);
    }
    printf("burst of %d hosts x %d rounds: %d connects over %lld ms (SYN retry; target 0: %s), %d failed, slowest "
           "connect %.1f ms, median burst %.1f ms\n",
           kBurstHosts, kRounds, synRetries, static_cast<long long>(kSynRetry.count()), synRetries == 0 ? "met" : "missed",
           failed, slowest, Median(wholeMs));
    printf("idle %lld s with a queue open: host link threads %.2f%% of a core (target < %.0f%%: %s), whole process "
           "%.2f%%\n",
           static_cast<long long>(kIdleWatch.count()), idle.linkThreadsPercent, kIdleTarget,
           idle.linkThreadsPercent < kIdleTarget ? "met" : "missed", idle.processPercent);
    return 0;
}
