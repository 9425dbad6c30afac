// The qel_tool program as an operator runs it: usage errors, the pass phrase
// from the command line and from standard input, files that cannot be used,
// and processes writing and rotating one store at once. Whatever the case,
// an output that the program reported with exit 0 decrypts with the store as
// it is on disk afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process_support.h"
#include "qel_api.h"
#include "qel_thread_manager.h"
#include "temp_dir.h"

namespace {

using QelTest::RunTool;
using QelTest::ToolResult;

// What the cipher file decrypts to with the store of the two files, read the
// way the links read it; "<failed>" when it does not decrypt.
std::string DecryptWith(const std::string& ksfa, const std::string& ksfb, const std::string& path)
{
    // Opens the store from both files, decrypts, then finalizes, so each call sees the files as
    // they are on disk at that moment. When opening fails, it returns at once without FinalizeEx.
    if (Zok::InitRegFunc() != 0 || Zok::InitializeEx(ksfa, ksfb) != 0) {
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

bool IsFifo(const std::string& path)
{
    struct stat info {};
    // lstat keeps a symbolic link from counting as a FIFO, so only the path itself is checked.
    return lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

class QelToolTest : public ::testing::Test {
protected:
    std::string Ksfa() const { return dir.File("service.ksfa"); }
    std::string Ksfb() const { return dir.File("service.ksfb"); }
    std::string Pw() const { return dir.File("service.pw"); }

    ToolResult Generate(const std::string& pass, const std::string& input = "")
    {
        return RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", pass, "-o", Pw()}, input);
    }

    std::string Decrypt(const std::string& path) { return DecryptWith(Ksfa(), Ksfb(), path); }

    int KeyCount()
    {
        // Returns -1 when the store does not open, a value no real count takes.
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
    // Each case exits 1 with its message after the prefix "qel_tool: ". --update selects the
    // update mode, as its expected message shows, and an option given last without its value is an
    // invalid parameter.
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
    // Generating with no store yet creates both store files and one key, and the run must print
    // nothing on standard error.
    EXPECT_EQ(Decrypt(Pw()), "Secret-Pass_1");
    EXPECT_EQ(KeyCount(), 1);
    // A second run keeps the store and its key.
    ASSERT_EQ(Generate("other").status, 0);
    EXPECT_EQ(Decrypt(Pw()), "other");
    EXPECT_EQ(KeyCount(), 1);
    struct stat info {};
    ASSERT_EQ(stat(Pw().c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits and keeps the permission bits, so only the owner
    // may read and write the cipher file.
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
    // Only the first line is the pass phrase, so in the first case "rest" after the line feed is
    // ignored. 65536 characters is the upper limit, as the next test shows with one more.
    const Case cases[] = {
        {"line feed ends it", "elevenchars\nrest", 0, "elevenchars"},
        {"CRLF ends it", "abc\r\n", 0, "abc"},
        {"end of input ends it", "no-newline", 0, "no-newline"},
        {"a zero byte is refused, not cut at", std::string("ab\0cd", 5), 1, "<failed>"},
        {"empty input is refused", "", 1, "<failed>"},
        {"32 characters are accepted", std::string(32, 'k') + "\n", 0, std::string(32, 'k')},
        {"65536 characters are accepted", std::string(65536, 'k') + "\n", 0, std::string(65536, 'k')},
    };
    for (const Case& c : cases) {
        // The file is removed before each case so that a refused run cannot leave the previous
        // case's file decrypting. For a refused run the expected text is then <failed>.
        unlink(Pw().c_str());
        ToolResult result = Generate("stdin", c.input);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_EQ(Decrypt(Pw()), c.expected) << c.name;
    }
}

TEST_F(QelToolTest, OverlongPassPhraseFromStandardInputIsRefusedNotCut)
{
    // 65537 characters, one over the limit, are refused with exit 1 and no output file.
    ToolResult result = Generate("stdin", std::string(65537, 'x') + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("longer than 65536 characters"), std::string::npos) << result.errors;
    EXPECT_NE(access(Pw().c_str(), F_OK), 0);
}

TEST_F(QelToolTest, OnlyTheExactWordStdinReadsStandardInput)
{
    // Upper-case STDIN is taken as the pass phrase itself, and standard input is not read.
    ASSERT_EQ(Generate("STDIN", "from input\n").status, 0);
    EXPECT_EQ(Decrypt(Pw()), "STDIN");
}

TEST_F(QelToolTest, UnusableOutputFailsAfterTheStoreIsOpened)
{
    // The output's folder does not exist, so resolving its path fails. The store files were
    // already written by then.
    ToolResult missingDir = RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", "pw", "-o", dir.File("nodir/service.pw")});
    EXPECT_EQ(missingDir.status, 1);
    EXPECT_NE(missingDir.errors.find("outputPasswdFile realpath failed"), std::string::npos) << missingDir.errors;
    EXPECT_EQ(access(Ksfa().c_str(), F_OK), 0) << "the store is created before the output is checked";

    std::string folder = dir.MakeDir("a-folder");
    // A folder named as the output is refused after its path resolves.
    ToolResult notAFile = RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", "pw", "-o", folder});
    EXPECT_EQ(notAFile.status, 1);
    EXPECT_NE(notAFile.errors.find("outputPasswdFile is not a regular file"), std::string::npos) << notAFile.errors;

    // A name too long to have a temporary file beside it cannot be replaced.
    ToolResult unwritable = RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", "pw", "-o", dir.File(std::string(250, 'n'))});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.errors.find("file open failed"), std::string::npos) << unwritable.errors;
    EXPECT_NE(unwritable.errors.find("EncryptPasswd failed"), std::string::npos) << unwritable.errors;
    // No stray temporary file is left behind.
    std::set<std::string> left;
    // Lists every name left in the temporary folder. Neither a .tmp name nor any part of the
    // 250-character name may remain.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left.count("a-folder"), 1u);
    for (const std::string& name : left) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_EQ(name.find("nnnn"), std::string::npos) << name;
    }
}

TEST_F(QelToolTest, KeyStorePathsInMissingFoldersFailBeforeTheLibrary)
{
    // Each store path fails on its missing folder before any store file is written, so Ksfa never
    // appears.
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
    // The library's error code becomes the exit status, and the damaged first file is left
    // untouched.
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

    // -p is given but ignored in update mode. -c names the pass-phrase file, and -o names the
    // extra file to re-encrypt.
    ToolResult result = RunTool({"-f", "-p", "ignored", "-a", Ksfa(), "-b", Ksfb(), "-c", Pw(), "-o", whiteList});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(KeyCount(), 1);
    // Both cipher files are rewritten under the new key, so their bytes differ while their plain
    // text stays the same.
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
    // Without -o, the white list stays encrypted under the removed key, so it no longer decrypts.
    EXPECT_EQ(Decrypt(whiteList), "<failed>");
}

TEST_F(QelToolTest, UpdateWhoseWriteFailsKeepsTheOldKeys)
{
    ASSERT_EQ(Generate("the pass").status, 0);
    // The white list lives under a name too long to have a temporary file
    // beside it, so only its rewrite fails.
    std::string longName(250, 'w');
    ASSERT_EQ(RunTool({"-a", Ksfa(), "-b", Ksfb(), "-p", "10.1.1.1", "-o", dir.File("list")}).status, 0);
    // The white list is renamed to the long name and reached through ip_white_list as a symbolic
    // link, so its rewrite fails beside the long target.
    ASSERT_EQ(rename(dir.File("list").c_str(), dir.File(longName).c_str()), 0);
    std::string whiteList = dir.File("ip_white_list");
    ASSERT_EQ(symlink(longName.c_str(), whiteList.c_str()), 0);
    std::string oldList = ZokTest::ReadFile(whiteList);

    // The update must fail as a whole, with exit 1 and an EncryptPasswd failure on standard error.
    ToolResult result = RunTool({"-f", "-a", Ksfa(), "-b", Ksfb(), "-c", Pw(), "-o", whiteList});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("EncryptPasswd failed"), std::string::npos) << result.errors;
    // Two keys remain: the failed run created the new key but kept the old one, so both files
    // still decrypt as before.
    EXPECT_EQ(KeyCount(), 2);
    EXPECT_EQ(ZokTest::ReadFile(whiteList), oldList);
    EXPECT_EQ(Decrypt(whiteList), "10.1.1.1");
    EXPECT_EQ(Decrypt(Pw()), "the pass");
}


// One run of the program on an installation with a store, a pass-phrase file
// and a white list. "@name" in an argument is the installation's file.
struct ToolCase {
    const char* name;
    // Runs after the installation is set up and before the file snapshot. nullptr skips it.
    std::function<void(const ZokTest::TempDir&)> prepare;
    std::vector<std::string> args;
    // The text for standard input. The marker <closed> makes RunCase start the program with its
    // standard input closed.
    std::string input;
    int status;
    std::vector<std::string> messages;  // lines on standard error; none for exit 0
    // Files and what they decrypt to with the store on disk afterwards.
    std::vector<std::pair<std::string, std::string>> decrypts;
    // Files whose bytes the run must leave as they were.
    std::vector<std::string> unchanged;
    // Further checks of the files afterwards; true when they hold.
    std::function<bool(const ZokTest::TempDir&)> after;
};

constexpr const char* kOldPass = "old pass";
constexpr const char* kWhiteList = "10.0.0.1,10.2.0.0/16";
// The files each refused run must leave byte for byte as they were, service.pw included.
const std::vector<std::string> kStoreFiles = {"service.ksfa", "service.ksfb", "service.pw"};

std::vector<std::string> Expand(const ZokTest::TempDir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    for (const std::string& arg : args) {
        // An empty argument stays empty, so GenerateArgs("") passes an empty -p.
        out.push_back(!arg.empty() && arg[0] == '@' ? dir.File(arg.substr(1)) : arg);
    }
    return out;
}

// The output defaults to new.pw, beside the installation's own service.pw, so a generate run
// leaves the installation's files alone.
std::vector<std::string> GenerateArgs(const std::string& pass, const std::string& output = "@new.pw")
{
    return {"-a", "@service.ksfa", "-b", "@service.ksfb", "-p", pass, "-o", output};
}

std::vector<std::string> UpdateArgs(const std::string& pass, const std::string& list)
{
    // -c takes the pass-phrase file to re-encrypt. An empty list leaves out -o, so only that file
    // is rewritten.
    std::vector<std::string> args = {"-f", "-a", "@service.ksfa", "-b", "@service.ksfb", "-c", pass};
    if (!list.empty()) {
        args.insert(args.end(), {"-o", list});
    }
    return args;
}

bool Missing(const ZokTest::TempDir& dir, const std::string& name)
{
    struct stat info {};
    // lstat counts a dangling symbolic link as present.
    return lstat(dir.File(name).c_str(), &info) != 0;
}

void RunCase(const ToolCase& c)
{
    SCOPED_TRACE(c.name);
    ZokTest::TempDir dir;
    auto file = [&](const std::string& name) { return dir.File(name); };
    // Every case starts in a fresh folder holding a store, service.pw with kOldPass and
    // ip_white_list with kWhiteList, all encrypted under the same store.
    ASSERT_EQ(RunTool(Expand(dir, GenerateArgs(kOldPass, "@service.pw"))).status, 0);
    ASSERT_EQ(RunTool(Expand(dir, GenerateArgs(kWhiteList, "@ip_white_list"))).status, 0);
    if (c.prepare) {
        c.prepare(dir);
    }
    std::vector<std::string> before;
    // Snapshots are taken after prepare, so bytes that prepare writes count as the state before
    // the run.
    for (const std::string& name : c.unchanged) {
        before.push_back(ZokTest::ReadFile(file(name)));
    }
    // The <closed> marker asks StartTool to close the child's standard input instead of feeding it
    // an empty string.
    ToolResult result = c.input == "<closed>" ? RunTool(Expand(dir, c.args), "", {}, true)
                                              : RunTool(Expand(dir, c.args), c.input);
    EXPECT_EQ(result.status, c.status) << result.errors;
    // A successful run must stay silent on standard error.
    if (c.status == 0) {
        EXPECT_EQ(result.errors, "");
    }
    for (const std::string& message : c.messages) {
        EXPECT_NE(result.errors.find(message), std::string::npos) << message << "\n" << result.errors;
    }
    for (size_t i = 0; i < c.unchanged.size(); ++i) {
        EXPECT_EQ(ZokTest::ReadFile(file(c.unchanged[i])), before[i]) << c.unchanged[i];
    }
    if (c.after) {
        EXPECT_TRUE(c.after(dir));
    }
    // Decryption uses the store as it is on disk after the run, including any store the run
    // rewrote.
    for (const auto& [name, plain] : c.decrypts) {
        EXPECT_EQ(DecryptWith(file("service.ksfa"), file("service.ksfb"), file(name)), plain) << name;
    }
}

TEST(QelToolCases, ExitZeroOnlyWhenEveryOutputDecryptsWithTheStoreOnDisk)
{
    // A store of its own, rotated once, so its files are newer than the
    // installation's.
    ZokTest::TempDir foreign;
    // Generated and then rotated once, so this store's files differ from the installation's. Its
    // first file is later copied over the installation's second.
    ASSERT_EQ(RunTool(Expand(foreign, GenerateArgs("theirs", "@service.pw"))).status, 0);
    ASSERT_EQ(RunTool(Expand(foreign, UpdateArgs("@service.pw", ""))).status, 0);
    const std::string longer = "The pass phrase is longer than 65536 characters; it was not used";
    const std::string empty = "The pass phrase is empty; it was not used";
    // The same message covers a NUL byte, a lone carriage return, and a carriage return at the end
    // of input without a line feed.
    const std::string badChar = "The pass phrase contains a NUL or carriage return character; it was not used";
    // Only the first store file must stay unchanged in the case whose second store file is
    // replaced by a folder.
    const std::string kept = kStoreFiles[0];
    const std::vector<std::pair<std::string, std::string>> oldFiles = {{"service.pw", kOldPass},
                                                                      {"ip_white_list", kWhiteList}};
    auto noNewFile = [](const ZokTest::TempDir& d) { return Missing(d, "new.pw"); };
    // Returns a prepare step that makes name a symbolic link to target inside the case's folder.
    auto symlinkTo = [](const std::string& target, const std::string& name) {
        return [=](const ZokTest::TempDir& d) { ASSERT_EQ(symlink(target.c_str(), d.File(name).c_str()), 0); };
    };
    // new.pw starts as a link to a regular file holding other bytes, to check that writing follows
    // the link.
    auto fileAndLink = [](const ZokTest::TempDir& d) {
        d.Write("target.pw", "old bytes");
        ASSERT_EQ(symlink("target.pw", d.File("new.pw").c_str()), 0);
    };
    const std::string pass32(32, 'p');
    // The tool also writes white lists, so one limit far above a pass phrase's.
    const std::string longest(65536, 'w');
    // In each refused case the store files stay unchanged, and the installation's two cipher files
    // still decrypt to their old text.
    const ToolCase cases[] = {
        // Runs that succeed.
        {"new output", nullptr, GenerateArgs("new pass"), "", 0, {}, {{"new.pw", "new pass"}, {"service.pw", kOldPass}},
         kStoreFiles, nullptr},
        {"32 characters with -p", nullptr, GenerateArgs(pass32), "", 0, {}, {{"new.pw", pass32}}, {}, nullptr},
        {"32 characters and CRLF on standard input", nullptr, GenerateArgs("stdin"), pass32 + "\r\n", 0, {},
         {{"new.pw", pass32}}, {}, nullptr},
        {"the longest text with -p", nullptr, GenerateArgs(longest), "", 0, {}, {{"new.pw", longest}}, {}, nullptr},
        {"the longest text and CRLF on standard input", nullptr, GenerateArgs("stdin"), longest + "\r\n", 0, {},
         {{"new.pw", longest}}, {}, nullptr},
        {"a link to a regular file is written through", fileAndLink, GenerateArgs("via link"), "", 0, {},
         {{"new.pw", "via link"}, {"target.pw", "via link"}}, {},
         [](const ZokTest::TempDir& d) {
             struct stat info {};
             // The link itself must survive: the new text went into target.pw, not into a new file
             // replacing the link.
             return lstat(d.File("new.pw").c_str(), &info) == 0 && S_ISLNK(info.st_mode);
         }},
        {"update with the white list", nullptr, UpdateArgs("@service.pw", "@ip_white_list"), "", 0, {}, oldFiles, {},
         nullptr},

        // Pass phrases that cannot be the one meant.
        {"-p empty", nullptr, GenerateArgs(""), "", 1, {empty}, oldFiles, kStoreFiles, noNewFile},
        {"empty standard input", nullptr, GenerateArgs("stdin"), "", 1, {empty}, oldFiles, kStoreFiles, noNewFile},
        {"a bare line feed", nullptr, GenerateArgs("stdin"), "\n", 1, {empty}, oldFiles, kStoreFiles, noNewFile},
        {"closed standard input", nullptr, GenerateArgs("stdin"), "<closed>", 1, {empty}, oldFiles, kStoreFiles,
         noNewFile},
        {"a NUL inside the line", nullptr, GenerateArgs("stdin"), std::string("abcd\0efgh\n", 10), 1, {badChar},
         oldFiles, kStoreFiles, noNewFile},
        {"a lone CR inside the line", nullptr, GenerateArgs("stdin"), "ab\rcd\n", 1, {badChar}, oldFiles, kStoreFiles,
         noNewFile},
        {"a CR at the end of input", nullptr, GenerateArgs("stdin"), "abcd\r", 1, {badChar}, oldFiles, kStoreFiles,
         noNewFile},
        {"one character too many on standard input", nullptr, GenerateArgs("stdin"), longest + "s\n", 1, {longer},
         oldFiles, kStoreFiles, noNewFile},
        {"one character too many with -p", nullptr, GenerateArgs(longest + "p"), "", 1, {longer}, oldFiles,
         kStoreFiles, noNewFile},

        // Outputs that are no place for a cipher file.
        {"-o the first store file", nullptr, GenerateArgs("x", "@service.ksfa"), "", 1,
         {"outputPasswdFile names a key-store file"}, oldFiles, kStoreFiles, nullptr},
        {"-o a link to the second store file", symlinkTo("service.ksfb", "link"), GenerateArgs("x", "@link"), "", 1,
         {"outputPasswdFile names a key-store file"}, oldFiles, kStoreFiles, nullptr},
        {"-o a hard link to a store file",
         [](const ZokTest::TempDir& d) { ASSERT_EQ(link(d.File("service.ksfa").c_str(), d.File("hard").c_str()), 0); },
         GenerateArgs("x", "@hard"), "", 1, {"outputPasswdFile names a key-store file"}, oldFiles, kStoreFiles,
         nullptr},
        {"-o a folder name with a slash", nullptr, GenerateArgs("x", "@dir/"), "", 1,
         {"outputPasswdFile names a folder"}, oldFiles, kStoreFiles, [](const ZokTest::TempDir& d) {
             // A trailing slash must not make the program create the folder.
             return Missing(d, "dir");
         }},
        {"-o an existing folder", [](const ZokTest::TempDir& d) { d.MakeDir("dir"); }, GenerateArgs("x", "@dir"), "",
         1, {"outputPasswdFile is not a regular file"}, oldFiles, kStoreFiles, nullptr},
        {"-o a FIFO", [](const ZokTest::TempDir& d) { ASSERT_EQ(mkfifo(d.File("fifo").c_str(), 0600), 0); },
         GenerateArgs("x", "@fifo"), "", 1, {"outputPasswdFile is not a regular file"}, oldFiles, kStoreFiles,
         [](const ZokTest::TempDir& d) { return IsFifo(d.File("fifo")); }},
        {"update -o the pass-phrase file", nullptr, UpdateArgs("@service.pw", "@service.pw"), "", 1,
         {"outputPasswdFile names the service.pw file"}, oldFiles, kStoreFiles, nullptr},
        {"update -c a store file", nullptr, UpdateArgs("@service.ksfb", ""), "", 1,
         {"service.pw names a key-store file"}, oldFiles, kStoreFiles, nullptr},
        {"update -c a FIFO", [](const ZokTest::TempDir& d) { ASSERT_EQ(mkfifo(d.File("fifo").c_str(), 0600), 0); },
         UpdateArgs("@fifo", ""), "", 1, {"service.pw is not a regular file"}, oldFiles, kStoreFiles, nullptr},

        // Store files that cannot be used as they are.
        {"second store file taken from another store",
         [&](const ZokTest::TempDir& d) { d.Write("service.ksfb", ZokTest::ReadFile(foreign.File("service.ksfa"))); },
         GenerateArgs("x"), "", static_cast<int>(PELK_ERR_MISMATCH),
         {"InitializeEx failed " + std::to_string(PELK_ERR_MISMATCH), "hold different key stores"}, {}, kStoreFiles,
         [](const ZokTest::TempDir& d) {
             // The installation's own copy still opens the old files.
             unlink(d.File("service.ksfb").c_str());
             // With the foreign second file removed, the installation's first file alone must
             // still open the old pass file, and no new.pw may have been written.
             return Missing(d, "new.pw") &&
                    DecryptWith(d.File("service.ksfa"), d.File("service.ksfb"), d.File("service.pw")) == kOldPass;
         }},
        {"both store files empty",
         [](const ZokTest::TempDir& d) {
             // Both store files are emptied, leaving no store to recover from.
             d.Write("service.ksfa", "");
             d.Write("service.ksfb", "");
         },
         GenerateArgs("x"), "", static_cast<int>(PELK_ERR_CORRUPT),
         {"InitializeEx failed " + std::to_string(PELK_ERR_CORRUPT), "hold no key store"}, {}, kStoreFiles,
         noNewFile},
        {"a store file that cannot be rewritten",
         [](const ZokTest::TempDir& d) {
             // A folder in place of the second store file cannot be replaced by a rewritten copy
             // of the first.
             unlink(d.File("service.ksfb").c_str());
             d.MakeDir("service.ksfb");
         },
         GenerateArgs("x"), "", 1, {"service.ksfb is damaged and cannot be rewritten from the other one"}, oldFiles,
         {kept, "service.pw"}, noNewFile},
    };
    for (const ToolCase& c : cases) {
        RunCase(c);
    }
}


TEST(QelToolLog, LinesGoBesideTheOutputOrWhereTheConfigurationIs)
{
    struct Case {
        const char* name;
        bool configFolder;  // ZOK_CONFIG_PATH names a folder of its own
    };
    for (const Case& c : {Case{"beside the output", false}, Case{"configuration folder", true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own output folder and config folder, so a log from one case cannot
        // satisfy the other.
        ZokTest::TempDir dir;
        ZokTest::TempDir config;
        dir.Write("service.ksfa", "");
        dir.Write("service.ksfb", "");
        // A null value removes ZOK_CONFIG_PATH, so the log goes beside the output; otherwise it
        // goes to the config folder. The pointer stays valid because config outlives the run.
        QelTest::ToolEnv env = {{"ZOK_CONFIG_PATH", c.configFolder ? config.Path().c_str() : nullptr}};
        ToolResult result = RunTool(Expand(dir, GenerateArgs("x")), "", env);
        EXPECT_EQ(result.status, static_cast<int>(PELK_ERR_CORRUPT));
        const ZokTest::TempDir& logs = c.configFolder ? config : dir;
        // The log is read from the folder this case expects it in.
        std::string log = ZokTest::ReadFile(logs.File("service.log"));
        // The tool's own line and the store's.
        EXPECT_NE(log.find("InitializeEx failed " + std::to_string(PELK_ERR_CORRUPT)), std::string::npos) << log;
        EXPECT_NE(log.find("no usable key-store file"), std::string::npos) << log;
        // The log appears beside the output only when ZOK_CONFIG_PATH is unset.
        EXPECT_EQ(access(dir.File("service.log").c_str(), F_OK) == 0, !c.configFolder);
    }
}

// Starts the two runs at once, round after round, and reports every round in
// which a run failed or an output it reported does not decrypt.
void RaceRounds(int rounds, const std::function<std::vector<std::string>(int)>& first,
                const std::function<std::vector<std::string>(int)>& second,
                const std::function<std::string(const ZokTest::TempDir&, int)>& check)
{
    ZokTest::TempDir dir;
    // The installation is set up once and carries over from round to round, so each round works on
    // what the earlier rounds left.
    ASSERT_EQ(RunTool(Expand(dir, GenerateArgs(kOldPass, "@service.pw"))).status, 0);
    ASSERT_EQ(RunTool(Expand(dir, GenerateArgs(kWhiteList, "@ip_white_list"))).status, 0);
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        // StartTool returns once the input is written, not when the program ends, so the two runs
        // overlap. Finish then drains each one's standard error and reaps it.
        QelTest::ToolProcess a = QelTest::StartTool(Expand(dir, first(round)));
        QelTest::ToolProcess b = QelTest::StartTool(Expand(dir, second(round)));
        ToolResult ra = QelTest::Finish(a);
        ToolResult rb = QelTest::Finish(b);
        // The check runs after both runs are reaped, on the files as the two runs left them.
        std::string wrong = check(dir, round);
        if (ra.status != 0 || rb.status != 0 || !wrong.empty()) {
            ADD_FAILURE() << "round " << round << ": exit " << ra.status << " and " << rb.status << "; " << wrong
                          << "\n" << ra.errors << rb.errors;
            // Stops after the third failed round to keep the output short.
            if (++failed == 3) {
                return;
            }
        }
    }
}

std::string WrongFiles(const ZokTest::TempDir& dir, const std::string& pass)
{
    std::string wrong;
    // Each file is decrypted with the store on disk. A mismatch adds the file's name and what it
    // gave, so an empty result means both decrypt as expected.
    for (const auto& [name, plain] : {std::make_pair("service.pw", pass), std::make_pair("ip_white_list",
                                                                                         std::string(kWhiteList))}) {
        std::string got = DecryptWith(dir.File("service.ksfa"), dir.File("service.ksfb"), dir.File(name));
        if (got != plain) {
            wrong += std::string(name) + " decrypts to " + got + "; ";
        }
    }
    return wrong;
}

// Rounds per race. The race of two rotations runs half as many.
constexpr int kRaceRounds = 50;

TEST(QelToolRace, WritesDuringRotationsAlwaysDecrypt)
{
    // A rotation either re-encrypts the file just written or waits for the
    // write, which then uses the new key.
    auto pass = [](int round) { return "pass-" + std::to_string(round); };
    // Each round races a generate into service.pw against a rotation of service.pw and the white
    // list.
    RaceRounds(
        kRaceRounds, [&](int round) { return GenerateArgs(pass(round), "@service.pw"); },
        [](int) { return UpdateArgs("@service.pw", "@ip_white_list"); },
        [&](const ZokTest::TempDir& dir, int round) { return WrongFiles(dir, pass(round)); });
}

TEST(QelToolRace, TwoRotationsAtOnceBothSucceed)
{
    // The second waits for the first, then rotates the files it wrote.
    RaceRounds(
        kRaceRounds / 2, [](int) { return UpdateArgs("@service.pw", "@ip_white_list"); },
        [](int) { return UpdateArgs("@service.pw", "@ip_white_list"); },
        [](const ZokTest::TempDir& dir, int) {
            // Rotations keep the plain text, so service.pw still holds kOldPass after any number
            // of rounds.
            std::string wrong = WrongFiles(dir, kOldPass);
            // The store is opened once more just to count its master keys, then closed.
            if (Zok::InitRegFunc() == 0 && Zok::InitializeEx(dir.File("service.ksfa"), dir.File("service.ksfb")) == 0) {
                int keys = QelGetMkCount();
                Zok::FinalizeEx();
                // Each update leaves only its new key, so after two rotations exactly one key must
                // remain. A store that does not open shows up through WrongFiles instead.
                if (keys != 1) {
                    wrong += std::to_string(keys) + " master keys; ";
                }
            }
            return wrong;
        });
}

}  // namespace
