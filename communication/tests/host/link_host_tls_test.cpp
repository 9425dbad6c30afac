// Channel-0 exchanges of the host link inside mutual TLS 1.3: the host's
// certificate, encrypted key and CA come from its certificate directory, the
// key's pass phrase from the pass-phrase source, and the daemon stand-in
// refuses any host without a certificate of its CA.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control_peer.h"
#include "host_test_support.h"
#include "link_comm_tls.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "zok_link_host_if.h"

namespace {

using ZokTest::ChildChecks;
using ZokTest::Completion;
using ZokTest::Record;
using ZokTest::ControlPeer;

constexpr const char* kPassPhrase = "host-key-pass";
constexpr uint16_t kDeviceStatus = 42;
constexpr uint64_t kDeviceResult = 0x0102030405060708ULL;

// Sets len to the phrase length without the terminator and returns a strdup copy; the bool
// argument is not used. The copy comes from malloc, so TestPassWdRelease must end it with free.
char* TestPassWd(int& len, bool)
{
    len = static_cast<int>(std::strlen(kPassPhrase));
    return strdup(kPassPhrase);
}

void TestPassWdRelease(char* passWd, int len)
{
    // Zeroes the phrase before freeing so it does not stay readable in released heap memory.
    std::memset(passWd, 0, static_cast<size_t>(len));
    std::free(passWd);
}

const Zok::Offload::Socket::LinkPassWdSource kTestPassWdSource{TestPassWd, TestPassWdRelease};

// Writes a host certificate directory whose key only kPassPhrase opens and a peer directory for a
// ControlPeer that demands a client certificate from the same CA. One channel-0 message then has
// to complete through TLS with the peer's answer intact.
TEST(LinkHostTlsTest, ControlMessageCrossesMutualTls)
{
    ZokTest::TestPki pki;
    ZokTest::TempDir dir;
    std::string hostCerts = dir.MakeDir("host-certs");
    std::string peerCerts = dir.MakeDir("peer-certs");
    // Only the host directory is given the pass phrase, and it holds the client certificate, so
    // the peer can check it against ca.crt.
    ZokTest::WriteCertDir(hostCerts, pki.client, pki.ca.Cert().certPem, "", kPassPhrase);
    ZokTest::WriteCertDir(peerCerts, pki.server, pki.ca.Cert().certPem, "");
    ZokTest::PeerTls peerTls{peerCerts + "/service.crt", peerCerts + "/service.prvk", peerCerts + "/ca.crt"};

    // The body runs in a child process; an empty string back means no ChildChecks failed there.
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  ControlPeer peer(
                      [](ZokTest::PeerConn& conn, const std::vector<uint8_t>& request) {
                          // The answer echoes the request's context so the link can match it to
                          // the pending send.
                          auto* head = reinterpret_cast<const ZokTest::LinkReqHead*>(request.data());
                          conn.Send(ZokTest::StatusAnswer(head->Context(), kDeviceStatus, kDeviceResult));
                          return true;
                      },
                      &peerTls);
                  nlohmann::json config = {{"communication_port", peer.Port()},
                                           {"host_tls_switch", 1},
                                           {"cert_path", hostCerts},
                                           {"offload_iplist", "127.0.0.1"}};
                  dir.Write("zok_user.conf", config.dump());
                  setenv("ZOK_CONFIG_PATH", dir.Path().c_str(), 1);
                  // Installed before ZokLinkHostInit, because start-up is where the encrypted key
                  // is read.
                  Zok::Offload::Socket::SetLinkPassWdSource(&kTestPassWdSource);
                  check.Eq(ZokLinkHostInit(), 0, "host link start");
                  Completion completion;
                  char message[16] = "over tls";
                  ZokLinkDataCtx ctx;
                  ctx.hostVAddr = reinterpret_cast<uintptr_t>(message);
                  ctx.len = sizeof(message);
                  ctx.callback = Record;
                  ctx.ctx = &completion;
                  check.Eq(ZokLinkSend(0, 0, ctx), 0, "send");
                  // These are checked straight after ZokLinkSend returns, so by then the callback
                  // has already run once with the peer's values.
                  check.Eq(completion.calls.load(), 1, "callbacks");
                  check.Eq(completion.status, kDeviceStatus, "status");
                  check.Eq(completion.result, kDeviceResult, "result");
                  check.Eq(peer.Requests(), 1, "requests at the daemon");
                  // Zero refused handshakes means the peer accepted the host's client certificate.
                  check.Eq(peer.RefusedHandshakes(), 0, "refused handshakes");
              }),
              "");
    // Read in the parent after the child ended. The log sits in the temporary folder because the
    // config path points there.
    std::string log = ZokTest::ReadFile(dir.File("service.log"));
    EXPECT_NE(log.find("[LINK]HOST_CONFIG_TLS_SWITCH is on"), std::string::npos) << log;
    EXPECT_NE(log.find("[LINK]qel init when tls switch is on"), std::string::npos) << log;
}

}  // namespace
