#include "link_comm_tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "cert_verify_cb.h"
#include "link_sigpipe_guard.h"
#include "link_tls_ctx_cache.h"
#include "zok_log.h"
#include "qel_thread_manager.h"

namespace Zok::Offload::Socket {

namespace {

char* KeyManagerPassWd(int& len, bool restore)
{
    return Zok::QelThreadManager::GetDeviceManager().GetPassWdForLink(len, restore);
}

void KeyManagerRelease(char* passWd, int len)
{
    Zok::QelThreadManager::GetDeviceManager().DeInitEncryptString(passWd, len);
}

const LinkPassWdSource kKeyManagerSource = {KeyManagerPassWd, KeyManagerRelease};
std::atomic<const LinkPassWdSource*> g_passWdSource{&kKeyManagerSource};

// The pass phrase for the life of one key load; wiped and released when it ends.
class PassWdHolder {
public:
    explicit PassWdHolder(bool restore) : source(g_passWdSource.load())
    {
        passWd = source->get(len, restore);
    }
    ~PassWdHolder()
    {
        if (passWd != nullptr) {
            source->release(passWd, len);
        }
    }
    PassWdHolder(const PassWdHolder&) = delete;
    PassWdHolder& operator=(const PassWdHolder&) = delete;

    char* Get() const { return passWd; }

private:
    const LinkPassWdSource* source;
    char* passWd = nullptr;
    int len = 0;
};

// Waits until fd shows `events` (or an error, which the next step reports).
// False when the time runs out (timedOut set) or poll fails.
bool WaitReady(int fd, short events, Zok::Clock::Duration left, LinkHandshakeResult& result)
{
    // Rounded up, so a wait never ends just before the deadline and spins.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd pfd{fd, events, 0};
    int ready = 0;
    do {
        ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    } while (ready == -1 && errno == EINTR);
    if (ready == 0) {
        result.timedOut = true;
        return false;
    }
    if (ready == -1) {
        result.sslErr = SSL_ERROR_SYSCALL;
        return false;
    }
    return true;
}

}  // namespace

void SetLinkPassWdSource(const LinkPassWdSource* source)
{
    g_passWdSource.store(source != nullptr ? source : &kKeyManagerSource);
    // Keys loaded with the former source stay with it.
    LinkTlsCtxCache::ClearAll();
}

std::string LinkTlsErrorText()
{
    unsigned long code = ERR_peek_error();
    if (code == 0) {
        return "";
    }
    // OpenSSL's own error texts are at most 256 bytes.
    char text[256] = {0};
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

bool LinkTlsPending(SSL* ssl)
{
    // Records read ahead and not yet decrypted count as well.
    return ssl != nullptr && (SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1);
}

bool LinkTlsLibraryInit()
{
    if (OPENSSL_init_ssl(0, nullptr) == 0) {
        return false;
    }
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    return true;
}

SSL_CTX* LinkTlsNewCtx(bool server, std::string& failedStep)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        failedStep = "SSL_CTX_new";
        return nullptr;
    }
    if (SSL_CTX_set_cipher_list(ctx, kLinkCipherList) != 1) {
        failedStep = "SSL_CTX_set_cipher_list";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // A write reports the records that went out before the socket filled, so
    // the sender sees progress and waits only when nothing could be written.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // Neither end sends a close-notify (a work queue's connection even
    // changes hands without one), and frames carry their own length: a
    // closed connection reads as closed, as it does with OpenSSL 1.1.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    if (server) {
        // Sessions are never resumed (every handshake builds a new context).
        // Unread tickets would also sit in front of the second handshake on
        // a handed-over connection, and make a host's close reset it.
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    // The device refuses a host without a certificate; the host always gets one.
    int mode = server ? (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT) : SSL_VERIFY_PEER;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, Zok::CertVerifyCb::VerifyPeerCert, nullptr);
    SSL_CTX_set_verify_depth(ctx, kLinkVerifyDepth);
    return ctx;
}

bool LinkTlsLoadCa(SSL_CTX* ctx, const std::string& caPath)
{
    return SSL_CTX_load_verify_locations(ctx, caPath.c_str(), nullptr) >= 1;
}

LinkKeyLoad LinkTlsLoadKey(SSL_CTX* ctx, const std::string& keyPath, bool restore, int& checkResult)
{
    PassWdHolder passWd(restore);
    if (passWd.Get() == nullptr) {
        return LinkKeyLoad::NO_PASSWD;
    }
    SSL_CTX_set_default_passwd_cb_userdata(ctx, passWd.Get());
    int loaded = SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM);
    // The buffer is released below; the context must not keep pointing at it.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (loaded < 1) {
        return LinkKeyLoad::LOAD_FAILED;
    }
    checkResult = SSL_CTX_check_private_key(ctx);
    return checkResult == 1 ? LinkKeyLoad::OK : LinkKeyLoad::CHECK_FAILED;
}

LinkHandshakeResult LinkTlsHandshake(SSL* ssl, int fd, bool server, Zok::Clock& clock,
                                     std::chrono::milliseconds timeout)
{
    LinkHandshakeResult result;
    result.retriesLeft = kLinkHandshakeRetries;
    // A blocking descriptor would let a silent peer hold this thread forever.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        result.sslErr = SSL_ERROR_SYSCALL;
        return result;
    }
    Zok::Clock::TimePoint deadline = clock.Now() + timeout;
    for (;;) {
        ERR_clear_error();
        result.ret = WithoutSigpipe([&] { return server ? SSL_accept(ssl) : SSL_connect(ssl); });
        if (result.ret > 0) {
            result.sslErr = SSL_ERROR_NONE;
            return result;
        }
        result.sslErr = SSL_get_error(ssl, result.ret);
        if (result.sslErr != SSL_ERROR_WANT_READ && result.sslErr != SSL_ERROR_WANT_WRITE) {
            return result;
        }
        if (result.retriesLeft <= 0) {
            return result;
        }
        Zok::Clock::Duration left = deadline - clock.Now();
        if (left <= Zok::Clock::Duration::zero() ||
            !WaitReady(fd, result.sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left, result)) {
            return result;
        }
        --result.retriesLeft;
    }
}

}  // namespace Zok::Offload::Socket
