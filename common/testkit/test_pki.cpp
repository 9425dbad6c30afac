/*
 * Builds a small in-memory PKI with OpenSSL and writes its output into certificate folders. TestCa
 * keeps an EC key and a self-signed certificate in its Impl and signs leaf certificates with them,
 * each leaf getting a fresh key and the next serial from a counter shared with the CA's own
 * certificate. Certificates, keys and revocation lists leave OpenSSL as PEM text through memory
 * BIOs, and each OpenSSL object is held by a unique_ptr whose deleter calls the matching free
 * function. A failing OpenSSL step throws std::runtime_error through Require. WriteCertDir,
 * WriteBackup and WriteCertList then put the text on disk as the files, backup copies and JSON
 * digest list the services read.
 */
#include "test_pki.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "temp_dir.h"
#include "zok_util.h"

namespace fs = std::filesystem;

namespace ZokTest {

// These names are joined onto the folder given to WriteCertDir and WriteBackup, and tests use them
// to reach single files.
const char* const kServiceCertFile = "service.crt";
const char* const kServiceKeyFile = "service.prvk";
const char* const kCaCertFile = "ca.crt";
const char* const kCaCrlFile = "ca.crl";
const char* const kCertListFile = "cert_list";

namespace {

// Certificate files are private to their owner, as installed.
constexpr unsigned kCertFileMode = 0600;
// X.509 v3 certificates and v2 revocation lists (versions count from 0).
constexpr long kCertVersion3 = 2;
constexpr long kCrlVersion2 = 1;

// Deleters that let unique_ptr release each OpenSSL object with its own free function, also when a
// Require throws midway through building it.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct CrlFree {
    void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct TimeFree {
    void operator()(ASN1_TIME* time) const { ASN1_TIME_free(time); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using TimePtr = std::unique_ptr<ASN1_TIME, TimeFree>;

// Turns a failed OpenSSL step into an exception naming the step, e.g. "test PKI: key read failed",
// so a broken fixture stops the test at once.
void Require(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what + " failed");
    }
}

// The curve can only be set on a context already prepared for key generation, hence keygen_init
// before the curve; each call yields a new P-256 key pair.
PkeyPtr MakeKey()
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    Require(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) == 1,
            "key set-up");
    EVP_PKEY* key = nullptr;
    Require(EVP_PKEY_keygen(ctx.get(), &key) == 1, "key generation");
    return PkeyPtr(key);
}

// A memory BIO's data is not NUL-terminated, so the string is built from the pointer and the
// length BIO_get_mem_data reports.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

// With an empty pass phrase no cipher is given and the key is written as plain PKCS#8; otherwise
// it is encrypted with AES-256-CBC under the phrase, passed as buffer and length so no prompt
// callback is involved.
std::string KeyText(EVP_PKEY* key, const std::string& passPhrase)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    const EVP_CIPHER* cipher = passPhrase.empty() ? nullptr : EVP_aes_256_cbc();
    auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(passPhrase.data()));
    Require(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, reinterpret_cast<char*>(pass),
                                          static_cast<int>(passPhrase.size()), nullptr, nullptr) == 1,
            "key PEM");
    return BioText(bio.get());
}

std::string CertText(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    Require(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return BioText(bio.get());
}

// Reads unencrypted keys only, as neither a pass phrase nor a callback is given; keyPem always
// qualifies because KeyText writes it with an empty phrase.
PkeyPtr ReadKey(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    Require(key != nullptr, "key read");
    return key;
}

// Allocates a new time of now plus offset seconds, e.g. -kPkiDay for one day ago.
TimePtr TimeFromNow(long offset)
{
    TimePtr time(X509_gmtime_adj(nullptr, offset));
    Require(time != nullptr, "time");
    return time;
}

// The context names issuer and subject so that values such as "hash" and "keyid:always" are
// computed from their keys; X509_add_ext adds a copy, so the local extension is freed afterwards.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
}

// issuer and issuerKey null: self-signed.
X509Ptr MakeCert(const CertSpec& spec, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    // Validity bounds are seconds from now, so one spec yields a certificate valid relative to the
    // moment the test runs.
    X509Ptr cert(X509_new());
    Require(cert != nullptr && X509_set_version(cert.get(), kCertVersion3) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBefore) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfter) != nullptr &&
                X509_set_pubkey(cert.get(), key) == 1,
            "certificate fields");
    // The subject holds only the common name, e.g. "zok-server".
    X509_NAME* name = X509_get_subject_name(cert.get());
    Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1,
                                       0) == 1,
            "subject");
    bool selfSigned = issuer == nullptr;
    X509* signer = selfSigned ? cert.get() : issuer;
    Require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    // The subject key identifier is added before the authority key identifier because for a
    // self-signed certificate the signer is the certificate itself, and "keyid:always" takes the
    // identifier from the signer.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // A self-signed certificate becomes a CA that may sign certificates and revocation lists; an
    // issued one is a non-CA leaf for both server and client authentication.
    if (selfSigned) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    // Signing comes last, after every field and extension, so the signature covers them all; a
    // leaf is signed with the issuer's key, a self-signed certificate with its own.
    Require(X509_sign(cert.get(), selfSigned ? key : issuerKey, EVP_sha256()) > 0, "certificate signature");
    return cert;
}

// The inner scope closes the stream before the mode is changed to 0600; a failed open or write
// throws.
void WriteFile(const std::string& path, const std::string& text)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        Require(static_cast<bool>(out), "file write");
    }
    chmod(path.c_str(), kCertFileMode);
}

}  // namespace

// An empty phrase returns the stored plain key unchanged; otherwise the key is parsed back and
// written again, encrypted under the phrase.
std::string PemCert::KeyPem(const std::string& passPhrase) const
{
    if (passPhrase.empty()) {
        return keyPem;
    }
    return KeyText(ReadKey(keyPem).get(), passPhrase);
}

// Holds the CA's key and certificate; nextSerial starts at 1 and is taken by the CA itself and
// then by every certificate it issues.
struct TestCa::Impl {
    PkeyPtr key;
    X509Ptr cert;
    long nextSerial = 1;
};

// Valid from a day ago for about ten years, so leaf certificates lasting a year fall inside the
// CA's period.
CertSpec TestCa::CaValidity()
{
    CertSpec spec;
    spec.commonName = "zok-test-ca";
    spec.notBefore = -kPkiDay;
    spec.notAfter = 3650 * kPkiDay;
    return spec;
}

// The CA takes serial 1 and signs its own certificate; its key is kept as plain PKCS#8.
TestCa::TestCa(const std::string& commonName, const CertSpec& validity) : impl_(new Impl)
{
    CertSpec spec = validity;
    spec.commonName = commonName;
    impl_->key = MakeKey();
    self_.serial = impl_->nextSerial++;
    impl_->cert = MakeCert(spec, self_.serial, impl_->key.get(), nullptr, nullptr);
    self_.certPem = CertText(impl_->cert.get());
    self_.keyPem = KeyText(impl_->key.get(), "");
}

TestCa::~TestCa() = default;

// Each call makes a new key and takes the next serial; in TestPki the CA is 1, server 2, client 3,
// expired 4, notYetValid 5 and revoked 6.
PemCert TestCa::Issue(const CertSpec& spec)
{
    PkeyPtr key = MakeKey();
    PemCert issued;
    issued.serial = impl_->nextSerial++;
    X509Ptr cert = MakeCert(spec, issued.serial, key.get(), impl_->cert.get(), impl_->key.get());
    issued.certPem = CertText(cert.get());
    issued.keyPem = KeyText(key.get(), "");
    return issued;
}

namespace {
// The list's last-update time and every entry's revocation date are both now plus lastUpdate
// seconds.
CrlPtr MakeCrl(X509* issuer, const std::vector<long>& revokedSerials, long lastUpdate)
{
    CrlPtr crl(X509_CRL_new());
    TimePtr last = TimeFromNow(lastUpdate);
    Require(crl != nullptr && X509_CRL_set_version(crl.get(), kCrlVersion2) == 1 &&
                X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer)) == 1 &&
                X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1,
            "revocation list fields");
    for (long serial : revokedSerials) {
        X509_REVOKED* entry = X509_REVOKED_new();
        ASN1_INTEGER* number = ASN1_INTEGER_new();
        // The serial setter keeps its own copy, so number is freed in every case; entry passes to
        // the list through add0 only on success and is freed here otherwise.
        bool ok = entry != nullptr && number != nullptr && ASN1_INTEGER_set(number, serial) == 1 &&
                  X509_REVOKED_set_serialNumber(entry, number) == 1 &&
                  X509_REVOKED_set_revocationDate(entry, last.get()) == 1 && X509_CRL_add0_revoked(crl.get(), entry) == 1;
        ASN1_INTEGER_free(number);
        if (!ok) {
            X509_REVOKED_free(entry);
        }
        Require(ok, "revoked entry");
    }
    return crl;
}

// Entries are sorted by serial before signing, so the signature covers the order that is written
// out.
std::string SignCrl(X509_CRL* crl, EVP_PKEY* key)
{
    Require(X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, key, EVP_sha256()) > 0, "revocation list signature");
    BioPtr bio(BIO_new(BIO_s_mem()));
    Require(PEM_write_bio_X509_CRL(bio.get(), crl) == 1, "revocation list PEM");
    return BioText(bio.get());
}
}  // namespace

// With the defaults the list was issued a day ago and is due again in 30 days; TestPki's
// expiredCrl passes -30 and -1 days, so its next update has already passed.
std::string TestCa::Crl(const std::vector<long>& revokedSerials, long lastUpdate, long nextUpdate) const
{
    CrlPtr crl = MakeCrl(impl_->cert.get(), revokedSerials, lastUpdate);
    TimePtr next = TimeFromNow(nextUpdate);
    Require(X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1, "next update");
    return SignCrl(crl.get(), impl_->key.get());
}

// The last-update time is one day ago, matching Crl's default.
std::string TestCa::CrlWithoutNextUpdate(const std::vector<long>& revokedSerials) const
{
    CrlPtr crl = MakeCrl(impl_->cert.get(), revokedSerials, -kPkiDay);
    return SignCrl(crl.get(), impl_->key.get());
}

namespace {
CertSpec Spec(const char* name, long notBefore, long notAfter)
{
    CertSpec spec;
    spec.commonName = name;
    spec.notBefore = notBefore;
    spec.notAfter = notAfter;
    return spec;
}
}  // namespace

// Members are built in the header's declaration order, so revoked holds its serial before crl and
// expiredCrl name it, and ca issues the leaves in the order listed here.
TestPki::TestPki()
    : ca("zok-test-ca"),
      otherCa("zok-other-ca"),
      server(ca.Issue(Spec("zok-server", -kPkiDay, 365 * kPkiDay))),
      client(ca.Issue(Spec("zok-client", -kPkiDay, 365 * kPkiDay))),
      expired(ca.Issue(Spec("zok-expired", -30 * kPkiDay, -kPkiDay))),
      notYetValid(ca.Issue(Spec("zok-not-yet-valid", kPkiDay, 365 * kPkiDay))),
      revoked(ca.Issue(Spec("zok-revoked", -kPkiDay, 365 * kPkiDay))),
      foreign(otherCa.Issue(Spec("zok-foreign", -kPkiDay, 365 * kPkiDay))),
      crl(ca.Crl({revoked.serial})),
      expiredCrl(ca.Crl({revoked.serial}, -30 * kPkiDay, -kPkiDay))
{
}

// Each file is written with mode 0600; with an empty crlPem nothing is written to "ca.crl", so a
// list already in dir stays as it was.
void WriteCertDir(const std::string& dir, const PemCert& service, const std::string& caPem,
                  const std::string& crlPem, const std::string& passPhrase)
{
    fs::create_directories(dir);
    WriteFile(dir + "/" + kServiceCertFile, service.certPem);
    WriteFile(dir + "/" + kServiceKeyFile, service.KeyPem(passPhrase));
    WriteFile(dir + "/" + kCaCertFile, caPem);
    if (!crlPem.empty()) {
        WriteFile(dir + "/" + kCaCrlFile, crlPem);
    }
}

// Each named file must exist in certDir or the call throws; digests are taken of the copies, so
// the list matches the backup folder even after certDir changes.
void WriteBackup(const std::string& certDir, const std::string& backupDir, const std::string& certListPath,
                 const std::vector<std::string>& names)
{
    fs::create_directories(backupDir);
    std::map<std::string, std::string> digests;
    for (const std::string& name : names) {
        std::string source = certDir + "/" + name;
        Require(fs::exists(source), "backup source");
        std::string backup = backupDir + "/" + name;
        WriteFile(backup, ReadFile(source));
        digests[name] = Utils::GetFileSHA256(backup);
    }
    WriteCertList(certListPath, digests);
}

// The object is dumped with a one-space indent, keys in the map's sorted order.
void WriteCertList(const std::string& certListPath, const std::map<std::string, std::string>& digests)
{
    nlohmann::json list = nlohmann::json::object();
    for (const auto& entry : digests) {
        list[entry.first] = entry.second;
    }
    WriteFile(certListPath, list.dump(1));
}

}  // namespace ZokTest
