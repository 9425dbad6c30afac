// link_bench: the host link's cost on 127.0.0.1 with mutual TLS 1.3 on,
// against the same measures over a plain TLS 1.3 socket pair written directly
// on OpenSSL (the floor), printed side by side with their ratios.
//
//   round trip   one 256-byte message and its answer (median and 99th
//                percentile over kRoundTrips exchanges)
//   write/read   64 MiB of ZokLinkWrite and of ZokLinkRead in 64 KiB and in
//                512 KiB requests, all in flight at once
//
// The device end is a scripted device on the device link's socket layer that
// answers every frame on one thread per connection, as the floor's server does.
#include <arpa/inet.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../communication/tests/host/data/data_peer.h"
#include "../communication/tests/host/data/pass_phrase_source.h"
#include "link_comm_tls.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "zok_common_config.h"
#include "link_test_daemon_process.h"
#include "offload_op_data.h"
#include "zok_link_host_if.h"

namespace {

using Clock = std::chrono::steady_clock;
using DataTest::DataPeer;
using DataTest::kDevBase;
using namespace Zok::Offload::Socket;

// Message round trips measured, after kWarmUp unmeasured ones.
constexpr int kRoundTrips = 20000;
constexpr int kWarmUp = 1000;
constexpr uint32_t kBulkTotal = 64u << 20;
// Runs of each bulk measure; the median is reported.
constexpr int kBulkRuns = 7;
// Turns in which the round trips of both sides are measured.
constexpr int kTurns = 4;
// Step of a bulk run's wait for its last answer.
constexpr auto kBulkWaitStep = std::chrono::microseconds(50);
constexpr uint32_t kSmallBlock = 64u << 10;
constexpr uint32_t kLargeBlock = 512u << 10;
constexpr uint32_t kMessageLen = 256;
constexpr const char* kPassPhrase = "link-bench-pass";
// Targets: message round trip at most this many times the floor's; bulk at
// least this share of the floor's throughput.
constexpr double kRoundTripTarget = 1.3;
constexpr double kBulkTarget = 0.8;

struct RoundTrip {
    double medianUs = 0;
    double p99Us = 0;
};

struct Figures {
    RoundTrip message;
    // MiB/s: write and read in small and large blocks.
    double writeSmall = 0;
    double writeLarge = 0;
    double readSmall = 0;
    double readLarge = 0;
};

RoundTrip Summarise(std::vector<double>& us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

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

// Appends the times of `count` round trips after kWarmUp unmeasured ones.
void LinkRoundTrips(int device, int channel, int count, std::vector<double>& us)
{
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
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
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

// ---- The floor: one TLS 1.3 connection on OpenSSL, blocking sockets ----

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

// Answers request frames the way the scripted device does.
void FloorServer(SSL* ssl, std::vector<uint8_t>& mem)
{
    std::vector<uint8_t> frame(LinkReqHead::kSize + LinkReqHead::kMaxDmaWriteLen);
    std::vector<uint8_t> out(LinkRespHead::kSize + kLinkMaxDmaLen);
    while (SslReadAll(ssl, frame.data(), LinkReqHead::kSize)) {
        auto* req = reinterpret_cast<LinkReqHead*>(frame.data());
        if (!SslReadAll(ssl, req->Payload(), req->Length())) {
            return;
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
        if (!SslWriteAll(ssl, out.data(), LinkRespHead::kSize + dataLen)) {
            return;
        }
    }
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
    }
    return bytes;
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

// The floor's connection, set up once and kept for all its runs.
class Floor {
public:
    explicit Floor(const std::string& certDir)
        : mem(kBulkTotal), host(kBulkTotal, 0x5a), serverCtx(FloorCtx(true, certDir)), clientCtx(FloorCtx(false, certDir))
    {
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listenFd, 1);
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        server = std::thread([this] {
            int fd = accept(listenFd, nullptr, nullptr);
            NoDelay(fd);
            SSL* session = SSL_new(serverCtx);
            SSL_set_fd(session, fd);
            if (SSL_accept(session) == 1) {
                FloorServer(session, mem);
            }
            SSL_free(session);
            close(fd);
        });
        fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        NoDelay(fd);
        ssl = SSL_new(clientCtx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            fprintf(stderr, "floor handshake failed: %s\n", ERR_error_string(ERR_get_error(), nullptr));
            exit(1);
        }
    }
    ~Floor()
    {
        SSL_free(ssl);
        close(fd);
        server.join();
        close(listenFd);
        SSL_CTX_free(clientCtx);
        SSL_CTX_free(serverCtx);
    }

    void RoundTrips(int count, std::vector<double>& us)
    {
        std::vector<uint8_t> message = Request(Pio, kLinkMsgPayloadLen, 0, 0);
        std::vector<uint8_t> answer(LinkRespHead::kSize);
        for (int i = 0; i < kWarmUp + count; ++i) {
            auto start = Clock::now();
            SslWriteAll(ssl, message.data(), message.size());
            SslReadAll(ssl, answer.data(), answer.size());
            if (i >= kWarmUp) {
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
    }
    double Bulk(bool write, uint32_t block) { return FloorBulk(ssl, write, block, host); }

private:
    std::vector<uint8_t> mem;
    std::vector<uint8_t> host;
    SSL_CTX* serverCtx;
    SSL_CTX* clientCtx;
    int listenFd = -1;
    int fd = -1;
    SSL* ssl = nullptr;
    std::thread server;
};

// Both sides run their measures in turns, so that a change of the machine's
// load during the bench falls on both alike.
void Compare(int device, int channel, const DeviceRange& range, Floor& floor, Figures& link, Figures& plain)
{
    std::vector<double> linkUs;
    std::vector<double> floorUs;
    for (int turn = 0; turn < kTurns; ++turn) {
        LinkRoundTrips(device, channel, kRoundTrips / kTurns, linkUs);
        floor.RoundTrips(kRoundTrips / kTurns, floorUs);
    }
    link.message = Summarise(linkUs);
    plain.message = Summarise(floorUs);
    std::vector<uint8_t> host(kBulkTotal, 0x5a);
    auto median = [](std::vector<double>& runs) {
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    };
    struct Measure {
        bool write;
        uint32_t block;
        double Figures::*field;
    };
    const Measure measures[] = {{true, kSmallBlock, &Figures::writeSmall},
                                {true, kLargeBlock, &Figures::writeLarge},
                                {false, kSmallBlock, &Figures::readSmall},
                                {false, kLargeBlock, &Figures::readLarge}};
    for (const Measure& m : measures) {
        std::vector<double> linkRuns;
        std::vector<double> floorRuns;
        for (int run = 0; run < kBulkRuns; ++run) {
            linkRuns.push_back(LinkBulk(device, channel, m.write, m.block, host, range));
            floorRuns.push_back(floor.Bulk(m.write, m.block));
        }
        link.*m.field = median(linkRuns);
        plain.*m.field = median(floorRuns);
    }
}

void PrintRow(const char* what, double link, double floor, const char* unit, bool lowerIsBetter, double target)
{
    double ratio = link / floor;
    bool met = lowerIsBetter ? ratio <= target : ratio >= target;
    printf("%-28s %12.1f %12.1f %-6s ratio %.2f (target %s %.2f: %s)\n", what, link, floor, unit, ratio,
           lowerIsBetter ? "<=" : ">=", target, met ? "met" : "missed");
}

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

// Without arguments the device end is a scripted device on the device link's
// socket layer in this process; with --device-programs it is the device
// link's test daemon and test executor, each a process of its own.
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
    Figures link;
    Figures floor;
    {
        Floor plain(certDir);
        Compare(linkDevice, channel, range, plain, link, floor);
    }
    ZokLinkChannelDestroy(linkDevice, channel);

    printf("link on 127.0.0.1, mutual TLS 1.3, device end: %s\n",
           programs.empty() ? "scripted device on the device socket layer" : "test daemon and test executor");
    printf("%d round trips in %d turns; %u MiB per bulk run, median of %d runs; both sides in turns\n", kRoundTrips,
           kTurns, kBulkTotal >> 20, kBulkRuns);
    printf("%-28s %12s %12s\n", "measure", "host link", "plain TLS");
    PrintRow("message round trip median", link.message.medianUs, floor.message.medianUs, "us", true, kRoundTripTarget);
    PrintRow("message round trip p99", link.message.p99Us, floor.message.p99Us, "us", true, kRoundTripTarget);
    PrintRow("ZokLinkWrite 64 KiB", link.writeSmall, floor.writeSmall, "MiB/s", false, kBulkTarget);
    PrintRow("ZokLinkWrite 512 KiB", link.writeLarge, floor.writeLarge, "MiB/s", false, kBulkTarget);
    PrintRow("ZokLinkRead 64 KiB", link.readSmall, floor.readSmall, "MiB/s", false, kBulkTarget);
    PrintRow("ZokLinkRead 512 KiB", link.readLarge, floor.readLarge, "MiB/s", false, kBulkTarget);
    return 0;
}
