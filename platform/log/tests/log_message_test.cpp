/*
 * Tests the logging library only through its public calls. Each test gets its own temporary
 * directory and writes a JSON configuration pointing the log file there. It registers the log and
 * writes lines through temporary LogMessage objects, whose destructor emits the line. Read flushes
 * every registered log before reading a file, while ReadUnflushed sees only what has reached disk,
 * which the background-flush test relies on. Logs are never removed from the registry, so a flush
 * also reaches logs registered by earlier tests. Tests that depend on configured levels clear
 * ZOK_LOG_LEVEL first, because it overrides the configured level when a log is registered.
 */
#include "log_message.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fork_while_writing.h"

namespace fs = std::filesystem;

namespace {

class LogDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zok_log_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes every member the library reads. autoReload is not read by CreateLogHandler. Returns
    // the path of the configuration, not of the log.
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
        // Lines below WARNING stay buffered, because the library flushes only on warn and above,
        // so the file is read after an explicit flush.
        Logging::FlushAll();
        return ReadUnflushed(file);
    }

    std::string ReadUnflushed(const std::string& file)
    {
        // An absent file reads as an empty string.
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
    // With WARNING configured, the ERROR and WARNING lines are written and the INFO and DEBUG
    // lines are dropped.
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
    // IsEnabled applies the same filter as the line itself.
    EXPECT_FALSE(Logging::IsEnabled(id, Logging::LOG_INFO));
    EXPECT_TRUE(Logging::IsEnabled(id, Logging::LOG_ERROR));
}

TEST_F(LogDir, EnvironmentRaisesLevelToDebug)
{
    setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
    int id = LogHandlerRecorder::GetRecorder().CreateLogHandler(WriteConfig("debug.log", "ERROR"));
    // The variable is read only while CreateLogHandler runs, so this log stays at DEBUG after it
    // is unset, although its configuration says ERROR.
    unsetenv("ZOK_LOG_LEVEL");
    LogMessage(id).PutLogInfo(Logging::LOG_DEBUG, __FILE__, "Fn", 1) << "now visible";
    EXPECT_NE(Read("debug.log").find("now visible"), std::string::npos);
}

TEST_F(LogDir, UnknownIdsAndMissingConfigAreHarmless)
{
    EXPECT_EQ(LogHandlerRecorder::GetRecorder().CreateLogHandler(dir_ + "/absent.json"), -1);
    LogMessage(-1).PutLogInfo(Logging::LOG_ERROR, __FILE__, "Fn", 1) << "dropped";
    // Lines for -1, for an unregistered id or from a message never given PutLogInfo are dropped
    // without error.
    LogMessage(12345).PutLogInfo(Logging::LOG_ERROR, __FILE__, "Fn", 1) << "dropped";
    { LogMessage unused(-1); }
    EXPECT_FALSE(Logging::IsEnabled(-1, Logging::LOG_ERROR));
}

TEST_F(LogDir, ManyThreadsWriteWholeLines)
{
    unsetenv("ZOK_LOG_LEVEL");
    // 8 threads of 200 lines each must give exactly 1600 lines in the file.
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
        // Every line must end with its message's last word, which fails if two lines were
        // interleaved mid-line.
        EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// Waits up to `limit` for text to reach the file by itself.
bool ReachesFile(const std::function<std::string()>& read, const std::string& text, std::chrono::milliseconds limit)
{
    // Rereads the file every 10 ms and gives up once the deadline has passed.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(LogDir, LinesReachTheFileWithinASecondOrSoWithoutAFlush)
{
    unsetenv("ZOK_LOG_LEVEL");
    int id = LogHandlerRecorder::GetRecorder().CreateLogHandler(WriteConfig("late.log", "INFO"));
    auto read = [this] { return ReadUnflushed("late.log"); };
    for (const char* text : {"first info line", "a later info line"}) {
        LogMessage(id).PutLogInfo(Logging::LOG_INFO, __FILE__, "Fn", 1) << text;
        // Two seconds covers the one-second flush delay. The second line checks that, after a
        // flush, a later line wakes the flusher again.
        EXPECT_TRUE(ReachesFile(read, text, std::chrono::seconds(2))) << text;
    }

    // A forked child that goes on running flushes its own lines, and ends
    // through exit() without waiting for the parent's thread. Its threads
    // stay its own: one started before its first line is still there to join.
    pid_t child = fork();
    // The child starts a thread of its own before its first line. It still joins that thread after
    // logging, and exits with 0 only if its line reached the file without an explicit flush.
    if (child == 0) {
        std::promise<void> logged;
        std::thread early([&] { logged.get_future().wait(); });
        LogMessage(id).PutLogInfo(Logging::LOG_INFO, __FILE__, "Fn", 2) << "child line";
        logged.set_value();
        early.join();
        bool seen = ReachesFile(read, "child line", std::chrono::seconds(2));
        // exit() runs the atexit handlers, so the child stops and joins the flusher thread it
        // started itself.
        std::exit(seen ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    // A child that does not end within ten seconds fails the test instead of blocking it.
    ASSERT_TRUE(ZokTest::EndsWithin(child, std::chrono::seconds(10), status)) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A fork copies what the logs hold at that moment: a write lock another
// thread holds, lines not yet flushed. Children forked while a thread writes
// debug lines to two logs without pause each write a line to both and end.
struct ForkCase {
    // Also used as the suffix of the instantiated test names.
    const char* name;
    // exit() flushes what the child holds; _exit() drops it.
    bool normalExit;
};

class LogFork : public LogDir, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(LogFork, ChildrenForkedWhileAThreadWritesEndAndWriteNoParentLineAgain)
{
    // Skipped, with the helper's reason, where ZokTest::kForkWhileAllocatingIsSafe is false.
    if (!ZokTest::kForkWhileAllocatingIsSafe) {
        GTEST_SKIP() << ZokTest::kForkWhileAllocatingSkip;
    }
    unsetenv("ZOK_LOG_LEVEL");
    const std::vector<std::string> files = {"fork_service.log", "fork_audit.log"};
    std::vector<int> ids;
    for (const auto& file : files) {
        // DEBUG is configured so that every debug line written below passes the filter.
        ids.push_back(LogHandlerRecorder::GetRecorder().CreateLogHandler(WriteConfig(file, "DEBUG")));
        ASSERT_GE(ids.back(), 0);
    }
    constexpr int kForks = 40;
    // The number makes each parent line's text unique, so a line copied into a child's buffer and
    // written again shows up as a duplicate.
    long next = 0;  // numbers every parent line
    auto write = [&] {
        for (int id : ids) {
            LogMessage(id).PutLogInfo(Logging::LOG_DEBUG, __FILE__, "Writer", 1) << "parent line " << next;
        }
        ++next;
    };
    auto child = [&](int round) {
        for (int id : ids) {
            // Child number round writes "child line round" to both logs, so each child's lines can
            // be counted separately.
            LogMessage(id).PutLogInfo(Logging::LOG_DEBUG, __FILE__, "Child", 2) << "child line " << round;
        }
    };
    ZokTest::ForkOutcome outcome =
        ZokTest::ForkWhileWriting(kForks, write, child, GetParam().normalExit, std::chrono::seconds(5));
    // Counts children that did not end in time and children that failed, out of kForks.
    EXPECT_EQ(outcome.hung, 0) << "of " << kForks << " children";
    EXPECT_EQ(outcome.failed, 0);

    for (const auto& file : files) {
        std::map<std::string, int> seen;
        std::istringstream lines(Read(file));
        std::string line;
        while (std::getline(lines, line)) {
            // The two processes' buffered writes may meet mid-line: the
            // text is what follows the last header.
            size_t text = line.rfind("] ");
            ++seen[text == std::string::npos ? line : line.substr(text + 2)];
        }
        int twice = 0;
        for (const auto& [text, count] : seen) {
            // A prefix match at position 0 picks parent lines. Each such text seen more than once
            // counts once.
            twice += text.rfind("parent line ", 0) == 0 && count > 1 ? 1 : 0;
        }
        EXPECT_EQ(twice, 0) << file << ": parent lines written more than once, of " << next;
        // Only exit() flushes what a child buffered, so each child's line is required exactly once
        // only in the Exit case.
        if (GetParam().normalExit) {
            int written = 0;
            for (int i = 0; i < kForks; ++i) {
                written += seen["child line " + std::to_string(i)] == 1 ? 1 : 0;
            }
            EXPECT_EQ(written, kForks) << file << ": children whose line is there once";
        }
    }
}

// Runs the fork test once with _exit() and once with exit(), named UnderscoreExit and Exit.
INSTANTIATE_TEST_SUITE_P(ChildEnd, LogFork,
                         ::testing::Values(ForkCase{"UnderscoreExit", false}, ForkCase{"Exit", true}),
                         [](const ::testing::TestParamInfo<ForkCase>& info) { return info.param.name; });

TEST_F(LogDir, RotatesAtConfiguredSizeKeepingBackups)
{
    unsetenv("ZOK_LOG_LEVEL");
    // 200 lines of 60 characters are 12000 bytes before headers, well over the 3 × 2048 bytes
    // three files hold, so the log rotates at least twice.
    int id = LogHandlerRecorder::GetRecorder().CreateLogHandler(WriteConfig("rot.log", "INFO", 2048, 2));
    for (int i = 0; i < 200; ++i) {
        LogMessage(id).PutLogInfo(Logging::LOG_INFO, __FILE__, "Fn", i) << std::string(60, 'x');
    }
    // Flushed first so the file sizes include every line.
    Logging::FlushAll();
    EXPECT_TRUE(fs::exists(dir_ + "/rot.log"));
    EXPECT_TRUE(fs::exists(dir_ + "/rot.1.log"));
    EXPECT_TRUE(fs::exists(dir_ + "/rot.2.log"));
    // With two backups, spdlog's rotating sink keeps rot.1.log and rot.2.log and never makes a
    // third.
    EXPECT_FALSE(fs::exists(dir_ + "/rot.3.log"));
    EXPECT_LE(fs::file_size(dir_ + "/rot.log"), 2048u);
}

}  // namespace
