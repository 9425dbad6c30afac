// Loopback fixture for the link's socket layers: one certificate directory
// shared by both ends of this process (the certificate serves as server and
// client), a listening device socket on a free port, frame makers and whole
// frame readers for both ends, and a raw OpenSSL peer that plays a client or
// server the link code would never be.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_socket.h"
#include "link_comm_socket.h"
#include "link_comm_tls.h"
#include "link_target_socket.h"
#include "temp_dir.h"
#include "zok_common_config.h"
#include "test_pki.h"

namespace LinkTest {

using namespace Zok::Offload::Socket;
namespace DevApi = Zok::Offload::Socket::Device::Api::V1;
namespace HostApi = Zok::Offload::Socket::Host::Api::V1;

// Pass phrase of the service key in the fixture's certificate directory.
constexpr const char* kPassPhrase = "link-loopback-pass";
// Handshake limit of tests that expect a refusal or a silent peer.
constexpr std::chrono::milliseconds kShortHandshake{300};

using Bytes = std::vector<uint8_t>;

// Process-wide: the certificate configuration resolves its directory once.
struct CertDir {
    ZokTest::TempDir dir;
    ZokTest::TestPki pki;
    std::string certDir;
    std::string caPem;

    CertDir()
    {
        certDir = dir.MakeDir("cert");
        caPem = pki.ca.Cert().certPem;
        ZokTest::WriteCertDir(certDir, pki.server, caPem, pki.crl, kPassPhrase);
        dir.MakeDir("cert-bak");
        dir.Write("conf/cert_list", "{}");
        dir.Write("conf/zok_user.conf", "{\"cert_path\": \"" + certDir + "\"}");
        dir.Write("conf/zok_offload.conf", "{\"cert_path\": \"" + certDir + "\"}");
        setenv("ZOK_CONFIG_PATH", dir.File("conf").c_str(), 1);
        EXPECT_TRUE(Zok::ZokCommonConfigInit(
            static_cast<Zok::ZokConfigReadMode>(Zok::CONFIG_READ_HOST | Zok::CONFIG_READ_DAEMON)));
    }

    static CertDir& Get()
    {
        static CertDir instance;
        return instance;
    }

    // Writes a PEM text into the scratch folder and returns its path.
    std::string Pem(const std::string& name, const std::string& text) const { return dir.Write("pem/" + name, text); }
};

// A pass-phrase source that hands out kPassPhrase and counts the key loads
// and the pass phrases not yet released.
struct CountingPassPhrase {
    static std::atomic<int>& Loads()
    {
        static std::atomic<int> loads{0};
        return loads;
    }
    static std::atomic<int>& Out()
    {
        static std::atomic<int> out{0};
        return out;
    }
    static const LinkPassWdSource& Source()
    {
        static const LinkPassWdSource source = {Get, Release};
        return source;
    }

private:
    static char* Get(int& len, bool)
    {
        len = static_cast<int>(strlen(kPassPhrase));
        char* buf = static_cast<char*>(calloc(static_cast<size_t>(len) + 1, 1));
        memcpy(buf, kPassPhrase, static_cast<size_t>(len));
        Out().fetch_add(1);
        Loads().fetch_add(1);
        return buf;
    }
    static void Release(char* passWd, int len)
    {
        EXPECT_EQ(len, static_cast<int>(strlen(kPassPhrase)));
        memset(passWd, 0, static_cast<size_t>(len));
        free(passWd);
        Out().fetch_sub(1);
    }
};

// A request frame of the operation with a payload of `len` bytes, filled
// with a pattern that tells frames and positions apart.
inline Bytes MakeRequest(uint16_t opCode, uint32_t len, uint8_t seed)
{
    LinkReqHead* req = LinkReqHead::CreateSocketReq(opCode, static_cast<int>(len), reinterpret_cast<void*>(0x1000u + seed),
                                                    opCode == Pio ? kLinkReqFlagAck : 0);
    for (uint32_t i = 0; i < len; ++i) {
        req->Payload()[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    }
    if (opCode == DmaRead || opCode == DmaWrite) {
        req->Dma()->SetLength(opCode == DmaRead ? kLinkMaxDmaLen : len - LinkDmaDesc::kSize);
        req->Dma()->SetCount(opCode == DmaRead ? 0 : len - LinkDmaDesc::kSize);
        req->Dma()->SetDevAddr(0xABCDEF00u + seed);
    }
    Bytes bytes(req->raw, req->raw + LinkReqHead::kSize + len);
    LinkReqHead::DestroySocketReq(req);
    return bytes;
}

// One request of every operation; the writes carry no data, some data and the most data.
inline std::vector<Bytes> RequestsOfEveryOperation()
{
    return {
        MakeRequest(Pio, 256, 1),
        MakeRequest(DmaRead, 24, 2),
        MakeRequest(DmaWrite, 24, 3),
        MakeRequest(DmaWrite, 24 + 4097, 4),
        MakeRequest(DmaWrite, LinkReqHead::kMaxDmaWriteLen, 5),
        MakeRequest(GetQueue, 256, 6),
        MakeRequest(PutQueue, 256, 7),
    };
}

// Status answers and data answers up to the largest a read may return.
inline std::vector<Bytes> AnswersOfEveryKind()
{
    std::vector<Bytes> answers;
    LinkRespHead* status = LinkRespHead::CreateSocketResp(0x0102030405060708ul, 0xFFFF, reinterpret_cast<void*>(0x77));
    answers.emplace_back(status->raw, status->raw + LinkRespHead::kSize);
    LinkRespHead::DestroySocketResp(status);
    for (int len : {0, 1, 65536, static_cast<int>(kLinkMaxDmaLen)}) {
        LinkRespHead* data = LinkRespHead::CreateSocketResp(len, reinterpret_cast<void*>(0x88));
        for (int i = 0; i < len; ++i) {
            data->Data()[i] = static_cast<uint8_t>(i * 13 + len);
        }
        answers.emplace_back(data->raw, data->raw + LinkRespHead::kSize + len);
        LinkRespHead::DestroySocketResp(data);
    }
    return answers;
}

inline bool WaitReadable(int fd, int timeoutMs)
{
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, timeoutMs) == 1;
}

inline bool WaitWritable(int fd, int timeoutMs)
{
    pollfd pfd{fd, POLLOUT, 0};
    return poll(&pfd, 1, timeoutMs) == 1;
}

// Waits until the connection of the sending descriptor is backed up: its
// peer's receive buffer is full and more bytes wait in its own send queue
// than a handshake leaves there, so a writer on it now meets a full socket.
// False after 10 s (or for -1).
inline bool WaitUntilBackedUp(const std::atomic<int>& senderFd)
{
    constexpr int kBackedUpBytes = 64 * 1024;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int fd = senderFd.load();
        int queued = 0;
        if (fd != -1 && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > kBackedUpBytes) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Reads `want` bytes through a device socket (daemon form); the last code on failure.
inline int DeviceReadExact(DevApi::TargetSocketTy& info, int fd, SSL** ssl, Bytes& into, size_t want)
{
    into.clear();
    Bytes room(want);
    while (into.size() < want) {
        // Bytes already decrypted inside the session do not make the descriptor readable.
        bool buffered = ssl != nullptr && *ssl != nullptr && SSL_pending(*ssl) > 0;
        if (!buffered && !WaitReadable(fd, 5000)) {
            return -100;
        }
        LinkBuffTy buf{room.data(), static_cast<int>(want - into.size())};
        unsigned got = 0;
        int ret = DevApi::TargetConnectRead(info, fd, ssl, buf, &got);
        if (ret != 0) {
            return ret;
        }
        into.insert(into.end(), room.data(), room.data() + got);
    }
    return 0;
}

// Reads one whole request frame sized by its head.
inline int DeviceReadRequest(DevApi::TargetSocketTy& info, int fd, SSL** ssl, Bytes& frame)
{
    Bytes head;
    int ret = DeviceReadExact(info, fd, ssl, head, LinkReqHead::kSize);
    if (ret != 0) {
        return ret;
    }
    int size = reinterpret_cast<const LinkReqHead*>(head.data())->GetSize();
    if (size < 0) {
        return -101;
    }
    Bytes rest;
    ret = DeviceReadExact(info, fd, ssl, rest, static_cast<size_t>(size) - LinkReqHead::kSize);
    frame = head;
    frame.insert(frame.end(), rest.begin(), rest.end());
    return ret;
}

// Reads `want` bytes through a host socket; the last code on failure.
inline int HostReadExact(HostApi::HostSocketTy& sock, Bytes& into, size_t want)
{
    into.clear();
    Bytes room(want);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (into.size() < want) {
        LinkBuffTy buf{room.data(), static_cast<int>(want - into.size())};
        int got = 0;
        int ret = sock.ConnectRecv(buf, got);
        if (ret == HostApi::HOST_SOCKET_NO_DATA && std::chrono::steady_clock::now() < deadline) {
            continue;
        }
        if (ret != 0) {
            return ret;
        }
        into.insert(into.end(), room.data(), room.data() + got);
    }
    return 0;
}

inline int HostReadAnswer(HostApi::HostSocketTy& sock, Bytes& frame)
{
    Bytes head;
    int ret = HostReadExact(sock, head, LinkRespHead::kSize);
    if (ret != 0) {
        return ret;
    }
    int size = reinterpret_cast<const LinkRespHead*>(head.data())->GetSize();
    if (size < 0) {
        return -101;
    }
    Bytes rest;
    ret = HostReadExact(sock, rest, static_cast<size_t>(size) - LinkRespHead::kSize);
    frame = head;
    frame.insert(frame.end(), rest.begin(), rest.end());
    return ret;
}

// The device's listening socket on a free loopback port.
struct Listener {
    Listener() : port(ZokTest::FreePort()), info("127.0.0.1", port, 0)
    {
        info.SetHandshakeTimeout(kShortHandshake);
        EXPECT_EQ(DevApi::ConnectServerListen(info), 0);
    }

    // Accepts one connection, waiting up to 5 s for it; the accept's result.
    int AcceptOne()
    {
        if (!WaitReadable(info.listenFd, 5000)) {
            return -100;
        }
        return DevApi::ConnectServerAccept(info);
    }

    int port;
    DevApi::TargetSocketTy info;
};

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A TLS peer made with OpenSSL directly, with whatever certificate, trust and
// protocol versions a test wants; blocking socket with a 5 s time-out.
struct RawTlsPeer {
    struct Options {
        bool server = false;
        // Own certificate; none when certPem is empty.
        std::string certPem;
        std::string keyPem;
        // Trust anchor; peer unverified when empty.
        std::string caPem;
        int minVersion = TLS1_2_VERSION;
        int maxVersion = 0;
    };

    explicit RawTlsPeer(const Options& opt)
    {
        ctx.reset(SSL_CTX_new(opt.server ? TLS_server_method() : TLS_client_method()));
        SSL_CTX_set_min_proto_version(ctx.get(), opt.minVersion);
        SSL_CTX_set_max_proto_version(ctx.get(), opt.maxVersion);
        CertDir& certs = CertDir::Get();
        if (!opt.certPem.empty()) {
            EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), certs.Pem("peer.crt", opt.certPem).c_str(), SSL_FILETYPE_PEM), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), certs.Pem("peer.key", opt.keyPem).c_str(), SSL_FILETYPE_PEM), 1);
        }
        if (!opt.caPem.empty()) {
            EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), certs.Pem("peer-ca.crt", opt.caPem).c_str(), nullptr), 1);
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        }
    }

    // Client: connects and runs the handshake, then waits briefly for the
    // server's verdict (TLS 1.3 servers judge the client certificate after
    // the client's handshake has finished). True when the session is usable.
    bool Connect(int port)
    {
        fd = ConnectTcp(port);
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_connect(ssl.get()) != 1) {
            return false;
        }
        // A refusal arrives as an alert; a usable session stays silent.
        char byte = 0;
        int n = SSL_read(ssl.get(), &byte, 1);
        int err = SSL_get_error(ssl.get(), n);
        return n > 0 || (err == SSL_ERROR_WANT_READ && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    // Server: accepts one TCP connection on the listening descriptor and runs the handshake.
    bool Accept(int listenFd)
    {
        // The listening descriptor does not block: wait for the client first.
        if (!WaitReadable(listenFd, 5000)) {
            return false;
        }
        fd = accept(listenFd, nullptr, nullptr);
        SetTimeout(fd);
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        return SSL_accept(ssl.get()) == 1;
    }

    void Close()
    {
        ssl.reset();
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }

    ~RawTlsPeer() { Close(); }

    static void SetTimeout(int s)
    {
        timeval tv{1, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }

    static int ConnectTcp(int port)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        SetTimeout(s);
        return s;
    }

    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;
    int fd = -1;
};

// Runs fn on a thread joined when the object ends.
class Background {
public:
    explicit Background(std::function<void()> fn) : thread(std::move(fn)) {}
    ~Background() { Join(); }
    void Join()
    {
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    std::thread thread;
};

}  // namespace LinkTest
