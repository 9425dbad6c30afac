// Start-up, main loop and user list of the daemon.
#include "offload_daemon.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "daemon_work_dirs.h"
#include "fresh_tag_record.h"
#include "zok_common_interface.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
// Heartbeat table of the daemon: name, silence limit, probes, probe interval.
constexpr const char* kHeartbeatName = "daemon";
// Most time between two periodic steps while no request comes: the pace of
// a thousand idle passes of 100 microseconds.
constexpr std::chrono::nanoseconds kIdleStepInterval = std::chrono::milliseconds(100);
// Key of the user info JSON whose array holds the tags whose executors StartListedExecutors starts
// during Init.
constexpr const char* kExecutorTagMember = "executor_tag";

// The clock of the daemon's loop: the wrapped clock's time and no sleep of
// its own, because an idle pass waits in MainLoop for the next request.
class DaemonLoopClock final : public Clock {
public:
    // Keeps only a reference, so base must outlive this clock; GetInstance passes the clock
    // returned by SystemClock().
    explicit DaemonLoopClock(Clock& base) : base(base) {}
    TimePoint Now() const override { return base.Now(); }
    void SleepFor(Duration) override {}

private:
    Clock& base;
};

// The numeric value of the JSON type, used only in warning logs.
int JsonType(const nlohmann::json& value)
{
    return static_cast<int>(value.type());
}

// Returns 0 when the member is absent or not an array, so GetTagList then reads no element.
uint32_t GetExecutorTagNum(const nlohmann::json& info)
{
    if (!info.is_object() || !info.contains(kExecutorTagMember)) {
        ZOK_LOG_WARN << "config data not find " << kExecutorTagMember;
        return 0;
    }
    const nlohmann::json& tags = info[kExecutorTagMember];
    if (!tags.is_array()) {
        ZOK_LOG_WARN << "executor_tag config type error, file type is " << JsonType(tags);
        return 0;
    }
    return static_cast<uint32_t>(tags.size());
}

// The integer elements that fit a tag, in order; others are logged and skipped.
std::vector<int32_t> GetTagList(const nlohmann::json& info, uint32_t count)
{
    ZOK_LOG_DEBUG << "execInfo size is " << count;
    std::vector<int32_t> tags;
    for (uint32_t index = 0; index < count; ++index) {
        const nlohmann::json& element = info[kExecutorTagMember][index];
        // An element is kept only if it is an integer within int32_t: 3000000000 (unsigned) and
        // 1.5 are skipped, while -5 and 7 are kept.
        bool fits = element.is_number_integer() &&
                    (element.is_number_unsigned() ? element.get<uint64_t>() <= INT32_MAX
                                                  : element.get<int64_t>() >= INT32_MIN &&
                                                        element.get<int64_t>() <= INT32_MAX);
        if (!fits) {
            ZOK_LOG_WARN << "tag[" << index << "] type error, file type is " << JsonType(element);
            continue;
        }
        // Reading as int64_t is exact here because fits already bounded the value to the int32_t
        // range.
        auto tag = static_cast<int32_t>(element.get<int64_t>());
        ZOK_LOG_DEBUG << "add tag " << tag << " to executorList";
        tags.push_back(tag);
    }
    return tags;
}
}  // namespace

OffloadDaemon& OffloadDaemon::GetInstance()
{
    // Function-local statics are built on the first call, the clock before the daemon that holds a
    // reference to it, and they are destroyed in reverse order, so that reference stays valid.
    static DaemonLoopClock clock(SystemClock());
    static OffloadDaemon daemon(clock);
    return daemon;
}

OffloadDaemon::OffloadDaemon(Clock& clock)
    : OffloadHeartbeatLoopManager<ExecutorInfo>(kHeartbeatName, kHeartbeatSilenceLimitS, kHeartbeatProbeLimit,
                                                kHeartbeatProbeIntervalS, clock)
{
}

OffloadDaemon::~OffloadDaemon() = default;

ZokOffloadStatus OffloadDaemon::Init()
{
    // The steps run in a fixed order: the app list is read before the user check, leftover temp
    // files are removed before adoption, and listed executors are started only after the link and
    // the certificate check are up.
    ZokOffloadStatus ret = PrepareStart();
    if (ret != ZOK_SUCCESS) {
        return ret;
    }
    if (ZokCommonIPCInit() != 0 || ZokLinkInit() != 0) {
        return ZOK_ERROR_DEVICE_INIT;
    }
    if (AppInfoManager::GetInstance().Init() != 0) {
        ZOK_LOG_ERROR << "Failed to init app info manager for daemon";
        return ZOK_ERROR_APP_LIST_INIT;
    }
    RecoverAppList();
    int32_t num = ZokCommonGetNumValue(TARGET_CONFIG_APP_EXECUTOR_NUM);
    // Accepted values run from 0 to maxAppExecutorNum (100); 101 or -1 ends Init.
    if (num < 0 || num > maxAppExecutorNum) {
        ZOK_LOG_ERROR << "app executor num limit is illegal, val=" << num;
        return ZOK_ERROR_EXECUTOR_LIMIT_CONFIG;
    }
    appExecutorNum = num;
    cgroupDir = ZokCommonGetStringValue(TARGET_CONFIG_CGROUP_DIR);
    UpdateUserList(Common::User::ZokCommonUserGetUserList());
    // UpdateUserList has already built tables by this point; zero users or two users still fail
    // here.
    if (userList.size() != 1) {
        ZOK_LOG_ERROR << "size of userlist should be 1, please check zok_offload.conf";
        return ZOK_ERROR_USER_COUNT;
    }
    RemoveTempFilesOfKilledRun();
    // Before the first host is served: no host is granted an id that an
    // executor of an earlier run still serves.
    for (const std::string& user : userList) {
        AdoptLeftExecutors(user);
    }
    ret = StartLink();
    if (ret != ZOK_SUCCESS) {
        return ret;
    }
    ret = TLSScheduledCheck(*this, CERT_CHECK_TARGET);
    if (ret != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to scheduled check for daemon, res: " << ret;
        return ret;
    }
    for (const std::string& user : userList) {
        StartListedExecutors(user);
    }
    return ZOK_SUCCESS;
}

void OffloadDaemon::RecoverAppList()
{
    AppInfoManager& apps = AppInfoManager::GetInstance();
    // A result of 0 means the list read cleanly, so there is nothing to recover.
    if (apps.ReadAppInfo() == 0) {
        return;
    }
    std::string keptAt;
    int kept = apps.RecoverAppInfo(keptAt);
    // A negative count means no recovery took place; the file stays as it was and only this log
    // reports it.
    if (kept < 0) {
        ZOK_LOG_ERROR << "application list " << apps.GetListPath() << " cannot be read, it is left as it is";
        return;
    }
    ZOK_LOG_ERROR << "application list " << apps.GetListPath() << " cannot be read, its bytes are kept in " << keptAt
                  << " and the " << kept << " entries before the damage are listed";
}

void OffloadDaemon::RemoveTempFilesOfKilledRun()
{
    AppInfoManager::GetInstance().RemoveLeftTempFiles();
    for (const std::string& user : userList) {
        RemoveLeftTempRecords(user);
    }
    RemoveLeftTempLogConfigs();
}

void OffloadDaemon::StartListedExecutors(const std::string& user)
{
    nlohmann::json info = ZokCommonGetFile(CONFIG_FILE_USER_INFO, user);
    // A null JSON means the user's info could not be read, and no listed executor is started.
    if (info.is_null()) {
        ZOK_LOG_INFO << "read zok_userinfo/" << user << " error";
        return;
    }
    for (int32_t tag : GetTagList(info, GetExecutorTagNum(info))) {
        SendCmdToExecutor(user, EXECUTOR_CMD_START, tag);
    }
}

void OffloadDaemon::UpdateUserList(const std::vector<std::string>& users)
{
    // For a user missing from the new list, each record gets a kill, but the user's table stays in
    // userMap.
    for (const std::string& name : userList) {
        if (std::find(users.begin(), users.end(), name) != users.end()) {
            continue;
        }
        ZOK_LOG_INFO << "kill all executor of " << name;
        for (auto& record : userMap[name]) {
            KillRecord(record.second, EXECUTOR_CMD_KILL);
        }
    }
    // Only users without a table get an empty one; existing tables and their records are kept.
    for (const std::string& name : users) {
        if (userMap.find(name) == userMap.end()) {
            ZOK_LOG_INFO << "add user: " << name;
            userMap.emplace(name, ExecutorTable());
        }
    }
    userList = users;
}

ZokOffloadStatus OffloadDaemon::ProcessMessage()
{
    // With controlCheckLimit at 1000, the step runs on the 1001st call; the counter then restarts
    // at 0 and the idle deadline moves 100 ms past this step.
    ++passCounter;
    if (passCounter > controlCheckLimit) {
        PeriodicStep();
        passCounter = 0;
        nextStepDueNs = NowNs() + kIdleStepInterval.count();
    }
    return OffloadDaemonLib::ProcessMessage();
}

void OffloadDaemon::PeriodicStep()
{
    CheckControlFile();
    for (auto& user : userMap) {
        CheckUserMsgQueue(user.first, user.second);
    }
    // Opens the end windows of executors whose last queue was just given back.
    int64_t lastEndNs = 0;
    (void)EndingExecutors(lastEndNs);
}

ZokOffloadStatus OffloadDaemon::MainLoop()
{
    // The first idle deadline is measured from the loop's start.
    nextStepDueNs = NowNs() + kIdleStepInterval.count();
    while (!stopFlag.load()) {
        // The flag is read before this pass's channel-0 step and written back afterwards; a
        // non-idle value counts as a received request.
        idle = GetIdleFlag();
        ZokOffloadStatus ret = ProcessMessage();
        if (ret != ZOK_SUCCESS) {
            return ret;
        }
        bool received = !idle;
        SetIdleFlag(idle);
        // A lost target triggers the clean-up; other results of the idle handling are ignored.
        if (LoopIdleDeal() == ZOK_ERROR_TARGET_LOST) {
            CleanUpDeal();
        }
        // Only passes that received nothing block, so a busy daemon runs its passes back to back.
        if (!received) {
            WaitForRequest();
        }
    }
    return ZOK_SUCCESS;
}

void OffloadDaemon::WaitForRequest()
{
    int64_t remainingNs = nextStepDueNs - NowNs();
    if (remainingNs > 0) {
        // Rounding up keeps a positive remainder from turning into a zero wait: 2.3 ms waits 3 ms,
        // and 0.4 ms waits 1 ms.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(remainingNs));
        (void)ZokLinkRecvWait(linkChannel, static_cast<uint32_t>(wait.count()));
    }
    // Whether the wait timed out or a request came after the deadline, the counter is set to the
    // limit, so the next ProcessMessage raises it past the limit and runs the step.
    if (NowNs() >= nextStepDueNs) {
        // The wait stood for the idle passes that would have led up to the step.
        passCounter = controlCheckLimit;
    }
}

ZokOffloadStatus OffloadDaemon::Stop()
{
    // Atomic so another thread can set it; MainLoop checks it once per pass, before each pass
    // starts.
    stopFlag.store(true);
    return ZOK_SUCCESS;
}

void OffloadDaemon::ReleaseLinkRes()
{
    // The base class resources go first, then IPC and the link are torn down, the reverse of the
    // order Init set them up.
    OffloadDaemonLib::ReleaseLinkRes();
    ZokCommonIPCDel();
    ZokLinkDel();
}

}  // namespace Zok::Offload::Device::Api::V1
