// A throwaway PKI for tests: EC P-256 keys, SHA-256 signatures, certificates
// and revocation lists with validity periods relative to the current time, and
// the certificate-directory layout the services read. Everything stays in
// memory as PEM text until a test writes it into its own temporary folder.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZokTest {

// Seconds in a day, for validity offsets.
constexpr long kPkiDay = 86400;

// Validity period of a certificate, in seconds from now (negative: past).
struct CertSpec {
    std::string commonName = "zok-test-peer";
    long notBefore = -kPkiDay;
    long notAfter = 365 * kPkiDay;
};

// One certificate with its private key.
struct PemCert {
    std::string certPem;
    // Unencrypted PKCS#8.
    std::string keyPem;
    long serial = 0;

    // The key as encrypted PKCS#8 (AES-256-CBC) under passPhrase; the
    // unencrypted key when passPhrase is empty.
    std::string KeyPem(const std::string& passPhrase) const;
};

// A self-signed CA that issues leaf certificates (server and client use) and
// revocation lists. Serial numbers count up from the CA's own.
class TestCa {
public:
    explicit TestCa(const std::string& commonName = "zok-test-ca", const CertSpec& validity = CaValidity());
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const PemCert& Cert() const { return self_; }
    PemCert Issue(const CertSpec& spec = CertSpec());
    // A revocation list naming the serials; update times in seconds from now.
    std::string Crl(const std::vector<long>& revokedSerials, long lastUpdate = -kPkiDay,
                    long nextUpdate = 30 * kPkiDay) const;
    // A revocation list without a next-update time.
    std::string CrlWithoutNextUpdate(const std::vector<long>& revokedSerials) const;

    static CertSpec CaValidity();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    PemCert self_;
};

// The set most tests need: two unrelated CAs and certificates of the first one.
struct TestPki {
    TestPki();

    TestCa ca;
    // Unrelated to ca: its certificates must not verify against ca.
    TestCa otherCa;
    PemCert server;
    PemCert client;
    // Ended a day ago.
    PemCert expired;
    // Starts in a day.
    PemCert notYetValid;
    // Listed in crl and expiredCrl.
    PemCert revoked;
    // Issued by otherCa, otherwise valid.
    PemCert foreign;
    // Current list naming revoked.
    std::string crl;
    // Next update passed a day ago; names revoked.
    std::string expiredCrl;
};

// File names of a certificate directory and of its backup copies.
extern const char* const kServiceCertFile;  // "service.crt"
extern const char* const kServiceKeyFile;   // "service.prvk"
extern const char* const kCaCertFile;       // "ca.crt"
extern const char* const kCaCrlFile;        // "ca.crl"
extern const char* const kCertListFile;     // "cert_list"

// Writes "service.crt", "service.prvk" (encrypted when passPhrase is not
// empty), "ca.crt" and, when crlPem is not empty, "ca.crl" into dir (created
// when missing), each with mode 0600.
void WriteCertDir(const std::string& dir, const PemCert& service, const std::string& caPem,
                  const std::string& crlPem, const std::string& passPhrase = "");

// Copies the named files of certDir into backupDir (created when missing) and
// writes certListPath as the JSON object {name: SHA-256 of the backup copy}.
void WriteBackup(const std::string& certDir, const std::string& backupDir, const std::string& certListPath,
                 const std::vector<std::string>& names);

// Writes certListPath as the JSON object of the given digests, as they stand.
void WriteCertList(const std::string& certListPath, const std::map<std::string, std::string>& digests);

}  // namespace ZokTest
