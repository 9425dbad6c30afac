// Periodic validity checks of the process's certificates and revocation list,
// and the peer-verification callback of every TLS context.
#pragma once

#include "zok_cert_config.h"

// OpenSSL's store context, declared as OpenSSL itself declares it so that
// callers of the callback need not include OpenSSL here.
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Zok {

class CertVerifyCb {
public:
    CertVerifyCb() = delete;

    // Logs whether the service certificate, then the CA certificate, is inside
    // its validity period and whether it ends within the warning window
    // ("cert_warning_time" days of the host or device configuration).
    static void CheckCert(CertCheckType type);

    // The same for the CA revocation list ("crl_warning_time").
    static void CheckCrl(CertCheckType type);

    // For SSL_CTX_set_cert_verify_callback: verifies the peer's chain against
    // the context's CA store, with revocation checks for the whole chain when
    // "ca.crl" is present. 1 accepts the peer, 0 refuses it. arg is unused
    // apart from a debug line.
    static int VerifyPeerCert(X509_STORE_CTX* storeCtx, void* arg);
};

}  // namespace Zok
