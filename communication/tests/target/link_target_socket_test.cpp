// The device socket layer's own edge cases: listening, an empty accept,
// sends that need no socket, TLS state handling with the switch off.
#include "link_target_socket.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../../common/tests/zok_log_capture.h"
#include "temp_dir.h"

using namespace Zok::Offload::Socket;
using namespace Zok::Offload::Socket::Device::Api::V1;

namespace {

// Scoped override of g_targetTlsFlag for one test: the constructor stores the given value, and the
// destructor stores true rather than the earlier value, so the tests rely on TLS being on by
// default.
class TlsSwitch {
public:
    explicit TlsSwitch(bool on) { g_targetTlsFlag.store(on); }
    ~TlsSwitch() { g_targetTlsFlag.store(true); }
};

}  // namespace

// Calling ConnectServerListen a second time on a record that already holds a listenFd still
// returns 0 and keeps the same descriptor; ListenEnd then sets it back to -1.
TEST(TargetSocketTest, ListeningTwiceOpensNothingNew)
{
    TargetSocketTy info("127.0.0.1", ZokTest::FreePort(), 0);
    ASSERT_EQ(ConnectServerListen(info), 0);
    int fd = info.listenFd;
    EXPECT_NE(fd, -1);
    EXPECT_EQ(ConnectServerListen(info), 0);
    EXPECT_EQ(info.listenFd, fd);
    ListenEnd(info);
    EXPECT_EQ(info.listenFd, -1);
}

TEST(TargetSocketTest, PortInUseLeavesNoListener)
{
    int port = ZokTest::FreePort();
    TargetSocketTy first("127.0.0.1", port, 0);
    ASSERT_EQ(ConnectServerListen(first), 0);
    TargetSocketTy second("127.0.0.1", port, 0);
    ZokTest::LogCapture log;
    // The second bind on a port the first record holds fails, so the call reports
    // TARGET_SOCKET_FAIL and the record keeps listenFd at -1.
    EXPECT_EQ(ConnectServerListen(second), TARGET_SOCKET_FAIL);
    EXPECT_EQ(second.listenFd, -1);
    EXPECT_TRUE(log.Contains("[LINK]bind socket failed."));
}

TEST(TargetSocketTest, AcceptWithNothingWaitingIsQuiet)
{
    TargetSocketTy info("127.0.0.1", ZokTest::FreePort(), 0);
    ASSERT_EQ(ConnectServerListen(info), 0);
    ZokTest::LogCapture log;
    // With no connection queued, accept returns TARGET_SOCKET_NO_CONN and writes nothing to the
    // log.
    EXPECT_EQ(ConnectServerAccept(info), TARGET_SOCKET_NO_CONN);
    EXPECT_EQ(log.Text(), "");
}

TEST(TargetSocketTest, RefusedPeerIsClosedBeforeAnyHandshake)
{
    TargetSocketTy info("127.0.0.1", ZokTest::FreePort(), 0);
    ASSERT_EQ(ConnectServerListen(info), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(info.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::string seen;
    int ret = TARGET_SOCKET_NO_CONN;
    // The connect can finish before the listener can accept it, so accept is retried up to 200
    // times, 1 ms apart, about 200 ms in all.
    for (int i = 0; i < 200 && ret == TARGET_SOCKET_NO_CONN; ++i) {
        // The filter is given the peer's address text, and returning false makes accept report
        // TARGET_SOCKET_REFUSED and leave the record without a socket.
        ret = ConnectServerAccept(info, [&seen](const std::string& ip) {
            seen = ip;
            return false;
        });
        usleep(1000);
    }
    EXPECT_EQ(ret, TARGET_SOCKET_REFUSED);
    EXPECT_EQ(seen, "127.0.0.1");
    EXPECT_EQ(info.GetSocketFd(), -1);
    // The device closed its end without a byte of TLS.
    char byte = 0;
    // A read of 0 bytes means end of stream: the device closed the connection without sending
    // anything.
    EXPECT_EQ(read(client, &byte, 1), 0);
    close(client);
}

TEST(TargetSocketTest, SendOfNothingOrWithoutDescriptor)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The second argument is the channel id, which the log line in the next test shows as
    // channelId.
    TargetSocketTy info(fds[0], 3);
    uint8_t byte = 0;
    // A zero-length buffer counts as sent without a write, while an explicit descriptor of -1 with
    // no session is reported as gone.
    EXPECT_EQ(TargetConnectSend(info, LinkBuffTy{&byte, 0}), TARGET_SOCKET_OK);
    EXPECT_EQ(TargetConnectSend(info, -1, nullptr, LinkBuffTy{&byte, 1}), TARGET_SOCKET_GONE);
    close(fds[1]);
}

TEST(TargetSocketTest, TlsReadWithoutSessionIsGone)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TargetSocketTy info(fds[0], 4);
    uint8_t room[8];
    LinkBuffTy buf{room, sizeof(room)};
    unsigned got = 0;
    ZokTest::LogCapture log;
    // TLS is on here, and the record has no SSL session, so both read and send return
    // TARGET_SOCKET_GONE.
    EXPECT_EQ(TargetConnectRead(info, buf, &got), TARGET_SOCKET_GONE);
    EXPECT_TRUE(log.Contains("[LINK]tlsSsl is abnormal. socketFd=" + std::to_string(fds[0]) + ". channelId=4"));
    EXPECT_EQ(TargetConnectSend(info, buf), TARGET_SOCKET_GONE);
    close(fds[1]);
}

TEST(TargetSocketTest, TlsEndDoesNothingWithTheSwitchOff)
{
    TargetSocketTy info("127.0.0.1", 0, 0);
    info.tlsInfo.serverCtx = SSL_CTX_new(TLS_server_method());
    {
        TlsSwitch off(false);
        // With the switch off, TlsAcceptEnd leaves the context alone; once the switch is back on,
        // the call at the end sets it to null.
        TlsAcceptEnd(info);
        EXPECT_NE(info.tlsInfo.serverCtx, nullptr);
    }
    TlsAcceptEnd(info);
    EXPECT_EQ(info.tlsInfo.serverCtx, nullptr);
}

TEST(TargetSocketTest, TakenTlsStateLeavesTheRecordEmpty)
{
    TargetSocketTy info("127.0.0.1", 0, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    info.tlsInfo.serverCtx = ctx;
    // TakeTlsInfo moves the state out and leaves both pointers in the record null.
    TargetTlsTy taken = info.TakeTlsInfo();
    EXPECT_EQ(taken.serverCtx, ctx);
    EXPECT_EQ(info.tlsInfo.serverCtx, nullptr);
    EXPECT_EQ(info.tlsInfo.serverSsl, nullptr);
}

TEST(TargetSocketTest, PlainReadOfAClosedPeerIsGone)
{
    // Switched off for the whole test, so reads use the plain socket path.
    TlsSwitch off(false);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TargetSocketTy info(fds[0], 6);
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    close(fds[1]);
    uint8_t room[8];
    LinkBuffTy buf{room, sizeof(room)};
    unsigned got = 0;
    // The two buffered bytes are still read after the peer closed; only the next read sees end of
    // stream and returns gone.
    ASSERT_EQ(TargetConnectRead(info, buf, &got), TARGET_SOCKET_OK);
    EXPECT_EQ(got, 2u);
    ZokTest::LogCapture log;
    EXPECT_EQ(TargetConnectRead(info, buf, &got), TARGET_SOCKET_GONE);
    EXPECT_TRUE(log.Contains("[LINK]Channel disconnect. socketFd="));
}
