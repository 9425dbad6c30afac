// The host socket layer's own edge cases: connect failures, a second start,
// sends that need no socket, the receive poll time, the switch off.
#include "host_socket.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../common/tests/zok_log_capture.h"
#include "host_test_support.h"
#include "temp_dir.h"
#include "test_pki.h"

using namespace Zok::Offload::Socket;
using namespace Zok::Offload::Socket::Host::Api::V1;

namespace {

// Switches the host link to plain TCP for the object's life; the destructor always stores 1, so
// TLS on is the state it returns to whatever was set before.
class PlainSwitch {
public:
    PlainSwitch() { g_hostTlsSwitch.store(0); }
    ~PlainSwitch() { g_hostTlsSwitch.store(1); }
};

// A plain listening socket on a free loopback port.
struct PlainListener {
    // The listener never accepts: connects still succeed because the kernel completes them into
    // the backlog of 4.
    PlainListener() : port(ZokTest::FreePort())
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(fd, 4), 0);
    }
    ~PlainListener() { close(fd); }
    int fd;
    int port;
};

}  // namespace

TEST(HostSocketTest, PortNobodyListensOnFailsToConnect)
{
    // Address, port, then 2 and 0, which the connect-failure log reports as deviceId and
    // channelId.
    HostSocketTy sock("127.0.0.1", ZokTest::FreePort(), 2, 0);
    ZokTest::LogCapture log;
    EXPECT_EQ(sock.ConnectClientStart(), HOST_SOCKET_CONNECT_FAIL);
    // A failed connect leaves no descriptor behind.
    EXPECT_EQ(sock.GetFd(), -1);
    EXPECT_TRUE(log.Contains("[LINK]connect failed. ip=127.0.0.1"));
    EXPECT_TRUE(log.Contains(". deviceId=2 channelId=0 "));
}

TEST(HostSocketTest, SecondStartKeepsTheConnection)
{
    PlainSwitch plain;
    PlainListener listener;
    HostSocketTy sock("127.0.0.1", listener.port, 0, 0);
    ASSERT_EQ(sock.ConnectClientStart(), 0);
    int fd = sock.GetFd();
    ZokTest::LogCapture log;
    // A start on a socket that already has a descriptor returns 0, keeps the same fd and logs it.
    EXPECT_EQ(sock.ConnectClientStart(), 0);
    EXPECT_EQ(sock.GetFd(), fd);
    EXPECT_TRUE(log.Contains("[LINK]Daemon connect start, sockfd=" + std::to_string(fd)));
    // ReleaseFd hands the descriptor to the caller and clears it, so the test must close it
    // itself.
    EXPECT_EQ(sock.ReleaseFd(), fd);
    EXPECT_EQ(sock.GetFd(), -1);
    close(fd);
}

TEST(HostSocketTest, SendOfNothingOrWithoutDescriptor)
{
    HostSocketTy sock(-1, 0, 1);
    uint8_t byte = 0;
    ZokTest::LogCapture log;
    // Built from descriptor -1, the socket fails a send with GONE and logs the bad descriptor.
    EXPECT_EQ(sock.ConnectSend(LinkBuffTy{&byte, 1}), HOST_SOCKET_GONE);
    EXPECT_TRUE(log.Contains("[LINK]Connect send socketFd=-1."));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    HostSocketTy connected(fds[0], 0, 1);
    // A zero-length send on a live socket returns OK.
    EXPECT_EQ(connected.ConnectSend(LinkBuffTy{&byte, 0}), HOST_SOCKET_OK);
    close(fds[1]);
}

TEST(HostSocketTest, NothingToReadReturnsAfterThePollTimeSilently)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    HostSocketTy sock(fds[0], 0, 1);
    uint8_t room[8];
    int len = 0;
    ZokTest::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock.ConnectRecv(LinkBuffTy{room, sizeof(room)}, len), HOST_SOCKET_NO_DATA);
    // With nothing to read, ConnectRecv waits at least kRecvPollMs, returns NO_DATA and logs
    // nothing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(HostSocketTy::kRecvPollMs));
    EXPECT_EQ(len, 0);
    EXPECT_EQ(log.Text(), "");
    close(fds[1]);
}

TEST(HostSocketTest, PlainReadsAndTheirEnd)
{
    PlainSwitch plain;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    HostSocketTy sock(fds[0], 0, 1);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    uint8_t room[8];
    int len = 0;
    EXPECT_EQ(sock.ConnectRecv(LinkBuffTy{room, sizeof(room)}, len), HOST_SOCKET_OK);
    EXPECT_EQ(len, 3);
    // No room reads nothing, which counts as the peer closing.
    ASSERT_EQ(write(fds[1], "d", 1), 1);
    EXPECT_EQ(sock.ConnectRecv(LinkBuffTy{room, 0}, len), HOST_SOCKET_GONE);
    close(fds[1]);
    ZokTest::LogCapture log;
    // After the writer closes, the pending "d" is still read with OK; only the next read sees the
    // end of the stream and logs the disconnect.
    EXPECT_EQ(sock.ConnectRecv(LinkBuffTy{room, sizeof(room)}, len), HOST_SOCKET_OK);
    EXPECT_EQ(sock.ConnectRecv(LinkBuffTy{room, sizeof(room)}, len), HOST_SOCKET_GONE);
    EXPECT_TRUE(log.Contains("[LINK]ConnectRecv read connect disconnect."));
}

TEST(HostSocketTest, TlsReadWithoutSessionIsGone)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    HostSocketTy sock(fds[0], 0, 1);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    uint8_t room[8];
    int len = 0;
    // Without PlainSwitch the TLS switch is on, so reads and sends go through TLS; with no session
    // set up both report GONE even though a byte is waiting.
    EXPECT_EQ(sock.ConnectRecv(LinkBuffTy{room, sizeof(room)}, len), HOST_SOCKET_GONE);
    EXPECT_EQ(sock.ConnectSend(LinkBuffTy{room, 1}), HOST_SOCKET_GONE);
    close(fds[1]);
}

TEST(HostSocketTest, TlsEndDoesNothingWithTheSwitchOff)
{
    HostSocketTy sock("127.0.0.1", 1, 0, 0);
    HostTlsTy state;
    state.tlsCtx = SSL_CTX_new(TLS_client_method());
    {
        PlainSwitch plain;
        // With the switch off TlsConnectEnd leaves the context alone; with it on, the call below
        // frees it and nulls the field.
        sock.TlsConnectEnd(state);
        EXPECT_NE(state.tlsCtx, nullptr);
    }
    sock.TlsConnectEnd(state);
    EXPECT_EQ(state.tlsCtx, nullptr);
}

TEST(HostSocketTest, EmptyCertificatePathIsRefused)
{
    HostSocketTy sock("127.0.0.1", 1, 0, 0);
    ZokTest::LogCapture log;
    // An empty certificate path is refused as a setup failure and logged as a missing file.
    EXPECT_EQ(sock.TlsHostCtxCertDeal("", "key", false), HOST_SOCKET_SETUP_FAIL);
    EXPECT_TRUE(log.Contains("[LINK] pem File is not existed."));
}

namespace {

// A TLS 1.3 session over a socket pair whose device end completes the
// handshake and closes at once.
struct ClosedPeerSession {
    // The device end runs in a thread because both handshake sides block on the same socket pair;
    // the join makes sure the device has closed before the constructor returns.
    explicit ClosedPeerSession(const ZokTest::TempDir& dir)
    {
        ZokTest::TestCa ca;
        ZokTest::PemCert deviceCert = ca.Issue();
        std::string certFile = dir.Write("device.crt", deviceCert.certPem);
        std::string keyFile = dir.Write("device.key", deviceCert.keyPem);
        int fds[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        hostFd = fds[0];
        // deviceFd is copied and the rest is captured by reference, which holds because the thread
        // is joined inside the constructor.
        std::thread device([&, deviceFd = fds[1]] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, deviceFd);
            accepted = SSL_accept(ssl) == 1;
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            close(deviceFd);
        });
        tls.tlsCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(tls.tlsCtx, TLS1_3_VERSION);
        tls.tlsSsl = SSL_new(tls.tlsCtx);
        SSL_set_fd(tls.tlsSsl, hostFd);
        // connected and accepted record each side's handshake result, and the test checks both
        // before writing.
        connected = SSL_connect(tls.tlsSsl) == 1;
        device.join();
    }

    int hostFd = -1;
    HostTlsTy tls;
    bool accepted = false;
    bool connected = false;
};

}  // namespace

// The application keeps SIGPIPE at its default: a write to a device that
// closed is a status, and the thread's signal state is as it was.
TEST(HostSocketTest, TlsWriteToAClosedDeviceFailsWithoutASignal)
{
    ZokTest::TempDir dir;
    // The body runs in a child process, so resetting SIGPIPE cannot affect the test runner; a
    // delivered SIGPIPE would kill the child, and RunIsolated reports that as an abnormal end.
    EXPECT_EQ(ZokTest::RunIsolated([&](ZokTest::ChildChecks& check) {
                  signal(SIGPIPE, SIG_DFL);
                  ClosedPeerSession session(dir);
                  check.True(session.accepted && session.connected, "handshake");
                  HostSocketTy socket(session.hostFd, 0, 1);
                  // 64 KiB of filler, sent whole on each attempt.
                  std::vector<uint8_t> data(64 * 1024, 0x5a);
                  LinkBuffTy buff{data.data(), static_cast<int>(data.size())};
                  int ret = 0;
                  // A socket may take a write or two before it reports the peer gone.
                  for (int attempt = 0; attempt < 8 && ret >= 0; ++attempt) {
                      // Stops as soon as a write returns a negative status, after at most 8
                      // attempts.
                      ret = socket.HostTlsSend(session.hostFd, session.tls, buff, static_cast<int>(data.size()));
                  }
                  check.True(ret == HOST_SOCKET_WRITE_FAIL || ret == HOST_SOCKET_GONE,
                             "write status " + std::to_string(ret));
                  sigset_t state;
                  // A SIGPIPE raised while blocked would be left pending here.
                  sigpending(&state);
                  check.True(sigismember(&state, SIGPIPE) == 0, "no SIGPIPE left pending");
                  // A null new set only reads the current mask, which must no longer block
                  // SIGPIPE.
                  pthread_sigmask(SIG_SETMASK, nullptr, &state);
                  check.True(sigismember(&state, SIGPIPE) == 0, "SIGPIPE unblocked again");
              }),
              "");
}

