// Each end keeps its TLS context between connections while the files it was
// built from stay the same; a replaced certificate, key, CA, pass-phrase or
// key-store file takes effect at the next connection; peers refused by the
// revocation list leave nothing behind in the kept context.
//
// The tests change the process's one certificate directory, so they live in a
// program of their own and put every file back before each test.
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "link_comm_tls.h"
#include "link_loopback_fixture.h"
#include "link_tls_ctx_cache.h"

using namespace LinkTest;

namespace {

std::atomic<int>& g_loads = CountingPassPhrase::Loads();
std::atomic<int>& g_out = CountingPassPhrase::Out();

// Replaces a file of the certificate directory the way an operator's tool
// does: a new file renamed over the old one.
void Replace(const std::string& name, const std::string& text)
{
    const std::string& dir = CertDir::Get().certDir;
    std::string fresh = dir + "/." + name + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(fresh.c_str(), 0600);
    ASSERT_EQ(rename(fresh.c_str(), (dir + "/" + name).c_str()), 0) << name;
}

std::string PeerName(SSL* ssl)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    X509* peer = SSL_get1_peer_certificate(ssl);
#else
    X509* peer = SSL_get_peer_certificate(ssl);
#endif
    if (peer == nullptr) {
        return "";
    }
    char name[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof(name));
    X509_free(peer);
    return name;
}

// Revocation lists held by the context's certificate store.
int CrlsIn(SSL_CTX* ctx)
{
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    int crls = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        crls += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_CRL ? 1 : 0;
    }
    return crls;
}

// One connection from a host socket to a device listener, both ends' TLS state kept.
struct Connection {
    Connection()
    {
        Listener listener;
        Background accepting([&] {
            deviceResult = listener.AcceptOne();
            deviceFd = listener.info.socketFd.exchange(-1);
            device = listener.info.TakeTlsInfo();
        });
        HostApi::HostSocketTy socket("127.0.0.1", listener.port, 0, 0);
        socket.SetHandshakeTimeout(kShortHandshake);
        hostResult = socket.ConnectClientStart();
        accepting.Join();
        host = socket.ReleaseTls();
        hostFd = socket.ReleaseFd();
    }
    ~Connection()
    {
        host.Free();
        device.Free();
        for (int fd : {hostFd, deviceFd}) {
            if (fd != -1) {
                close(fd);
            }
        }
    }
    bool Ok() const { return hostResult == 0 && deviceResult == 0; }

    int hostResult = -1;
    int deviceResult = -1;
    int hostFd = -1;
    int deviceFd = -1;
    HostApi::HostTlsTy host;
    DevApi::TargetTlsTy device;
};

class LinkTlsCtxCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        CertDir& certs = CertDir::Get();
        Replace("service.crt", certs.pki.server.certPem);
        Replace("service.prvk", certs.pki.server.KeyPem(kPassPhrase));
        Replace("ca.crt", certs.caPem);
        Replace("ca.crl", certs.pki.crl);
        // A new source also drops what earlier tests kept.
        SetLinkPassWdSource(&CountingPassPhrase::Source());
        g_loads.store(0);
    }
    void TearDown() override
    {
        EXPECT_EQ(g_out.load(), 0) << "a pass phrase was not released";
        SetLinkPassWdSource(nullptr);
    }
};

}  // namespace

TEST_F(LinkTlsCtxCacheTest, EachEndBuildsItsContextOnceWhileItsFilesStayTheSame)
{
    Connection first;
    ASSERT_TRUE(first.Ok());
    Connection second;
    ASSERT_TRUE(second.Ok());
    EXPECT_EQ(first.host.tlsCtx, second.host.tlsCtx);
    EXPECT_EQ(first.device.serverCtx, second.device.serverCtx);
    // One key load per end, for both connections.
    EXPECT_EQ(g_loads.load(), 2);
}

TEST_F(LinkTlsCtxCacheTest, ChangedPassPhraseOrKeyStoreFileRebuildsBothContexts)
{
    for (const char* name : {"service.pw", "service.ksfa", "service.ksfb"}) {
        Connection before;
        ASSERT_TRUE(before.Ok()) << name;
        int loads = g_loads.load();
        Replace(name, std::string("rewritten ") + name);
        Connection after;
        ASSERT_TRUE(after.Ok()) << name;
        EXPECT_EQ(g_loads.load(), loads + 2) << name;
        EXPECT_NE(after.host.tlsCtx, before.host.tlsCtx) << name;
        EXPECT_NE(after.device.serverCtx, before.device.serverCtx) << name;
    }
}

TEST_F(LinkTlsCtxCacheTest, ReplacedCertificateAndKeyAreShownAtTheNextConnection)
{
    CertDir& certs = CertDir::Get();
    Connection before;
    ASSERT_TRUE(before.Ok());
    EXPECT_EQ(PeerName(before.host.tlsSsl), "zok-server");
    ZokTest::CertSpec spec;
    spec.commonName = "zok-renewed";
    ZokTest::PemCert renewed = certs.pki.ca.Issue(spec);
    Replace("service.crt", renewed.certPem);
    Replace("service.prvk", renewed.KeyPem(kPassPhrase));
    Connection after;
    ASSERT_TRUE(after.Ok());
    // Both ends present the new certificate: each sees it as its peer's.
    EXPECT_EQ(PeerName(after.host.tlsSsl), "zok-renewed");
    EXPECT_EQ(PeerName(after.device.serverSsl), "zok-renewed");
}

TEST_F(LinkTlsCtxCacheTest, ReplacedCaOrKeyDecidesTheNextConnection)
{
    CertDir& certs = CertDir::Get();
    struct Case {
        const char* what;
        const char* name;
        std::string replacement;
        std::string original;
    };
    const Case cases[] = {
        {"CA of another authority", "ca.crt", certs.pki.otherCa.Cert().certPem, certs.caPem},
        {"key of another certificate", "service.prvk", certs.pki.client.KeyPem(kPassPhrase),
         certs.pki.server.KeyPem(kPassPhrase)},
    };
    for (const Case& c : cases) {
        Connection before;
        ASSERT_TRUE(before.Ok()) << c.what;
        Replace(c.name, c.replacement);
        {
            Connection refused;
            EXPECT_EQ(refused.hostResult, HostApi::HOST_SOCKET_CONNECT_FAIL) << c.what;
            EXPECT_NE(refused.deviceResult, 0) << c.what;
        }
        Replace(c.name, c.original);
        Connection again;
        EXPECT_TRUE(again.Ok()) << c.what;
    }
}

TEST_F(LinkTlsCtxCacheTest, RefusedPeerLeavesNoRevocationListInTheKeptContext)
{
    CertDir& certs = CertDir::Get();
    Connection first;
    ASSERT_TRUE(first.Ok());
    for (int attempt = 0; attempt < 3; ++attempt) {
        Listener listener;
        std::atomic<int> result{0};
        Background device([&] { result.store(listener.AcceptOne()); });
        RawTlsPeer::Options revoked;
        revoked.certPem = certs.pki.revoked.certPem;
        revoked.keyPem = certs.pki.revoked.keyPem;
        revoked.caPem = certs.caPem;
        RawTlsPeer client(revoked);
        EXPECT_FALSE(client.Connect(listener.port));
        client.Close();
        device.Join();
        EXPECT_EQ(result.load(), DevApi::TARGET_SOCKET_FAIL);
    }
    Connection later;
    ASSERT_TRUE(later.Ok());
    ASSERT_EQ(later.device.serverCtx, first.device.serverCtx);
    ASSERT_EQ(later.host.tlsCtx, first.host.tlsCtx);
    EXPECT_EQ(CrlsIn(later.device.serverCtx), 0);
    EXPECT_EQ(CrlsIn(later.host.tlsCtx), 0);
}
