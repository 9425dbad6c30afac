/*
 * Runs periodic tasks and paces an owning loop's idle time. RunScheduledTasks runs each task whose
 * period has passed. LoopIdleDeal calls it on every idle step and moves through three phases: it
 * resets when work was done, then spins, then sleeps briefly once the idleness passes a threshold.
 * TLSScheduledCheck reads one side's TLS configuration and, when TLS is on, adds the certificate
 * and revocation-list checks as two such tasks.
 */
#include "offload_loop_manager.h"

#include <chrono>

#include "cert_verify_cb.h"
#include "zok_common_config.h"
#include "zok_log.h"

namespace Zok::Offload {

namespace {
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;
constexpr int kSecondsPerDay = 86400;
// Check periods accepted from the configuration, in days.
constexpr int kMinCheckPeriodDays = 1;
// The largest period is 1000 days, which is 1000 × 86400 = 86,400,000 seconds. That fits in the
// int period that AddScheduledTask takes.
constexpr int kMaxCheckPeriodDays = 1000;
// The switch value that means TLS is on.
constexpr int kTlsOn = 1;

// The three configuration keys of one side: host or target.
struct CertCheckKeys {
    ZokConfigKey tlsSwitch;
    ZokConfigKey certPeriod;
    ZokConfigKey crlPeriod;
};

bool ValidPeriod(int days)
{
    // Both bounds are inclusive. 1 and 1000 are accepted; 0 and 1001 are refused.
    return days >= kMinCheckPeriodDays && days <= kMaxCheckPeriodDays;
}
}  // namespace

OffloadLoopManager::OffloadLoopManager(Zok::Clock& clock) : clock(clock), idleStart(NowNs()) {}

OffloadLoopManager::OffloadLoopManager(const std::pair<uint32_t, uint32_t>& values, Zok::Clock& clock)
    : clock(clock),
      idleThresholdMs(static_cast<int32_t>(values.first)),
      idleSleepUs(values.second),
      idleStart(NowNs())
{
}

int64_t OffloadLoopManager::NowNs() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

void OffloadLoopManager::AddScheduledTask(std::function<void()> task, int periodSeconds)
{
    // The task is stored with the time it was added and is not run now.
    scheduledTasks.push_back(ScheduledTask{std::move(task), periodSeconds, NowNs()});
}

ZokOffloadStatus OffloadLoopManager::RunScheduledTasks(const int64_t& now)
{
    for (ScheduledTask& scheduled : scheduledTasks) {
        // Elapsed time is truncated to whole seconds. With a one-day period of 86400 s, an elapsed
        // 86399.9 s counts as 86399, so the task waits for a later pass.
        int64_t elapsedSeconds = (now - scheduled.lastRun) / kNsPerSecond;
        if (elapsedSeconds < scheduled.periodSeconds) {
            continue;
        }
        // An empty function is skipped, but its lastRun still advances.
        if (scheduled.task) {
            scheduled.task();
        }
        // lastRun is set to the actual run time rather than lastRun + period, so each late pass
        // pushes the next run later by the same delay.
        scheduled.lastRun = now;
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadLoopManager::LoopIdleDeal()
{
    // This branch is the first idle call after a pass that did work. It restarts the idle clock
    // and runs the tasks, but it never sleeps and never checks the threshold.
    if (!idleFlag) {
        // The last pass did work: a new idle period starts now.
        idleFlag = true;
        sleepLogged = false;
        idleStart = NowNs();
        return RunScheduledTasks(idleStart);
    }
    if (!sleepLogged) {
        int64_t now = NowNs();
        ZokOffloadStatus status = RunScheduledTasks(now);
        if (status != ZOK_SUCCESS) {
            return status;
        }
        // The milliseconds are truncated, and the comparison is strict. With a 500 ms threshold,
        // 500.9 ms counts as 500 and keeps spinning, while 501 ms switches to sleeping from the
        // next call on.
        if ((now - idleStart) / kNsPerMs > idleThresholdMs) {
            ZOK_LOG_DEBUG << "enter usleep";
            sleepLogged = true;
        }
        return ZOK_SUCCESS;
    }
    // Once the threshold has passed, every call sleeps idleSleepUs before it runs the tasks. This
    // lasts until the owner clears the idle flag.
    clock.SleepFor(std::chrono::microseconds(idleSleepUs));
    return RunScheduledTasks(NowNs());
}

ZokOffloadStatus TLSScheduledCheck(OffloadLoopManager& loop, CertCheckType type)
{
    CertCheckKeys keys{};
    if (type == CERT_CHECK_HOST) {
        keys = {HOST_CONFIG_TLS_SWITCH, HOST_CONFIG_CERT_CHECK_PERIOD_TIME, HOST_CONFIG_CRL_CHECK_PERIOD_TIME};
    } else if (type == CERT_CHECK_TARGET) {
        keys = {TARGET_CONFIG_TLS_SWITCH, TARGET_CONFIG_CERT_CHECK_PERIOD_TIME, TARGET_CONFIG_CRL_CHECK_PERIOD_TIME};
    } else {
        // Check types other than host and target schedule nothing and report success.
        return ZOK_SUCCESS;
    }
    if (ZokCommonGetNumValue(keys.tlsSwitch) != kTlsOn) {
        return ZOK_SUCCESS;
    }
    int certDays = ZokCommonGetNumValue(keys.certPeriod);
    // The certificate period is checked before the revocation-list period is read. Nothing is
    // scheduled unless both are valid, so a bad value never leaves just one task added.
    if (!ValidPeriod(certDays)) {
        ZOK_LOG_ERROR << "ExpiredTimeDay of cert is not effective";
        return ZOK_ERROR_CONFIG;
    }
    int crlDays = ZokCommonGetNumValue(keys.crlPeriod);
    if (!ValidPeriod(crlDays)) {
        ZOK_LOG_ERROR << "ExpiredTimeDay of crl is not effective";
        return ZOK_ERROR_CONFIG;
    }
    ZOK_LOG_INFO << "check period time of cert" << certDays;
    ZOK_LOG_INFO << "check period time of crl " << crlDays;
    // The type is captured by value. A period of 7 days becomes a task period of 7 × 86400 =
    // 604800 s.
    loop.AddScheduledTask([type] { CertVerifyCb::CheckCert(type); }, certDays * kSecondsPerDay);
    loop.AddScheduledTask([type] { CertVerifyCb::CheckCrl(type); }, crlDays * kSecondsPerDay);
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload
