// The periodic validity checks of the service certificate, the CA certificate
// and the revocation list: what they log for each state of the files.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cert_test_env.h"
#include "cert_verify_cb.h"

namespace {

using Zok::CertVerifyCb;
using ZokTest::CertSpec;
using ZokTest::CertTestEnv;
using ZokTest::kPkiDay;

// Resolves links in path; "" when the file does not exist. The expected log text is built from
// this resolved form of each path.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX] = {0};
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

void Overwrite(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// env is the single environment of the process shared by all tests, so each test starts from
// Reset() and a fresh log mark.
class CertCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.Reset();
        env.Mark();
    }
    // Sets the device side's warning windows in days; SetTargetConf reloads the configuration.
    void SetWindows(int certDays, int crlDays)
    {
        env.SetTargetConf({{"cert_warning_time", certDays}, {"crl_warning_time", crlDays}});
    }
    // Runs both checks for the side and returns what they logged.
    std::string RunChecks(Zok::CertCheckType type = Zok::CERT_CHECK_TARGET)
    {
        // Marking first makes Since() return only these checks' lines; CheckCert covers the
        // service and CA certificates, CheckCrl the list.
        env.Mark();
        CertVerifyCb::CheckCert(type);
        CertVerifyCb::CheckCrl(type);
        return env.Since();
    }
    static size_t Count(const std::string& log, const std::string& level, const std::string& needle)
    {
        return CertTestEnv::Lines(log, level, needle).size();
    }
    std::string Path(const std::string& name) const { return RealPath(env.CertFile(name)); }

    CertTestEnv& env = CertTestEnv::Get();
};

// Windows outside 1..1000 stop the check of each file before it is opened.
TEST_F(CertCheckTest, WarningWindowOutsideOneToThousandDaysStopsTheCheck)
{
    // Zero, a negative value, one past the upper end and the smallest int; each file's check stops
    // at the window, so no file is opened and no check finishes.
    for (int days : {0, -5, 1001, INT_MIN}) {
        SCOPED_TRACE(days);
        SetWindows(days, days);
        std::string log = RunChecks();
        // Once for the service certificate, once for the CA certificate.
        EXPECT_EQ(Count(log, "error", "ExpiredTimeDay is not null"), 2u) << log;
        EXPECT_EQ(Count(log, "error", "ExpiredTimeDay of crl is not null"), 1u);
        EXPECT_EQ(Count(log, "", "cert access success"), 0u);
        EXPECT_EQ(Count(log, "", "cert crl file access success"), 0u);
        EXPECT_EQ(Count(log, "", "check done."), 0u);
    }
    // Both ends of the range are accepted and every check runs to its end.
    for (int days : {1, 1000}) {
        SCOPED_TRACE(days);
        SetWindows(days, days);
        std::string log = RunChecks();
        EXPECT_EQ(Count(log, "", "ExpiredTimeDay"), 0u);
        EXPECT_EQ(Count(log, "debug", "Cert check done."), 2u);
        EXPECT_EQ(Count(log, "info", "Crl check done."), 1u);
    }
}

// The host side reads its own keys (set out of range in "zok_user.conf").
TEST_F(CertCheckTest, HostSideReadsTheHostWindows)
{
    // "zok_user.conf" sets the host windows to 1001 and 0, both out of range, while the device
    // side, reset without window keys, reports nothing.
    std::string log = RunChecks(Zok::CERT_CHECK_HOST);
    EXPECT_EQ(Count(log, "error", "ExpiredTimeDay is not null"), 2u);
    EXPECT_EQ(Count(log, "error", "ExpiredTimeDay of crl is not null"), 1u);
    log = RunChecks(Zok::CERT_CHECK_TARGET);
    EXPECT_EQ(Count(log, "", "ExpiredTimeDay"), 0u);
}

TEST_F(CertCheckTest, FilesEndingInsideTheWindowAreReported)
{
    ZokTest::TestPki& pki = env.Pki();
    // A leaf ending in 10 days and a list due in 10 days: inside a 30-day window, outside a 5-day
    // one.
    CertSpec shortLived;
    shortLived.notAfter = 10 * kPkiDay;
    ZokTest::WriteCertDir(env.CertDir(), pki.ca.Issue(shortLived), pki.ca.Cert().certPem,
                          pki.ca.Crl({}, -kPkiDay, 10 * kPkiDay));

    SetWindows(30, 30);
    std::string log = RunChecks();
    EXPECT_EQ(Count(log, "error",
                    "Certificate will expire within 30 , please check the expire time and update the cert"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "error", "Cert[ " + Path("service.crt") + "] will expire, please replace the cert soon."), 1u);
    EXPECT_EQ(Count(log, "error", "crl will expire within 30 , please check the expire time and update the cert"),
              1u);
    EXPECT_EQ(Count(log, "error", "Crl[ " + Path("ca.crl") + "] will expire, please replace the cert soon."), 1u);
    // The CA certificate lasts ten years: only the service certificate is reported.
    EXPECT_EQ(Count(log, "", "will expire, please replace"), 2u);
    EXPECT_EQ(Count(log, "debug", "Cert check done."), 2u);
    EXPECT_EQ(Count(log, "info", "Crl check done."), 1u);

    SetWindows(5, 5);
    log = RunChecks();
    EXPECT_EQ(Count(log, "", "will expire"), 0u);
    EXPECT_EQ(Count(log, "debug", "Cert check done."), 2u);
    EXPECT_EQ(Count(log, "info", "Crl check done."), 1u);
}

TEST_F(CertCheckTest, CertificatesOutsideTheirPeriodFail)
{
    const auto& pki = env.Pki();
    // The expired and the not-yet-valid certificate each replace the service certificate while the
    // CA and the list stay valid.
    for (const ZokTest::PemCert* cert : {&pki.expired, &pki.notYetValid}) {
        ZokTest::WriteCertDir(env.CertDir(), *cert, pki.ca.Cert().certPem, pki.crl);
        std::string log = RunChecks();
        EXPECT_EQ(Count(log, "warning", "certficate check failed"), 1u) << log;
        EXPECT_EQ(Count(log, "error", "CheckCertExpired " + Path("service.crt") + " failed, please check cert"), 1u);
        EXPECT_EQ(Count(log, "", "Certificate will expire"), 0u);
        EXPECT_EQ(Count(log, "", "Cert[ "), 0u);
        // The CA certificate is still examined.
        EXPECT_EQ(Count(log, "debug", "Cert check done."), 1u);
    }
}

TEST_F(CertCheckTest, RevocationListsOutsideTheirPeriodFail)
{
    const auto& pki = env.Pki();
    // This list's next update passed a day ago.
    Overwrite(env.CertFile("ca.crl"), pki.expiredCrl);
    std::string log = RunChecks();
    EXPECT_EQ(Count(log, "warning", "crl check failed"), 1u) << log;
    EXPECT_EQ(Count(log, "error", "CheckCrlExpired " + Path("ca.crl") + " failed, please check cert"), 1u);
    EXPECT_EQ(Count(log, "", "Crl check done."), 0u);

    // Without a next update there is no expire time to compare against.
    Overwrite(env.CertFile("ca.crl"), pki.ca.CrlWithoutNextUpdate({}));
    log = RunChecks();
    EXPECT_EQ(Count(log, "error", "Failed to get expire time."), 1u) << log;
    EXPECT_EQ(Count(log, "warning", "crl check failed"), 1u);
    EXPECT_EQ(Count(log, "error", "CheckCrlExpired " + Path("ca.crl") + " failed, please check cert"), 1u);
}

TEST_F(CertCheckTest, MissingFilesEndTheirCheck)
{
    unlink(env.CertFile("service.crt").c_str());
    std::string log = RunChecks();
    EXPECT_EQ(Count(log, "error", "Get cert path empty"), 1u);
    // The CA certificate is not examined either.
    EXPECT_EQ(Count(log, "", "cert access success"), 0u);

    // Reset puts the service certificate back before the CA files are removed.
    env.Reset();
    unlink(env.CertFile("ca.crt").c_str());
    unlink(env.CertFile("ca.crl").c_str());
    log = RunChecks();
    EXPECT_EQ(Count(log, "debug", "cert access success" + Path("service.crt")), 1u);
    EXPECT_EQ(Count(log, "debug", "Cert check done."), 1u);
    EXPECT_EQ(Count(log, "error", "Get ca cert path empty"), 1u);
    EXPECT_EQ(Count(log, "error", "Get ca crl path empty"), 1u);
}

TEST_F(CertCheckTest, FilesWithoutPemObjectsFailToLoad)
{
    // Texts without PEM markers leave the readers with no object to load.
    Overwrite(env.CertFile("service.crt"), "no certificate here\n");
    Overwrite(env.CertFile("ca.crl"), "no list here\n");
    std::string log = RunChecks();
    std::string cert = Path("service.crt");
    std::string crl = Path("ca.crl");
    EXPECT_EQ(Count(log, "debug", "cert access success" + cert), 1u) << log;
    EXPECT_EQ(Count(log, "error", "Pem read cert file " + cert + " failed."), 1u);
    // From the loader and from the check.
    EXPECT_EQ(Count(log, "error", "failed to load cert " + cert), 2u);
    EXPECT_EQ(Count(log, "error", "Pem read crl cert file (" + crl + ") failed."), 1u);
    EXPECT_EQ(Count(log, "error", "failed to load cert revocation list " + crl), 1u);
    EXPECT_EQ(Count(log, "error", "failed to load crl " + crl), 1u);
    // The CA certificate is examined after the broken service certificate.
    EXPECT_EQ(Count(log, "debug", "cert load cert to x509 success" + Path("ca.crt")), 1u);
}

// A CA file holding several certificates is judged by its first one.
TEST_F(CertCheckTest, OnlyTheFirstCertificateOfAFileCounts)
{
    const auto& pki = env.Pki();
    // Expired leaf first, CA second: the file fails. Swapped below, the valid CA comes first and
    // no failure is logged.
    Overwrite(env.CertFile("ca.crt"), pki.expired.certPem + pki.ca.Cert().certPem);
    std::string log = RunChecks();
    EXPECT_EQ(Count(log, "error", "CheckCertExpired " + Path("ca.crt") + " failed, please check cert"), 1u) << log;
    Overwrite(env.CertFile("ca.crt"), pki.ca.Cert().certPem + pki.expired.certPem);
    log = RunChecks();
    EXPECT_EQ(Count(log, "", "CheckCertExpired"), 0u);
}

}  // namespace
