// The certificate configuration's start-up, in a process of its own: the
// object is process-wide and completes its set-up only once.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "test_pki.h"
#include "zok_cert_config.h"
#include "zok_common_config.h"
#include "zok_log.h"

namespace {

using Zok::ZokCertConfig;
using ZokTest::ReadFile;

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX] = {0};
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

class LogReader {
public:
    explicit LogReader(std::string file) : file_(std::move(file)) {}
    // What was logged since the last call.
    std::string Next()
    {
        Logging::FlushAll();
        std::string all = ReadFile(file_);
        std::string next = all.size() > seen_ ? all.substr(seen_) : "";
        seen_ = all.size();
        return next;
    }

private:
    std::string file_;
    size_t seen_ = 0;
};

// Paths are resolved until one Init has found all three; later calls only
// record the side.
TEST(CertConfigInit, CompletesOnceEveryPathResolves)
{
    ZokTest::TempDir root;
    std::string conf = root.MakeDir("conf");
    std::string certs = root.MakeDir("certs");
    ZokTest::ScopedEnv configPath("ZOK_CONFIG_PATH", conf.c_str());
    ZokTest::ScopedEnv level("ZOK_LOG_LEVEL", "DEBUG");
    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_LIBRARY);
    LogReader log(conf + "/service.log");
    // The default cert_path "./" is the working directory.
    ZokTest::ScopedChdir inCerts(certs);
    ZokTest::TestPki pki;
    ZokTest::WriteCertDir(certs, pki.server, pki.ca.Cert().certPem, pki.crl);
    ZokCertConfig& config = ZokCertConfig::GetInstance();

    // Before any Init the object is on the host side: no white list, no line.
    EXPECT_EQ(config.GetWhiteListPath(false), "");

    std::ofstream(conf + "/zok_offload.conf") << R"({"cert_path": "/nonexistent/zok-certs"})";
    Zok::ZokCommonReloadFile(Zok::CONFIG_FILE_TARGET);
    log.Next();
    config.Init(Zok::CERT_CHECK_TARGET);
    EXPECT_NE(log.Next().find("[error]"), std::string::npos);
    EXPECT_NE(ReadFile(conf + "/service.log").find("/nonexistent/zok-certs error, realpath is null"),
              std::string::npos);

    // The default paths (a member left out keeps the value read before); the
    // backup directory "cert-bak" beside conf is missing.
    std::ofstream(conf + "/zok_offload.conf", std::ios::trunc) << R"({"cert_path": "./"})";
    Zok::ZokCommonReloadFile(Zok::CONFIG_FILE_TARGET);
    log.Next();
    config.Init(Zok::CERT_CHECK_TARGET);
    std::string lines = log.Next();
    EXPECT_NE(lines.find(conf + "/.././cert-bak error, realpath is null"), std::string::npos) << lines;
    std::string certPath = RealPath(certs) + "/service.crt";
    EXPECT_EQ(config.GetCertPath(false), certPath);
    std::ofstream(certs + "/service.crt", std::ios::trunc) << "damaged";
    EXPECT_EQ(config.GetCertPath(true), "");
    EXPECT_NE(log.Next().find("Failed to restore the backup file service.crt"), std::string::npos);

    // Backup directory present, "cert_list" still missing.
    ZokTest::WriteCertDir(certs, pki.server, pki.ca.Cert().certPem, pki.crl);
    ZokTest::WriteBackup(certs, root.File("cert-bak"), root.File("unused_list"), {"service.crt"});
    log.Next();
    config.Init(Zok::CERT_CHECK_TARGET);
    EXPECT_NE(log.Next().find(conf + "/cert_listerror, realpath is null"), std::string::npos);

    // Everything in place: Init completes and restores work.
    ZokTest::WriteBackup(certs, root.File("cert-bak"), conf + "/cert_list", {"service.crt"});
    config.Init(Zok::CERT_CHECK_TARGET);
    std::ofstream(certs + "/service.crt", std::ios::trunc) << "damaged";
    EXPECT_EQ(config.GetCertPath(true), certPath);
    EXPECT_EQ(ReadFile(certs + "/service.crt"), pki.server.certPem);

    // After completion only the side changes; the paths stay.
    std::ofstream(certs + "/ip_white_list") << "cipher";
    std::ofstream(conf + "/zok_offload.conf", std::ios::trunc) << R"({"cert_path": "/nonexistent/zok-certs"})";
    Zok::ZokCommonReloadFile(Zok::CONFIG_FILE_TARGET);
    log.Next();
    config.Init(Zok::CERT_CHECK_HOST);
    EXPECT_EQ(config.GetCertPath(false), certPath);
    EXPECT_EQ(config.GetWhiteListPath(false), "");
    EXPECT_EQ(log.Next(), "");
    config.Init(Zok::CERT_CHECK_TARGET);
    EXPECT_EQ(config.GetWhiteListPath(false), RealPath(certs) + "/ip_white_list");
}

}  // namespace
