// The key manager as the links use it, on a device-side certificate
// installation: pass phrase for the TLS key, start-up rotation, recovery of
// damaged files. The manager is process-wide and checks once per process, so
// every scenario runs in a fresh child process.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../common/tests/cert_test_env.h"
#include "process_support.h"
#include "qel_api.h"
#include "qel_thread_manager.h"
#include "zok_cert_config.h"

namespace {

using QelTest::ChildReport;
using QelTest::RunInChild;
using QelTest::RunTool;
using ZokTest::CertTestEnv;
using ZokTest::ReadFile;
using Zok::QelThreadManager;

constexpr const char* kPass = "Tls-Pass-42";
constexpr const char* kWhiteList = "10.0.0.0/8,127.0.0.1";
// Short enough that a new key is due at once (advance of 30 days).
constexpr const char* kDueLifetime = "10";
// These are the files a scenario may leave behind. SetUp removes each one from both the
// certificate folder and the backup folder, so a scenario never sees another's store or cipher
// files.
constexpr const char* kKeyFiles[] = {"service.ksfa", "service.ksfb", "service.pw", "ip_white_list"};

class QelThreadManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.Reset();
        for (const char* name : kKeyFiles) {
            unlink(env.CertFile(name).c_str());
            unlink(env.BakFile(name).c_str());
        }
        // The lock file beside the first store file is removed too, so each scenario starts
        // without one left by an earlier run.
        unlink(env.CertFile("service.ksfa.lock").c_str());
    }

    // qel_tool writes the store and a cipher file of text; empty lifetime
    // leaves the default.
    void Encrypt(const std::string& text, const std::string& file, const std::string& lifetime = "")
    {
        // extra keeps a pointer into lifetime, which stays alive until RunTool returns.
        QelTest::ToolEnv extra;
        if (!lifetime.empty()) {
            extra.emplace_back(QEL_MK_LIFETIME_ENV, lifetime.c_str());
        }
        QelTest::ToolResult result = RunTool(
            {"-a", env.CertFile("service.ksfa"), "-b", env.CertFile("service.ksfb"), "-p", text, "-o",
             env.CertFile(file)},
            "", extra);
        // A failed ASSERT_EQ only leaves this helper, so the calling test carries on after it.
        ASSERT_EQ(result.status, 0) << result.errors;
    }

    void BackUpKeyFiles()
    {
        // Copies only the pass-phrase file and the two store files to the backup folder. This
        // helper never backs up the white list, and RetryAfterAFailedHandshakeKeepsTheRotatedStore
        // relies on that.
        ZokTest::WriteBackup(env.CertDir(), env.BakDir(), env.CertList(),
                             {"service.pw", "service.ksfa", "service.ksfb"});
    }

    CertTestEnv& env = CertTestEnv::Get();
};

// The pass phrase as the links take it: a C string in a block as long as the
// cipher file; "<null>" when there is none.
std::string LinkPassPhrase(bool useBackup, ChildReport& report)
{
    QelThreadManager& manager = QelThreadManager::GetDeviceManager();
    // length starts at -1 so that a call which leaves it unset fails the length check below.
    int length = -1;
    char* block = manager.GetPassWdForLink(length, useBackup);
    if (block == nullptr) {
        return "<null>";
    }
    std::string pass(block);
    report.Expect(static_cast<int>(pass.size()) == length, "length is the plain length");
    std::string file = ReadFile(CertTestEnv::Get().CertFile("service.pw"));
    // Bytes from the plain length up to the cipher file's size must all be zero. For kPass, with
    // 11 characters, and a 200-byte file, indexes 11 to 199 are checked.
    for (size_t i = static_cast<size_t>(length); i < file.size(); ++i) {
        report.Expect(block[i] == '\0', "zero after the plain bytes at " + std::to_string(i));
    }
    manager.DeInitEncryptString(block, length);
    return pass;
}

std::string Decrypted(const std::string& path)
{
    int length = 0;
    QelThreadManager& manager = QelThreadManager::GetDeviceManager();
    char* block = manager.GetDecryptString(path, length);
    // The text is built from the returned length, not up to the first zero byte, so an embedded
    // zero would show in the result. DeInitEncryptString is called for a null block as well.
    std::string text = block == nullptr ? "<null>" : std::string(block, static_cast<size_t>(length));
    manager.DeInitEncryptString(block, length);
    return text;
}

std::vector<QelMkInfo> MasterKeys()
{
    // Lists the master keys in the order of the indexes 0 to count-1 that QelGetMk takes. The
    // tests treat later entries as newer keys.
    std::vector<QelMkInfo> keys;
    int count = QelGetMkCount();
    for (int i = 0; i < count; ++i) {
        QelMkInfo info{};
        QelGetMk(static_cast<uint32_t>(i), &info);
        keys.push_back(info);
    }
    return keys;
}

// Whether the PEM key file loads with the block as OpenSSL's default
// pass-phrase callback data, as the links load it.
bool KeyLoads(const std::string& keyFile, const char* passPhrase)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    // With no callback set, OpenSSL's default pass-phrase callback uses this userdata as the pass
    // phrase, which is how the links unlock the key. The context is freed before returning, so
    // nothing carries over between calls.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(passPhrase));
    bool loaded = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_free(ctx);
    return loaded;
}

TEST_F(QelThreadManagerTest, PassPhraseFromQelToolUnlocksTheTlsKey)
{
    struct Case {
        const char* name;
        bool fromStdin;
    };
    // Both ways of handing qel_tool the pass phrase must yield the same service.pw. SetUp runs
    // again for each case to remove the files the previous case wrote.
    for (const Case& c : {Case{"argument", false}, Case{"standard input", true}}) {
        SetUp();
        if (c.fromStdin) {
            // The word stdin makes qel_tool read the pass phrase from standard input, where the
            // trailing line feed ends it.
            QelTest::ToolResult result =
                RunTool({"-a", env.CertFile("service.ksfa"), "-b", env.CertFile("service.ksfb"), "-p", "stdin", "-o",
                         env.CertFile("service.pw")},
                        std::string(kPass) + "\n");
            ASSERT_EQ(result.status, 0) << result.errors;
        } else {
            Encrypt(kPass, "service.pw");
        }
        std::string keyFile = env.CertFile("service.prvk");
        // The server key is written as PEM encrypted under kPass, so it loads only if the
        // decrypted pass phrase matches exactly.
        std::ofstream(keyFile, std::ios::trunc) << env.Pki().server.KeyPem(kPass);
        EXPECT_EQ(RunInChild([&](ChildReport& report) {
                      QelThreadManager::GetDeviceManager().QelInit(0);
                      int length = 0;
                      char* block = QelThreadManager::GetDeviceManager().GetPassWdForLink(length, false);
                      report.Expect(block != nullptr && std::string(block) == kPass, "pass phrase decrypted");
                      report.Expect(block != nullptr && KeyLoads(keyFile, block), "key loads with it");
                      // This negative check shows that KeyLoads really depends on the pass phrase,
                      // rather than loading a key that needs none.
                      report.Expect(!KeyLoads(keyFile, "not the pass"), "key refuses another pass phrase");
                      QelThreadManager::GetDeviceManager().DeInitEncryptString(block, length);
                      // Repeats the check through LinkPassPhrase, which frees its own block, so
                      // the layout checks run after the first block has already been released.
                      report.Expect(LinkPassPhrase(false, report) == kPass, "block layout");
                  }),
                  "")
            << c.name;
    }
}

TEST_F(QelThreadManagerTest, DueKeyAtStartUpRotatesWhileOldFilesStillDecrypt)
{
    // The white list must exist too, since a due rotation without it stops before creating a key,
    // as MissingWhiteListStopsTheRotationBeforeAnyKey shows.
    Encrypt(kPass, "service.pw", kDueLifetime);
    Encrypt(kWhiteList, "ip_white_list");
    ZokTest::TempDir saved;
    // Copies of the cipher files as they were under the first key, kept outside the certificate
    // folder so the rotation cannot rewrite them.
    std::string oldPw = saved.Write("old.pw", ReadFile(env.CertFile("service.pw")));
    std::string oldList = saved.Write("old.list", ReadFile(env.CertFile("ip_white_list")));
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  // New keys of this process would be due at once too: only
                  // the once-per-process check keeps it from rotating again.
                  setenv(QEL_MK_LIFETIME_ENV, kDueLifetime, 1);
                  // Mark sets where Since starts, so the log checked below holds only this child's
                  // lines.
                  env.Mark();
                  QelThreadManager::GetDeviceManager().QelInit(1);
                  std::string log = env.Since();
                  report.Expect(!CertTestEnv::Lines(log, "info", "[QEL] Qel keys update succeed").empty(),
                                "rotation logged: " + log);
                  std::vector<QelMkInfo> keys = MasterKeys();
                  // Two keys means the rotation added one and kept the first, which is why the
                  // saved copies still decrypt.
                  report.Expect(keys.size() == 2, "one key created, none removed");
                  report.Expect(keys.size() == 2 && keys[1].status == QEL_MK_ACTIVE, "new key active");
                  report.Expect(ReadFile(env.CertFile("service.pw")) != ReadFile(oldPw), "pass file rewritten");
                  report.Expect(ReadFile(env.CertFile("ip_white_list")) != ReadFile(oldList), "list rewritten");
                  report.Expect(Decrypted(env.CertFile("service.pw")) == kPass, "new pass file decrypts");
                  report.Expect(Decrypted(env.CertFile("ip_white_list")) == kWhiteList, "new list decrypts");
                  report.Expect(Decrypted(oldPw) == kPass, "old pass file still decrypts");
                  report.Expect(Decrypted(oldList) == kWhiteList, "old list still decrypts");
                  // With a due lifetime set, calling QelInit again would rotate once more if the
                  // check ran twice. The count staying at 2 shows that it did not.
                  QelThreadManager::GetDeviceManager().QelInit(1);
                  report.Expect(QelGetMkCount() == 2, "checked once per process");
              }),
              "");
}

TEST_F(QelThreadManagerTest, ProcessesStartingTogetherLoseNoKey)
{
    // A daemon and its executors start at the same moment, all finding the
    // key due; every key one of them made must survive the others' writes.
    Encrypt(kPass, "service.pw", kDueLifetime);
    Encrypt(kWhiteList, "ip_white_list");
    // Children are forked straight from the test process and leave with _exit, so none of them
    // runs gtest teardown or exit handlers.
    constexpr int kProcesses = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv(QEL_MK_LIFETIME_ENV, kDueLifetime, 1);
            QelThreadManager::GetDeviceManager().QelInit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  QelThreadManager::GetDeviceManager().QelInit(1);
                  std::vector<QelMkInfo> keys = MasterKeys();
                  // Every new key is due at once too, so each process, this
                  // one included, made exactly one beside the first.
                  report.Expect(keys.size() == kProcesses + 2, "keys: " + std::to_string(keys.size()));
                  // With ids counted from 1 and none skipped, the last id equals the number of
                  // keys. That is 6 here: one per forked process, the first key, and this child's.
                  report.Expect(keys.back().keyId == keys.size(), "no id missing");
                  report.Expect(LinkPassPhrase(false, report) == kPass, "pass phrase");
                  report.Expect(Decrypted(env.CertFile("ip_white_list")) == kWhiteList, "white list");
              }),
              "");
}

TEST_F(QelThreadManagerTest, PassPhraseDecryptsWhileTheToolRotates)
{
    // A rotation rewrites the file and removes the key of its old content;
    // a decryption reads the file and uses its key between rotations.
    Encrypt(kPass, "service.pw");
    constexpr int kRotations = 15;
    int running[2];
    // The pipe signals when the rotator ends. Only the rotator keeps the write end open, so its
    // exit makes the read end readable.
    ASSERT_EQ(pipe(running), 0);
    pid_t rotator = fork();
    ASSERT_GE(rotator, 0);
    if (rotator == 0) {
        close(running[0]);
        int failures = 0;
        for (int i = 0; i < kRotations; ++i) {
            // Each failed run counts once. The count, at most 15, becomes the rotator's exit
            // status, so any value other than 0 says how many runs failed.
            failures += RunTool({"-f", "-a", env.CertFile("service.ksfa"), "-b", env.CertFile("service.ksfb"), "-c",
                                 env.CertFile("service.pw")})
                                    .status == 0
                            ? 0
                            : 1;
        }
        _exit(failures);
    }
    // The write end is closed here, before RunInChild forks. Otherwise the decrypting child would
    // inherit it, and poll would never see the rotator end.
    close(running[1]);
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  QelThreadManager::GetDeviceManager().QelInit(0);
                  // Counts decryptions. poll with a zero timeout returns 0 while the rotator still
                  // runs, so the loop decrypts back to back until the rotator ends.
                  int decrypted = 0;
                  // Until the rotator ends and its end of the pipe closes.
                  for (pollfd ended{running[0], POLLIN, 0}; poll(&ended, 1, 0) == 0; ++decrypted) {
                      std::string pass = Decrypted(env.CertFile("service.pw"));
                      report.Expect(pass == kPass, "decryption " + std::to_string(decrypted) + " gave " + pass);
                  }
                  report.Expect(decrypted > 0, "no decryption ran during the rotations");
              }),
              "");
    close(running[0]);
    int status = 0;
    // The rotator is reaped only after the decrypting child is done, which by the loop's condition
    // comes after the rotator ended.
    ASSERT_EQ(waitpid(rotator, &status, 0), rotator);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed rotations: " << WEXITSTATUS(status);
}

TEST_F(QelThreadManagerTest, KeyNotDueStaysAsItIs)
{
    // Encrypted with the default lifetime, so the key is not due at start-up.
    Encrypt(kPass, "service.pw");
    std::string before = ReadFile(env.CertFile("service.pw"));
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  env.Mark();
                  QelThreadManager::GetDeviceManager().QelInit(0);
                  std::string log = env.Since();
                  report.Expect(!CertTestEnv::Lines(log, "info", "[QEL] qel should not need update!").empty(), log);
                  // Both log lines must be present, showing that the check ran and found nothing
                  // to rotate.
                  report.Expect(!CertTestEnv::Lines(log, "info", "[QEL] Qel check expireRemainDay is 180").empty(),
                                log);
                  report.Expect(QelGetMkCount() == 1, "no key created");
                  report.Expect(ReadFile(env.CertFile("service.pw")) == before, "file untouched");
              }),
              "");
}

TEST_F(QelThreadManagerTest, MissingWhiteListStopsTheRotationBeforeAnyKey)
{
    // The key is due, but no white list file exists at all.
    Encrypt(kPass, "service.pw", kDueLifetime);
    std::string before = ReadFile(env.CertFile("service.pw"));
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  env.Mark();
                  QelThreadManager::GetDeviceManager().QelInit(1);
                  std::string log = env.Since();
                  report.Expect(!CertTestEnv::Lines(log, "info", "[QEL] whitelist is not existed!").empty(), log);
                  report.Expect(!CertTestEnv::Lines(log, "error", "[QEL] whiteListString decrypt failed !").empty(),
                                log);
                  // Nothing changed: no new key was made, the pass file is the same, and the pass
                  // phrase still decrypts with the first key.
                  report.Expect(QelGetMkCount() == 1, "no key created");
                  report.Expect(ReadFile(env.CertFile("service.pw")) == before, "pass file untouched");
                  report.Expect(LinkPassPhrase(false, report) == kPass, "pass phrase still there");
              }),
              "");
}

TEST_F(QelThreadManagerTest, DamagedFirstKeyStoreFileRecoversFromTheSecond)
{
    Encrypt(kPass, "service.pw");
    // Only the first store file is damaged. The second still holds the store that Encrypt wrote.
    std::ofstream(env.CertFile("service.ksfa"), std::ios::trunc) << "scrambled";
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  QelThreadManager::GetDeviceManager().QelInit(0);
                  report.Expect(LinkPassPhrase(false, report) == kPass, "pass phrase");
                  // Recovery rewrites the first file from the second, so the two end byte for byte
                  // equal.
                  report.Expect(ReadFile(env.CertFile("service.ksfa")) == ReadFile(env.CertFile("service.ksfb")),
                                "first file repaired");
              }),
              "");
}

TEST_F(QelThreadManagerTest, DamagedPassPhraseFileFallsBackToItsBackup)
{
    Encrypt(kPass, "service.pw");
    BackUpKeyFiles();
    std::ofstream(env.CertFile("service.pw"), std::ios::trunc) << "damaged";
    std::string storeBefore = ReadFile(env.CertFile("service.ksfa"));
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  env.Mark();
                  QelThreadManager::GetDeviceManager().QelInit(0);
                  report.Expect(LinkPassPhrase(false, report) == kPass, "pass phrase from the backup");
                  std::string log = env.Since();
                  report.Expect(!CertTestEnv::Lines(log, "error", "[QEL] failed to get passWd").empty(), log);
                  report.Expect(!CertTestEnv::Lines(log, "info", "use backup qel keystore").empty(), log);
              }),
              "");
    // Checked in the test process after the child exits: the damaged file was replaced on disk by
    // its backup, while the first store file stayed as it was.
    EXPECT_EQ(ReadFile(env.CertFile("service.pw")), ReadFile(env.BakFile("service.pw")));
    EXPECT_EQ(ReadFile(env.CertFile("service.ksfa")), storeBefore) << "the store in place served";
}

TEST_F(QelThreadManagerTest, StaleBackupRestoresTheStoreWhenOnlyItDecrypts)
{
    // Backups made before an update that removed their master key.
    Encrypt(kPass, "service.pw");
    // The update rotates the store and removes the key the backed-up service.pw was encrypted
    // under. After that, the backup decrypts only with the backed-up store.
    BackUpKeyFiles();
    QelTest::ToolResult update = RunTool({"-f", "-a", env.CertFile("service.ksfa"), "-b", env.CertFile("service.ksfb"),
                                          "-c", env.CertFile("service.pw")});
    ASSERT_EQ(update.status, 0) << update.errors;
    std::ofstream(env.CertFile("service.pw"), std::ios::trunc) << "damaged";
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  QelThreadManager::GetDeviceManager().QelInit(0);
                  report.Expect(LinkPassPhrase(false, report) == kPass, "pass phrase from the backup store");
              }),
              "");
    // Only the backup store could decrypt the backup pass file, so the first store file ends equal
    // to its backup.
    EXPECT_EQ(ReadFile(env.CertFile("service.ksfa")), ReadFile(env.BakFile("service.ksfa")));
}

TEST_F(QelThreadManagerTest, MissingKeyStoreIsTakenFromTheBackups)
{
    Encrypt(kPass, "service.pw");
    BackUpKeyFiles();
    // Both store files are gone, so the store can come only from the backup folder.
    unlink(env.CertFile("service.ksfa").c_str());
    unlink(env.CertFile("service.ksfb").c_str());
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  env.Mark();
                  QelThreadManager::GetDeviceManager().QelInit(0);
                  report.Expect(!CertTestEnv::Lines(env.Since(), "error", "[LINK]ksf path is null").empty(),
                                "missing store reported");
                  report.Expect(LinkPassPhrase(false, report) == kPass, "pass phrase");
              }),
              "");
    EXPECT_EQ(ReadFile(env.CertFile("service.ksfb")), ReadFile(env.BakFile("service.ksfb")));
}

TEST_F(QelThreadManagerTest, RetryAfterAFailedHandshakeKeepsTheRotatedStore)
{
    // Backups made before an update that left only a new master key, under
    // which the white list (never restored) is now encrypted.
    Encrypt(kPass, "service.pw");
    Encrypt(kWhiteList, "ip_white_list");
    BackUpKeyFiles();
    // This update rewrites both service.pw and the white list under the new key and leaves only
    // that key, so the backed-up files are stale.
    QelTest::ToolResult update =
        RunTool({"-f", "-a", env.CertFile("service.ksfa"), "-b", env.CertFile("service.ksfb"), "-c",
                 env.CertFile("service.pw"), "-o", env.CertFile("ip_white_list")});
    ASSERT_EQ(update.status, 0) << update.errors;
    std::string rotated = ReadFile(env.CertFile("service.ksfa"));
    std::string pw = ReadFile(env.CertFile("service.pw"));
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  QelThreadManager::GetDeviceManager().QelInit(1);
                  // useBackup set to true is the retry path after a failed handshake. It must
                  // still return the pass phrase without swapping in the backup store.
                  report.Expect(LinkPassPhrase(true, report) == kPass, "pass phrase on retry");
                  report.Expect(Decrypted(env.CertFile("ip_white_list")) == kWhiteList, "white list still decrypts");
              }),
              "");
    // The rotated store and pass file must stay on disk. Restoring the backups would leave the
    // white list, encrypted under the new key, unable to decrypt.
    EXPECT_EQ(ReadFile(env.CertFile("service.ksfa")), rotated);
    EXPECT_EQ(ReadFile(env.CertFile("service.pw")), pw);
}

TEST_F(QelThreadManagerTest, FullRotationKeepsKeysOfOtherDomains)
{
    Encrypt(kPass, "service.pw");
    EXPECT_EQ(RunInChild([&](ChildReport& report) {
                  QelThreadManager& manager = QelThreadManager::GetDeviceManager();
                  manager.QelInit(0);
                  uint32_t other = 0;
                  // A key in domain 5 is created before the full rotation of domain 0.
                  report.Expect(QelCreateMkEx(5, &other) == 0, "key of domain 5");
                  report.Expect(Zok::UpdateKeyStore(0, env.CertFile("service.pw"), ""), "update");
                  std::vector<QelMkInfo> keys = MasterKeys();
                  report.Expect(keys.size() == 2, "new key and the other domain's");
                  for (const QelMkInfo& key : keys) {
                      // Each remaining key belongs to domain 5 or is active, so the replaced key
                      // of domain 0 is gone.
                      report.Expect(key.domainId == 5 || key.status == QEL_MK_ACTIVE, "only the active key of 0");
                  }
                  report.Expect(LinkPassPhrase(false, report) == kPass, "pass phrase");
                  manager.DeInitEncryptString(nullptr, 8);
              }),
              "");
}

}  // namespace
