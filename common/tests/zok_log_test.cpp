// The log set-up is once per process, so every case runs its process part in
// a forked child and checks the files from the parent.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "zok_log.h"

using Zok::LOG_TYPE_LIBRARY;
using Zok::LOG_TYPE_PROCESS;
using Zok::LogType;
using Zok::ZokLog;
using ZokTest::ReadFile;
using ZokTest::TempDir;

namespace {

// Child exit codes.
constexpr int kOk = 0;
// Neither log received an id from Init.
constexpr int kNotRegistered = 2;
// Both the service and the audit log received an id.
constexpr int kRegistered = 3;
// An id was already set before Init, so the child did not start fresh.
constexpr int kIdBeforeInit = 4;
// A later Init changed an id that an earlier success had set.
constexpr int kChanged = 5;
// Exit code when body throws or a set-up step such as chdir fails; also used when only one of the
// two logs registered.
constexpr int kThrew = 99;

// Runs body in a child process and returns its exit code (-1 when it died).
int InChild(const std::function<int()>& body)
{
    // The child swallows exceptions so it always reaches the flush and _exit. _exit skips atexit
    // handlers and static destructors copied from the test process, so they are not run twice.
    pid_t pid = fork();
    if (pid == 0) {
        int code = kThrew;
        try {
            code = body();
        } catch (...) {
        }
        // Flushed before exiting so the parent can read everything the child logged.
        Logging::FlushAll();
        _exit(code);
    }
    int status = 0;
    // A failed fork, a failed wait or a death by signal all give -1, which matches no child code.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Child side: environment as given (nullptr unsets), Init from cwd, and the
// outcome as an exit code.
int InitIn(const std::string& cwd, LogType type, const char* configPath)
{
    // Removes any inherited level so that only the configuration files decide which lines are
    // kept.
    unsetenv("ZOK_LOG_LEVEL");
    if (configPath == nullptr) {
        unsetenv("ZOK_CONFIG_PATH");
    } else {
        setenv("ZOK_CONFIG_PATH", configPath, 1);
    }
    if (chdir(cwd.c_str()) != 0) {
        return kThrew;
    }
    // Both ids are -1 before Init in an untouched singleton; anything else means the child
    // inherited a set-up.
    if (ZokLog::GetInstance().GetServiceLogID() != -1 || ZokLog::GetInstance().GetAuditLogID() != -1) {
        return kIdBeforeInit;
    }
    ZokLog::GetInstance().Init(type);
    bool service = ZokLog::GetInstance().GetServiceLogID() >= 0;
    bool audit = ZokLog::GetInstance().GetAuditLogID() >= 0;
    if (service && audit) {
        return kRegistered;
    }
    // One log registered and the other not gives kThrew.
    return !service && !audit ? kNotRegistered : kThrew;
}

std::string RealPath(const std::string& path)
{
    char buffer[PATH_MAX] = {0};
    // On failure the result is empty, which then matches no generated path.
    return realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

// The configuration text as it must be written, byte for byte.
std::string ExpectedConfig(const std::string& dir, const std::string& file)
{
    // The exact bytes the logger writes, including key order and indentation; only the folder and
    // the file name vary.
    std::string text = R"({
   "logPath" : "@DIR@",
   "logFile" : "@FILE@",
   "logLevel" : "INFO",
   "logSize" : 10485760,
   "backupCount" : 10,
   "autoReload" : false,
   "logHeaderFormat" : "%time%user%level%pid%tname%function%line"
})";
    // 5 and 6 are the lengths of the "@DIR@" and "@FILE@" markers.
    text.replace(text.find("@DIR@"), 5, dir);
    text.replace(text.find("@FILE@"), 6, file);
    return text;
}

unsigned Mode(const std::string& path)
{
    struct stat info {};
    // 0xFFFF lies outside the 07777 mask, so a missing file never equals an expected mode.
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Both configuration files written in dir for dir itself.
void ExpectGeneratedConfigs(const std::string& dir)
{
    // The generated files hold the resolved folder, so the expected text uses the realpath of dir
    // rather than dir as given.
    std::string real = RealPath(dir);
    EXPECT_EQ(ReadFile(dir + "/LogServiceCfg.json"), ExpectedConfig(real, "service.log"));
    EXPECT_EQ(ReadFile(dir + "/LogAuditCfg.json"), ExpectedConfig(real, "audit.log"));
    EXPECT_EQ(Mode(dir + "/LogServiceCfg.json"), 0640u);
    EXPECT_EQ(Mode(dir + "/LogAuditCfg.json"), 0640u);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(ZokLogTest, GeneratedConfigurationText)
{
    EXPECT_EQ(ZokLog::serviceConfigName, "LogServiceCfg.json");
    EXPECT_EQ(ZokLog::auditConfigName, "LogAuditCfg.json");
    // The generator inserts the folder as given, without resolving it.
    EXPECT_EQ(ZokLog::GenerateServiceLogCfg("/opt/app/conf", "service.log"),
              ExpectedConfig("/opt/app/conf", "service.log"));
}

TEST(ZokLogTest, WritesBothConfigurationFilesWhenMissing)
{
    TempDir dir;
    // With ZOK_CONFIG_PATH unset, a process-type Init writes both files in the working folder.
    EXPECT_EQ(InChild([&] { return InitIn(dir.Path(), LOG_TYPE_PROCESS, nullptr); }), kRegistered);
    ExpectGeneratedConfigs(dir.Path());
}

TEST(ZokLogTest, PresentConfigurationFileIsLeftAlone)
{
    // A minimal hand-written file with its own log name and ERROR level; the marker is replaced by
    // the folder before the file is written.
    const std::string handEdited = R"({"logPath": "@DIR@", "logFile": "mine.log", "logLevel": "ERROR"})";
    for (const std::string present : {"LogServiceCfg.json", "LogAuditCfg.json"}) {
        SCOPED_TRACE(present);
        TempDir dir;
        std::string text = handEdited;
        text.replace(text.find("@DIR@"), 5, dir.Path());
        // Mode 0600 differs from the generated 0640, so an overwrite would show in the mode as
        // well as the text.
        dir.Write(present, text, 0600);
        int code = InChild([&] {
            int result = InitIn(dir.Path(), LOG_TYPE_PROCESS, nullptr);
            ZOK_LOG_INFO << "info line";
            ZOK_LOG_ERROR << "error line";
            ZOK_AUDIT_LOG(Logging::LOG_INFO) << "audit info line";
            ZOK_AUDIT_LOG(Logging::LOG_ERROR) << "audit error line";
            return result;
        });
        EXPECT_EQ(code, kRegistered);
        EXPECT_EQ(ReadFile(dir.File(present)), text);
        EXPECT_EQ(Mode(dir.File(present)), 0600u);
        // Only the missing file is generated, and it holds the resolved folder.
        bool service = present == "LogServiceCfg.json";
        std::string written = service ? "LogAuditCfg.json" : "LogServiceCfg.json";
        EXPECT_EQ(ReadFile(dir.File(written)), ExpectedConfig(RealPath(dir.Path()), service ? "audit.log" : "service.log"));
        // The hand-edited log follows its own level and file.
        std::string mine = ReadFile(dir.File("mine.log"));
        // The hand-written ERROR level keeps the error line and drops the info line in mine.log,
        // while the other log, at the generated INFO level, keeps its info line.
        EXPECT_NE(mine.find(service ? "error line" : "audit error line"), std::string::npos);
        EXPECT_EQ(mine.find(service ? "info line" : "audit info line"), std::string::npos);
        std::string other = ReadFile(dir.File(service ? "audit.log" : "service.log"));
        EXPECT_NE(other.find(service ? "audit info line" : "info line"), std::string::npos);
    }
}

TEST(ZokLogTest, DirectoryFollowsTheLogType)
{
    struct Case {
        const char* name;
        LogType type;
        const char* configPath;  // below the root; nullptr unsets the variable
        const char* expectedDir;  // below the root; nullptr when nothing is registered
    };
    // Library type writes where ZOK_CONFIG_PATH points and registers nothing when that folder is
    // missing or the variable is empty. In these cases the process type and the unlisted value 7
    // use the working folder.
    const std::vector<Case> cases = {
        {"library, variable unset", LOG_TYPE_LIBRARY, nullptr, "cwd"},
        {"library, variable set", LOG_TYPE_LIBRARY, "conf", "conf"},
        {"library, missing folder", LOG_TYPE_LIBRARY, "missing", nullptr},
        {"library, empty variable", LOG_TYPE_LIBRARY, "", nullptr},
        {"process ignores the variable", LOG_TYPE_PROCESS, "conf", "cwd"},
        {"other types act as process", static_cast<LogType>(7), "conf", "cwd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        root.MakeDir("cwd");
        root.MakeDir("conf");
        // Only a non-empty name is joined to the root. The lambda passes nullptr only when the
        // case unsets the variable, so the empty case really sets an empty variable.
        std::string configPath = c.configPath != nullptr && *c.configPath != '\0' ? root.File(c.configPath) : "";
        int code = InChild([&] {
            return InitIn(root.File("cwd"), c.type, c.configPath != nullptr ? configPath.c_str() : nullptr);
        });
        EXPECT_EQ(code, c.expectedDir != nullptr ? kRegistered : kNotRegistered);
        for (const char* sub : {"cwd", "conf"}) {
            // Configuration files must appear in the expected folder and in no other.
            bool expected = c.expectedDir != nullptr && std::string(sub) == c.expectedDir;
            EXPECT_EQ(Exists(root.File(sub) + "/LogServiceCfg.json"), expected) << sub;
            EXPECT_EQ(Exists(root.File(sub) + "/LogAuditCfg.json"), expected) << sub;
        }
        if (c.expectedDir != nullptr) {
            ExpectGeneratedConfigs(root.File(c.expectedDir));
        }
    }
}

TEST(ZokLogTest, InitInDirectoryUsesTheFolderGiven)
{
    TempDir root;
    root.MakeDir("cwd");
    root.MakeDir("out");
    int code = InChild([&] {
        // The variable and the working folder both point at cwd, so files found only in out show
        // that InitInDirectory ignores both.
        setenv("ZOK_CONFIG_PATH", root.File("cwd").c_str(), 1);
        if (chdir(root.File("cwd").c_str()) != 0) {
            return kThrew;
        }
        ZokLog::GetInstance().InitInDirectory(root.File("out"));
        return ZokLog::GetInstance().GetServiceLogID() >= 0 && ZokLog::GetInstance().GetAuditLogID() >= 0
                   ? kRegistered
                   : kNotRegistered;
    });
    EXPECT_EQ(code, kRegistered);
    ExpectGeneratedConfigs(root.File("out"));
    EXPECT_FALSE(Exists(root.File("cwd/LogServiceCfg.json")));
}

TEST(ZokLogTest, FailedInitIsRetriedAndSuccessfulInitIsFinal)
{
    TempDir root;
    root.MakeDir("a");
    root.MakeDir("b");
    int code = InChild([&] {
        // A library Init with a missing folder must fail and register nothing.
        if (InitIn(root.File("a"), LOG_TYPE_LIBRARY, root.File("missing").c_str()) != kNotRegistered) {
            return kThrew;
        }
        // The first failure leaves the set-up open: the next call registers.
        setenv("ZOK_CONFIG_PATH", root.File("a").c_str(), 1);
        ZokLog::GetInstance().Init(LOG_TYPE_LIBRARY);
        int service = ZokLog::GetInstance().GetServiceLogID();
        int audit = ZokLog::GetInstance().GetAuditLogID();
        if (service < 0 || audit < 0) {
            return kNotRegistered;
        }
        // After a success, another call of either type changes nothing.
        if (chdir(root.File("b").c_str()) != 0) {
            return kThrew;
        }
        setenv("ZOK_CONFIG_PATH", root.File("b").c_str(), 1);
        // Both types are tried from a new folder and a new variable; the ids must stay those of
        // the first success, and b must get no files.
        ZokLog::GetInstance().Init(LOG_TYPE_PROCESS);
        ZokLog::GetInstance().Init(LOG_TYPE_LIBRARY);
        bool same = ZokLog::GetInstance().GetServiceLogID() == service && ZokLog::GetInstance().GetAuditLogID() == audit;
        return same ? kOk : kChanged;
    });
    EXPECT_EQ(code, kOk);
    ExpectGeneratedConfigs(root.File("a"));
    EXPECT_FALSE(Exists(root.File("b/LogServiceCfg.json")));
    EXPECT_FALSE(Exists(root.File("b/LogAuditCfg.json")));
}

TEST(ZokLogTest, FilesCreatedAfterInitHaveNoGroupWriteNorOtherRights)
{
    TempDir dir;
    int code = InChild([&] {
        // umask(0) clears the inherited mask, so the modes checked below come from the logger's
        // set-up: 0666 becoming 0640 and 0777 becoming 0750 means a 027 mask is in effect after
        // Init.
        umask(0);
        int result = InitIn(dir.Path(), LOG_TYPE_PROCESS, nullptr);
        ZOK_LOG_INFO << "one line";
        ZOK_AUDIT_LOG(Logging::LOG_INFO) << "one audit line";
        int fd = open((dir.Path() + "/created").c_str(), O_CREAT | O_WRONLY, 0666);
        close(fd);
        mkdir((dir.Path() + "/folder").c_str(), 0777);
        return result;
    });
    EXPECT_EQ(code, kRegistered);
    EXPECT_EQ(Mode(dir.File("created")), 0640u);
    EXPECT_EQ(Mode(dir.File("folder")), 0750u);
    EXPECT_EQ(Mode(dir.File("service.log")), 0640u);
    EXPECT_EQ(Mode(dir.File("audit.log")), 0640u);
    EXPECT_EQ(Mode(dir.File("LogServiceCfg.json")), 0640u);
}

TEST(ZokLogTest, LinesFromManyThreadsReachTheFileAtTheConfiguredLevel)
{
    constexpr int kThreads = 8;
    constexpr int kLinesPerLevel = 40;
    const char* levelNames[] = {"error", "warning", "info", "debug"};
    struct Case {
        const char* configLevel;  // nullptr: the generated configuration (INFO)
        int highestLevel;         // Logging::LogLevel of the most detailed line kept
    };
    // Three runs: the generated configuration at INFO, a written one at ERROR and one at DEBUG.
    // highestLevel is the most detailed level that must be kept.
    for (const Case& c : {Case{nullptr, Logging::LOG_INFO}, Case{"ERROR", Logging::LOG_ERROR},
                          Case{"DEBUG", Logging::LOG_DEBUG}}) {
        SCOPED_TRACE(c.configLevel != nullptr ? c.configLevel : "generated");
        TempDir dir;
        if (c.configLevel != nullptr) {
            // Only logPath, logFile and logLevel are given; the audit configuration is left to be
            // generated.
            dir.Write("LogServiceCfg.json", std::string("{\"logPath\": \"") + dir.Path() +
                                                "\", \"logFile\": \"service.log\", \"logLevel\": \"" + c.configLevel + "\"}");
        }
        int code = InChild([&] {
            int result = InitIn(dir.Path(), LOG_TYPE_PROCESS, nullptr);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t, &levelNames] {
                    for (int n = 0; n < kLinesPerLevel; ++n) {
                        // The level value indexes levelNames, so the names must follow the
                        // Logging::LogLevel order from LOG_ERROR at 0 to LOG_DEBUG at 3.
                        for (int level = Logging::LOG_ERROR; level <= Logging::LOG_DEBUG; ++level) {
                            ZOK_LOG_TO(ZOK_SERVICE_LOG_ID, static_cast<Logging::LogLevel>(level))
                                << "line t" << t << " n" << n << " " << levelNames[level] << " end";
                        }
                        ZOK_AUDIT_LOG(Logging::LOG_INFO) << "audit t" << t << " n" << n << " end";
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            return result;
        });
        ASSERT_EQ(code, kRegistered);

        std::vector<std::string> lines = Lines(ReadFile(dir.File("service.log")));
        std::vector<int> counts(4, 0);
        for (const std::string& line : lines) {
            // Whole lines only: a header, one message, nothing mixed in.
            ASSERT_EQ(line.rfind("[", 0), 0u) << line;
            ASSERT_EQ(line.find("line t"), line.rfind("line t")) << line;
            ASSERT_EQ(line.substr(line.size() - 4), " end") << line;
            for (int level = 0; level < 4; ++level) {
                // A line is counted by the level name just before "end", and its header must carry
                // the same name in brackets.
                if (line.find(std::string(" ") + levelNames[level] + " end") != std::string::npos) {
                    ++counts[level];
                    EXPECT_NE(line.find(std::string("[") + levelNames[level] + "]"), std::string::npos) << line;
                }
            }
        }
        for (int level = 0; level < 4; ++level) {
            // Each kept level has 8 threads × 40 lines = 320 lines; levels more detailed than the
            // configured one have none.
            EXPECT_EQ(counts[level], level <= c.highestLevel ? kThreads * kLinesPerLevel : 0) << levelNames[level];
        }
        // The audit log, at its generated INFO level, receives all 320 info lines in every run.
        EXPECT_EQ(Lines(ReadFile(dir.File("audit.log"))).size(), static_cast<size_t>(kThreads * kLinesPerLevel));
    }
}
