/*
 * Tests how the certificate configuration finds, checks and restores its files in a prepared
 * certificate folder. Each getter returns the real path of one file in the certificate directory,
 * or an empty string and a logged line when the file is missing or lacks the needed access. With
 * the restore flag set, a PEM file that does not load is copied back from the backup folder,
 * provided its digest matches the entry in cert_list. The three key manager files are restored
 * whenever asked. CertTestEnv supplies the folders, PKI material and log; each test counts log
 * lines since its last Mark.
 */
#include "zok_cert_config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_test_env.h"
#include "ipc_test_support.h"
#include "without_root.h"
#include "zok_util.h"

namespace {

using Zok::ZokCertConfig;
using ZokTest::CertTestEnv;
using ZokTest::ReadFile;
using ZokTest::RunWithoutRoot;

using Getter = std::string (ZokCertConfig::*)(bool) const;

// Pairs a file name with the getter that returns its path, so tests can loop over the PEM files.
struct PemFile {
    const char* name;
    Getter getter;
};

// The four PEM files the TLS contexts and checks load.
const PemFile kPemFiles[] = {
    {"service.crt", &ZokCertConfig::GetCertPath},
    {"service.prvk", &ZokCertConfig::GetCertKeyPath},
    {"ca.crt", &ZokCertConfig::GetCaCertPath},
    {"ca.crl", &ZokCertConfig::GetCaCrlPath},
};

// Resolves links and relative parts; gives an empty string when the path does not exist, matching
// a getter's empty result.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX] = {0};
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// Replaces the whole file in binary mode; the stream is a temporary, so it is closed before the
// next statement runs.
void Overwrite(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class CertConfigTest : public ::testing::Test {
protected:
    // Reset before each test, and Mark so Count sees only lines logged during the test.
    void SetUp() override
    {
        env.Reset();
        env.Mark();
    }
    // Calls a getter through its member pointer on the process-wide instance.
    std::string Get(Getter getter, bool restore) const { return (ZokCertConfig::GetInstance().*getter)(restore); }
    // Number of log lines at the given level containing needle since the last Mark.
    size_t Count(const std::string& level, const std::string& needle) const
    {
        return CertTestEnv::Lines(env.Since(), level, needle).size();
    }

    CertTestEnv& env = CertTestEnv::Get();
};

TEST_F(CertConfigTest, GettersGiveAbsolutePathsInTheCertificateDirectory)
{
    std::string dir = RealPath(env.CertDir());
    ASSERT_FALSE(dir.empty());
    for (const PemFile& file : kPemFiles) {
        SCOPED_TRACE(file.name);
        // Each path is the real path of the certificate folder joined with the file name.
        EXPECT_EQ(Get(file.getter, false), dir + "/" + file.name);
    }
    // The device side reads its white list; it is never restored, so the flag changes nothing.
    Overwrite(env.CertFile("ip_white_list"), "cipher");
    EXPECT_EQ(ZokCertConfig::GetInstance().GetWhiteListPath(false), dir + "/ip_white_list");
    EXPECT_EQ(ZokCertConfig::GetInstance().GetWhiteListPath(true), dir + "/ip_white_list");
    unlink(env.CertFile("ip_white_list").c_str());
}

TEST_F(CertConfigTest, MissingFilesAreReportedWithTheirPath)
{
    struct Case {
        const char* name;
        Getter getter;
        const char* level;
        const char* text;
    };
    const Case cases[] = {
        {"ca.crl", &ZokCertConfig::GetCaCrlPath, "warning", "root crl File is not existed : "},
        {"service.crt", &ZokCertConfig::GetCertPath, "error", "Cert File is not existed : "},
        {"service.prvk", &ZokCertConfig::GetCertKeyPath, "error", "Cert Key File is not existed : "},
        {"ca.crt", &ZokCertConfig::GetCaCertPath, "error", "Root crf File is not existed : "},
        {"service.pw", &ZokCertConfig::GetCertPassPath, "error", "Cert Pass File is not existed : "},
        {"service.ksfa", &ZokCertConfig::GetKsfaPath, "error", "Ksfa File is not existed : "},
        {"service.ksfb", &ZokCertConfig::GetKsfbPath, "error", "Ksfb File is not existed : "},
        {"ip_white_list", &ZokCertConfig::GetWhiteListPath, "error", "white list File is not existed : "},
    };
    std::string dir = RealPath(env.CertDir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files are removed one after another without a reset, so later cases run with earlier
        // files missing too. Each getter still logs exactly one line naming its own file, a
        // warning for the crl and an error for the rest.
        unlink(env.CertFile(c.name).c_str());
        env.Mark();
        EXPECT_EQ(Get(c.getter, false), "");
        EXPECT_EQ(Count(c.level, std::string(c.text) + dir + "/" + c.name), 1u);
    }
}

TEST_F(CertConfigTest, FilesWithoutTheNeededAccessAreRefused)
{
    // Run as root, the check drops to nobody so mode bits are enforced; the folders on the way are
    // opened to 0711 so that user can reach the file.
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(geteuid() != 0 || nobody != nullptr) << "no user to drop root for";
    // The folders on the way must let the other user through.
    const std::string dirs[] = {env.CertDir() + "/..", env.CertDir()};
    for (const std::string& dir : dirs) {
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    }
    struct Case {
        mode_t mode;
        bool accepted;
    };
    const std::string ksfa = env.CertFile("service.ksfa");
    // 0600 is accepted, while read-only 0400 and write-only 0200 are refused: the file needs both
    // read and write access.
    for (const Case& c : {Case{0600, true}, Case{0400, false}, Case{0200, false}}) {
        SCOPED_TRACE(c.mode);
        env.Mark();
        Overwrite(ksfa, "store");
        // The file belongs to the user who checks it; only its mode differs.
        if (geteuid() == 0) {
            ASSERT_EQ(chown(ksfa.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        ASSERT_EQ(chmod(ksfa.c_str(), c.mode), 0);
        // The result is 0 for an empty path, 1 for the expected real path and 2 for any other
        // path.
        int found = RunWithoutRoot([&] {
            std::string path = ZokCertConfig::GetInstance().GetKsfaPath(false);
            return path.empty() ? 0 : path == RealPath(ksfa) ? 1 : 2;
        });
        EXPECT_EQ(found, c.accepted ? 1 : 0);
        EXPECT_EQ(Count("error", "Ksfa File have no read and write permission:" + RealPath(ksfa)), c.accepted ? 0u : 1u);
        unlink(ksfa.c_str());
    }
    for (const std::string& dir : dirs) {
        // Folder modes are returned to owner-only.
        chmod(dir.c_str(), 0700);
    }
}

// A damaged or missing own file comes back from its listed backup copy, at the
// path the getter returns.
TEST_F(CertConfigTest, DamagedOrMissingPemFilesAreRestoredFromTheBackup)
{
    // Three damages, garbage content, deletion and a PEM cut in half; each must be undone from the
    // backup for every PEM file.
    const std::function<void(const std::string&)> damages[] = {
        [](const std::string& path) { Overwrite(path, "not a PEM object, and longer than nothing\n"); },
        [](const std::string& path) { unlink(path.c_str()); },
        [](const std::string& path) {
            std::string pem = ReadFile(path);
            Overwrite(path, pem.substr(0, pem.size() / 2));
        },
    };
    for (const PemFile& file : kPemFiles) {
        for (size_t d = 0; d < sizeof(damages) / sizeof(damages[0]); ++d) {
            SCOPED_TRACE(std::string(file.name) + " damage " + std::to_string(d));
            // Reset between cases so each damage starts from intact files and backups.
            env.Reset();
            std::string live = env.CertFile(file.name);
            damages[d](live);
            std::string path = Get(file.getter, true);
            EXPECT_EQ(path, RealPath(live));
            EXPECT_EQ(ReadFile(live), ReadFile(env.BakFile(file.name)));
        }
    }
}

// The failure a caller saw came from elsewhere (a peer): the own file loads,
// so a backup that differs from it is not copied over it.
TEST_F(CertConfigTest, IntactPemFilesAreNotRolledBack)
{
    const auto& pki = env.Pki();
    // The backup is filled with a different but valid set and relisted, so a restore would visibly
    // change the live files.
    ZokTest::WriteCertDir(env.BakDir(), pki.client, pki.otherCa.Cert().certPem, pki.expiredCrl);
    ZokTest::WriteBackup(env.BakDir(), env.BakDir(), env.CertList(), {"service.crt", "service.prvk", "ca.crt", "ca.crl"});
    for (const PemFile& file : kPemFiles) {
        SCOPED_TRACE(file.name);
        std::string before = ReadFile(env.CertFile(file.name));
        ASSERT_NE(before, ReadFile(env.BakFile(file.name)));
        EXPECT_EQ(Get(file.getter, true), RealPath(env.CertFile(file.name)));
        EXPECT_EQ(ReadFile(env.CertFile(file.name)), before);
    }
    EXPECT_EQ(Count("error", "Failed to restore"), 0u);
}

TEST_F(CertConfigTest, EncryptedKeyCountsAsLoadable)
{
    // A key encrypted with a pass phrase counts as loadable without it, so the file is left as is.
    std::string encrypted = env.Pki().server.KeyPem("pass phrase");
    Overwrite(env.CertFile("service.prvk"), encrypted);
    EXPECT_NE(ZokCertConfig::GetInstance().GetCertKeyPath(true), "");
    EXPECT_EQ(ReadFile(env.CertFile("service.prvk")), encrypted);
}

// The key manager's files can only be judged by the key manager: when it asks
// for a restore after a failed decryption, the restore is done.
TEST_F(CertConfigTest, KeyManagerFilesAreRestoredOnRequest)
{
    const std::pair<const char*, Getter> files[] = {
        {"service.pw", &ZokCertConfig::GetCertPassPath},
        {"service.ksfa", &ZokCertConfig::GetKsfaPath},
        {"service.ksfb", &ZokCertConfig::GetKsfbPath},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        Overwrite(env.BakFile(file.first), std::string("backup of ") + file.first);
        Overwrite(env.CertFile(file.first), "garbled cipher block");
        ZokTest::WriteBackup(env.BakDir(), env.BakDir(), env.CertList(), {file.first});
        // Without restore the garbled file is returned untouched; with restore it is replaced by
        // the backup, because these files are not checked here.
        EXPECT_EQ(Get(file.second, false), RealPath(env.CertFile(file.first)));
        EXPECT_EQ(ReadFile(env.CertFile(file.first)), "garbled cipher block");
        EXPECT_EQ(Get(file.second, true), RealPath(env.CertFile(file.first)));
        EXPECT_EQ(ReadFile(env.CertFile(file.first)), std::string("backup of ") + file.first);
        unlink(env.CertFile(file.first).c_str());
        unlink(env.BakFile(file.first).c_str());
    }
}

// Every refused restore leaves the damaged file as it was and gives "".
TEST_F(CertConfigTest, RestoreIsRefusedWithoutAMatchingListedDigest)
{
    const std::string name = "service.crt";
    const std::string damaged = "damaged certificate";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* reason;
    };
    // Digest of the intact backup, used to build both the altered lists and the case where the
    // backup itself changes.
    std::string digest = Utils::GetFileSHA256(env.BakFile(name));
    std::string upper = digest;
    for (char& c : upper) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    const Case cases[] = {
        {"wrong digest", [&] { ZokTest::WriteCertList(env.CertList(), {{name, std::string(64, 'a')}}); }, ""},
        {"upper-case digest", [&] { ZokTest::WriteCertList(env.CertList(), {{name, upper}}); }, ""},
        {"member missing", [&] { ZokTest::WriteCertList(env.CertList(), {{"ca.crt", digest}}); },
         "The hash value of the file service.crt cannot be found in cert_list"},
        {"member not a string", [&] { Overwrite(env.CertList(), R"({"service.crt": 12})"); },
         "The hash value of the file service.crt in cert_list is not a string"},
        {"list not JSON", [&] { Overwrite(env.CertList(), "service.crt " + digest); },
         "read cert list error, check file is json format"},
        {"list empty", [&] { Overwrite(env.CertList(), ""); }, "read cert list error, check file is json format"},
        {"backup missing", [&] { unlink(env.BakFile(name).c_str()); }, "does not exist or can't read"},
        {"backup changed", [&] { Overwrite(env.BakFile(name), "other bytes"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.Reset();
        Overwrite(env.CertFile(name), damaged);
        c.prepare();
        env.Mark();
        EXPECT_EQ(ZokCertConfig::GetInstance().GetCertPath(true), "");
        EXPECT_EQ(ReadFile(env.CertFile(name)), damaged);
        EXPECT_EQ(Count("error", "Failed to restore the backup file service.crt"), 1u);
        // Cases with an empty reason check only the general failure line.
        if (*c.reason != '\0') {
            EXPECT_EQ(Count("error", c.reason), 1u);
        }
    }
}

// Text after the first JSON value of "cert_list" is not examined.
TEST_F(CertConfigTest, OnlyTheFirstJsonValueOfTheListCounts)
{
    std::string listed = ReadFile(env.CertList());
    // Text after the valid object does not stop the list from being read, so the restore still
    // succeeds.
    Overwrite(env.CertList(), listed + "\n trailing text {");
    Overwrite(env.CertFile("ca.crt"), "damaged");
    EXPECT_EQ(ZokCertConfig::GetInstance().GetCaCertPath(true), RealPath(env.CertFile("ca.crt")));
    EXPECT_EQ(ReadFile(env.CertFile("ca.crt")), env.Pki().ca.Cert().certPem);
}

// A backup that links to a file of another name would be copied under that
// name; the file asked for would stay damaged while the restore reported success.
TEST_F(CertConfigTest, BackupLinkedToAnotherNameIsNotRestored)
{
    // The backup is renamed and a link under the old name points to it; the restore must refuse
    // and create no file under the target's name in the certificate folder.
    std::string target = env.BakDir() + "/ca-2026.crt";
    rename(env.BakFile("ca.crt").c_str(), target.c_str());
    ASSERT_EQ(symlink(target.c_str(), env.BakFile("ca.crt").c_str()), 0);
    Overwrite(env.CertFile("ca.crt"), "damaged");
    EXPECT_EQ(ZokCertConfig::GetInstance().GetCaCertPath(true), "");
    EXPECT_EQ(ReadFile(env.CertFile("ca.crt")), "damaged");
    EXPECT_NE(access(env.CertFile("ca-2026.crt").c_str(), F_OK), 0);
    EXPECT_EQ(Count("error", "Failed to restore the backup file ca.crt"), 1u);
    unlink(env.BakFile("ca.crt").c_str());
    unlink(target.c_str());
}

}  // namespace
