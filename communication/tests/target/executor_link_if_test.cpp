// The exported device link functions of the executor role: start-up from the
// configuration (each case in a fresh process, since a role starts once per
// process) and the argument checks of the hand-over and channel functions.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <cstdlib>
#include <string>

#include "link_test_log.h"
#include "temp_dir.h"
#include "zok_common_config.h"
#include "zok_link_target_if.h"

namespace {

using ZokTest::LinkTestLog;

struct StartCase {
    const char* name;
    int channelTimeOut;
    int tlsSwitch;
    int result;
    const char* logLine;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExecutorStart : public ::testing::TestWithParam<StartCase> {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs the start-up twice in a child process: both calls give the case's
// result (a failed start is not retried) and the log holds its line.
TEST_P(ExecutorStart, ReadsChannelTimeOutAndTlsSwitchOnce)
{
    const StartCase& c = GetParam();
    ZokTest::TempDir dir;
    dir.Write("zok_offload.conf", "{\"target_tls_switch\": " + std::to_string(c.tlsSwitch) + "}");
    dir.Write("executor.conf", "{\"channel_timeout\": " + std::to_string(c.channelTimeOut) + "}");
    EXPECT_EXIT(
        {
            LinkTestLog::Get().Mark();
            setenv("ZOK_CONFIG_PATH", dir.Path().c_str(), 1);
            bool ok = chdir(dir.Path().c_str()) == 0 && Zok::ZokCommonConfigInit(Zok::CONFIG_READ_EXECUTOR);
            ok = ok && ZokLinkTargetInit(2) == c.result && ZokLinkTargetInit(1) == c.result;
            std::string logged = LinkTestLog::Get().Since();
            ok = ok && logged.find(c.logLine) != std::string::npos;
            ZokLinkDel();
            // A thread-safe death test runs the body again in the child, whose
            // own folder no destructor removes.
            std::error_code ignored;
            std::filesystem::remove_all(dir.Path(), ignored);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Configuration, ExecutorStart,
    ::testing::Values(
        StartCase{"TimeOutZero", 0, 0, -1, "Executor TARGET_CONFIG_CHANNEL_TIME_OUT parameter config error. val=0"},
        StartCase{"TimeOutAboveLimit", 43201, 0, -1,
                  "Executor TARGET_CONFIG_CHANNEL_TIME_OUT parameter config error. val=43201"},
        StartCase{"TlsSwitch2", 10, 2, -1, "[LINK]Executor TARGET_CONFIG_TLS_SWITCH parameter config error. val=2"},
        StartCase{"LongestTimeOutWithoutTls", 43200, 0, 0, "[LINK]Executor TARGET_CONFIG_TLS_SWITCH is off."}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST(ExecutorLinkIf, RefusesBadIdsAndRolesWithTheirLogLines)
{
    LinkTestLog::Get().Mark();
    EXPECT_EQ(ZokLinkTargetInit(-1), -1);
    EXPECT_EQ(ZokLinkResInit(-3), -1);
    ZokLinkResUninit(-3);
    EXPECT_EQ(ZokLinkRecvHandle(0, 401), -1);
    ZokLinkExecutorDelHandle(0);
    EXPECT_EQ(ZokLinkSendHandle(0, 5), -4) << "no daemon channel in this process";
    EXPECT_EQ(ZokLinkDeal(7), 0);
    std::string logged = LinkTestLog::Get().Since();
    for (const char* line : {"[LINK]Param error, res init failed. channelId=-1",
                             "[LINK]Param error, res init failed. channelId=-3",
                             "[LINK]Param error, res uninit failed. channelId=-3",
                             "[LINK]Recv handle failed. ipcId=0 channelId=401",
                             "[LINK]release handle failed, channelId=0"}) {
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
    }
    ZokLinkDel();
}

TEST(ExecutorLinkIf, TakeOverWithoutAHandedOverConnectionFails)
{
    LinkTestLog::Get().Mark();
    // No IPC channel 12345: every receive fails, the take-over gives up.
    EXPECT_EQ(ZokLinkRecvHandle(12345, 3), -1);
    std::string logged = LinkTestLog::Get().Since();
    EXPECT_NE(logged.find("[LINK]Recv handle failed. ipcId=12345 channelId=3 size=64 res="), std::string::npos)
        << logged;
    ZokLinkDel();
}

TEST(ExecutorLinkIf, EveryChannelReportsTheSameUser)
{
    std::string name = ZokLinkGetUserName(0);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(ZokLinkGetUserName(5), name);
}

}  // namespace
