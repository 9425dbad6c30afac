// Both ends unlock their private key with the pass phrase the key manager
// decrypts from "service.pw" (made by the key tool): no other copy of the
// pass phrase exists in this process.
#include <openssl/ssl.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "link_comm_tls.h"
#include "link_loopback_fixture.h"
#include "qel_thread_manager.h"
#include "zok_cert_config.h"

using namespace LinkTest;

namespace {

// Blocks the key manager handed out and not yet given back, with what they held.
std::mutex g_outMutex;
std::set<char*> g_out;
std::atomic<int> g_handedOut{0};
std::atomic<int> g_matched{0};

// Passes the key manager's pass phrase through, noting each block.
char* KeyManagerPassWd(int& len, bool restore)
{
    char* block = Zok::QelThreadManager::GetDeviceManager().GetPassWdForLink(len, restore);
    if (block != nullptr) {
        std::lock_guard<std::mutex> lock(g_outMutex);
        g_out.insert(block);
        g_handedOut.fetch_add(1);
        if (len == static_cast<int>(strlen(kPassPhrase)) && memcmp(block, kPassPhrase, len) == 0 && block[len] == 0) {
            g_matched.fetch_add(1);
        }
    }
    return block;
}

void KeyManagerRelease(char* block, int len)
{
    {
        std::lock_guard<std::mutex> lock(g_outMutex);
        EXPECT_EQ(g_out.erase(block), 1u);
    }
    Zok::QelThreadManager::GetDeviceManager().DeInitEncryptString(block, len);
}

const LinkPassWdSource kRecordingSource = {KeyManagerPassWd, KeyManagerRelease};

class LinkKeyManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        CertDir& certs = CertDir::Get();
        const char* binDir = std::getenv("ZOK_TEST_BIN_DIR");
        std::string tool = std::string(binDir != nullptr ? binDir : ".") + "/qel_tool";
        std::string command = tool + " -a " + certs.certDir + "/service.ksfa -b " + certs.certDir +
                              "/service.ksfb -p " + kPassPhrase + " -o " + certs.certDir + "/service.pw > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        Zok::ZokCertConfig::GetInstance().Init(Zok::CERT_CHECK_HOST);
        Zok::QelThreadManager::GetDeviceManager().QelInit(0);
    }
    void TearDown() override { SetLinkPassWdSource(nullptr); }
};

}  // namespace

TEST_F(LinkKeyManagerTest, BothEndsUnlockTheirKeyWithTheKeyManagersPassPhrase)
{
    Listener listener;
    Bytes request = MakeRequest(Pio, 256, 11);
    DevApi::TargetTlsTy deviceTls;
    Background device([&] {
        ASSERT_EQ(listener.AcceptOne(), 0);
        int fd = listener.info.GetSocketFd();
        deviceTls = listener.info.TakeTlsInfo();
        Bytes got;
        EXPECT_EQ(DeviceReadRequest(listener.info, fd, &deviceTls.serverSsl, got), 0);
        EXPECT_EQ(got, request);
    });
    HostApi::HostSocketTy host("127.0.0.1", listener.port, 0, 0);
    ASSERT_EQ(host.ConnectClientStart(), 0);
    LinkBuffTy frame{request.data(), static_cast<int>(request.size())};
    ASSERT_EQ(host.ConnectSend(frame), 0);
    device.Join();
    // The context in use keeps no pointer to the released pass phrase.
    ASSERT_NE(deviceTls.serverCtx, nullptr);
    EXPECT_EQ(SSL_CTX_get_default_passwd_cb_userdata(deviceTls.serverCtx), nullptr);
    HostApi::HostTlsTy hostTls = host.ReleaseTls();
    ASSERT_NE(hostTls.tlsCtx, nullptr);
    EXPECT_EQ(SSL_CTX_get_default_passwd_cb_userdata(hostTls.tlsCtx), nullptr);
}

TEST_F(LinkKeyManagerTest, EveryPassPhraseBlockIsGivenBackBeforeTheSetUpReturns)
{
    SetLinkPassWdSource(&kRecordingSource);
    Listener listener;
    std::atomic<int> accepted{1};
    std::atomic<int> outAfterAccept{-1};
    Background device([&] {
        accepted.store(listener.AcceptOne());
        std::lock_guard<std::mutex> lock(g_outMutex);
        outAfterAccept.store(static_cast<int>(g_out.size()));
    });
    HostApi::HostSocketTy host("127.0.0.1", listener.port, 0, 0);
    ASSERT_EQ(host.ConnectClientStart(), 0);
    {
        std::lock_guard<std::mutex> lock(g_outMutex);
        EXPECT_TRUE(g_out.empty());
    }
    device.Join();
    EXPECT_EQ(accepted.load(), 0);
    EXPECT_EQ(outAfterAccept.load(), 0);
    // One key load per end, each with the pass phrase the key tool encrypted.
    EXPECT_EQ(g_handedOut.load(), 2);
    EXPECT_EQ(g_matched.load(), 2);
}
