/*
 * Checks that scheduling the periodic certificate and revocation-list checks reads its two periods
 * from the host or target configuration. Periods of 1 and 1000 days are accepted, 0 and 1001 are
 * refused with a configuration error, and nothing is scheduled when TLS is off or the side is
 * neither host nor target. Each Case writes a configuration file in a temporary folder, reads it,
 * runs TLSScheduledCheck on a loop driven by a FakeClock, and compares the status, the task
 * periods and a log line. When tasks exist, the clock is advanced to just before the shorter
 * period and then to the longer one, to show that the checks run only when due.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "offload_loop_manager.h"
#include "offload_test_log.h"
#include "temp_dir.h"
#include "zok_common_config.h"

namespace Zok::Offload {
namespace {

struct Case {
    const char* what;
    // Held as int so that one case can pass 5, which is neither host nor target.
    int type;
    int tlsSwitch;
    int certDays;
    int crlDays;
    ZokOffloadStatus expected;
    // Periods of the scheduled tasks, in days: the certificate check, then the list's.
    std::vector<int> periodDays;
    // Null when the case checks no log line.
    const char* logLine;
};

// The configuration is read once per process, so each case runs in a fresh one.
// Prints what differs and returns false.
bool RunCase(const Case& c)
{
    OffloadTest::TestLog& log = OffloadTest::TestLog::Get();
    size_t mark = log.Mark();
    ZokTest::TempDir dir;
    // The side picks both the file name and the key prefix, for example "host_tls_switch".
    bool host = c.type == CERT_CHECK_HOST;
    std::string prefix = host ? "host" : "target";
    dir.Write(host ? "zok_user.conf" : "zok_offload.conf",
              "{\"" + prefix + "_tls_switch\": " + std::to_string(c.tlsSwitch) +
                  ", \"cert_check_period_time\": " + std::to_string(c.certDays) +
                  ", \"crl_check_period_time\": " + std::to_string(c.crlDays) + "}");
    // The scoped guards restore the working directory and the variable when the case returns.
    ZokTest::ScopedChdir cwd(dir.Path());
    ZokTest::ScopedEnv env("ZOK_CONFIG_PATH", dir.Path().c_str());
    if (!ZokCommonConfigInit(host ? CONFIG_READ_HOST : CONFIG_READ_DAEMON)) {
        std::fprintf(stderr, "configuration not read\n");
        return false;
    }
    ZokTest::FakeClock clock;
    OffloadLoopManager loop(clock);
    ZokOffloadStatus status = TLSScheduledCheck(loop, static_cast<CertCheckType>(c.type));
    bool ok = true;
    if (status != c.expected) {
        std::fprintf(stderr, "status %d, expected %d\n", status, c.expected);
        ok = false;
    }
    const std::vector<ScheduledTask>& tasks = loop.GetScheduledTasks();
    // Returns at once on a count mismatch, because the loop below indexes periodDays with the task
    // positions.
    if (tasks.size() != c.periodDays.size()) {
        std::fprintf(stderr, "%zu tasks, expected %zu\n", tasks.size(), c.periodDays.size());
        return false;
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        // One day is 86400 seconds, so a 7-day period must appear as 604800.
        if (tasks[i].periodSeconds != c.periodDays[i] * 86400) {
            std::fprintf(stderr, "task %zu every %d s\n", i, tasks[i].periodSeconds);
            ok = false;
        }
    }
    if (c.logLine != nullptr && log.Since(mark).find(c.logLine) == std::string::npos) {
        std::fprintf(stderr, "log lacks \"%s\"\n", c.logLine);
        ok = false;
    }
    if (!tasks.empty()) {
        // No certificate configuration here: each check says so when it runs.
        int shortest = std::min(c.periodDays[0], c.periodDays[1]);
        int longest = std::max(c.periodDays[0], c.periodDays[1]);
        size_t before = log.Mark();
        // For periods 7 and 3: the clock moves 3 days less one second, when nothing may run. It
        // then moves 4 days and one second more, reaching exactly 7 days, by which point both
        // checks are due.
        clock.Advance(std::chrono::hours(24) * shortest - std::chrono::seconds(1));
        loop.LoopIdleDeal();
        std::string early = log.Since(before);
        clock.Advance(std::chrono::hours(24) * (longest - shortest) + std::chrono::seconds(1));
        loop.LoopIdleDeal();
        std::string due = log.Since(before);
        // "path empty" matches either check's log line, so any early run is caught.
        if (early.find("path empty") != std::string::npos) {
            std::fprintf(stderr, "a check ran before its period\n");
            ok = false;
        }
        if (due.find("Get cert path empty") == std::string::npos ||
            due.find("Get ca crl path empty") == std::string::npos) {
            std::fprintf(stderr, "the checks did not run\n");
            ok = false;
        }
    }
    return ok;
}

TEST(OffloadTlsScheduledCheck, SchedulesBothChecksOrRefusesBadPeriods)
{
    // The threadsafe style re-executes the binary for each child, which gives every case an unread
    // configuration.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[] = {
        {"host defaults", CERT_CHECK_HOST, 1, 7, 3, ZOK_SUCCESS, {7, 3}, "check period time of cert7"},
        {"target", CERT_CHECK_TARGET, 1, 2, 5, ZOK_SUCCESS, {2, 5}, "check period time of crl 5"},
        {"bounds accepted", CERT_CHECK_HOST, 1, 1, 1000, ZOK_SUCCESS, {1, 1000}, nullptr},
        {"bounds accepted the other way", CERT_CHECK_TARGET, 1, 1000, 1, ZOK_SUCCESS, {1000, 1}, nullptr},
        {"TLS off ignores bad periods", CERT_CHECK_HOST, 0, 0, 0, ZOK_SUCCESS, {}, nullptr},
        {"target TLS off", CERT_CHECK_TARGET, 0, 7, 7, ZOK_SUCCESS, {}, nullptr},
        {"cert period 0", CERT_CHECK_HOST, 1, 0, 3, ZOK_ERROR_CONFIG, {}, "ExpiredTimeDay of cert is not effective"},
        {"cert period 1001", CERT_CHECK_TARGET, 1, 1001, 3, ZOK_ERROR_CONFIG, {},
         "ExpiredTimeDay of cert is not effective"},
        {"crl period 0", CERT_CHECK_HOST, 1, 7, 0, ZOK_ERROR_CONFIG, {}, "ExpiredTimeDay of crl is not effective"},
        {"crl period 1001", CERT_CHECK_TARGET, 1, 7, 1001, ZOK_ERROR_CONFIG, {},
         "ExpiredTimeDay of crl is not effective"},
        {"other side", 5, 1, 7, 3, ZOK_SUCCESS, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The child's exit code carries RunCase's verdict; the details printed on stderr are kept
        // for the failure report.
        EXPECT_EXIT(std::exit(RunCase(c) ? 0 : 1), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace Zok::Offload
