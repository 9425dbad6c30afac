#include "log_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class LogDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zok_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string WriteConfig(const std::string& file, const std::string& level, size_t size = 10485760,
                            int backups = 10)
    {
        std::string path = dir_ + "/" + file + ".json";
        std::ofstream(path) << "{ \"logPath\" : \"" << dir_ << "\", \"logFile\" : \"" << file
                            << "\", \"logLevel\" : \"" << level << "\", \"logSize\" : " << size
                            << ", \"backupCount\" : " << backups
                            << ", \"autoReload\" : false, \"logHeaderFormat\" : "
                               "\"%time%user%level%pid%tname%function%line\" }";
        return path;
    }

    std::string Read(const std::string& file)
    {
        Logging::FlushAll();
        std::ifstream in(dir_ + "/" + file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
};

TEST_F(LogDir, WritesLinesAtOrAboveConfiguredLevel)
{
    unsetenv("ZOK_LOG_LEVEL");
    int id = LogHandlerRecorder::GetRecorder().CreateLogHandler(WriteConfig("levels.log", "WARNING"));
    ASSERT_GE(id, 0);
    LogMessage(id).PutLogInfo(Logging::LOG_ERROR, __FILE__, "Fn", 7) << "err " << 42 << " " << -3LL;
    LogMessage(id).PutLogInfo(Logging::LOG_WARNING, __FILE__, "Fn", 8) << "warn " << 7u;
    LogMessage(id).PutLogInfo(Logging::LOG_INFO, __FILE__, "Fn", 9) << "info line";
    LogMessage(id).PutLogInfo(Logging::LOG_DEBUG, __FILE__, "Fn", 10) << "debug line";

    std::string text = Read("levels.log");
    EXPECT_NE(text.find("err 42 -3"), std::string::npos);
    EXPECT_NE(text.find("warn 7"), std::string::npos);
    EXPECT_EQ(text.find("info line"), std::string::npos);
    EXPECT_EQ(text.find("debug line"), std::string::npos);
    EXPECT_NE(text.find("[Fn][7]"), std::string::npos) << text;
    EXPECT_NE(text.find("[" + std::to_string(getpid()) + "]"), std::string::npos) << text;
    EXPECT_FALSE(Logging::IsEnabled(id, Logging::LOG_INFO));
    EXPECT_TRUE(Logging::IsEnabled(id, Logging::LOG_ERROR));
}

TEST_F(LogDir, EnvironmentRaisesLevelToDebug)
{
    setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
    int id = LogHandlerRecorder::GetRecorder().CreateLogHandler(WriteConfig("debug.log", "ERROR"));
    unsetenv("ZOK_LOG_LEVEL");
    LogMessage(id).PutLogInfo(Logging::LOG_DEBUG, __FILE__, "Fn", 1) << "now visible";
    EXPECT_NE(Read("debug.log").find("now visible"), std::string::npos);
}

TEST_F(LogDir, UnknownIdsAndMissingConfigAreHarmless)
{
    EXPECT_EQ(LogHandlerRecorder::GetRecorder().CreateLogHandler(dir_ + "/absent.json"), -1);
    LogMessage(-1).PutLogInfo(Logging::LOG_ERROR, __FILE__, "Fn", 1) << "dropped";
    LogMessage(12345).PutLogInfo(Logging::LOG_ERROR, __FILE__, "Fn", 1) << "dropped";
    { LogMessage unused(-1); }
    EXPECT_FALSE(Logging::IsEnabled(-1, Logging::LOG_ERROR));
}

TEST_F(LogDir, ManyThreadsWriteWholeLines)
{
    unsetenv("ZOK_LOG_LEVEL");
    int id = LogHandlerRecorder::GetRecorder().CreateLogHandler(WriteConfig("threads.log", "INFO"));
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([id, t] {
            for (int i = 0; i < kLines; ++i) {
                LogMessage(id).PutLogInfo(Logging::LOG_INFO, __FILE__, "Worker", i) << "t" << t << " i" << i << " end";
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream lines(Read("threads.log"));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogDir, RotatesAtConfiguredSizeKeepingBackups)
{
    unsetenv("ZOK_LOG_LEVEL");
    int id = LogHandlerRecorder::GetRecorder().CreateLogHandler(WriteConfig("rot.log", "INFO", 2048, 2));
    for (int i = 0; i < 200; ++i) {
        LogMessage(id).PutLogInfo(Logging::LOG_INFO, __FILE__, "Fn", i) << std::string(60, 'x');
    }
    Logging::FlushAll();
    EXPECT_TRUE(fs::exists(dir_ + "/rot.log"));
    EXPECT_TRUE(fs::exists(dir_ + "/rot.1.log"));
    EXPECT_TRUE(fs::exists(dir_ + "/rot.2.log"));
    EXPECT_FALSE(fs::exists(dir_ + "/rot.3.log"));
    EXPECT_LE(fs::file_size(dir_ + "/rot.log"), 2048u);
}

}  // namespace
