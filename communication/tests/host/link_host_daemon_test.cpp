// Channel-0 requests of the host link against the device link's test daemon
// (link_test_daemon) on 127.0.0.1. The host side runs in a child process per
// case, since the host link starts once per process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "../target/link_test_daemon_process.h"
#include "host_test_support.h"
#include "link_device_manager.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "zok_link_host_if.h"

namespace {

using Zok::Offload::Socket::Host::Api::V1::LinkDeviceManager;
using ZokTest::ChildChecks;
using ZokTest::Completion;
using ZokTest::Record;

// The test daemon's results: "zok" and the message's arrival number.
constexpr uint64_t kResultBase = 0x7A6F6B0000000000ULL;
// Status the device link puts into an answer it gives itself for a message left unanswered.
constexpr unsigned short kLinkAnsweredItself = 3;
constexpr unsigned short kLinkFailed = 0xFFFF;

// A certificate directory as the services read it: certificate, private key
// encrypted under passPhrase, CA, and the key store with the pass-phrase file
// that the key tool makes. Returns the directory, or "" when the tool failed.
std::string MakeCertDir(const ZokTest::TempDir& dir, const std::string& name, const ZokTest::PemCert& cert,
                        const std::string& caPem, const std::string& passPhrase)
{
    std::string certDir = dir.MakeDir(name);
    ZokTest::WriteCertDir(certDir, cert, caPem, "", passPhrase);
    const char* binDir = std::getenv("ZOK_TEST_BIN_DIR");
    std::string tool = std::string(binDir != nullptr ? binDir : ".") + "/qel_tool";
    std::string command = tool + " -a " + certDir + "/service.ksfa -b " + certDir + "/service.ksfb -p " + passPhrase +
                          " -o " + certDir + "/service.pw > /dev/null";
    return std::system(command.c_str()) == 0 ? certDir : "";
}

class LinkHostDaemonTest : public testing::Test {
protected:
    // certDir empty: plain TCP; otherwise mutual TLS with the certificates
    // there. A port taken by someone else between the pick and the daemon's
    // bind only costs another pick.
    void StartDaemon(const std::vector<std::string>& options = {}, const std::string& certDir = "")
    {
        constexpr int kPortPicks = 3;
        for (int pick = 0; pick < kPortPicks; ++pick) {
            port = ZokTest::FreePort();
            nlohmann::json config = {{"listen_ip", "127.0.0.1"},
                                     {"communication_port", port},
                                     {"target_tls_switch", certDir.empty() ? 0 : 1},
                                     {"ip_white_list_switch", 0}};
            if (!certDir.empty()) {
                config["cert_path"] = certDir;
            }
            daemonDir.Write("zok_offload.conf", config.dump());
            daemon = std::make_unique<ZokTest::TestDaemon>(daemonDir.Path());
            if (daemon->Start(options)) {
                return;
            }
        }
        FAIL() << "test daemon did not start\n" << daemon->ServiceLog();
    }

    // Starts the host link in the child towards the daemon's port.
    void StartHost(ChildChecks& check, const std::string& certDir = "")
    {
        nlohmann::json config = {{"communication_port", port},
                                 {"host_tls_switch", certDir.empty() ? 0 : 1},
                                 {"offload_iplist", "127.0.0.1"}};
        if (!certDir.empty()) {
            config["cert_path"] = certDir;
        }
        hostDir.Write("zok_user.conf", config.dump());
        setenv("ZOK_CONFIG_PATH", hostDir.Path().c_str(), 1);
        check.Eq(ZokLinkHostInit(), 0, "host link start");
    }

    // Sends a text command of the test daemon on channel 0.
    static int Send(const std::string& text, Completion& completion)
    {
        std::string message = text;
        ZokLinkDataCtx ctx;
        ctx.hostVAddr = reinterpret_cast<uintptr_t>(message.c_str());
        ctx.len = static_cast<int>(message.size() + 1);
        ctx.callback = Record;
        ctx.ctx = &completion;
        return ZokLinkSend(0, 0, ctx);
    }

    std::string HostLog() { return ZokTest::ReadFile(hostDir.File("service.log")); }

    int port = 0;
    ZokTest::TempDir daemonDir;
    ZokTest::TempDir hostDir;
    std::unique_ptr<ZokTest::TestDaemon> daemon;
};

TEST_F(LinkHostDaemonTest, CallbackGetsTheDaemonsStatusAndResult)
{
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  StartHost(check);
                  struct Case {
                      std::string text;
                      unsigned short status;
                  };
                  uint64_t arrival = 0;
                  for (const Case& c : {Case{"hello", 0}, Case{"status=7", 7}, Case{"status=65534", 65534}}) {
                      Completion completion;
                      check.Eq(Send(c.text, completion), 0, c.text + " send");
                      check.Eq(completion.calls.load(), 1, c.text + " callbacks");
                      check.Eq(completion.status, c.status, c.text + " status");
                      check.Eq(completion.result, kResultBase + ++arrival, c.text + " result");
                  }
              }),
              "");
}

TEST_F(LinkHostDaemonTest, MutualTlsExchangeWithKeysFromTheKeyManager)
{
    ZokTest::TestPki pki;
    std::string daemonCerts = MakeCertDir(daemonDir, "certs", pki.server, pki.ca.Cert().certPem, "daemon-pass");
    std::string hostCerts = MakeCertDir(hostDir, "certs", pki.client, pki.ca.Cert().certPem, "host-pass");
    ASSERT_FALSE(daemonCerts.empty());
    ASSERT_FALSE(hostCerts.empty());
    ASSERT_NO_FATAL_FAILURE(StartDaemon({}, daemonCerts));
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  StartHost(check, hostCerts);
                  for (uint64_t arrival = 1; arrival <= 2; ++arrival) {
                      Completion completion;
                      check.Eq(Send("status=11", completion), 0, "send");
                      check.Eq(completion.calls.load(), 1, "callbacks");
                      check.Eq(completion.status.load(), 11, "status");
                      check.Eq(completion.result.load(), kResultBase + arrival, "result");
                  }
              }),
              "");
    std::string log = HostLog();
    // Every control request ran its own handshake.
    EXPECT_EQ(ZokTest::Count(log, "[LINK]TLS first connect OK. ip=127.0.0.1"), 2u) << log;
}

TEST_F(LinkHostDaemonTest, MessageTheDaemonLeavesIsAnsweredByItsLink)
{
    ASSERT_NO_FATAL_FAILURE(StartDaemon({"--answer-timeout-ms", "300"}));
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  StartHost(check);
                  Completion completion;
                  check.Eq(Send("silent", completion), 0, "send");
                  check.Eq(completion.calls.load(), 1, "callbacks");
                  check.Eq(completion.status, kLinkAnsweredItself, "status");
              }),
              "");
}

TEST_F(LinkHostDaemonTest, HostGivesUpOnAnAnswerThatNeverComes)
{
    // The daemon's own time-out is far longer than the host's.
    ASSERT_NO_FATAL_FAILURE(StartDaemon({"--answer-timeout-ms", "20000"}));
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  StartHost(check);
                  LinkDeviceManager::GetDeviceManager().GetDevice(0)->GetDaemonChannel()->SetRecvTimeout(
                      std::chrono::milliseconds(300));
                  Completion completion;
                  check.Eq(Send("silent", completion), 0, "send");
                  check.Eq(completion.calls.load(), 1, "callbacks");
                  check.Eq(completion.status, kLinkFailed, "status");
                  check.Eq(completion.result, 0ul, "result");
              }),
              "");
    EXPECT_NE(HostLog().find("[LINK]Daemon SendRecv time out. socketFd="), std::string::npos);
}

}  // namespace
