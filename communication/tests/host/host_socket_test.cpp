// The host socket layer's own edge cases: connect failures, a second start,
// sends that need no socket, the receive poll time, the switch off.
#include "host_socket.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "../../../common/tests/zok_log_capture.h"
#include "temp_dir.h"

using namespace Zok::Offload::Socket;
using namespace Zok::Offload::Socket::Host::Api::V1;

namespace {

class PlainSwitch {
public:
    PlainSwitch() { g_hostTlsSwitch.store(0); }
    ~PlainSwitch() { g_hostTlsSwitch.store(1); }
};

// A plain listening socket on a free loopback port.
struct PlainListener {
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
    HostSocketTy sock("127.0.0.1", ZokTest::FreePort(), 2, 0);
    ZokTest::LogCapture log;
    EXPECT_EQ(sock.ConnectClientStart(), HOST_SOCKET_CONNECT_FAIL);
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
    EXPECT_EQ(sock.ConnectClientStart(), 0);
    EXPECT_EQ(sock.GetFd(), fd);
    EXPECT_TRUE(log.Contains("[LINK]Daemon connect start, sockfd=" + std::to_string(fd)));
    EXPECT_EQ(sock.ReleaseFd(), fd);
    EXPECT_EQ(sock.GetFd(), -1);
    close(fd);
}

TEST(HostSocketTest, SendOfNothingOrWithoutDescriptor)
{
    HostSocketTy sock(-1, 0, 1);
    uint8_t byte = 0;
    ZokTest::LogCapture log;
    EXPECT_EQ(sock.ConnectSend(LinkBuffTy{&byte, 1}), HOST_SOCKET_GONE);
    EXPECT_TRUE(log.Contains("[LINK]Connect send socketFd=-1."));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    HostSocketTy connected(fds[0], 0, 1);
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
    EXPECT_EQ(sock.TlsHostCtxCertDeal("", "key", false), HOST_SOCKET_SETUP_FAIL);
    EXPECT_TRUE(log.Contains("[LINK] pem File is not existed."));
}
