// Test fixture around the test daemon: a fresh configuration folder, the
// daemon's port, and one exchange per fresh connection as the host does it.
// With TLS, the folder gets a certificate directory from the test PKI and a
// key store made with the key tool, which also encrypts the IP white list.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link_test_client.h"
#include "link_test_daemon_process.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace ZokTest {

// Results of the test daemon: "zok" and the message's arrival number.
constexpr uint64_t kTestDaemonResultBase = 0x7A6F6B0000000000ULL;
// Long enough for any answer the daemon gives at once.
constexpr int kAnswerWaitMs = 5000;

class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = FreePort();
        config = {{"listen_ip", "127.0.0.1"},
                  {"communication_port", port},
                  {"target_tls_switch", 0},
                  {"ip_white_list_switch", 0}};
    }
    void WriteConfig() { dir.Write("zok_offload.conf", config.dump()); }
    // A port found free can be taken by a parallel test before the daemon
    // binds it: that only costs another pick.
    void StartDaemon(const std::vector<std::string>& options = {})
    {
        constexpr int kPortPicks = 3;
        for (int pick = 1; pick < kPortPicks; ++pick) {
            WriteConfig();
            if (daemon.Start(options)) {
                return;
            }
            if (daemon.ServiceLog().find("Address already in use") == std::string::npos) {
                break;
            }
            port = FreePort();
            config["communication_port"] = port;
        }
        WriteConfig();
        ASSERT_TRUE(daemon.Start(options)) << daemon.ServiceLog();
    }

    // Connects to the daemon, with the handshake when TLS is in use.
    bool Connect(LinkTestClient& client, const std::string& bindIp = "127.0.0.1")
    {
        return client.Connect(port, bindIp, tls.get());
    }

    // Waits until the daemon has read everything the client sent.
    bool WaitUntilRead(const LinkTestClient& client)
    {
        return WaitUntilServerRead(client.LocalPort(), port, kAnswerWaitMs);
    }

    // Waits until the daemon's service log holds `line` (from offset `from` on).
    bool WaitForLogLine(const std::string& line, size_t from = 0, int timeoutMs = kAnswerWaitMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (daemon.ServiceLog().find(line, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            usleep(2000);
        }
        return true;
    }

    // Sends one request on a fresh connection from bindIp and reads the answer.
    LinkTestClient::Read Exchange(const std::vector<uint8_t>& frame, LinkAnswer& answer, LinkTestClient& client,
                                  const std::string& bindIp = "127.0.0.1")
    {
        if (!Connect(client, bindIp) || !client.Send(frame)) {
            return LinkTestClient::Read::Closed;
        }
        return client.ReadAnswer(answer, kAnswerWaitMs);
    }

    // Mutual TLS: the daemon's certificate directory (its configuration
    // folder) with an encrypted key, the key store and the pass-phrase file,
    // and the client's certificate files.
    void UseTls()
    {
        const std::string passPhrase = "link-test-pass";
        WriteCertDir(dir.Path(), pki.server, pki.ca.Cert().certPem, "", passPhrase);
        ASSERT_EQ(KeyTool(passPhrase, "service.pw"), 0);
        tls = std::make_unique<ClientTls>(ClientTls{dir.Write("client/client.crt", pki.client.certPem),
                                                    dir.Write("client/client.key", pki.client.keyPem),
                                                    dir.File("ca.crt")});
        config["target_tls_switch"] = 1;
    }

    // The white-list file holding text, encrypted under the daemon's key store.
    int WriteWhiteList(const std::string& text) { return KeyTool(text, "ip_white_list"); }

    // The key tool: opens (or creates) the key store of the configuration
    // folder and writes text, encrypted, to the file. Its exit status.
    int KeyTool(const std::string& text, const std::string& file)
    {
        const char* binDir = std::getenv("ZOK_TEST_BIN_DIR");
        std::string tool = std::string(binDir != nullptr ? binDir : ".") + "/qel_tool";
        std::string ksfa = dir.File("service.ksfa");
        std::string ksfb = dir.File("service.ksfb");
        std::string out = dir.File(file);
        pid_t pid = fork();
        if (pid == 0) {
            execl(tool.c_str(), tool.c_str(), "-a", ksfa.c_str(), "-b", ksfb.c_str(), "-p", text.c_str(), "-o",
                  out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The daemon logs every line, so tests can assert debug lines too.
    ScopedEnv logLevel{"ZOK_LOG_LEVEL", "DEBUG"};
    TempDir dir;
    int port = 0;
    nlohmann::json config;
    TestPki pki;
    std::unique_ptr<ClientTls> tls;
    TestDaemon daemon{dir.Path()};
};

}  // namespace ZokTest
