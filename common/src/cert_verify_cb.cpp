#include "cert_verify_cb.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "zok_common_config.h"
#include "zok_log.h"

namespace Zok {

namespace {

// Results of the validity-period tests.
constexpr int kInsidePeriod = 0;
// A time field is absent.
constexpr int kTimeFieldAbsent = -1;
// The period has ended or not yet begun.
constexpr int kOutsidePeriod = -104;

// Results of the verification steps; they appear in log lines.
constexpr int kVerified = 0;
// The revocation list could not be handed to the verification.
constexpr int kCrlNotAdded = -1;
// The revocation list was not loaded.
constexpr int kCrlNotLoaded = -101;
// The chain or the peer's certificate was rejected.
constexpr int kPeerRejected = -105;

// Callback results for the TLS library.
constexpr int kAcceptPeer = 1;
constexpr int kRefusePeer = 0;

// Accepted warning windows, in days.
constexpr int kMinWarningDays = 1;
constexpr int kMaxWarningDays = 1000;
constexpr int kSecondsPerDay = 86400;

// X509_cmp_time: the certificate time is at or before the reference.
constexpr int kTimeAtOrBefore = -1;

struct FileClose {
    void operator()(FILE* file) const { fclose(file); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct CrlFree {
    void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;
// Frees the stack only; its lists have owners of their own.
struct CrlStackFree {
    void operator()(STACK_OF(X509_CRL) * crls) const { sk_X509_CRL_free(crls); }
};

// Lines of the shared steps carry the name of the operation they serve.
#define CERT_LOG(level, function) ZOK_LOG_AS(ZOK_SERVICE_LOG_ID, (level), (function))

// Start and end of a certificate's or a revocation list's validity.
struct Period {
    const ASN1_TIME* start;
    const ASN1_TIME* end;
};

Period CertPeriod(X509* cert)
{
    return Period{X509_getm_notBefore(cert), X509_getm_notAfter(cert)};
}

Period CrlPeriod(X509_CRL* crl)
{
    return Period{X509_CRL_get0_lastUpdate(crl), X509_CRL_get0_nextUpdate(crl)};
}

bool AtOrBefore(const ASN1_TIME* time, time_t* reference)
{
    return X509_cmp_time(time, reference) == kTimeAtOrBefore;
}

int CheckPeriod(const Period& period, const char* function)
{
    if (period.end == nullptr) {
        CERT_LOG(Logging::LOG_ERROR, function) << "Failed to get expire time.";
        return kTimeFieldAbsent;
    }
    if (AtOrBefore(period.end, nullptr)) {
        return kOutsidePeriod;
    }
    if (period.start == nullptr) {
        CERT_LOG(Logging::LOG_ERROR, function) << "Failed to get early time.";
        return kTimeFieldAbsent;
    }
    // A start that cannot be compared counts as not yet begun.
    if (!AtOrBefore(period.start, nullptr)) {
        return kOutsidePeriod;
    }
    return kInsidePeriod;
}

// True when the period ends no later than days from now.
bool EndsWithin(const Period& period, int days)
{
    time_t deadline = time(nullptr) + static_cast<time_t>(days * kSecondsPerDay);
    return AtOrBefore(period.end, &deadline);
}

int GetExpireAndEarlyDayFromCert(X509* cert)
{
    return CheckPeriod(CertPeriod(cert), __func__);
}

int GetExpireAndEarlyDayFromCrl(X509_CRL* crl)
{
    return CheckPeriod(CrlPeriod(crl), __func__);
}

int CheckCertExpired(X509* cert)
{
    if (GetExpireAndEarlyDayFromCert(cert) != kInsidePeriod) {
        ZOK_LOG_WARN << "certficate check failed";
        return kOutsidePeriod;
    }
    return kInsidePeriod;
}

int CheckCrlExpired(X509_CRL* crl)
{
    if (GetExpireAndEarlyDayFromCrl(crl) != kInsidePeriod) {
        ZOK_LOG_WARN << "crl check failed";
        return kOutsidePeriod;
    }
    return kInsidePeriod;
}

bool CheckCertWillExpire(X509* cert, int days)
{
    if (!EndsWithin(CertPeriod(cert), days)) {
        return false;
    }
    ZOK_LOG_ERROR << "Certificate will expire within " << days
                  << " , please check the expire time and update the cert";
    return true;
}

bool CheckCrlWillExpire(X509_CRL* crl, int days)
{
    if (!EndsWithin(CrlPeriod(crl), days)) {
        return false;
    }
    ZOK_LOG_ERROR << "crl will expire within " << days << " , please check the expire time and update the cert";
    return true;
}

X509Ptr LoadCertificateInner(const std::string& path)
{
    if (path.empty()) {
        return nullptr;
    }
    FilePtr file(fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        ZOK_LOG_ERROR << "can not open cert file " << path;
        return nullptr;
    }
    X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    file.reset();
    if (cert == nullptr) {
        ZOK_LOG_ERROR << "Pem read cert file " << path << " failed.";
    }
    return cert;
}

X509Ptr LoadCertificate(const std::string& path)
{
    if (access(path.c_str(), R_OK) != 0) {
        ZOK_LOG_ERROR << "cert(" << path << ") is not access.";
        return nullptr;
    }
    ZOK_LOG_DEBUG << "cert access success" << path;
    X509Ptr cert = LoadCertificateInner(path);
    if (cert == nullptr) {
        ZOK_LOG_ERROR << "failed to load cert " << path;
        return nullptr;
    }
    ZOK_LOG_DEBUG << "cert load cert to x509 success" << path;
    return cert;
}

CrlPtr LoadCrl(const std::string& path)
{
    FilePtr file(fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        ZOK_LOG_ERROR << "Can not open cert file " << path;
        return nullptr;
    }
    CrlPtr crl(PEM_read_X509_CRL(file.get(), nullptr, nullptr, nullptr));
    file.reset();
    if (crl == nullptr) {
        ZOK_LOG_ERROR << "Pem read crl cert file (" << path << ") failed.";
    }
    return crl;
}

CrlPtr LoadCertRevokListFile(const std::string& path)
{
    if (access(path.c_str(), R_OK) != 0) {
        ZOK_LOG_INFO << "crl file(" << path << ") is not access.";
        return nullptr;
    }
    ZOK_LOG_INFO << "cert crl file access success " << path;
    CrlPtr crl = LoadCrl(path);
    if (crl == nullptr) {
        ZOK_LOG_ERROR << "failed to load cert revocation list " << path;
        return nullptr;
    }
    ZOK_LOG_INFO << "cert load crl to get x509_crl success.";
    return crl;
}

// The warning window of the side, or 0 (after the line badWindowText) when it
// lies outside 1..1000 or cannot be read.
int WarningDays(CertCheckType type, ZokConfigKey hostKey, ZokConfigKey targetKey, const char* badWindowText,
                const char* function)
{
    int days = ZokCommonGetNumValue(type == CERT_CHECK_HOST ? hostKey : targetKey);
    if (days < kMinWarningDays || days > kMaxWarningDays) {
        CERT_LOG(Logging::LOG_ERROR, function) << badWindowText;
        return 0;
    }
    return days;
}

void DoCheckCert(CertCheckType type, std::string path)
{
    int days = WarningDays(type, HOST_CONFIG_CERT_WARNING_TIME, TARGET_CONFIG_CERT_WARNING_TIME,
                           "ExpiredTimeDay is not null", __func__);
    if (days == 0) {
        return;
    }
    X509Ptr cert = LoadCertificate(path);
    if (cert == nullptr) {
        ZOK_LOG_ERROR << "failed to load cert " << path;
        return;
    }
    if (CheckCertExpired(cert.get()) != kInsidePeriod) {
        ZOK_LOG_ERROR << "CheckCertExpired " << path << " failed, please check cert";
        return;
    }
    if (CheckCertWillExpire(cert.get(), days)) {
        ZOK_LOG_ERROR << "Cert[ " << path << "] will expire, please replace the cert soon.";
    }
    ZOK_LOG_DEBUG << "Cert check done.";
}

void DoCheckCrl(CertCheckType type, std::string path)
{
    int days = WarningDays(type, HOST_CONFIG_CRL_WARNING_TIME, TARGET_CONFIG_CRL_WARNING_TIME,
                           "ExpiredTimeDay of crl is not null", __func__);
    if (days == 0) {
        return;
    }
    CrlPtr crl = LoadCertRevokListFile(path);
    if (crl == nullptr) {
        ZOK_LOG_ERROR << "failed to load crl " << path;
        return;
    }
    if (CheckCrlExpired(crl.get()) != kInsidePeriod) {
        ZOK_LOG_ERROR << "CheckCrlExpired " << path << " failed, please check cert";
        return;
    }
    if (CheckCrlWillExpire(crl.get(), days)) {
        ZOK_LOG_ERROR << "Crl[ " << path << "] will expire, please replace the cert soon.";
    }
    ZOK_LOG_INFO << "Crl check done.";
}

// Verification with the revocation list at crlPath, for every certificate of
// the chain. The chain verification also checks every validity period.
int ProcessCertificate1(X509_STORE_CTX* storeCtx, const std::string& crlPath)
{
    CrlPtr crl = LoadCertRevokListFile(crlPath);
    if (crl == nullptr) {
        ZOK_LOG_WARN << "load crl file failed, file ." << crlPath;
        return kCrlNotLoaded;
    }
    ZOK_LOG_INFO << "cert get X509 crl struct success.";
    X509_STORE_CTX_set_flags(storeCtx, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    // The list serves this verification only: the store belongs to a TLS
    // context that later handshakes share, and must not collect lists.
    std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree> crls(sk_X509_CRL_new_null());
    if (crls == nullptr || sk_X509_CRL_push(crls.get(), crl.get()) == 0) {
        ZOK_LOG_ERROR << "store add crl failed, file(" << crlPath << ") ret  " << 0;
        return kCrlNotAdded;
    }
    X509_STORE_CTX_set0_crls(storeCtx, crls.get());
    int verified = X509_verify_cert(storeCtx);
    X509_STORE_CTX_set0_crls(storeCtx, nullptr);
    if (verified != 1) {
        ZOK_LOG_ERROR << "verify cert file failed, openssl ret " << X509_STORE_CTX_get_error(storeCtx);
        return kPeerRejected;
    }
    ZOK_LOG_INFO << "Cert verify success.";
    return kVerified;
}

// Verification without a revocation list, then the peer's own validity period.
int ProcessCertificate(X509_STORE_CTX* storeCtx)
{
    if (X509_verify_cert(storeCtx) != 1) {
        int error = X509_STORE_CTX_get_error(storeCtx);
        ZOK_LOG_WARN << " openssl verify cert file failed, ret " << error;
        if (error != X509_V_ERR_CERT_HAS_EXPIRED) {
            return kPeerRejected;
        }
        X509* current = X509_STORE_CTX_get_current_cert(storeCtx);
        if (current == nullptr) {
            ZOK_LOG_WARN << "get cert failed.";
        } else if (GetExpireAndEarlyDayFromCert(current) != kInsidePeriod) {
            ZOK_LOG_ERROR << "certficate has been expired.";
        }
        return kPeerRejected;
    }
    X509* peer = X509_STORE_CTX_get_current_cert(storeCtx);
    if (peer == nullptr) {
        ZOK_LOG_WARN << "get cert failed.";
    } else if (GetExpireAndEarlyDayFromCert(peer) != kInsidePeriod) {
        ZOK_LOG_ERROR << "certficate has been expired.";
        return kPeerRejected;
    }
    ZOK_LOG_INFO << "cert verify cert success.";
    return kVerified;
}

int VerifyCertificate(X509_STORE_CTX* storeCtx)
{
    ZOK_LOG_INFO << "verify cert begin.";
    int code = ProcessCertificate(storeCtx);
    if (code != kVerified) {
        ZOK_LOG_ERROR << "process cert failed, ret ." << code;
        return code;
    }
    ZOK_LOG_INFO << "verify cert succeed.";
    return kVerified;
}

int VerifyPeerCertAndCrl(X509_STORE_CTX* storeCtx)
{
    ZOK_LOG_INFO << "verify cert begin.";
    const ZokCertConfig& config = ZokCertConfig::GetInstance();
    // The process's own list is missing or unreadable: one restore attempt.
    std::string crlPath = config.GetCaCrlPath(false);
    if (crlPath.empty()) {
        crlPath = config.GetCaCrlPath(true);
    }
    if (crlPath.empty()) {
        ZOK_LOG_INFO << "Verify peer cert, without crl list";
        return VerifyCertificate(storeCtx);
    }
    int code = ProcessCertificate1(storeCtx, crlPath);
    // Only a list that did not load is restored and tried again. A peer that
    // was rejected must never roll the list back: an older backup could
    // let a revoked peer in on its next attempt.
    if (code == kCrlNotLoaded) {
        crlPath = config.GetCaCrlPath(true);
        code = ProcessCertificate1(storeCtx, crlPath);
    }
    if (code != kVerified) {
        ZOK_LOG_ERROR << "Process cert failed, ret= " << code;
        return code;
    }
    ZOK_LOG_INFO << "verify cert succeed.";
    return kVerified;
}

}  // namespace

void CertVerifyCb::CheckCert(CertCheckType type)
{
    const ZokCertConfig& config = ZokCertConfig::GetInstance();
    std::string certPath = config.GetCertPath(false);
    if (certPath.empty()) {
        ZOK_LOG_ERROR << "Get cert path empty";
        return;
    }
    DoCheckCert(type, certPath);
    std::string caPath = config.GetCaCertPath(false);
    if (caPath.empty()) {
        ZOK_LOG_ERROR << "Get ca cert path empty";
        return;
    }
    DoCheckCert(type, caPath);
}

void CertVerifyCb::CheckCrl(CertCheckType type)
{
    std::string crlPath = ZokCertConfig::GetInstance().GetCaCrlPath(false);
    if (crlPath.empty()) {
        ZOK_LOG_ERROR << "Get ca crl path empty";
        return;
    }
    DoCheckCrl(type, crlPath);
}

int CertVerifyCb::VerifyPeerCert(X509_STORE_CTX* storeCtx, void* arg)
{
    ZOK_LOG_INFO << "Verify peer cert begin";
    if (arg == nullptr) {
        ZOK_LOG_DEBUG << "arg null, maybe no crl file exists";
    }
    if (storeCtx == nullptr) {
        ZOK_LOG_ERROR << "Invalid input arguement: x509StoreCtrl==nullptr, failed";
        return kRefusePeer;
    }
    int code = VerifyPeerCertAndCrl(storeCtx);
    if (code < kVerified) {
        ZOK_LOG_ERROR << "ERROR : CertVerify failed! TLSCertVerifyCallback ret : " << code << ". Please check CA.";
        return kRefusePeer;
    }
    return kAcceptPeer;
}

}  // namespace Zok
