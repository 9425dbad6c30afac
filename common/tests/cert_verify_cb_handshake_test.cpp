// TLS 1.3 handshakes on loopback with the peer-verification callback, set up
// as the links set up their contexts. The device end ("tls_server" thread)
// takes its files from the certificate configuration; the host end
// ("tls_client" thread) presents the certificate under test. Both ends share
// the process's one certificate configuration, so the host end uses OpenSSL's
// own verification unless a test puts the callback on both ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "cert_test_env.h"
#include "cert_verify_cb.h"
#include "zok_cert_config.h"

namespace {

using Zok::CertVerifyCb;
using Zok::ZokCertConfig;
using ZokTest::CertTestEnv;
using ZokTest::PemCert;
using ZokTest::ReadFile;

// As the links configure it.
constexpr int kVerifyDepth = 10;
// No handshake of these tests takes this long; a hang fails instead of blocking.
constexpr int kSocketTimeoutSeconds = 5;
// Sent by the device end once its handshake is done, so the host end learns
// whether the device accepted it (TLS 1.3 finishes the client first).
constexpr char kReadyByte = 'k';

// OpenSSL's verification error codes the callback reports.
constexpr int kErrNotYetValid = 9;
constexpr int kErrCertExpired = 10;
constexpr int kErrCrlExpired = 12;
constexpr int kErrUnknownIssuer = 20;
constexpr int kErrRevoked = 23;

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Files of one end; an empty cert means the end presents none.
struct Side {
    std::string cert;
    std::string key;
    std::string ca;
    std::string passPhrase;
    bool verifyCallback = true;
};

CtxPtr MakeContext(bool server, const Side& side)
{
    CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
        return nullptr;
    }
    // The device end also refuses a host without a certificate.
    int mode = server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER;
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
    if (side.verifyCallback) {
        SSL_CTX_set_cert_verify_callback(ctx.get(), CertVerifyCb::VerifyPeerCert, nullptr);
    }
    SSL_CTX_set_verify_depth(ctx.get(), kVerifyDepth);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<char*>(side.passPhrase.c_str()));
    if (SSL_CTX_load_verify_locations(ctx.get(), side.ca.c_str(), nullptr) != 1) {
        return nullptr;
    }
    if (!side.cert.empty() &&
        (SSL_CTX_use_certificate_file(ctx.get(), side.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx.get(), side.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        return nullptr;
    }
    return ctx;
}

void SetTimeouts(int fd)
{
    timeval timeout{kSocketTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

struct Outcome {
    bool contextsBuilt = false;
    bool serverAccepted = false;
    bool clientConnected = false;
};

void RunServer(SSL_CTX* ctx, int listener, bool& accepted)
{
    pthread_setname_np(pthread_self(), "tls_server");
    Fd fd(accept(listener, nullptr, nullptr));
    if (fd.Get() < 0) {
        return;
    }
    SetTimeouts(fd.Get());
    SslPtr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd.Get());
    accepted = SSL_accept(ssl.get()) == 1 && SSL_write(ssl.get(), &kReadyByte, 1) == 1;
    if (accepted) {
        SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
}

void RunClient(SSL_CTX* ctx, int port, bool& connected)
{
    pthread_setname_np(pthread_self(), "tls_client");
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    SetTimeouts(fd.Get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return;
    }
    SslPtr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd.Get());
    char byte = 0;
    connected = SSL_connect(ssl.get()) == 1 && SSL_read(ssl.get(), &byte, 1) == 1 && byte == kReadyByte;
    ERR_clear_error();
}

Outcome Handshake(const Side& server, const Side& client)
{
    Outcome outcome;
    CtxPtr serverCtx = MakeContext(true, server);
    CtxPtr clientCtx = MakeContext(false, client);
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (serverCtx == nullptr || clientCtx == nullptr ||
        bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.Get(), 1) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ERR_clear_error();
        return outcome;
    }
    outcome.contextsBuilt = true;
    std::thread serverThread(RunServer, serverCtx.get(), listener.Get(), std::ref(outcome.serverAccepted));
    std::thread clientThread(RunClient, clientCtx.get(), ntohs(address.sin_port), std::ref(outcome.clientConnected));
    clientThread.join();
    serverThread.join();
    return outcome;
}

const char* const kLiveFiles[] = {"service.crt", "service.prvk", "ca.crt", "ca.crl"};

class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.Reset();
        peerDir = peerRoot.MakeDir("peer");
    }

    // The device end as the target link builds it.
    Side Device() const
    {
        const ZokCertConfig& config = ZokCertConfig::GetInstance();
        return Side{config.GetCertPath(false), config.GetCertKeyPath(false), config.GetCaCertPath(false), "", true};
    }

    // The host end presenting cert, trusting the test CA.
    Side Host(const PemCert& cert, const std::string& passPhrase = "") const
    {
        std::string certFile = peerRoot.Write("peer/host.crt", cert.certPem);
        std::string keyFile = peerRoot.Write("peer/host.prvk", cert.KeyPem(passPhrase));
        std::string caFile = peerRoot.Write("peer/ca.crt", env.Pki().ca.Cert().certPem);
        return Side{certFile, keyFile, caFile, passPhrase, false};
    }

    // The host end that verifies the device with the callback too.
    Side CheckingHost(const PemCert& cert) const
    {
        Side host = Host(cert);
        host.verifyCallback = true;
        return host;
    }

    Outcome Run(const Side& device, const Side& host)
    {
        env.Mark();
        Outcome outcome = Handshake(device, host);
        log = env.Since();
        EXPECT_TRUE(outcome.contextsBuilt);
        return outcome;
    }

    // Lines of one end's thread.
    size_t Count(const std::string& thread, const std::string& level, const std::string& needle) const
    {
        size_t count = 0;
        for (const std::string& line : CertTestEnv::Lines(log, level, needle)) {
            count += line.find("[" + thread + "]") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Every backup copy differs from the live file and is listed, so any
    // restore would show in the live files.
    void OfferDifferentBackups()
    {
        auto& pki = env.Pki();
        // An older list that does not yet name the revoked certificate.
        ZokTest::WriteCertDir(env.BakDir(), pki.client, pki.otherCa.Cert().certPem, pki.ca.Crl({}));
        ZokTest::WriteBackup(env.BakDir(), env.BakDir(), env.CertList(),
                             {"service.crt", "service.prvk", "ca.crt", "ca.crl"});
    }

    std::map<std::string, std::string> LiveFiles() const
    {
        std::map<std::string, std::string> files;
        for (const char* name : kLiveFiles) {
            files[name] = ReadFile(env.CertFile(name));
        }
        return files;
    }

    CertTestEnv& env = CertTestEnv::Get();
    ZokTest::TempDir peerRoot;
    std::string peerDir;
    std::string log;
};

TEST_F(HandshakeTest, ValidChainIsAcceptedWithTheRevocationList)
{
    Outcome outcome = Run(Device(), CheckingHost(env.Pki().client));
    EXPECT_TRUE(outcome.serverAccepted);
    EXPECT_TRUE(outcome.clientConnected);
    for (const char* thread : {"tls_server", "tls_client"}) {
        SCOPED_TRACE(thread);
        EXPECT_EQ(Count(thread, "info", "Verify peer cert begin"), 1u) << log;
        EXPECT_EQ(Count(thread, "debug", "arg null, maybe no crl file exists"), 1u);
        EXPECT_EQ(Count(thread, "info", "cert get X509 crl struct success."), 1u);
        EXPECT_EQ(Count(thread, "info", "Cert verify success."), 1u);
        EXPECT_EQ(Count(thread, "info", "verify cert succeed."), 1u);
        EXPECT_EQ(Count(thread, "error", ""), 0u);
    }
}

TEST_F(HandshakeTest, ValidChainIsAcceptedWithoutARevocationList)
{
    unlink(env.CertFile("ca.crl").c_str());
    unlink(env.BakFile("ca.crl").c_str());
    Outcome outcome = Run(Device(), Host(env.Pki().client, "host pass phrase"));
    EXPECT_TRUE(outcome.serverAccepted);
    EXPECT_TRUE(outcome.clientConnected);
    EXPECT_EQ(Count("tls_server", "warning", "root crl File is not existed : "), 2u) << log;
    EXPECT_EQ(Count("tls_server", "error", "Failed to restore the backup file ca.crl"), 1u);
    EXPECT_EQ(Count("tls_server", "info", "Verify peer cert, without crl list"), 1u);
    EXPECT_EQ(Count("tls_server", "info", "cert verify cert success."), 1u);
}

struct RefusalCase {
    const char* what;
    // Peer certificate of the test PKI.
    PemCert ZokTest::TestPki::*peer;
    bool withCrl;
    bool expiredCrl;
    int opensslError;
    // Line that must appear in the refusing end's log.
    std::string detail;
};

// Each refused host: the device end's callback logs the code and the reason,
// and none of the device's own files is taken from the (different) backups.
TEST_F(HandshakeTest, BadHostCertificatesAreRefusedWithoutRestore)
{
    using ZokTest::TestPki;
    const RefusalCase cases[] = {
        {"expired, list present", &TestPki::expired, true, false, kErrCertExpired, ""},
        {"expired, no list", &TestPki::expired, false, false, kErrCertExpired, "certficate has been expired."},
        {"not yet valid, no list", &TestPki::notYetValid, false, false, kErrNotYetValid, ""},
        {"other CA, list present", &TestPki::foreign, true, false, kErrUnknownIssuer, ""},
        {"other CA, no list", &TestPki::foreign, false, false, kErrUnknownIssuer, ""},
        {"revoked", &TestPki::revoked, true, false, kErrRevoked, ""},
        {"valid, list expired", &TestPki::client, true, true, kErrCrlExpired, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        env.Reset();
        if (c.expiredCrl) {
            ZokTest::WriteCertDir(env.CertDir(), env.Pki().server, env.Pki().ca.Cert().certPem, env.Pki().expiredCrl);
        }
        if (!c.withCrl) {
            unlink(env.CertFile("ca.crl").c_str());
        }
        OfferDifferentBackups();
        if (!c.withCrl) {
            // Without a list of its own the device takes the listed backup list,
            // which names nothing: the peer is judged without revocation.
            unlink(env.BakFile("ca.crl").c_str());
        }
        std::map<std::string, std::string> before = LiveFiles();

        Outcome outcome = Run(Device(), Host(env.Pki().*c.peer));
        EXPECT_FALSE(outcome.serverAccepted);
        EXPECT_FALSE(outcome.clientConnected);
        const std::string code = "-105";
        if (c.withCrl) {
            EXPECT_EQ(Count("tls_server", "error", "verify cert file failed, openssl ret " + std::to_string(c.opensslError)),
                      1u)
                << log;
            EXPECT_EQ(Count("tls_server", "error", "Process cert failed, ret= " + code), 1u);
        } else {
            EXPECT_EQ(Count("tls_server", "warning",
                            " openssl verify cert file failed, ret " + std::to_string(c.opensslError)),
                      1u)
                << log;
            EXPECT_EQ(Count("tls_server", "error", "process cert failed, ret ." + code), 1u);
        }
        if (!c.detail.empty()) {
            EXPECT_EQ(Count("tls_server", "error", c.detail), 1u);
        } else {
            EXPECT_EQ(Count("tls_server", "", "certficate has been expired."), 0u);
        }
        EXPECT_EQ(Count("tls_server", "error",
                        "ERROR : CertVerify failed! TLSCertVerifyCallback ret : " + code + ". Please check CA."),
                  1u);
        if (c.withCrl) {
            EXPECT_EQ(Count("tls_server", "", "Failed to restore"), 0u);
        }
        EXPECT_EQ(LiveFiles(), before);
    }
}

// A link retries a failed handshake with the restore flag set. The device's own
// files all load, so nothing is rolled back, and a revoked host stays out on
// every later try (an older backup list would not name it).
TEST_F(HandshakeTest, RetryAfterARefusedPeerRestoresNothing)
{
    OfferDifferentBackups();
    std::map<std::string, std::string> before = LiveFiles();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const ZokCertConfig& config = ZokCertConfig::GetInstance();
        bool restore = attempt > 0;
        Side device{config.GetCertPath(restore), config.GetCertKeyPath(restore), config.GetCaCertPath(restore), "",
                    true};
        EXPECT_FALSE(config.GetCaCrlPath(restore).empty());
        Outcome outcome = Run(device, Host(env.Pki().revoked));
        EXPECT_FALSE(outcome.serverAccepted);
        EXPECT_EQ(Count("tls_server", "error", "verify cert file failed, openssl ret 23"), 1u) << log;
        EXPECT_EQ(LiveFiles(), before);
    }
}

TEST_F(HandshakeTest, HostWithoutCertificateIsRefusedBeforeTheCallback)
{
    Side host = CheckingHost(env.Pki().client);
    host.cert.clear();
    Outcome outcome = Run(Device(), host);
    EXPECT_FALSE(outcome.serverAccepted);
    EXPECT_FALSE(outcome.clientConnected);
    EXPECT_EQ(Count("tls_server", "", "Verify peer cert begin"), 0u) << log;
    // The host end verified the device before it was refused.
    EXPECT_EQ(Count("tls_client", "info", "verify cert succeed."), 1u);
}

// The host end refuses a device whose certificate has expired.
TEST_F(HandshakeTest, HostRefusesAnExpiredDeviceCertificate)
{
    auto& pki = env.Pki();
    ZokTest::WriteCertDir(env.CertDir(), pki.expired, pki.ca.Cert().certPem, pki.crl);
    Outcome outcome = Run(Device(), CheckingHost(pki.client));
    EXPECT_FALSE(outcome.clientConnected);
    EXPECT_FALSE(outcome.serverAccepted);
    EXPECT_EQ(Count("tls_client", "error", "verify cert file failed, openssl ret 10"), 1u) << log;
    EXPECT_EQ(Count("tls_client", "error", "ERROR : CertVerify failed! TLSCertVerifyCallback ret : -105"), 1u);
}

// The device's own list does not load: it is restored from the listed backup
// and the peer is judged with it.
TEST_F(HandshakeTest, BrokenOwnListIsRestoredAndUsed)
{
    auto& pki = env.Pki();
    std::ofstream(env.CertFile("ca.crl"), std::ios::trunc) << "not a list";
    Outcome outcome = Run(Device(), Host(pki.client));
    EXPECT_TRUE(outcome.serverAccepted);
    EXPECT_TRUE(outcome.clientConnected);
    EXPECT_EQ(Count("tls_server", "warning", "load crl file failed, file ."), 1u) << log;
    EXPECT_EQ(Count("tls_server", "info", "Cert verify success."), 1u);
    EXPECT_EQ(ReadFile(env.CertFile("ca.crl")), pki.crl);

    // The restored list names the revoked host.
    Outcome revoked = Run(Device(), Host(pki.revoked));
    EXPECT_FALSE(revoked.serverAccepted);
    EXPECT_EQ(Count("tls_server", "error", "verify cert file failed, openssl ret 23"), 1u);
}

// A broken list without a usable backup is not treated like a missing one.
TEST_F(HandshakeTest, BrokenOwnListWithoutBackupRefusesEveryPeer)
{
    std::ofstream(env.CertFile("ca.crl"), std::ios::trunc) << "not a list";
    ZokTest::WriteCertList(env.CertList(), {{"ca.crl", std::string(64, '0')}});
    Outcome outcome = Run(Device(), Host(env.Pki().client));
    EXPECT_FALSE(outcome.serverAccepted);
    EXPECT_EQ(Count("tls_server", "warning", "load crl file failed, file ."), 2u) << log;
    EXPECT_EQ(Count("tls_server", "error", "Process cert failed, ret= -101"), 1u);
    EXPECT_EQ(Count("tls_server", "error", "TLSCertVerifyCallback ret : -101. Please check CA."), 1u);
    EXPECT_EQ(ReadFile(env.CertFile("ca.crl")), "not a list");
}

// Handshakes at the same time each add the list to their own context only.
TEST_F(HandshakeTest, ConcurrentHandshakesAreJudgedEachOnItsOwn)
{
    // Pairs of a valid and a revoked host.
    constexpr int kPairs = 4;
    Side valid = Host(env.Pki().client);
    ZokTest::TempDir otherPeer;
    Side revoked{otherPeer.Write("host.crt", env.Pki().revoked.certPem),
                 otherPeer.Write("host.prvk", env.Pki().revoked.keyPem), valid.ca, "", false};
    Side device = Device();
    std::vector<Outcome> outcomes(2 * kPairs);
    std::vector<std::thread> runs;
    for (int i = 0; i < 2 * kPairs; ++i) {
        runs.emplace_back([&, i] { outcomes[i] = Handshake(device, i % 2 == 0 ? valid : revoked); });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    for (int i = 0; i < 2 * kPairs; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(outcomes[i].contextsBuilt);
        EXPECT_EQ(outcomes[i].serverAccepted, i % 2 == 0);
        EXPECT_EQ(outcomes[i].clientConnected, i % 2 == 0);
    }
}

TEST(VerifyPeerCert, NullStoreContextIsRefused)
{
    CertTestEnv& env = CertTestEnv::Get();
    env.Mark();
    EXPECT_EQ(CertVerifyCb::VerifyPeerCert(nullptr, nullptr), 0);
    std::string log = env.Since();
    EXPECT_EQ(CertTestEnv::Lines(log, "error", "Invalid input arguement: x509StoreCtrl==nullptr, failed").size(), 1u);
    EXPECT_EQ(CertTestEnv::Lines(log, "", "verify cert begin.").size(), 0u);
}

}  // namespace
