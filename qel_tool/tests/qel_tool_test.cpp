// The qel_tool program as an operator runs it: usage errors, the pass phrase
// from the command line and from standard input, files that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "process_support.h"
#include "qel_api.h"
#include "qel_thread_manager.h"
#include "temp_dir.h"

namespace {

using QelTest::RunTool;
using QelTest::ToolResult;

class QelToolTest : public ::testing::Test {
protected:
    std::string Ksfa() const { return dir.File("service.ksfa"); }
    std::string Ksfb() const { return dir.File("service.ksfb"); }
    std::string Pw() const { return dir.File("service.pw"); }

    ToolResult Generate(const std::string& pass, const std::string& input = "")
    {
        return RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", pass, "-o", Pw()}, input);
    }

    // What the pass-phrase file decrypts to, read the way the links read it;
    // "<failed>" when it does not decrypt.
    std::string Decrypt(const std::string& path)
    {
        if (Zok::InitRegFunc() != 0 || Zok::InitializeEx(Ksfa(), Ksfb()) != 0) {
            return "<failed>";
        }
        Zok::QelThreadManager& manager = Zok::QelThreadManager::GetDeviceManager();
        int length = -1;
        char* block = manager.GetDecryptString(path, length);
        std::string plain = block == nullptr ? "<failed>" : std::string(block, static_cast<size_t>(length));
        manager.DeInitEncryptString(block, length);
        Zok::FinalizeEx();
        return plain;
    }

    int KeyCount()
    {
        if (Zok::InitRegFunc() != 0 || Zok::InitializeEx(Ksfa(), Ksfb()) != 0) {
            return -1;
        }
        int count = QelGetMkCount();
        Zok::FinalizeEx();
        return count;
    }

    ZokTest::TempDir dir;
};

TEST_F(QelToolTest, UsageErrorsExitOneWithTheirMessage)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const std::string a = dir.File("a");
    const std::string b = dir.File("b");
    const std::string o = dir.File("o");
    const Case cases[] = {
        {"no arguments", {}, "One or more parameters for generate keystore are empty, please check the param"},
        {"generate without -o", {"-a", a, "-b", b, "-p", "x"},
         "One or more parameters for generate keystore are empty, please check the param"},
        {"generate without -p", {"-a", a, "-b", b, "-o", o},
         "One or more parameters for generate keystore are empty, please check the param"},
        {"update without -c", {"-f", "-a", a, "-b", b},
         "One or more parameters for update keystore are empty, please check the param"},
        {"update without -b", {"--update", "--ksfa", a, "--service_pass", o},
         "One or more parameters for update keystore are empty, please check the param"},
        {"unknown long option", {"--help"}, "Input invalid param"},
        {"unknown short option", {"-x", "-a", a, "-b", b, "-p", "x", "-o", o}, "Input invalid param"},
        {"option without its argument", {"-b", b, "-p", "x", "-o", o, "-a"}, "Input invalid param"},
    };
    for (const Case& c : cases) {
        ToolResult result = RunTool(c.args);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_NE(result.errors.find(std::string("qel_tool: ") + c.message), std::string::npos)
            << c.name << ": " << result.errors;
    }
    // None of them touched the file system.
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_NE(access(o.c_str(), F_OK), 0);
}

TEST_F(QelToolTest, GenerateCreatesTheStoreAndEncryptsTheArgument)
{
    ToolResult result = Generate("Secret-Pass_1");
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(Decrypt(Pw()), "Secret-Pass_1");
    EXPECT_EQ(KeyCount(), 1);
    // A second run keeps the store and its key.
    ASSERT_EQ(Generate("other").status, 0);
    EXPECT_EQ(Decrypt(Pw()), "other");
    EXPECT_EQ(KeyCount(), 1);
    struct stat info {};
    ASSERT_EQ(stat(Pw().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(QelToolTest, PassPhraseFromStandardInput)
{
    struct Case {
        const char* name;
        std::string input;
        int status;
        std::string expected;  // decrypted file after the run
    };
    const Case cases[] = {
        {"line feed ends it", "elevenchars\nrest", 0, "elevenchars"},
        {"carriage return ends it", "abc\r\n", 0, "abc"},
        {"end of input ends it", "no-newline", 0, "no-newline"},
        {"zero byte ends it", std::string("ab\0cd", 5), 0, "ab"},
        {"empty input gives the empty pass phrase", "", 0, ""},
        {"32 characters are accepted", std::string(32, 'k') + "\n", 0, std::string(32, 'k')},
    };
    for (const Case& c : cases) {
        unlink(Pw().c_str());
        ToolResult result = Generate("stdin", c.input);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_EQ(Decrypt(Pw()), c.expected) << c.name;
    }
}

TEST_F(QelToolTest, OverlongPassPhraseFromStandardInputIsRefusedNotCut)
{
    ToolResult result = Generate("stdin", std::string(40, 'x') + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("longer than 32 characters"), std::string::npos) << result.errors;
    EXPECT_NE(access(Pw().c_str(), F_OK), 0);
}

TEST_F(QelToolTest, OnlyTheExactWordStdinReadsStandardInput)
{
    ASSERT_EQ(Generate("STDIN", "from input\n").status, 0);
    EXPECT_EQ(Decrypt(Pw()), "STDIN");
}

TEST_F(QelToolTest, UnusableOutputFailsAfterTheStoreIsOpened)
{
    ToolResult missingDir = RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", "pw", "-o", dir.File("nodir/service.pw")});
    EXPECT_EQ(missingDir.status, 1);
    EXPECT_NE(missingDir.errors.find("outputPasswdFile realpath failed"), std::string::npos) << missingDir.errors;
    EXPECT_EQ(access(Ksfa().c_str(), F_OK), 0) << "the store is created before the output is checked";

    std::string folder = dir.MakeDir("a-folder");
    ToolResult notAFile = RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", "pw", "-o", folder});
    EXPECT_EQ(notAFile.status, 1);
    EXPECT_NE(notAFile.errors.find("file open failed"), std::string::npos) << notAFile.errors;
    EXPECT_NE(notAFile.errors.find("EncryptPasswd failed"), std::string::npos) << notAFile.errors;
    // No stray temporary file is left beside it.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"a-folder", "service.ksfa", "service.ksfa.lock", "service.ksfb"}));
}

TEST_F(QelToolTest, KeyStorePathsInMissingFoldersFailBeforeTheLibrary)
{
    ToolResult a = RunTool({"-a", dir.File("x/ksfa"), "-b", Ksfb(), "-p", "pw", "-o", Pw()});
    EXPECT_EQ(a.status, 1);
    EXPECT_NE(a.errors.find("ksfa realpath failed"), std::string::npos);
    ToolResult b = RunTool({"-a", Ksfa(), "-b", dir.File("y/ksfb"), "-p", "pw", "-o", Pw()});
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.errors.find("ksfb realpath failed"), std::string::npos);
    EXPECT_NE(access(Ksfa().c_str(), F_OK), 0);
}

TEST_F(QelToolTest, KeyLibraryFailurePassesItsCodeOn)
{
    dir.Write("service.ksfa", "damaged");
    dir.Write("service.ksfb", "damaged too");
    ToolResult result = Generate("pw");
    EXPECT_EQ(result.status, static_cast<int>(PELK_ERR_CORRUPT));
    EXPECT_NE(result.errors.find("InitializeEx failed " + std::to_string(PELK_ERR_CORRUPT)), std::string::npos);
    EXPECT_EQ(ZokTest::ReadFile(Ksfa()), "damaged");
}

TEST_F(QelToolTest, UpdateLeavesOnlyTheNewKeyAndIgnoresPassPhrase)
{
    ASSERT_EQ(Generate("the pass").status, 0);
    std::string whiteList = dir.File("ip_white_list");
    ASSERT_EQ(RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", "10.0.0.1,192.168.0.0/16", "-o", whiteList}).status, 0);
    std::string oldPw = ZokTest::ReadFile(Pw());
    std::string oldList = ZokTest::ReadFile(whiteList);

    ToolResult result = RunTool({"-f", "-p", "ignored", "-a", Ksfa(), "-b", Ksfb(), "-c", Pw(), "-o", whiteList});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(KeyCount(), 1);
    EXPECT_NE(ZokTest::ReadFile(Pw()), oldPw);
    EXPECT_NE(ZokTest::ReadFile(whiteList), oldList);
    EXPECT_EQ(Decrypt(Pw()), "the pass");
    EXPECT_EQ(Decrypt(whiteList), "10.0.0.1,192.168.0.0/16");
    // The old blocks died with the old key.
    dir.Write("old.pw", oldPw);
    EXPECT_EQ(Decrypt(dir.File("old.pw")), "<failed>");

    // Without -o only the pass-phrase file is rewritten.
    std::string listNow = ZokTest::ReadFile(whiteList);
    ASSERT_EQ(RunTool({"-f", "-a", Ksfa(), "-b", Ksfb(), "-c", Pw()}).status, 0);
    EXPECT_EQ(ZokTest::ReadFile(whiteList), listNow);
    EXPECT_EQ(Decrypt(Pw()), "the pass");
    EXPECT_EQ(Decrypt(whiteList), "<failed>");
}

TEST_F(QelToolTest, UpdateWhoseWriteFailsKeepsTheOldKeys)
{
    ASSERT_EQ(Generate("the pass").status, 0);
    // The white list lives under a name too long to have a temporary file
    // beside it, so only its rewrite fails.
    std::string longName(250, 'w');
    ASSERT_EQ(RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", "10.1.1.1", "-o", dir.File("list")}).status, 0);
    ASSERT_EQ(rename(dir.File("list").c_str(), dir.File(longName).c_str()), 0);
    std::string whiteList = dir.File("ip_white_list");
    ASSERT_EQ(symlink(longName.c_str(), whiteList.c_str()), 0);
    std::string oldList = ZokTest::ReadFile(whiteList);

    ToolResult result = RunTool({"-f", "-a", Ksfa(), "-b", Ksfb(), "-c", Pw(), "-o", whiteList});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("EncryptPasswd failed"), std::string::npos) << result.errors;
    EXPECT_EQ(KeyCount(), 2);
    EXPECT_EQ(ZokTest::ReadFile(whiteList), oldList);
    EXPECT_EQ(Decrypt(whiteList), "10.1.1.1");
    EXPECT_EQ(Decrypt(Pw()), "the pass");
}

}  // namespace
