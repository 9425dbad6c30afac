#include "zok_cert_config.h"

#include <unistd.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "zok_common_config.h"
#include "zok_common_utils.h"
#include "zok_log.h"
#include "zok_util.h"

namespace Zok {

namespace {

// What a file holds decides how this unit can tell that it no longer loads.
enum class FileKind {
    // PEM certificate: must parse.
    CERTIFICATE,
    // PEM revocation list: must parse.
    REVOCATION_LIST,
    // PEM private key, usually encrypted: its PEM block must decode; the body
    // can only be judged by whoever holds the pass phrase.
    PRIVATE_KEY,
    // Cipher blocks of the key manager: only their reader can judge them, so
    // a restore asked for is done.
    OPAQUE,
};

// Label suffix of every PEM private-key block ("PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "EC PRIVATE KEY" ...).
constexpr const char* kPrivateKeyLabel = "PRIVATE KEY";

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when the file holds a PEM block labelled as a private key whose body decodes.
bool HoldsPemPrivateKey(BIO* bio)
{
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
            return false;
        }
        bool found = EndsWith(name, kPrivateKeyLabel) && length > 0;
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (found) {
            return true;
        }
    }
}

bool LoadsAs(const std::string& path, FileKind kind)
{
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    if (bio == nullptr) {
        return false;
    }
    switch (kind) {
        case FileKind::CERTIFICATE: {
            X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            X509_free(cert);
            return cert != nullptr;
        }
        case FileKind::REVOCATION_LIST: {
            X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
            X509_CRL_free(crl);
            return crl != nullptr;
        }
        case FileKind::PRIVATE_KEY:
            return HoldsPemPrivateKey(bio.get());
        default:
            return false;
    }
}

// A restore replaces a file only when the process itself cannot use it:
// missing, unreadable or not loading. A handshake that failed because of the
// peer therefore leaves certificate, key, CA file and revocation list alone.
bool NeedsRestore(const std::string& path, FileKind kind)
{
    if (kind == FileKind::OPAQUE || access(path.c_str(), R_OK) != 0) {
        return true;
    }
    // Parsing leaves errors on the thread's OpenSSL queue; only ours are
    // dropped, the caller's stay.
    ERR_set_mark();
    bool loads = LoadsAs(path, kind);
    ERR_pop_to_mark();
    return !loads;
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct ZokCertConfig::FileRule {
    // Index in caFileNames when true, else in certFileNames.
    bool caList;
    size_t index;
    // access() mode the file's users need.
    int accessMode;
    FileKind kind;
    Logging::LogLevel missingLevel;
    const char* missingText;
    const char* deniedText;
};

ZokCertConfig& ZokCertConfig::GetInstance()
{
    static ZokCertConfig instance;
    return instance;
}

ZokCertConfig::ZokCertConfig()
    : certFileNames{"service.prvk", "service.crt", "service.pw", "service.ksfa", "service.ksfb", "ip_white_list"},
      caFileNames{"ca.crt", "ca.crl"},
      certListName("cert_list")
{
}

void ZokCertConfig::Init(CertCheckType type)
{
    std::lock_guard<std::mutex> lock(pathMutex);
    checkType = type;
    if (isInit) {
        return;
    }
    bool host = type == CERT_CHECK_HOST;
    certPath = ZokCommonGetStringValue(host ? HOST_CONFIG_CERT_PATH : TARGET_CONFIG_CERT_PATH);
    std::string bakPath = ZokCommonGetStringValue(host ? HOST_CONFIG_CERT_BAK_PATH : TARGET_CONFIG_CERT_BAK_PATH);

    std::string resolved;
    Common::GetRealPath(certPath, resolved, F_OK);
    if (resolved.empty()) {
        ZOK_LOG_ERROR << certPath << " error, realpath is null";
        return;
    }
    certPath = resolved + "/";

    // Always below the parent of the configuration directory, even when the
    // configured backup path is absolute.
    certBakPath = Common::GetZokConfigPath() + "/../" + bakPath;
    Common::GetRealPath(certBakPath, resolved, F_OK);
    if (resolved.empty()) {
        ZOK_LOG_ERROR << certBakPath << " error, realpath is null";
        return;
    }
    certBakPath = resolved + "/";

    certListPath = Common::GetZokConfigPath() + "/" + certListName;
    Common::GetRealPath(certListPath, resolved, F_OK);
    if (resolved.empty()) {
        ZOK_LOG_ERROR << certListPath << "error, realpath is null";
        return;
    }
    certListPath = resolved;
    isInit = true;
}

ZokCertConfig::Paths ZokCertConfig::Snapshot() const
{
    std::lock_guard<std::mutex> lock(pathMutex);
    // An incomplete Init leaves the backup paths unusable: every restore fails.
    return Paths{certPath, isInit ? certBakPath : "", isInit ? certListPath : "", checkType};
}

const std::string& ZokCertConfig::FileName(const FileRule& rule) const
{
    return rule.caList ? caFileNames[rule.index] : certFileNames[rule.index];
}

std::string ZokCertConfig::GetSha256(const std::string& listPath, const std::string& name) const
{
    nlohmann::json list;
    try {
        std::ifstream in(listPath);
        // Only the first JSON value counts; whatever follows it is not examined.
        in >> list;
    } catch (const nlohmann::json::exception&) {
        ZOK_LOG_ERROR << "read cert list error, check file is json format";
        return "";
    }
    auto member = list.is_object() ? list.find(name) : list.end();
    if (member == list.end()) {
        ZOK_LOG_ERROR << "The hash value of the file " << name << " cannot be found in cert_list";
        return "";
    }
    if (!member->is_string()) {
        ZOK_LOG_ERROR << "The hash value of the file " << name << " in cert_list is not a string";
        return "";
    }
    return member->get<std::string>();
}

int ZokCertConfig::RestoreFromBackup(const Paths& paths, const std::string& name) const
{
    if (paths.certBakPath.empty()) {
        return -1;
    }
    std::string hash = GetSha256(paths.certListPath, name);
    if (hash.empty()) {
        return -1;
    }
    std::string backup = paths.certBakPath + name;
    // The copy keeps the base name of the resolved backup; a link to a file
    // named otherwise would land beside the file asked for, not replace it.
    std::string resolved;
    Common::GetRealPath(backup, resolved, F_OK);
    if (!resolved.empty() && BaseName(resolved) != name) {
        ZOK_LOG_ERROR << "Backup file " << backup << " resolves to " << resolved << ", not to a file named " << name;
        return -1;
    }
    return Utils::FileRecovery(backup, hash, paths.certPath);
}

std::string ZokCertConfig::GetCertFile(const FileRule& rule, bool restore) const
{
    Paths paths = Snapshot();
    const std::string& name = FileName(rule);
    std::string path = paths.certPath + name;
    if (!restore) {
        return path;
    }
    if (!NeedsRestore(path, rule.kind)) {
        ZOK_LOG_INFO << "File " << path << " loads, not restored from the backup copy";
        return path;
    }
    if (RestoreFromBackup(paths, name) != 0) {
        ZOK_LOG_ERROR << "Failed to restore the backup file " << name;
        return "";
    }
    return path;
}

std::string ZokCertConfig::GetCheckedPath(const FileRule& rule, bool restore) const
{
    std::string path = GetCertFile(rule, restore);
    if (access(path.c_str(), F_OK) != 0) {
        ZOK_LOG_TO(ZOK_SERVICE_LOG_ID, rule.missingLevel) << rule.missingText << path;
        return "";
    }
    if (access(path.c_str(), rule.accessMode) != 0) {
        ZOK_LOG_ERROR << rule.deniedText << path;
        return "";
    }
    return path;
}

std::string ZokCertConfig::GetCertKeyPath(bool restore) const
{
    static const FileRule rule{false, 0, R_OK, FileKind::PRIVATE_KEY, Logging::LOG_ERROR,
                               "Cert Key File is not existed : ", "Cert Key File have no read permission:"};
    return GetCheckedPath(rule, restore);
}

std::string ZokCertConfig::GetCertPath(bool restore) const
{
    static const FileRule rule{false, 1, R_OK, FileKind::CERTIFICATE, Logging::LOG_ERROR,
                               "Cert File is not existed : ", "Cert File have no read permission:"};
    return GetCheckedPath(rule, restore);
}

std::string ZokCertConfig::GetCertPassPath(bool restore) const
{
    static const FileRule rule{false, 2, R_OK, FileKind::OPAQUE, Logging::LOG_ERROR,
                               "Cert Pass File is not existed : ", "Cert Pass File have no read permission:"};
    return GetCheckedPath(rule, restore);
}

std::string ZokCertConfig::GetKsfaPath(bool restore) const
{
    static const FileRule rule{false, 3, R_OK | W_OK, FileKind::OPAQUE, Logging::LOG_ERROR,
                               "Ksfa File is not existed : ", "Ksfa File have no read and write permission:"};
    return GetCheckedPath(rule, restore);
}

std::string ZokCertConfig::GetKsfbPath(bool restore) const
{
    static const FileRule rule{false, 4, R_OK | W_OK, FileKind::OPAQUE, Logging::LOG_ERROR,
                               "Ksfb File is not existed : ", "Ksfb File have no read and write permission:"};
    return GetCheckedPath(rule, restore);
}

std::string ZokCertConfig::GetCaCertPath(bool restore) const
{
    static const FileRule rule{true, 0, R_OK, FileKind::CERTIFICATE, Logging::LOG_ERROR,
                               "Root crf File is not existed : ", "Root Crf File have no read permission : "};
    return GetCheckedPath(rule, restore);
}

std::string ZokCertConfig::GetCaCrlPath(bool restore) const
{
    static const FileRule rule{true, 1, R_OK, FileKind::REVOCATION_LIST, Logging::LOG_WARNING,
                               "root crl File is not existed : ", "root crl File have no read permission: "};
    return GetCheckedPath(rule, restore);
}

std::string ZokCertConfig::GetWhiteListPath(bool /* never restored */) const
{
    static const FileRule rule{false, 5, R_OK | W_OK, FileKind::OPAQUE, Logging::LOG_ERROR,
                               "white list File is not existed : ", "white list File have no read and write permission:"};
    if (Snapshot().checkType == CERT_CHECK_HOST) {
        return "";
    }
    return GetCheckedPath(rule, false);
}

}  // namespace Zok
