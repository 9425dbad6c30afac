// One certificate installation per test process: a configuration directory
// (ZOK_CONFIG_PATH, holding "zok_offload.conf", "zok_user.conf", "cert_list"
// and the service log), the certificate directory "certs" and the backup
// directory "cert-bak" beside it, and the process's certificate configuration
// initialised for the device side. Tests put the files back with Reset().
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "test_pki.h"
#include "zok_cert_config.h"
#include "zok_common_config.h"
#include "zok_log.h"

namespace ZokTest {

class CertTestEnv {
public:
    static CertTestEnv& Get()
    {
        static CertTestEnv env;
        return env;
    }

    TestPki& Pki() { return pki_; }
    std::string CertDir() const { return root_.File("certs"); }
    std::string BakDir() const { return root_.File("cert-bak"); }
    std::string ConfDir() const { return root_.File("conf"); }
    std::string CertFile(const std::string& name) const { return CertDir() + "/" + name; }
    std::string BakFile(const std::string& name) const { return BakDir() + "/" + name; }
    std::string CertList() const { return ConfDir() + "/" + kCertListFile; }

    // The server's files, the CA and the current list, each backed up and listed.
    void Reset()
    {
        WriteCertDir(CertDir(), pki_.server, pki_.ca.Cert().certPem, pki_.crl);
        WriteBackup(CertDir(), BakDir(), CertList(), {kServiceCertFile, kServiceKeyFile, kCaCertFile, kCaCrlFile});
        SetTargetConf(nlohmann::json::object());
    }

    // Rewrites "zok_offload.conf" with the certificate paths and extra members.
    void SetTargetConf(nlohmann::json members)
    {
        members["cert_path"] = CertDir();
        members["cert_bak_path"] = "cert-bak";
        std::ofstream(ConfDir() + "/zok_offload.conf", std::ios::trunc) << members.dump();
        Zok::ZokCommonReloadFile(Zok::CONFIG_FILE_TARGET);
    }

    // Marks the end of the log so far; Since() returns what follows.
    void Mark()
    {
        Logging::FlushAll();
        mark_ = ReadFile(ConfDir() + "/service.log").size();
    }
    std::string Since() const
    {
        Logging::FlushAll();
        std::string all = ReadFile(ConfDir() + "/service.log");
        return all.size() > mark_ ? all.substr(mark_) : std::string();
    }

    // The lines of text whose level field is level ("error", "warning", "info",
    // "debug"; "" for any) and that contain needle.
    static std::vector<std::string> Lines(const std::string& text, const std::string& level, const std::string& needle)
    {
        std::vector<std::string> found;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            bool levelMatches = level.empty() || line.find("[" + level + "]") != std::string::npos;
            if (levelMatches && line.find(needle) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    CertTestEnv()
    {
        root_.MakeDir("conf");
        root_.MakeDir("certs");
        root_.MakeDir("cert-bak");
        // Debug lines too, so that every line of the code under test can be asserted.
        setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
        setenv("ZOK_CONFIG_PATH", ConfDir().c_str(), 1);
        Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_LIBRARY);
        // The host side's windows are both out of range: a check with the host
        // type must read these keys, not the device's.
        std::ofstream(ConfDir() + "/zok_user.conf") << R"({"cert_warning_time": 1001, "crl_warning_time": 0})";
        Reset();
        Zok::ZokCertConfig::GetInstance().Init(Zok::CERT_CHECK_TARGET);
    }

    TempDir root_;
    TestPki pki_;
    size_t mark_ = 0;
};

}  // namespace ZokTest
