// Where a process finds its TLS and key-store files: one certificate
// directory, a backup directory with copies of the same files, and "cert_list"
// (file name -> SHA-256 of the backup copy) in the configuration directory.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Zok {

// Selects the host or the device configuration keys; any value other than
// CERT_CHECK_HOST counts as the device.
enum CertCheckType : int32_t {
    CERT_CHECK_HOST = 0,
    CERT_CHECK_TARGET = 1,
};

class ZokCertConfig {
public:
    static ZokCertConfig& GetInstance();

    // Records the side on every call; resolves the certificate directory, the
    // backup directory and "cert_list" until one call has resolved all three.
    void Init(CertCheckType type);

    // Each getter returns the full path of its file when the file exists and
    // grants the access its users need, else "" (after an error line).
    // restore = true is for a caller that could not use the file: the file is
    // replaced by its hash-checked backup copy, but only when it is missing,
    // unreadable or does not load here, so a failure caused by a peer never
    // rolls back the process's own files.
    std::string GetCertKeyPath(bool restore) const;
    std::string GetCertPath(bool restore) const;
    std::string GetCertPassPath(bool restore) const;
    std::string GetKsfaPath(bool restore) const;
    std::string GetKsfbPath(bool restore) const;
    std::string GetCaCertPath(bool restore) const;
    // The revocation list is optional: a missing file is only a warning.
    std::string GetCaCrlPath(bool restore) const;
    // Device side only ("" without a line on the host); never restored.
    std::string GetWhiteListPath(bool restore) const;

    ZokCertConfig(const ZokCertConfig&) = delete;
    ZokCertConfig& operator=(const ZokCertConfig&) = delete;

private:
    struct FileRule;
    struct Paths {
        std::string certPath;
        std::string certBakPath;
        std::string certListPath;
        CertCheckType checkType;
    };

    ZokCertConfig();
    ~ZokCertConfig() = default;

    // The directories as they stand, copied under the lock.
    Paths Snapshot() const;
    std::string GetCheckedPath(const FileRule& rule, bool restore) const;
    // Path of one file, restored from its backup copy first when asked and needed.
    std::string GetCertFile(const FileRule& rule, bool restore) const;
    int RestoreFromBackup(const Paths& paths, const std::string& name) const;
    // The file's expected SHA-256 from "cert_list"; "" when there is none.
    std::string GetSha256(const std::string& certListPath, const std::string& name) const;
    const std::string& FileName(const FileRule& rule) const;

    std::string certPath;
    std::string certBakPath;
    std::string certListPath;
    CertCheckType checkType = CERT_CHECK_HOST;
    // "service.prvk", "service.crt", "service.pw", "service.ksfa", "service.ksfb", "ip_white_list".
    const std::vector<std::string> certFileNames;
    // "ca.crt", "ca.crl".
    const std::vector<std::string> caFileNames;
    const std::string certListName;
    bool isInit = false;
    // Init may be repeated from TLS threads until it completes, while other
    // threads already read the paths.
    mutable std::mutex pathMutex;
};

}  // namespace Zok
