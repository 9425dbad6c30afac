// The TLS profile both link ends build their contexts from, the bounded
// handshake driver, and the one place the private key's pass phrase is
// fetched from the key manager and wiped again.
#pragma once

#include <chrono>
#include <string>

#include "zok_clock.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace Zok::Offload::Socket {

// Ciphers both ends allow (TLS 1.3 suites are not affected by this list).
constexpr const char* kLinkCipherList =
    "DEFAULT:!EDH:!DHE:!DH:!ADH:!kDHE:!kEDH:!kDHEPSK:!CBC:!SHA1:!SHA256:!SHA384";
// Longest certificate chain accepted from the peer.
constexpr int kLinkVerifyDepth = 10;
// Handshake steps that may follow the first one while the peer is not ready.
constexpr int kLinkHandshakeRetries = 10000;

// OPENSSL_init_ssl, then OPENSSL_init_crypto with all ciphers and digests.
// False when the TLS library does not start.
bool LinkTlsLibraryInit();

// A new context of the profile: TLS 1.3 at least, the cipher list, peer
// verification through the common verification callback with depth 10. The
// server refuses a peer without a certificate. Null when the context cannot be
// made or the cipher list is refused; failedStep then names the step.
SSL_CTX* LinkTlsNewCtx(bool server, std::string& failedStep);

// Trust anchors from the CA file. The revocation list, when one is
// configured, is applied by the common verification callback.
bool LinkTlsLoadCa(SSL_CTX* ctx, const std::string& caPath);

enum class LinkKeyLoad {
    OK,
    // The key manager gave no pass phrase.
    NO_PASSWD,
    // The key file did not load with the pass phrase.
    LOAD_FAILED,
    // The key does not match the certificate.
    CHECK_FAILED,
};

// Loads the private key with the pass phrase from the key manager and checks
// it against the loaded certificate. The pass phrase is wiped and released
// before this returns, on every path, and the context keeps no pointer to it.
LinkKeyLoad LinkTlsLoadKey(SSL_CTX* ctx, const std::string& keyPath, bool restore, int& checkResult);

struct LinkHandshakeResult {
    // Last SSL_accept / SSL_connect result; above 0 on success.
    int ret = 0;
    // SSL_get_error of that result.
    int sslErr = 0;
    // Retries left when the handshake stopped.
    int retriesLeft = 0;
    // Stopped because the time allowed ran out.
    bool timedOut = false;
};

// Runs the server or client side of a handshake on the session's descriptor.
// The descriptor is put into non-blocking mode first, so no step can block;
// while the peer is not ready the next step waits until the descriptor is
// readable or writable as the session asks, at most kLinkHandshakeRetries
// times and never beyond `timeout` (the time left is read on `clock`).
LinkHandshakeResult LinkTlsHandshake(SSL* ssl, int fd, bool server, Zok::Clock& clock,
                                     std::chrono::milliseconds timeout);

// Text of the oldest OpenSSL error of this thread ("" when none), for log lines.
std::string LinkTlsErrorText();

// True when the session holds bytes it read from the descriptor and has not
// handed out: the rest of a record a smaller read left, or records read
// ahead. The descriptor then shows nothing to read. False for a null session.
bool LinkTlsPending(SSL* ssl);

// Where the pass phrase comes from. The default is the key manager; tests
// may install another source (nullptr restores the default), which also drops
// the contexts built so far.
struct LinkPassWdSource {
    // Heap buffer holding the zero-terminated pass phrase, its length through len; null on failure.
    char* (*get)(int& len, bool restore);
    // Wipes len bytes of the buffer and frees it.
    void (*release)(char* passWd, int len);
};
void SetLinkPassWdSource(const LinkPassWdSource* source);

}  // namespace Zok::Offload::Socket
