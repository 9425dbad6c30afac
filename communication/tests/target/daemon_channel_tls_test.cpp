// The test daemon with TLS and the IP white list on, as a real daemon runs:
// certificate directory, key store and encrypted files made with the key tool.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "link_test_daemon_fixture.h"

namespace {

using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;
using ZokTest::PioFrame;
using Read = LinkTestClient::Read;

constexpr uint64_t resultBase = ZokTest::kTestDaemonResultBase;
constexpr int answerWaitMs = ZokTest::kAnswerWaitMs;

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class TlsDaemon : public ZokTest::DaemonFixture {
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        UseTls();
    }
    void WithWhiteList(const std::string& text)
    {
        config["ip_white_list_switch"] = 1;
        ASSERT_EQ(WriteWhiteList(text), 0);
    }
    // A message from bindIp over mutual TLS: answered with its arrival number.
    bool Answered(const std::string& bindIp, uint64_t arrival)
    {
        LinkTestClient client;
        LinkAnswer answer;
        return Exchange(PioFrame(arrival, "hello"), answer, client, bindIp) == Read::Answer &&
               answer.result == resultBase + arrival && answer.context == arrival;
    }
    // A connection from bindIp that the daemon closes before any handshake:
    // plain TCP, nothing sent, closed long before a handshake could time out.
    bool ClosedUnshaken(const std::string& bindIp)
    {
        LinkTestClient client;
        auto start = std::chrono::steady_clock::now();
        bool closed = client.Connect(port, bindIp) && client.ReadEnd(answerWaitMs) == Read::Closed;
        return closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
    }
    // Reloads the white list: the daemon's result, or -100 when not answered.
    int64_t Reload(const std::string& bindIp)
    {
        LinkTestClient client;
        LinkAnswer answer;
        if (Exchange(PioFrame(1, "reload"), answer, client, bindIp) != Read::Answer) {
            return -100;
        }
        return static_cast<int64_t>(answer.result);
    }
};

TEST_F(TlsDaemon, ServesMutualTlsClientOnTheWhiteList)
{
    WithWhiteList("127.0.0.1");
    StartDaemon();
    EXPECT_TRUE(Answered("127.0.0.1", 1));
    std::string log = daemon.ServiceLog();
    EXPECT_NE(log.find("[LINK]Target TARGET_CONFIG_TLS_SWITCH is on."), std::string::npos);
    EXPECT_NE(log.find("[LINK]Target IP_WHITE_LIST is on."), std::string::npos);
    EXPECT_NE(log.find("[LINK]Load ip_white_list success."), std::string::npos);
}

TEST_F(TlsDaemon, PeerOutsideWhiteListIsClosedBeforeAnyHandshake)
{
    WithWhiteList("127.0.0.1");
    StartDaemon();
    EXPECT_TRUE(ClosedUnshaken("127.0.0.2"));
    std::string log = daemon.ServiceLog();
    EXPECT_NE(log.find("[LINK]Illegal ip. acceptIp=127.0.0.2"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "[LINK]Target TLS first accept begin."), 0U);

    EXPECT_TRUE(Answered("127.0.0.1", 1));
    EXPECT_EQ(Count(daemon.ServiceLog(), "[LINK]Target TLS first accept begin."), 1U);
}

TEST_F(TlsDaemon, BlockOnTheWhiteListAdmitsItsPeers)
{
    WithWhiteList("127.0.0.0/30");
    StartDaemon();
    EXPECT_TRUE(Answered("127.0.0.2", 1));
    EXPECT_TRUE(Answered("127.0.0.3", 2));
    EXPECT_TRUE(ClosedUnshaken("127.0.0.4"));
}

TEST_F(TlsDaemon, WhiteListSwitchedOffAdmitsEveryone)
{
    StartDaemon();
    EXPECT_TRUE(Answered("127.0.0.2", 1));
    EXPECT_NE(daemon.ServiceLog().find("[LINK]Target IP_WHITE_LIST is off."), std::string::npos);
}

TEST_F(TlsDaemon, EmptyWhiteListFileRefusesEveryone)
{
    config["ip_white_list_switch"] = 1;
    dir.Write("ip_white_list", "");
    StartDaemon();
    EXPECT_TRUE(ClosedUnshaken("127.0.0.1"));
    EXPECT_NE(daemon.ServiceLog().find("[LINK]ip white list len = 0, all ip is illegal ip"), std::string::npos);
}

// A peer that never starts its handshake, and one that sends the start of a
// TLS record and stops: other hosts are served at once meanwhile, and both
// are closed after the handshake limit.
TEST_F(TlsDaemon, SilentOrStalledPeersDoNotHoldChannelZero)
{
    constexpr int limitMs = 1500;
    StartDaemon({"--handshake-timeout-ms", std::to_string(limitMs)});
    LinkTestClient silent;
    ASSERT_TRUE(silent.Connect(port));
    LinkTestClient stalled;
    ASSERT_TRUE(stalled.Connect(port, "127.0.0.1", tls.get()));
    stalled.DropTls();
    // Head of an application-data record of 64 bytes, then only 3 of them.
    ASSERT_TRUE(stalled.Send({0x17, 0x03, 0x03, 0x00, 0x40, 0x01, 0x02, 0x03}));

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Answered("127.0.0.1", 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limitMs));
    EXPECT_EQ(silent.ReadEnd(answerWaitMs), Read::Closed);
    EXPECT_EQ(stalled.ReadEnd(answerWaitMs), Read::Closed);
    std::string log = daemon.ServiceLog();
    EXPECT_NE(log.find("[LINK]Target first SSL accept failed. newConnectFd="), std::string::npos) << log;
    EXPECT_NE(log.find("[LINK]Request not complete within the time limit, close it."), std::string::npos) << log;
}

// A handshake that failed because of the peer is not run a second time with
// restored files: its hello was read already, so it could only fail again.
TEST_F(TlsDaemon, PeerRefusedInTheHandshakeGetsNoSecondAttempt)
{
    StartDaemon();
    ZokTest::ClientTls foreign{dir.Write("foreign/client.crt", pki.foreign.certPem),
                               dir.Write("foreign/client.key", pki.foreign.keyPem), dir.File("ca.crt")};
    LinkTestClient refused;
    refused.Connect(port, "127.0.0.1", &foreign);
    EXPECT_EQ(refused.ReadEnd(answerWaitMs), Read::Closed);
    ASSERT_TRUE(WaitForLogLine("[LINK]Target first SSL accept failed. newConnectFd="));
    std::string log = daemon.ServiceLog();
    EXPECT_EQ(Count(log, "[LINK]Target SSL accept failed"), 1U) << log;
    EXPECT_TRUE(Answered("127.0.0.1", 1)) << "the daemon goes on";
}

TEST_F(TlsDaemon, FailedReloadKeepsThePreviousListWhole)
{
    WithWhiteList("127.0.0.1,127.0.0.3");
    StartDaemon();

    // Not a list: the whole previous list stays in force.
    ASSERT_EQ(WriteWhiteList("127.0.0.2,bad"), 0);
    EXPECT_EQ(Reload("127.0.0.1"), -1);
    EXPECT_NE(daemon.ServiceLog().find("[LINK]Deal ip_white_list failed "), std::string::npos);
    EXPECT_TRUE(Answered("127.0.0.3", 2));
    EXPECT_TRUE(ClosedUnshaken("127.0.0.2"));

    // Not a cipher block: the key library's code, and the list stays.
    dir.Write("ip_white_list", "not a cipher block");
    EXPECT_GT(Reload("127.0.0.1"), 0);
    EXPECT_NE(daemon.ServiceLog().find("[LINK]RuvDecryptEx_Normal failed. len="), std::string::npos);
    EXPECT_TRUE(Answered("127.0.0.3", 4));

    // A good list replaces it.
    ASSERT_EQ(WriteWhiteList("127.0.0.2"), 0);
    EXPECT_EQ(Reload("127.0.0.1"), 0);
    EXPECT_TRUE(ClosedUnshaken("127.0.0.1"));
    EXPECT_TRUE(Answered("127.0.0.2", 6));
}

struct StartFailureCase {
    const char* name;
    // Size of a white-list file of that many bytes; -1: no file.
    int fileSize;
    const char* logLine;
};

void PrintTo(const StartFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class WhiteListStartFailure : public TlsDaemon, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(WhiteListStartFailure, DaemonDoesNotStart)
{
    config["ip_white_list_switch"] = 1;
    if (GetParam().fileSize >= 0) {
        dir.Write("ip_white_list", std::string(static_cast<size_t>(GetParam().fileSize), 'x'));
    }
    WriteConfig();
    EXPECT_FALSE(daemon.Start());
    EXPECT_EQ(daemon.ExitCode(), 1);
    std::string log = daemon.ServiceLog();
    EXPECT_NE(log.find(GetParam().logLine), std::string::npos) << log;
    EXPECT_NE(log.find("[LINK]Target load ip_white_list failed."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WhiteListStartFailure,
    ::testing::Values(StartFailureCase{"Missing", -1, "[LINK]read ip white list failed, "},
                      StartFailureCase{"TooLong", 80100, "[LINK]ip white list len=80100, ensure it on the interval (0, 80100)"},
                      StartFailureCase{"NotCipher", 80099, "[LINK]RuvDecryptEx_Normal failed. len="}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return info.param.name; });

}  // namespace
