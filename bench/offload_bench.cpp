// offload_bench [--rounds N] [--calls N]
//
// The whole system's cost on 127.0.0.1 with mutual TLS 1.3 on: this process
// is the host (the public C API), zok_daemon and zok_executor run from a
// device layout in a temporary folder. Beside each measure, in the same round,
// the same traffic written directly on OpenSSL (the floor: one TLS connection
// between two threads of this process). Rounds alternate system and floor, so
// a change of the machine's load falls on both; the figures printed are the
// medians of the rounds' figures and of their ratios.
//
//   null call     ZokOffloadRun of the C library's abs(0), direct (returns
//                 when answered) and on a stream with ZokStreamSynchronize;
//                 median and 99th percentile; floor: a 272-byte request and a
//                 24-byte answer, the sizes of one link message and its answer
//   copy H2D/D2H  ZokMemcpyH2D and ZokMemcpyD2H of 64 MiB; floor: 64 MiB
//                 written by one side and read by the other
//   1-byte copy   ZokMemcpyH2D of one byte: the host runtime and the link
//                 without the executor's operation threads (the executor's
//                 link writes the byte itself), to tell where a call's time goes
//   context       ZokCtxShareCreate and ZokCtxRelease while another context
//                 keeps the executor running (median of a few)
//   java call     hostOffload with a 1 KiB argument and a 1 KiB result, by
//                 the Java binding's benchmark program (zok-offload-bench.jar)
//                 in a JVM of its own against the same daemon, after the
//                 rounds; median and 99th percentile beside the direct null call
//
// Needs zok_daemon, zok_executor, qel_tool and libhostbridge_device.so of the
// same build (found beside this program and in ../lib).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../offload/src/device/tests/daemon_test_layout.h"
#include "bench_stats.h"
#include "zok_host_offload_if.h"

namespace {

using BenchStats::Clock;
using BenchStats::Median;
using BenchStats::MicrosSince;
using BenchStats::Percentile99;
using BenchStats::PrintRow;
using BenchStats::Series;

constexpr int kDefaultRounds = 5;
constexpr int kDefaultCalls = 10000;
constexpr int kWarmUp = 200;
constexpr uint64_t kCopyBytes = 64ull << 20;
constexpr int kContextsPerRound = 5;
// One link message (request head and payload) and its answer head.
constexpr size_t kRequestBytes = 16 + 256;
constexpr size_t kAnswerBytes = 24;
// The floor's writes in bulk: the size of one link bulk request.
constexpr size_t kBulkPiece = 64u << 10;
constexpr uint32_t kBenchTag = 11;
constexpr const char* kBenchApp = "offload_bench";
// Targets: the null call at most this times the floor's round trip, the
// copies at least this share of the floor's throughput.
constexpr double kCallTarget = 1.3;
constexpr double kCopyTarget = 0.8;

double MibPerSecond(uint64_t bytes, Clock::time_point start)
{
    return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Fail(const std::string& what, int status = 0)
{
    std::fprintf(stderr, "offload_bench: %s (%d)\n", what.c_str(), status);
    std::exit(1);
}

void Check(ZokOffloadStatus status, const std::string& what)
{
    if (status != ZOK_SUCCESS) {
        Fail(what, status);
    }
}

// ---- The floor: TLS 1.3 on OpenSSL between two threads ----

bool SslIo(SSL* ssl, uint8_t* data, size_t len, bool write)
{
    while (len > 0) {
        int n = write ? SSL_write(ssl, data, static_cast<int>(len)) : SSL_read(ssl, data, static_cast<int>(len));
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

class Floor {
public:
    // certDir holds service.crt / service.prvk (unencrypted) and ca.crt.
    explicit Floor(const std::string& serverDir, const std::string& clientDir)
        : serverCtx(Context(true, serverDir)), clientCtx(Context(false, clientDir)), bytes(kCopyBytes, 0x5A)
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        server = std::thread([this, listener] { Serve(listener); });
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        NoDelay(fd);
        client = SSL_new(clientCtx);
        SSL_set_fd(client, fd);
        if (SSL_connect(client) != 1) {
            Fail("floor handshake");
        }
    }
    ~Floor()
    {
        uint8_t stop[kRequestBytes] = {'q'};
        SslIo(client, stop, sizeof(stop), true);
        server.join();
        close(SSL_get_fd(client));
        SSL_free(client);
        SSL_CTX_free(clientCtx);
        SSL_CTX_free(serverCtx);
    }

    std::vector<double> RoundTrips(int count)
    {
        uint8_t request[kRequestBytes] = {'r'};
        uint8_t answer[kAnswerBytes];
        std::vector<double> us;
        for (int i = 0; i < kWarmUp + count; ++i) {
            auto start = Clock::now();
            SslIo(client, request, sizeof(request), true);
            SslIo(client, answer, sizeof(answer), false);
            if (i >= kWarmUp) {
                us.push_back(MicrosSince(start));
            }
        }
        return us;
    }

    // 64 MiB from this side (write) or to it, then one answer.
    double Bulk(bool write)
    {
        uint8_t request[kRequestBytes] = {static_cast<uint8_t>(write ? 'w' : 'd')};
        uint8_t answer[kAnswerBytes];
        auto start = Clock::now();
        SslIo(client, request, sizeof(request), true);
        for (uint64_t at = 0; at < kCopyBytes; at += kBulkPiece) {
            SslIo(client, bytes.data() + at, kBulkPiece, write);
        }
        if (write) {
            SslIo(client, answer, sizeof(answer), false);
        }
        return MibPerSecond(kCopyBytes, start);
    }

private:
    static SSL_CTX* Context(bool server, const std::string& dir)
    {
        SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_use_certificate_file(ctx, (dir + "/service.crt").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, (dir + "/service.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(ctx, (dir + "/ca.crt").c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
        return ctx;
    }
    static void NoDelay(int fd)
    {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }

    void Serve(int listener)
    {
        int fd = accept(listener, nullptr, nullptr);
        close(listener);
        NoDelay(fd);
        SSL* ssl = SSL_new(serverCtx);
        SSL_set_fd(ssl, fd);
        std::vector<uint8_t> sink(kCopyBytes);
        uint8_t request[kRequestBytes];
        uint8_t answer[kAnswerBytes] = {};
        bool open = SSL_accept(ssl) == 1;
        while (open && SslIo(ssl, request, sizeof(request), false) && request[0] != 'q') {
            if (request[0] == 'w' || request[0] == 'd') {
                for (uint64_t at = 0; at < kCopyBytes; at += kBulkPiece) {
                    SslIo(ssl, sink.data() + at, kBulkPiece, request[0] == 'd');
                }
            }
            if (request[0] != 'd') {
                SslIo(ssl, answer, sizeof(answer), true);
            }
        }
        SSL_free(ssl);
        close(fd);
    }

    SSL_CTX* serverCtx;
    SSL_CTX* clientCtx;
    SSL* client = nullptr;
    std::thread server;
    std::vector<uint8_t> bytes;
};

// ---- The system: this process as the host ----

struct Device {
    ZokDeviceHandle device = nullptr;
    ZokCtxHandle ctx = nullptr;
    ZokStreamKey stream = nullptr;
    ZokFunc nullFunc = 0;
    ZokDevPtr buffer = 0;
    std::vector<uint8_t> host = std::vector<uint8_t>(kCopyBytes, 0xA5);

    void Open()
    {
        static const char image[] = "libc";
        ZokImageHandle record = nullptr;
        Check(ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device), "add device");
        Check(ZokCtxShareCreate(device, &ctx, kBenchTag, kBenchApp), "create context");
        Check(ZokStreamCreate(&stream), "create stream");
        Check(ZokImageLoad(image, sizeof(image), &record), "load image");
        Check(ZokImageGetFunction(record, "abs", &nullFunc), "look up abs");
        Check(ZokMemAlloc(kCopyBytes, &buffer), "allocate 64 MiB");
    }

    std::vector<double> Calls(int count, bool onStream)
    {
        void* args[1] = {nullptr};
        std::vector<double> us;
        for (int i = 0; i < kWarmUp + count; ++i) {
            auto start = Clock::now();
            if (onStream) {
                Check(ZokOffloadRun(stream, nullFunc, args, 1), "run on stream");
                Check(ZokStreamSynchronize(stream), "synchronize");
            } else {
                Check(ZokOffloadRun(nullptr, nullFunc, args, 1), "run");
            }
            if (i >= kWarmUp) {
                us.push_back(MicrosSince(start));
            }
        }
        return us;
    }

    std::vector<double> ByteCopies(int count)
    {
        std::vector<double> us;
        for (int i = 0; i < kWarmUp + count; ++i) {
            auto start = Clock::now();
            Check(ZokMemcpyH2D(buffer, host.data(), 1), "copy one byte");
            if (i >= kWarmUp) {
                us.push_back(MicrosSince(start));
            }
        }
        return us;
    }

    double Copy(bool toDevice)
    {
        auto start = Clock::now();
        Check(toDevice ? ZokMemcpyH2D(buffer, host.data(), kCopyBytes) : ZokMemcpyD2H(host.data(), buffer, kCopyBytes),
              "copy");
        return MibPerSecond(kCopyBytes, start);
    }

    // Create and release of a further context of the running executor, in ms.
    double Context()
    {
        ZokCtxHandle extra = nullptr;
        auto start = Clock::now();
        Check(ZokCtxShareCreate(device, &extra, kBenchTag, kBenchApp), "create extra context");
        Check(ZokCtxRelease(extra), "release extra context");
        Check(ZokCtxSetCurrent(ctx), "current context");
        return MicrosSince(start) / 1000;
    }
};

std::string ProgramDir()
{
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string self(path, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.find_last_of('/'));
}

#ifdef ZOK_BENCH_JAVA
// The Java call's round trip: {median, p99} in microseconds from the Java
// binding's benchmark program; false when it did not run to its end.
bool JavaCalls(const DaemonTest::DeviceLayout& layout, const std::string& hostDir, int calls, double& median,
               double& p99)
{
    std::string lib = ProgramDir() + "/../lib";
    std::string jar = lib + "/zok-offload-bench.jar";
    std::string out;
    int status = DaemonTest::Run({ZOK_BENCH_JAVA, "-Djava.library.path=" + lib, "-jar", jar, "127.0.0.1", jar,
                                  layout.root.File("lib/libhostbridge_device.so"), std::to_string(calls)},
                                 &out, hostDir);
    return status == 0 &&
           std::sscanf(out.c_str(), "java call 1KiB/1KiB: calls %*d median_us %lf p99_us %lf", &median, &p99) == 2;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    int rounds = kDefaultRounds;
    int calls = kDefaultCalls;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (name == "--rounds" && value > 0) {
            rounds = value;
        } else if (name == "--calls" && value > 0) {
            calls = value;
        } else {
            std::fprintf(stderr, "usage: offload_bench [--rounds N] [--calls N]\n");
            return 2;
        }
    }
    setenv("ZOK_TEST_BIN_DIR", ProgramDir().c_str(), 0);
    unsetenv("ZOK_LOG_LEVEL");

    ZokTest::TestPki pki;
    DaemonTest::DeviceLayout layout;
    layout.InstallExecutor();
    (void)layout.PrepareCgroupRoots();
    if (!layout.UseTls(pki)) {
        Fail("device key store");
    }
    DaemonTest::DaemonProcess daemon(layout);
    daemon.SetDebugLogs(false);
    if (!daemon.Start()) {
        Fail("zok_daemon did not start: " + daemon.ServiceLog());
    }
    std::string hostDir = layout.HostConfig("host", pki.client, pki.ca.Cert().certPem);
    setenv("ZOK_CONFIG_PATH", hostDir.c_str(), 1);
    // The floor's certificates: the same PKI, keys in the clear.
    ZokTest::WriteCertDir(layout.root.MakeDir("floor/server"), pki.server, pki.ca.Cert().certPem, "");
    ZokTest::WriteCertDir(layout.root.MakeDir("floor/client"), pki.client, pki.ca.Cert().certPem, "");
    for (const char* side : {"server", "client"}) {
        std::string dir = layout.root.File(std::string("floor/") + side);
        rename((dir + "/service.prvk").c_str(), (dir + "/service.key").c_str());
    }

    Device system;
    system.Open();
    Floor floor(layout.root.File("floor/server"), layout.root.File("floor/client"));
    Series direct;
    Series streamed;
    Series directP99;
    Series streamedP99;
    Series toDevice;
    Series fromDevice;
    Series byteCopies;
    std::vector<double> contexts;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> floorTrips = floor.RoundTrips(calls);
        std::vector<double> directCalls = system.Calls(calls, false);
        std::vector<double> streamCalls = system.Calls(calls, true);
        direct.Add(Median(directCalls), Median(floorTrips));
        directP99.Add(Percentile99(directCalls), Percentile99(floorTrips));
        streamed.Add(Median(streamCalls), Median(floorTrips));
        streamedP99.Add(Percentile99(streamCalls), Percentile99(floorTrips));
        byteCopies.Add(Median(system.ByteCopies(calls)), Median(floorTrips));
        toDevice.Add(system.Copy(true), floor.Bulk(true));
        fromDevice.Add(system.Copy(false), floor.Bulk(false));
        for (int i = 0; i < kContextsPerRound; ++i) {
            contexts.push_back(system.Context());
        }
        std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }

    std::printf("zok_daemon and zok_executor on 127.0.0.1, mutual TLS 1.3; host: the C API in this process\n");
    std::printf("%d rounds, system and plain TLS in turn in each; %d calls per form and round; figures: medians of "
                "the rounds, ratio: median of the rounds' ratios\n",
                rounds, calls);
    std::printf("%-28s %12s %12s\n", "measure", "system", "plain TLS");
    PrintRow("null call, direct", direct, "us", true, kCallTarget);
    PrintRow("null call, direct p99", directP99, "us", true, kCallTarget);
    PrintRow("null call, stream", streamed, "us", true, kCallTarget);
    PrintRow("null call, stream p99", streamedP99, "us", true, kCallTarget);
    std::printf("%-28s %12.1f %12.1f %-6s ratio %.2f (no target: a call's time outside the executor's threads)\n",
                "1-byte copy H2D", Median(byteCopies.measured), Median(byteCopies.floor), "us",
                Median(byteCopies.ratio));
    PrintRow("copy H2D 64 MiB", toDevice, "MiB/s", false, kCopyTarget);
    PrintRow("copy D2H 64 MiB", fromDevice, "MiB/s", false, kCopyTarget);
    std::printf("%-28s %12.2f ms (create and release, executor running)\n", "context", Median(contexts));
#ifdef ZOK_BENCH_JAVA
    double javaMedian = 0;
    double javaP99 = 0;
    if (JavaCalls(layout, hostDir, calls, javaMedian, javaP99)) {
        std::printf("%-28s %12.1f %12s %-6s %.2f x the direct null call\n", "java call 1 KiB/1 KiB", javaMedian, "-",
                    "us", javaMedian / Median(direct.measured));
        std::printf("%-28s %12.1f %12s %-6s %.2f x the direct null call's p99\n", "java call 1 KiB/1 KiB p99",
                    javaP99, "-", "us", javaP99 / Median(directP99.measured));
    } else {
        std::printf("%-28s %12s (the Java benchmark program did not run to its end)\n", "java call 1 KiB/1 KiB",
                    "-");
    }
#endif

    Check(ZokMemFree(system.buffer), "free");
    Check(ZokStreamRelease(system.stream), "release stream");
    Check(ZokCtxRelease(system.ctx), "release context");
    return daemon.Stop() == 0 ? 0 : 1;
}
